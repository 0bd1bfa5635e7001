#ifndef GLDISPLAY_GL_PIXELS_H
#define GLDISPLAY_GL_PIXELS_H

// What an image needs beside its cv::Mat to be shown: the channel sequence and the
// row order, which an IplImage header carried and a cv::Mat does not, and the
// uploads and read-backs both display classes share.

#include <qopengl.h>

#include <opencv2/core.hpp>

// Sequence of the three channels of a colour image; the video sources deliver BGR,
// the IEEE 1394 camera RGB.
enum class ChannelOrder { BGR, RGB };

// Row 0 of the pixels is the top row (TopDown) or the bottom row (BottomUp).
enum class RowOrder { TopDown, BottomUp };

// GL pixel type of a cv::Mat depth: 8-bit unsigned, 32-bit float, 8-bit and 16-bit
// signed. False for any other depth.
bool glPixelType(int depth, GLenum* type);

// GL pixel format of a channel count: 3 (BGR or RGB by the order), 4 (RGBA), 1
// (luminance). False for any other count.
bool glPixelFormat(int channels, ChannelOrder order, GLenum* format);

// Both of the above for m; for a depth or a channel count GL cannot take, prints
// "<caller>(): unsupported pixel type.\n" or "... number of channels.\n" on standard
// error and returns false.
bool glPixelLayout(const cv::Mat& m, ChannelOrder order, const char* caller, GLenum* format,
                   GLenum* type);

// Replaces the region from (0, 0) of the bound 2-D texture's level 0 by the pixels of m,
// whatever its row step: rows that hold whole pixels are read through
// GL_UNPACK_ROW_LENGTH, any other step row by row. Leaves GL's default unpack state.
void texSubImage(const cv::Mat& m, GLenum format, GLenum type);

// The w x h pixels of the current read buffer from (0, 0), 8-bit BGR, top row first
// (GL delivers the bottom row first).
cv::Mat readFramebuffer(int w, int h);

#endif
