// Frames per second fetched through the video sources, side by side with the
// OpenCV calls a user would make instead: an image sequence (files written from
// the first frames of vtest.avi) and the movie itself, through OpenCV's capture
// and through the external decoder (mencoder).
#include "videosource/bmpvideosource.h"
#include "videosource/mplayer.h"
#include "videosource/opencvvideosource.h"

#include "morvane/testing/sample_data.h"
#include "morvane/testing/temp_files.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace {

const std::string movie = morvane_test::sample_path("vtest.avi");
const int n_files = 30;
const int n_fetches = 300; // ten passes over the sequence, wrapping at its end
const int repeats = 3;

// Best of a few runs of fetch_all, which returns the number of frames it fetched.
void report(const char* what, const std::function<int()>& fetch_all)
{
    // Stays 0 when no run fetches a frame. Otherwise the highest rate wins: 300 frames in 0.6, 0.5
    // and 0.75 seconds give 600 fps. The frame count printed is that of the last run.
    double best = 0;
    int frames = 0;
    for (int r = 0; r < repeats; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        frames = fetch_all();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s > 0 && frames / s > best)
            best = frames / s;
    }
    std::printf("  %-46s %6d frames %9.1f fps\n", what, frames, best);
}

void sequence(const std::string& dir, const char* ext)
{
    // Serves both as a printf format for single names and as the sequence pattern for the sources:
    // index 7 with "bmp" gives frame0007.bmp.
    std::string pattern = dir + "/frame%04d." + ext;
    char name[4096];
    {
        // The files are written in a block of their own, outside any timing, and the capture is
        // closed before the first measurement.
        cv::VideoCapture c(movie);
        cv::Mat f;
        for (int i = 0; i < n_files && c.read(f); ++i) {
            std::snprintf(name, sizeof name, pattern.c_str(), i);
            cv::imwrite(name, f);
        }
    }
    std::printf("image sequence: %d %s files of 768x576, %d fetches\n", n_files, ext, n_fetches);

    report("BmpVideoSource::getFrame", [&] {
        // The source is built inside the timed function, so opening it counts towards the figure,
        // as it does for the captures below.
        BmpVideoSource s(&pattern[0], -1, -1);
        s.initialize();
        s.start();
        cv::Mat dst(576, 768, CV_8UC3);
        int n = 0;
        for (int k = 0; k < n_fetches; ++k)
            n += s.getFrame(dst);
        return n;
    });
    report("cv::imread alone", [&] {
        int n = 0;
        for (int k = 0; k < n_fetches; ++k) {
            // The remainder wraps the index by hand: fetch 30 reads frame0000 again.
            std::snprintf(name, sizeof name, pattern.c_str(), k % n_files);
            // Adds 1 for a decoded image and 0 for a failed read, so failures lower the rate.
            n += !cv::imread(name, cv::IMREAD_COLOR).empty();
        }
        return n;
    });
    report("cv::VideoCapture(pattern)::read alone", [&] {
        int n = 0;
        cv::Mat f;
        while (n < n_fetches) {
            // A capture ends after the last file, so each pass opens a new one: 300 fetches take
            // ten.
            cv::VideoCapture c(pattern, cv::CAP_IMAGES);
            for (int i = 0; i < n_files && n < n_fetches && c.read(f); ++i)
                ++n;
        }
        return n;
    });
}

void film()
{
    std::printf("movie: vtest.avi, 768x576, 795 frames\n");
    std::string text = movie;
    auto source = [&](int type) {
        OpenCVVideoSource s(&text[0], -1, -1);
        s.initialize();
        cv::Mat dst(576, 768, type);
        int n = 0;
        while (s.getFrame(dst))
            ++n;
        return n;
    };
    enum { alone, copy, grey };
    auto capture = [&](int then) {
        cv::VideoCapture c(movie);
        cv::Mat f, g(576, 768, then == grey ? CV_8UC1 : CV_8UC3);
        int n = 0;
        while (c.read(f)) {
            if (then == grey)
                cv::cvtColor(f, g, cv::COLOR_BGR2GRAY);
            else if (then == copy)
                f.copyTo(g);
            ++n;
        }
        return n;
    };
    report("OpenCVVideoSource::getFrame", [&] { return source(CV_8UC3); });
    report("cv::VideoCapture::read alone", [&] { return capture(alone); });
    report("cv::VideoCapture::read + copy to the caller", [&] { return capture(copy); });
    report("OpenCVVideoSource::getFrame, grey", [&] { return source(CV_8UC1); });
    report("cv::VideoCapture::read + cv::cvtColor grey", [&] { return capture(grey); });

    // The decoder's console and complaints go nowhere, so that the figures stay readable.
    std::string program = "mencoder", options = "-ovc raw -of rawvideo -vf format=bgr24 -nosound -quiet "
                                                "-msglevel decvideo=6";
    report("MPlayerVideoSource::getFrame (mencoder)", [&] {
        std::fflush(stdout);
        const int saved_out = dup(1), saved_err = dup(2);
        FILE* log = std::fopen("/dev/null", "w");
        dup2(fileno(log), 1);
        dup2(fileno(log), 2);
        int n = 0;
        {
            MPlayerVideoSource s(&text[0], &program[0], &options[0]);
            if (s.initialize()) {
                cv::Mat dst(576, 768, CV_8UC3);
                // Until the movie starts again: the frame of the restarted decoder is not counted.
                while (s.getFrame(dst) && s.earlier_frames == 0)
                    ++n;
            }
        }
        std::fflush(stdout);
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        close(saved_out);
        close(saved_err);
        std::fclose(log);
        return n;
    });
}

}

int main()
{
    {
        // The block ends the directory object's life before film, which reads only the movie. Both
        // sequences can share the directory, since their extensions keep the names apart.
        const morvane_test::TempDir t("videosource-bench");
        sequence(t.dir, "bmp");
        sequence(t.dir, "jpg");
    }
    film();
    return 0;
}
