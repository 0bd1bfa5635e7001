/*
 * Renders a flat texture under known homographies to give test frames with exact ground truth. The
 * constructor crops and resizes the texture, then stores one matrix and one noisy frame per time
 * step, and corners() maps the texture outline through the stored matrix. If the image cannot be
 * loaded, both lists stay empty.
 */
#include "morvane/testing/planar_sequence.h"

#include "morvane/testing/sample_data.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace morvane_test {

planar_sequence::planar_sequence(const char* name, int n, uint64_t seed)
{
    cv::Mat im = grey_sample_image(name);
    if (im.empty())
        return;
    // Takes the largest centred 4:3 crop: an 800x300 image first gives h = 600, which is too high,
    // so it becomes 400x300.
    int w = im.cols, h = w * 3 / 4;
    if (h > im.rows) {
        h = im.rows;
        w = h * 4 / 3;
    }
    cv::resize(im(cv::Rect((im.cols - w) / 2, (im.rows - h) / 2, w, h)), texture,
               cv::Size(texture_width, texture_height), 0, 0, cv::INTER_AREA);
    cv::RNG rng(seed);
    for (int t = 0; t < n; ++t) {
        // Runs from 0 to 1 over the sequence; a single frame gets 0 instead of a division by zero.
        const double a = n > 1 ? double(t) / (n - 1) : 0;
        const double s = 1.0 - 0.4 * a, angle = 0.26 * a;
        const cv::Matx33d centre(1, 0, -texture_width / 2.0, 0, 1, -texture_height / 2.0, 0, 0, 1);
        const cv::Matx33d tilt(1, 0, 0, 0, 1, 0, 0.0006 * a, 0.0003 * a, 1);
        const cv::Matx33d turn(s * std::cos(angle), -s * std::sin(angle), 0, s * std::sin(angle),
                               s * std::cos(angle), 0, 0, 0, 1);
        const cv::Matx33d place(1, 0, width / 2.0 + 10 * std::sin(6.283 * a), 0, 1, height / 2.0 + 6 * a, 0, 0,
                                1);
        // The product applies from right to left: centre on the origin, tilt, turn and shrink,
        // then move into the frame.
        truth.push_back(place * turn * tilt * centre);

        frames.push_back(with_noise(render_over_grey(texture, truth.back(), cv::Size(width, height)), rng));
    }
}

cv::Matx33d camera_view(cv::Size texture_size, cv::Size frame_size, double focal, double turn, double tilt,
                        double scale)
{
    // Without tilt, the plane at distance d is magnified by focal / d, which equals scale.
    const double a = turn * CV_PI / 180, t = tilt * CV_PI / 180, d = focal / scale;
    const cv::Matx33d centre(1, 0, -texture_size.width / 2.0, 0, 1, -texture_size.height / 2.0, 0, 0, 1);
    const cv::Matx33d spin(std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1);
    const cv::Matx33d plane(1, 0, 0, 0, std::cos(t), 0, 0, std::sin(t), d);
    const cv::Matx33d camera(focal, 0, frame_size.width / 2.0, 0, focal, frame_size.height / 2.0, 0, 0, 1);
    return camera * plane * spin * centre;
}

cv::Mat render_over_grey(const cv::Mat& texture, const cv::Matx33d& H, cv::Size frame_size)
{
    cv::Mat frame(frame_size, CV_8UC1, cv::Scalar(128));
    // The transparent border keeps the grey of 128 wherever the texture does not reach.
    cv::warpPerspective(texture, frame, cv::Mat(H), frame.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
    return frame;
}

cv::Mat with_noise(const cv::Mat& image, cv::RNG& rng)
{
    // Signed 16-bit sums may leave the 8-bit range; the last conversion saturates, so 253 + 5
    // becomes 255.
    cv::Mat noise(image.size(), CV_16SC1), noisy, out;
    rng.fill(noise, cv::RNG::NORMAL, 0, 2);
    image.convertTo(noisy, CV_16SC1);
    noisy += noise;
    noisy.convertTo(out, CV_8UC1);
    return out;
}

std::vector<cv::Point2f> planar_sequence::corners(int t) const
{
    std::vector<cv::Point2f> c = {cv::Point2f(0, 0), cv::Point2f(texture_width, 0),
                                  cv::Point2f(texture_width, texture_height), cv::Point2f(0, texture_height)};
    cv::perspectiveTransform(c, c, cv::Mat(truth[t]));
    return c;
}

}
