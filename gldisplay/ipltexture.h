#ifndef GLDISPLAY_IPLTEXTURE_H
#define GLDISPLAY_IPLTEXTURE_H

#include "gldisplay/gl_pixels.h"

#include <qopengl.h>

#include <opencv2/core.hpp>

// An image in an OpenGL texture whose sides are powers of two of at most 1024 pixels,
// drawn as a textured quad anywhere in the current coordinates. The image is never
// owned; one larger than the texture is drawn from a reduced copy the texture owns.
// Every operation but construction and the plain setters needs the GL context that
// draws it to be current.
class IplTexture {
public:
    // No GL call: it may run before any GL context exists.
    explicit IplTexture(const cv::Mat* im = nullptr, bool cache = true, bool smooth = true);
    // The copy shows the same image and makes its own GL texture at its first draw.
    IplTexture(const IplTexture& other);
    IplTexture& operator=(const IplTexture& other);
    // Deletes the texture in whatever GL context is current.
    virtual ~IplTexture();

    // Shows im by pointer (null or empty: nothing); it must stay alive while shown.
    void setImage(const cv::Mat* im, ChannelOrder order = ChannelOrder::BGR,
                  RowOrder rows = RowOrder::TopDown);
    // Shows a matrix through a header of the texture's own that shares m's pixels, so a
    // temporary header (a patch seen as an image) may be passed.
    void setImage(const cv::Mat& m, ChannelOrder order = ChannelOrder::BGR);
    const cv::Mat* getIm() const { return im; }

    // Uploads again at the next draw (a cached image changed in place).
    void update() { refresh = true; }
    // Forgets the texture name without deleting it, so that the next draw makes a new
    // texture sized from the current image.
    void regen();
    // Drops one reference; deletes this object when none is left.
    void unref();

    void genTexture();
    void loadTexture();
    static void disableTexture();

    // Texture coordinates of pixel column x and row y of the image.
    double u(double x) const { return u_scale * x; }
    double v(double y) const { return v_origin + v_scale * y; }

    // The image as a quad with top-left corner (x, y), w x h in the current coordinates;
    // w = 0 stands for the image width, h = 0 for its height. Nothing without an image.
    void drawQuad(float x, float y, float w, float h);
    // The square from (-r, -r) with side 2r.
    void drawQuad(float r);

protected:
    bool hasImage() const { return im && !im->empty(); }
    void release();
    void copy(const IplTexture& other);

    const cv::Mat* im;
    ChannelOrder order;
    RowOrder rows;
    cv::Mat downsampled;
    cv::Mat header;
    bool cache;
    bool refresh;
    bool smooth;
    bool texture_generated;
    int refcount;
    GLuint texture;
    double u_scale;
    double v_scale;
    double v_origin;
    int tex_width, tex_height;
};

#endif
