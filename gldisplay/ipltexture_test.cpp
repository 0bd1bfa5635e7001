/*
 * Checks IplTexture by drawing quads on a canvas and comparing the rendered pixels, or the
 * texture's state, with computed values. Canvas::draw renders one set of quads on white,
 * expectedQuad predicts nearest sampling on the CPU, and countDifferentWhereSure compares the two
 * while leaving out pixels where rounding decides. The textures therefore mostly have smoothing
 * off. Tests declare the canvas first, so it is destroyed last and the textures go while the
 * widget still exists.
 */
#include "gldisplay/ipltexture.h"
#include "gldisplay/testing/gl_support.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <list>
#include <string>

namespace {

using namespace morvane_test;

// Lets the tests see a texture's state.
class ProbeTexture : public IplTexture {
public:
    using IplTexture::IplTexture;
    using IplTexture::downsampled;
    using IplTexture::header;
    using IplTexture::refcount;
    using IplTexture::tex_height;
    using IplTexture::tex_width;
    using IplTexture::texture;
};

// A 640 x 480 widget without image, so that image space is its pixels, over a white
// background.
struct Canvas : TestBox {
    Canvas() : TestBox(640, 480) {}

    cv::Mat draw(const std::function<void()>& quads)
    {
        // quads is captured by reference, so the overlay may only run while this call lasts, as it
        // does inside renderImage.
        overlay = [&] {
            // Texels are multiplied by the current colour in GL's default mode; white leaves them
            // unchanged.
            glColor4f(1, 1, 1, 1);
            fillRect(0, 0, 640, 480);
            quads();
        };
        return renderImage();
    }
};

// What a quad of w x h pixels drawn with nearest sampling shows of `source`, the texture
// content for an image of W x H: pixel i of a row takes the texel at
// (i + 0.5) / w x (W - 1) x source width / W, since the quad's far edge has the
// coordinate of the image's last column. Pixels that fall on a texel border are
// marked in `unsure`, where rounding may take either neighbour.
cv::Mat expectedQuad(const cv::Mat& source, int W, int H, int w, int h, cv::Mat& unsure)
{
    cv::Mat shown(h, w, source.type());
    unsure = cv::Mat::zeros(h, w, CV_8U);
    auto texel = [](int i, int n, int N, int side, bool* border) {
        // For 259 columns drawn 259 pixels wide, pixel 0 samples 0.498 and takes column 0, pixel
        // 129 lands on 129.0 and is unsure, and pixel 258 samples 257.5. The second half thus
        // shows the column before its own, and column 258 does not appear.
        const double t = (i + 0.5) / n * (N - 1) * side / N;
        *border = std::fabs(t - std::round(t)) < 1e-3;
        return int(t);
    };
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            bool bu, bv;
            const int x = texel(i, w, W, source.cols, &bu);
            const int y = texel(j, h, H, source.rows, &bv);
            source.row(y).col(x).copyTo(shown.row(j).col(i));
            unsure.at<uchar>(j, i) = bu || bv;
        }
    return shown;
}

int countDifferentWhereSure(const cv::Mat& a, const cv::Mat& b, const cv::Mat& unsure,
                            int tolerance = 0)
{
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    // The comparison runs on a single-channel view, so each channel is tested by itself; the
    // planes are then joined with OR, and a pixel that differs in several channels counts once.
    cv::Mat over = (diff.reshape(1) > tolerance);
    over = over.reshape(a.channels());
    std::vector<cv::Mat> planes;
    cv::split(over, planes);
    cv::Mat any = cv::Mat::zeros(a.size(), CV_8U);
    for (const cv::Mat& p : planes)
        any |= p;
    any.setTo(0, unsure);
    return cv::countNonZero(any);
}

cv::Mat fish() { return sampleImage("HappyFish.jpg"); }

}

