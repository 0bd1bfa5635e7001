/*
 * Uploads an OpenCV image to a GL texture and draws it as a quad. The setters make no GL call:
 * they record the image and ask for an upload. drawQuad then goes through loadTexture, which has
 * genTexture create a missing texture, uploads when needed and sets the scales behind u() and v(),
 * so those coordinates hold only after a load. The texture keeps the size chosen at its creation,
 * and an image that exceeds it goes through the reduced copy.
 */
#include "gldisplay/ipltexture.h"

#include <opencv2/imgproc.hpp>

#include <vector>

IplTexture::IplTexture(const cv::Mat* im, bool cache, bool smooth)
    : im(im), order(ChannelOrder::BGR), rows(RowOrder::TopDown), cache(cache), refresh(true),
      smooth(smooth), texture_generated(false), refcount(1), texture(0), u_scale(0),
      v_scale(0), v_origin(0), tex_width(0), tex_height(0)
{
}

IplTexture::IplTexture(const IplTexture& other) : IplTexture()
{
    copy(other);
}

IplTexture& IplTexture::operator=(const IplTexture& other)
{
    if (this == &other)
        return *this;
    // The old texture has to be deleted before copy(), which clears texture_generated and would
    // lose the name.
    release();
    copy(other);
    return *this;
}

IplTexture::~IplTexture() { release(); }

void IplTexture::release()
{
    downsampled.release();
    if (texture_generated) {
        glDeleteTextures(1, &texture);
        texture_generated = false;
    }
}

void IplTexture::copy(const IplTexture& other)
{
    // An image held in the other object's own header needs a header here too: a pointer into the
    // other object would dangle once that object goes.
    if (other.im == &other.header) {
        header = other.header;
        im = &header;
    } else {
        im = other.im;
    }
    order = other.order;
    rows = other.rows;
    cache = other.cache;
    smooth = other.smooth;
    refresh = true;
    texture_generated = false;
    refcount = 1;
}

void IplTexture::setImage(const cv::Mat* image, ChannelOrder order_, RowOrder rows_)
{
    im = image;
    order = order_;
    rows = rows_;
    // loadTexture prefers an existing reduced copy, so one left from the last image would be used
    // even when the new image fits the texture.
    downsampled.release();
    update();
}

void IplTexture::setImage(const cv::Mat& m, ChannelOrder order_)
{
    header = m;
    setImage(&header, order_, RowOrder::TopDown);
}

void IplTexture::regen()
{
    update();
    texture_generated = false;
}

void IplTexture::unref()
{
    // An object released this way must come from new, and the caller may not touch it after giving
    // up the last reference.
    if (--refcount <= 0)
        delete this;
}

static int textureSide(int pixels)
{
    // 100 pixels give 128, while 1025 give 1024, as doubling stops there.
    int side = 1;
    while (side < pixels && side < 1024)
        side *= 2;
    return side;
}

void IplTexture::genTexture()
{
    if (!hasImage())
        return;
    if (!texture_generated) {
        glGenTextures(1, &texture);
        texture_generated = true;
    }
    glBindTexture(GL_TEXTURE_2D, texture);
    tex_width = textureSide(im->cols);
    tex_height = textureSide(im->rows);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    const GLint filter = smooth ? GL_LINEAR : GL_NEAREST;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    // Transparent black until the first upload.
    const std::vector<unsigned char> zeros(size_t(tex_width) * tex_height * 4, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, tex_width, tex_height, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, zeros.data());
}

// Area reduction of src into dst's size; OpenCV's resize takes no 8-bit signed pixels.
static void reduce(const cv::Mat& src, cv::Mat& dst)
{
    if (src.depth() != CV_8S) {
        cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_AREA);
        return;
    }
    cv::Mat wide, reduced;
    src.convertTo(wide, CV_16S);
    cv::resize(wide, reduced, dst.size(), 0, 0, cv::INTER_AREA);
    reduced.convertTo(dst, CV_8S);
}

void IplTexture::loadTexture()
{
    if (!hasImage())
        return;
    if (!texture_generated)
        genTexture();

    const cv::Mat* source = downsampled.empty() ? im : &downsampled;
    if (source->cols > tex_width || source->rows > tex_height) {
        downsampled.release();
        downsampled.create(tex_height, tex_width, im->type());
        source = &downsampled;
    }

    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, texture);
    // The texture is enabled and bound before this return because the quad needs both even without
    // an upload; the scales of the last upload still apply.
    if (cache && !refresh)
        return;
    refresh = false;

    GLenum format, type;
    if (!glPixelLayout(*im, order, "IplTexture::loadTexture", &format, &type))
        return;
    // An image larger in one direction only is stretched to the texture in the other.
    if (!downsampled.empty())
        reduce(*im, downsampled);
    texSubImage(*source, format, type);

    // The reduced copy keeps the image's row order and channel sequence.
    u_scale = (double(source->cols) / im->cols) / tex_width;
    // 1200 rows reduced to 1024 in a 1024-row texture give 1/1200 per row; 60 rows in 64 give
    // 1/64.
    v_scale = (double(source->rows) / im->rows) / tex_height;
    v_origin = 0;
    // With the bottom row first, v runs backwards: 194 rows in a 256-row texture give v(0) =
    // 194/256 and v(193) = 1/256.
    if (rows == RowOrder::BottomUp) {
        v_scale = -v_scale;
        v_origin = double(source->rows) / tex_height;
    }
}

void IplTexture::disableTexture() { glDisable(GL_TEXTURE_2D); }

void IplTexture::drawQuad(float x, float y, float w, float h)
{
    if (!hasImage())
        return;
    const int W = im->cols, H = im->rows;
    if (w == 0)
        w = float(W);
    if (h == 0)
        h = float(H);
    // This comes before the corners because u() and v() read the scales that the upload sets.
    loadTexture();
    // The far corners take the coordinates of the last column and row, not of W and H.
    glBegin(GL_QUADS);
    glTexCoord2d(u(0), v(0));
    glVertex2f(x, y);
    glTexCoord2d(u(W - 1), v(0));
    glVertex2f(x + w, y);
    glTexCoord2d(u(W - 1), v(H - 1));
    glVertex2f(x + w, y + h);
    glTexCoord2d(u(0), v(H - 1));
    glVertex2f(x, y + h);
    glEnd();
    disableTexture();
}

void IplTexture::drawQuad(float r) { drawQuad(-r, -r, 2 * r, 2 * r); }
