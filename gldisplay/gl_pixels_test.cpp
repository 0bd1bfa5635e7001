/*
 * Checks how OpenCV matrices become GL textures by uploading images, reading the texture back and
 * comparing pixels. roundTrip gets the GL type and format from the two lookup functions, lets
 * texSubImage upload the rows and returns 8-bit BGR, so a case needs just an image and its
 * expected BGR picture. These calls need a current GL context, which the TestBox at the start of
 * the first test provides. The second test compares the lookups with tables and makes no GL calls
 * of its own.
 */
#include "gldisplay/gl_pixels.h"
#include "gldisplay/testing/gl_support.h"

#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

namespace {

using namespace morvane_test;

// Uploads m into a new texture of its size and reads the texture back as 8-bit BGR.
cv::Mat roundTrip(const cv::Mat& m, ChannelOrder order)
{
    GLenum type = 0, format = 0;
    EXPECT_TRUE(glPixelType(m.depth(), &type));
    EXPECT_TRUE(glPixelFormat(m.channels(), order, &format));
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    // Null data reserves storage without filling it; texSubImage then writes into that storage.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, m.cols, m.rows, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    texSubImage(m, format, type);
    cv::Mat back(m.rows, m.cols, CV_8UC3);
    // back has no padding between rows. Under GL's default alignment of 4, a 777-byte row would
    // take 780 bytes and the read would run past the buffer.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_BGR, GL_UNSIGNED_BYTE, back.data);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glDeleteTextures(1, &t);
    return back;
}

}

TEST(GlPixels, UploadsFollowTheRealRowStep)
{
    TestBox box(64, 64);
    const cv::Mat bgr = sampleImage("HappyFish.jpg"); // 259 wide: 777-byte rows
    cv::Mat grey, grey_bgr, rgb, bgra, floats, shorts;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(grey, grey_bgr, cv::COLOR_GRAY2BGR);
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2RGBA); // GL takes 4 channels as RGBA
    // GL maps float components from 0..1 to the full colour range, hence the scaling.
    grey.convertTo(floats, CV_32F, 1 / 255.0);
    grey.convertTo(shorts, CV_16S, 128.5); // 0..255 -> 0..32767
    // Rows that do not start on a whole pixel: a 3-channel header with rows 778 bytes apart.
    std::vector<uchar> odd_rows(size_t(bgr.rows) * 778);
    // GL_UNPACK_ROW_LENGTH counts whole pixels, and 778 is not a multiple of 3. The header borrows
    // odd_rows, which must outlive it.
    cv::Mat odd(bgr.rows, bgr.cols, CV_8UC3, odd_rows.data(), 778);
    // Size and type already match, so copyTo keeps the buffer and its 778-byte step.
    bgr.copyTo(odd);
    const cv::Rect part(13, 9, 101, 77);

    struct Case {
        const char* what;
        cv::Mat image;
        ChannelOrder order;
        cv::Mat expected;
        int tolerance;
    };
    const Case cases[] = {
        {"colour", bgr, ChannelOrder::BGR, bgr, 0},
        {"grey", grey, ChannelOrder::BGR, grey_bgr, 0},
        {"RGB", rgb, ChannelOrder::RGB, bgr, 0},
        {"four channels", bgra, ChannelOrder::BGR, bgr, 0},
        {"part of a colour image", bgr(part), ChannelOrder::BGR, bgr(part), 0},
        {"part of a grey image", grey(part), ChannelOrder::BGR, grey_bgr(part), 0},
        {"rows off the pixel grid", odd, ChannelOrder::BGR, bgr, 0},
        {"float", floats, ChannelOrder::BGR, grey_bgr, 1},
        {"part of a float image", floats(part), ChannelOrder::BGR, grey_bgr(part), 1},
        {"16-bit signed", shorts, ChannelOrder::BGR, grey_bgr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A size or type mismatch makes countDifferent return -1, which fails here too.
        EXPECT_EQ(countDifferent(roundTrip(c.image, c.order), c.expected, c.tolerance), 0);
        // Later uploads of others (Qt's among them) find GL's defaults.
        GLint row_length = -1, alignment = -1;
        glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row_length);
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
        EXPECT_EQ(row_length, 0);
        EXPECT_EQ(alignment, 4);
    }
}

TEST(GlPixels, TypesAndFormatsGlCanTake)
{
    struct Type {
        int depth;
        bool ok;
        GLenum type;
    };
    const Type types[] = {{CV_8U, true, GL_UNSIGNED_BYTE}, {CV_32F, true, GL_FLOAT},
                          {CV_8S, true, GL_BYTE},          {CV_16S, true, GL_SHORT},
                          {CV_16U, false, 0},              {CV_32S, false, 0},
                          {CV_64F, false, 0}};
    for (const Type& t : types) {
        GLenum got = 0;
        EXPECT_EQ(glPixelType(t.depth, &got), t.ok) << t.depth;
        // For a refused depth the table's 0 is a filler, and the content of got is not checked.
        if (t.ok) {
            EXPECT_EQ(got, t.type) << t.depth;
        }
    }
    struct Format {
        int channels;
        ChannelOrder order;
        bool ok;
        GLenum format;
    };
    // The channel order matters for three channels; four channels give GL_RGBA even under BGR.
    const Format formats[] = {{3, ChannelOrder::BGR, true, GL_BGR},
                              {3, ChannelOrder::RGB, true, GL_RGB},
                              {4, ChannelOrder::BGR, true, GL_RGBA},
                              {1, ChannelOrder::RGB, true, GL_LUMINANCE},
                              {2, ChannelOrder::BGR, false, 0}};
    for (const Format& f : formats) {
        GLenum got = 0;
        EXPECT_EQ(glPixelFormat(f.channels, f.order, &got), f.ok) << f.channels;
        if (f.ok) {
            EXPECT_EQ(got, f.format) << f.channels;
        }
    }
}