TEST(IplTexture, SizesItsTextureToPowersOfTwoUpTo1024)
{
    Canvas canvas;
    const cv::Mat building = sampleImage("building.jpg");
    const cv::Mat small = fish()(cv::Rect(0, 0, 100, 60));
    cv::Mat big, wide;
    cv::resize(building, big, cv::Size(1600, 1200), 0, 0, cv::INTER_AREA);
    cv::resize(building, wide, cv::Size(1600, 600), 0, 0, cv::INTER_AREA);

    struct Case {
        const char* what;
        const cv::Mat* image;
        int tex_w, tex_h;
        cv::Size reduced; // empty: drawn from the image itself
        double u_last, v_last;
    };
    // The last two columns are (size - 1) / texture side for an image drawn directly, and (size -
    // 1) / size for a reduced one, whose copy fills the texture. At 1600 x 600 only the width is
    // too large, yet the 600 rows are stretched to 1024 as well.
    const Case cases[] = {
        {"100 x 60", &small, 128, 64, cv::Size(), 99.0 / 128, 59.0 / 64},
        {"1600 x 1200", &big, 1024, 1024, cv::Size(1024, 1024), 1599.0 / 1600, 1199.0 / 1200},
        {"1600 x 600, stretched", &wide, 1024, 1024, cv::Size(1024, 1024), 1599.0 / 1600,
         599.0 / 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProbeTexture t(c.image, false, false);
        // Part of the larger quads falls outside the canvas; that does not matter, as only the
        // state left by the upload is checked.
        canvas.draw([&] { t.drawQuad(0, 0, 0, 0); });
        EXPECT_EQ(t.tex_width, c.tex_w);
        EXPECT_EQ(t.tex_height, c.tex_h);
        EXPECT_EQ(t.downsampled.size(), c.reduced);
        EXPECT_EQ(t.u(0), 0);
        EXPECT_EQ(t.v(0), 0);
        EXPECT_DOUBLE_EQ(t.u(c.image->cols - 1), c.u_last);
        EXPECT_DOUBLE_EQ(t.v(c.image->rows - 1), c.v_last);
    }

    // The texture keeps the size of the first image: a larger one is reduced to it,
    // until regen sizes a new texture from the image.
    const cv::Mat a = fish()(cv::Rect(0, 0, 16, 16)), b = fish()(cv::Rect(50, 50, 17, 17));
    ProbeTexture t(&a, false, false);
    canvas.draw([&] { t.drawQuad(0, 0, 0, 0); });
    t.setImage(&b);
    canvas.draw([&] { t.drawQuad(0, 0, 0, 0); });
    EXPECT_EQ(t.tex_width, 16);
    EXPECT_EQ(t.tex_height, 16);
    EXPECT_EQ(t.downsampled.size(), cv::Size(16, 16));
    // The 17 columns now fill 16 texels of a 16-wide texture, so one column is (16 / 17) / 16 =
    // 1/17.
    EXPECT_DOUBLE_EQ(t.u(16), 1.0 / 17 * 16);
    // The name must be read before the next draw, where genTexture overwrites it with a new one.
    const GLuint first = t.texture;
    t.regen();
    canvas.draw([&] { t.drawQuad(0, 0, 0, 0); });
    EXPECT_EQ(t.tex_width, 32);
    EXPECT_EQ(t.tex_height, 32);
    glDeleteTextures(1, &first); // regen forgets the old name without deleting it
}

TEST(IplTexture, DrawsTheImagePixelsOverTheQuad)
{
    Canvas canvas;
    // 777 is not a multiple of 4, GL's default row alignment, so an upload that ignored the row
    // length would shear the picture.
    const cv::Mat bgr = fish(); // 259 x 194: rows of 777 bytes
    cv::Mat rgb, flipped;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    cv::flip(bgr, flipped, 0);
    const cv::Mat aloe = sampleImage("aloeL.jpg"); // 1282 x 1110: drawn from a reduced copy
    cv::Mat aloe_reduced;
    cv::resize(aloe, aloe_reduced, cv::Size(1024, 1024), 0, 0, cv::INTER_AREA);

    struct Case {
        const char* what;
        const cv::Mat* image;
        ChannelOrder order;
        RowOrder rows;
        const cv::Mat* texels; // what the texture holds, upright
        cv::Rect quad;         // zero size: the image's
    };
    // Each case must end up showing its texels upright and in BGR, however the image is stored.
    // The quads leave a margin at the right and bottom, which the check outside the quad reads.
    const Case cases[] = {
        {"colour", &bgr, ChannelOrder::BGR, RowOrder::TopDown, &bgr, cv::Rect(10, 20, 0, 0)},
        {"RGB order", &rgb, ChannelOrder::RGB, RowOrder::TopDown, &bgr, cv::Rect(3, 7, 0, 0)},
        {"bottom row first", &flipped, ChannelOrder::BGR, RowOrder::BottomUp, &bgr,
         cv::Rect(100, 50, 0, 0)},
        {"scaled", &bgr, ChannelOrder::BGR, RowOrder::TopDown, &bgr, cv::Rect(0, 0, 500, 400)},
        {"reduced copy", &aloe, ChannelOrder::BGR, RowOrder::TopDown, &aloe_reduced,
         cv::Rect(5, 5, 600, 460)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IplTexture t(nullptr, false, false);
        t.setImage(c.image, c.order, c.rows);
        const cv::Mat shot = canvas.draw([&] {
            t.drawQuad(float(c.quad.x), float(c.quad.y), float(c.quad.width),
                       float(c.quad.height));
        });
        const int w = c.quad.width ? c.quad.width : c.image->cols;
        const int h = c.quad.height ? c.quad.height : c.image->rows;
        cv::Mat unsure;
        // The image size goes in beside the texels because the far edge depends on it: for the
        // reduced copy, 1282 columns are spread over 1024 texels.
        const cv::Mat expected = expectedQuad(*c.texels, c.image->cols, c.image->rows, w, h, unsure);
        EXPECT_EQ(countDifferentWhereSure(shot(cv::Rect(c.quad.x, c.quad.y, w, h)), expected, unsure),
                  0);
        // Nothing outside the quad.
        EXPECT_EQ(shot.at<cv::Vec3b>(c.quad.y + h, c.quad.x + w), cv::Vec3b(255, 255, 255));
        if (c.rows == RowOrder::BottomUp) {
            // The 194 rows sit in a 256-row texture, so image row 0 starts at the upper end of the
            // stored rows and v falls by 1/256 per row.
            EXPECT_DOUBLE_EQ(t.v(0), 194.0 / 256);
            EXPECT_DOUBLE_EQ(t.v(193), 1.0 / 256);
        }
    }
}

// The main widgets show patches (16 x 16 floats) through temporary headers.
TEST(IplTexture, ShowsAFloatPatchGivenThroughATemporaryHeader)
{
    Canvas canvas;
    cv::Mat grey;
    cv::cvtColor(fish()(cv::Rect(120, 80, 16, 16)), grey, cv::COLOR_BGR2GRAY);
    // The vector owns the pixels and has to outlive the draw; the matrix passed to setImage is
    // only a header over them and is gone after that statement.
    std::vector<float> patch(256);
    for (int i = 0; i < 256; ++i)
        patch[i] = grey.at<uchar>(i / 16, i % 16) / 255.f;

    IplTexture t(nullptr, true, false);
    t.setImage(cv::Mat(16, 16, CV_32F, patch.data()));
    const cv::Mat shot = canvas.draw([&] { t.drawQuad(32, 48, 16, 16); });
    cv::Mat grey_bgr, unsure;
    cv::cvtColor(grey, grey_bgr, cv::COLOR_GRAY2BGR);
    const cv::Mat expected = expectedQuad(grey_bgr, 16, 16, 16, 16, unsure);
    // A tolerance of 1 allows for rounding when grey / 255 goes through float and back to 8 bits.
    EXPECT_EQ(countDifferentWhereSure(shot(cv::Rect(32, 48, 16, 16)), expected, unsure, 1), 0);
}

TEST(IplTexture, CopiesShowTheSameImageThroughTheirOwnTexture)
{
    Canvas canvas;
    const cv::Mat bgr = fish();
    ProbeTexture by_header(nullptr, false, false);
    by_header.setImage(cv::Mat(bgr));
    ProbeTexture by_pointer(&bgr, false, false);

    ProbeTexture header_copy(by_header);
    // The copy must point to its own header, not to the one inside by_header, while the pixels
    // stay shared.
    EXPECT_EQ(header_copy.getIm(), &header_copy.header);
    EXPECT_EQ(header_copy.getIm()->data, bgr.data);
    ProbeTexture pointer_copy(&bgr);
    // Assignment replaces the image and settings that pointer_copy was built with, and leaves it
    // with a single reference of its own.
    pointer_copy = by_pointer;
    EXPECT_EQ(pointer_copy.getIm(), &bgr);
    EXPECT_EQ(pointer_copy.refcount, 1);

    // The widgets keep their textures by value in lists.
    std::list<IplTexture> pool;
    pool.push_back(by_header);
    pool.push_back(by_pointer);
    // The image is 259 x 194, so offsets of 300 across and 250 down keep the three quads apart and
    // inside the canvas.
    const cv::Mat shot = canvas.draw([&] {
        by_header.drawQuad(0, 0, 0, 0);
        pool.front().drawQuad(300, 0, 0, 0);
        pool.back().drawQuad(0, 250, 0, 0);
    });
    const cv::Rect at0(0, 0, bgr.cols, bgr.rows);
    EXPECT_EQ(countDifferent(shot(at0 + cv::Point(300, 0)), shot(at0)), 0);
    EXPECT_EQ(countDifferent(shot(at0 + cv::Point(0, 250)), shot(at0)), 0);
    // header_copy has not been drawn, so its name is still 0, while by_header received one at its
    // draw.
    EXPECT_NE(header_copy.texture, by_header.texture);
    // Three blank areas would also be equal to each other; this makes sure that something was
    // drawn.
    EXPECT_GT(cv::norm(shot(at0), cv::Mat(bgr.size(), CV_8UC3, cv::Scalar::all(255))), 0);

    ProbeTexture* shared = new ProbeTexture(&bgr);
    // Going from 2 to 1 must leave the object alive, so its count can still be read; the next
    // unref brings it to 0.
    shared->refcount = 2;
    shared->unref();
    EXPECT_EQ(shared->refcount, 1);
    shared->unref(); // deletes it
}

TEST(IplTexture, CachedTextureUploadsOnlyAfterUpdate)
{
    Canvas canvas;
    const cv::Mat first = fish();
    const cv::Mat second = sampleImage("baboon.jpg")(cv::Rect(0, 0, first.cols, first.rows));
    const cv::Rect quad(0, 0, first.cols, first.rows);
    for (bool cache : {true, false}) {
        SCOPED_TRACE(cache ? "cached" : "not cached");
        // copyTo below writes into this buffer, as size and type match, so the texture's pointer
        // stays valid and only the pixels change.
        cv::Mat frame = first.clone();
        IplTexture t(&frame, cache, false);
        // The clone keeps the first shot whatever the next render does with its buffer.
        const cv::Mat before = canvas.draw([&] { t.drawQuad(0, 0, 0, 0); }).clone();
        second.copyTo(frame);
        const cv::Mat changed = canvas.draw([&] { t.drawQuad(0, 0, 0, 0); });
        // Equal shots are expected exactly when caching is on: the cached texture still shows the
        // old pixels, the other one uploads at each draw.
        EXPECT_EQ(countDifferent(changed(quad), before(quad)) == 0, cache);
        t.update();
        const cv::Mat updated = canvas.draw([&] { t.drawQuad(0, 0, 0, 0); });
        EXPECT_NE(countDifferent(updated(quad), before(quad)), 0);
    }
}

TEST(IplTexture, UnsupportedImagesAreReportedAtEveryDrawAndTheQuadStillDrawn)
{
    Canvas canvas;
    const cv::Mat bgr = fish();
    for (const UnsupportedImage& c : unsupportedImages(bgr)) {
        SCOPED_TRACE(c.problem);
        // Caching has to be off here: loadTexture clears refresh before it checks the pixel
        // layout, so a cached texture would report only at the first draw.
        IplTexture t(&c.image, false, false);
        testing::internal::CaptureStderr();
        canvas.draw([&] { t.drawQuad(0, 0, 0, 0); });
        const cv::Mat shot = canvas.draw([&] { t.drawQuad(0, 0, 0, 0); });
        const std::string message = std::string("IplTexture::loadTexture(): ") + c.problem;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), message + message);
        // The texture is still transparent black, drawn without blending.
        EXPECT_EQ(shot.at<cv::Vec3b>(100, 100), cv::Vec3b(0, 0, 0));
        // This row lies just below a quad of the fish's height, so the black area ends where the
        // image would.
        EXPECT_EQ(shot.at<cv::Vec3b>(bgr.rows + 1, 100), cv::Vec3b(255, 255, 255));
    }
}

