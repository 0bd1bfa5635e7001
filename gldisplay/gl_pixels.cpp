/*
 * Translates a cv::Mat's depth and channels into GL's terms and copies pixels to a texture or from
 * the framebuffer. The format and type that glPixelLayout finds are what texSubImage takes. Both
 * copying functions need a current GL context, change its pixel-store state and set it back to
 * GL's defaults.
 */
#include "gldisplay/gl_pixels.h"

#include <opencv2/core.hpp>

#include <cstdio>

bool glPixelType(int depth, GLenum* type)
{
    switch (depth) {
    case CV_8U: *type = GL_UNSIGNED_BYTE; return true;
    case CV_32F: *type = GL_FLOAT; return true;
    case CV_8S: *type = GL_BYTE; return true;
    case CV_16S: *type = GL_SHORT; return true;
    default: return false;
    }
}

bool glPixelFormat(int channels, ChannelOrder order, GLenum* format)
{
    switch (channels) {
    case 3: *format = order == ChannelOrder::BGR ? GL_BGR : GL_RGB; return true;
    case 4: *format = GL_RGBA; return true;
    case 1: *format = GL_LUMINANCE; return true;
    default: return false;
    }
}

bool glPixelLayout(const cv::Mat& m, ChannelOrder order, const char* caller, GLenum* format,
                   GLenum* type)
{
    if (!glPixelType(m.depth(), type)) {
        std::fprintf(stderr, "%s(): unsupported pixel type.\n", caller);
        return false;
    }
    if (!glPixelFormat(m.channels(), order, format)) {
        std::fprintf(stderr, "%s(): unsupported number of channels.\n", caller);
        return false;
    }
    return true;
}

void texSubImage(const cv::Mat& m, GLenum format, GLenum type)
{
    const size_t pixel = m.elemSize();
    const size_t step = m.step[0];
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // GL counts row length in pixels: a step of 30 bytes with 3-byte pixels is 10, while a step of
    // 32 has no whole number.
    if (step % pixel == 0) {
        glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(step / pixel));
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, m.cols, m.rows, format, type, m.data);
    } else {
        // A step that splits a pixel has no GL description: one row at a time.
        for (int y = 0; y < m.rows; ++y)
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y, m.cols, 1, format, type, m.ptr(y));
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
}

cv::Mat readFramebuffer(int w, int h)
{
    if (w <= 0 || h <= 0)
        return cv::Mat();
    cv::Mat bottom_up(h, w, CV_8UC3);
    // bottom_up has no row padding. At GL's default alignment of 4, a 5-pixel row of 15 bytes
    // would take 16 and the read would run past the matrix.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, GL_BGR, GL_UNSIGNED_BYTE, bottom_up.data);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    cv::Mat upright;
    cv::flip(bottom_up, upright, 0);
    return upright;
}