TEST(IplTexture, WithoutImageDrawsNothing)
{
    Canvas canvas;
    const cv::Mat empty;
    IplTexture none, empty_image(&empty);
    EXPECT_EQ(none.getIm(), nullptr);
    // Both textures return from drawQuad before any GL call, the first for a null pointer and the
    // second for an empty matrix, so the white background must be untouched.
    const cv::Mat shot = canvas.draw([&] {
        none.drawQuad(0, 0, 100, 100);
        none.drawQuad(50);
        empty_image.drawQuad(0, 0, 0, 0);
    });
    EXPECT_EQ(countDifferent(shot, cv::Mat(shot.size(), CV_8UC3, cv::Scalar::all(255))), 0);
}

TEST(IplTexture, ReducesSignedImages)
{
    Canvas canvas;
    cv::Mat grey, half, wide;
    cv::cvtColor(sampleImage("building.jpg"), grey, cv::COLOR_BGR2GRAY);
    // 1100 columns exceed 1024 and force the reduced copy, while the 40 rows alone would fit in
    // 64.
    cv::resize(grey(cv::Rect(0, 0, 860, 40)), half, cv::Size(1100, 40));
    // Halving brings 0..255 into the signed range up to 127, which GL takes as full brightness, so
    // the drawn grey comes out near the original.
    half.convertTo(wide, CV_8S, 0.5);
    IplTexture t(&wide, false, false);
    testing::internal::CaptureStderr();
    const cv::Mat shot = canvas.draw([&] { t.drawQuad(0, 0, 550, 40); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    cv::Mat drawn, expected;
    cv::cvtColor(shot(cv::Rect(0, 0, 550, 40)), drawn, cv::COLOR_BGR2GRAY);
    cv::resize(half, expected, drawn.size(), 0, 0, cv::INTER_AREA);
    // The mean difference per pixel is bounded instead of demanding equality, since the image is
    // reduced to 1024 columns and then sampled at 550, while the expected one is reduced in a
    // single step.
    EXPECT_LT(cv::norm(drawn, expected, cv::NORM_L1) / drawn.total(), 12);
}
