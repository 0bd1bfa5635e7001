/*
 * Draws one image as a textured quad under a zoom and pan, and converts between widget pixels and
 * image coordinates. Zoom, pan and axis direction feed setupTransform, which rebuilds affine and
 * its inverse; setImageSpace loads the first for drawing, and screenToImageCoord applies the
 * second to mouse positions. A paint clears, sets the projection, uploads the image again and
 * draws the quad, so pixels changed in place show at the next paint. With the y axis up the
 * matrices contain the image height, so they must be rebuilt when that height changes.
 */
#include "gldisplay/glbox.h"

#include <QGLFramebufferObject>
#include <QMouseEvent>
#include <QWheelEvent>

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <utility>

GLBox::GLBox(QWidget* parent, const char*, const QGLWidget* shareWidget)
    : QGLWidget(parent, shareWidget, Qt::WindowFlags())
{
    init();
}

GLBox::GLBox(const QGLFormat& format, QWidget* parent, const char*, const QGLWidget* shareWidget)
    : QGLWidget(format, parent, shareWidget, Qt::WindowFlags())
{
    init();
}

void GLBox::init()
{
    tx = ty = 0;
    sx = sy = 1;
    axis_up = false;
    image = nullptr;
    image_order = ChannelOrder::BGR;
    image_rows = RowOrder::TopDown;
    texture = 0;
    saved_texture = 0;
    tex_width = tex_height = 0;
    last_pos = QPoint(0, 0);
    capture = nullptr;
    // Comes last because it reads the image pointer, axis direction, zoom and pan set above.
    setupTransform();
}

GLBox::~GLBox()
{
    // Without GL objects to free there is no need to make the context current.
    if (texture == 0 && file_textures.isEmpty() && !capture)
        return;
    makeCurrent();
    delete capture;
    if (texture != 0)
        glDeleteTextures(1, &texture);
    for (GLuint t : file_textures)
        if (t != 0)
            deleteTexture(t);
}

void GLBox::saveContext() { saved_texture = texture; }

void GLBox::restoreContext() { texture = saved_texture; }

void GLBox::setImage(const cv::Mat* im, ChannelOrder order, RowOrder rows)
{
    image = im;
    image_order = order;
    image_rows = rows;
}

void GLBox::setAxisUp(bool up)
{
    axis_up = up;
    setupTransform();
}

void GLBox::zoom(float sx_, float sy_)
{
    sx = sx_;
    sy = sy_;
    setupTransform();
}

void GLBox::translate(float tx_, float ty_)
{
    tx = tx_;
    ty = ty_;
    setupTransform();
}

// Maps image point (u, v) to x = sx (u + tx) and, with y down, y = sy (v + ty). With y up it gives
// y = sy (h - v - ty): for h = 100, zoom 1 and no pan, affine[4] is -1 and affine[5] is 100, so v
// = 30 lands on 70. Without an image there is no height to flip about, and axis_up has no effect
// here.
void GLBox::setupTransform()
{
    const float s = (axis_up && shown()) ? -1.f : 1.f;
    const float h = shown() ? float(image->rows) : 0.f;
    affine[0] = sx;
    affine[1] = 0;
    affine[2] = sx * tx;
    affine[3] = 0;
    affine[4] = sy * s;
    affine[5] = ((1 - s) * sy * h) / 2 + ty * (sy * s);
    invertAffine();
}

void GLBox::invertAffine()
{
    const float* a = affine;
    float* i = inv_affine;
    // From setupTransform this is sx * sy, negated when y is up, so both zoom factors must be
    // nonzero. Zoom 2 with tx = -10 gives affine[2] = -20 and d = 4, hence i[2] = 10: the widget's
    // left edge shows image column 10.
    const float d = a[0] * a[4] - a[1] * a[3];
    i[0] = a[4] / d;
    i[1] = -a[1] / d;
    i[2] = (a[1] * a[5] - a[4] * a[2]) / d;
    i[3] = -a[3] / d;
    i[4] = a[0] / d;
    i[5] = -(a[0] * a[5] - a[3] * a[2]) / d;
}

float GLBox::spaceWidth() const { return shown() ? float(image->cols) : 640.f; }

float GLBox::spaceHeight() const { return shown() ? float(image->rows) : 480.f; }

void GLBox::setImageSpace()
{
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // Bottom is the height and top is 0, which makes y grow downwards. The affine matrix
    // multiplied in next acts on the vertices before this projection does.
    glOrtho(0, spaceWidth(), spaceHeight(), 0, -10, 10);
    // Column-major: rows (a11 a12 0 a13), (a21 a22 0 a23), (0 0 1 0), (0 0 0 1).
    const float* a = affine;
    const GLfloat m[16] = {a[0], a[3], 0, 0, a[1], a[4], 0, 0, 0, 0, 1, 0, a[2], a[5], 0, 1};
    glMultMatrixf(m);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

void GLBox::screenToImageCoord(int x, int y, float* u, float* v) const
{
    if (u)
        *u = 0;
    if (v)
        *v = 0;
    if (!shown())
        return;
    // The projection stretches image space over the whole widget, so undo that first: in a
    // 400-pixel widget showing a 259-pixel image, x = 200 gives X = 129.5. Then the inverse
    // removes zoom and pan.
    const float X = spaceWidth() * x / width();
    const float Y = spaceHeight() * y / height();
    const float* i = inv_affine;
    if (u)
        *u = i[2] + (i[0] * X + i[1] * Y);
    if (v)
        *v = i[5] + (i[3] * X + i[4] * Y);
}

void GLBox::imageToScreenCoord(float u, float v, int* x, int* y) const
{
    const float* a = affine;
    const float X = a[2] + (a[0] * u + a[1] * v);
    const float Y = a[5] + (a[3] * u + a[4] * v);
    // Rounds to the nearest pixel instead of cutting off, so small float errors do not shift the
    // result by one.
    if (x)
        *x = int(std::lrint(X * width() / spaceWidth()));
    if (y)
        *y = int(std::lrint(Y * height() / spaceHeight()));
}

void GLBox::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        last_pos = event->pos();
}

void GLBox::mouseMoveEvent(QMouseEvent* event)
{
    if (event->buttons() == Qt::NoButton)
        return;
    float a, b, c, d;
    // Both ends of the move are converted under the old transform, and their difference in image
    // pixels is added to the pan. The point under the cursor thus follows it at any zoom and with
    // either y direction. Without an image both ends are 0 and the pan stays.
    screenToImageCoord(last_pos.x(), last_pos.y(), &a, &b);
    screenToImageCoord(event->pos().x(), event->pos().y(), &c, &d);
    last_pos = event->pos();
    tx += c - a;
    ty += d - b;
    setupTransform();
    update();
}

void GLBox::wheelEvent(QWheelEvent* event)
{
    event->accept();
    const int delta = event->angleDelta().y();
    // A zero factor would make the transform singular.
    if (delta == 0)
        return;
    float f = delta / 110.f;
    // The reciprocal makes opposite turns cancel: 120 gives 120/110 and -120 gives 110/120.
    if (delta < 0)
        f = -1 / f;
    sx *= f;
    sy *= f;
    setupTransform();
    update();
}

GLuint GLBox::genGlTexture(int w, int h, bool smooth)
{
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    const GLint filter = smooth ? GL_LINEAR : GL_NEAREST;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    // Null data leaves the texels undefined until an upload. The new texture stays bound on
    // return.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    return t;
}

void GLBox::loadGlTexture(const cv::Mat* im, ChannelOrder order)
{
    if (!im || im->empty())
        return;
    const int w = im->cols, h = im->rows;
    // A smaller image reuses the larger texture.
    if (texture != 0 && (tex_width < w || tex_height < h)) {
        glDeleteTextures(1, &texture);
        texture = 0;
    }
    if (texture == 0) {
        texture = genGlTexture(w, h, false);
        // These record the size of the texture, not of the image; paintGL divides by them to find
        // the part in use.
        tex_width = w;
        tex_height = h;
    }
    glBindTexture(GL_TEXTURE_2D, texture);

    GLenum format, type;
    // When the layout is refused the texture keeps its earlier pixels.
    if (glPixelLayout(*im, order, "GLBox::paintGL", &format, &type))
        texSubImage(*im, format, type);
}

void GLBox::loadTexture()
{
    glBindTexture(GL_TEXTURE_2D, texture);
    loadGlTexture(image, image_order);
}

void GLBox::initializeGL() { glClearColor(1, 1, 1, 1); }

void GLBox::resizeGL(int w, int h)
{
    glViewport(0, 0, w, h);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
}

void GLBox::paintGL()
{
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    if (!shown())
        return;

    setImageSpace();
    glDisable(GL_BLEND);
    loadTexture();

    // Taken after the upload, which makes or grows the texture: the texture may be
    // larger than the image, and only the part it covers is drawn.
    const float W = float(image->cols), H = float(image->rows);
    // A 256 x 192 image in a 512 x 384 texture gives 0.5 for both.
    const float tu = W / tex_width, tv = H / tex_height;
    float t_top = 0, t_bottom = tv;
    if (image_rows == RowOrder::BottomUp)
        std::swap(t_top, t_bottom);
    float y_top = 0, y_bottom = H;
    // The transform already turns y over, so the corners are swapped to keep the picture upright;
    // overlays still see y pointing up.
    if (axis_up)
        std::swap(y_top, y_bottom);

    glEnable(GL_TEXTURE_2D);
    // Multiplies the image by the current colour. This must follow the upload, since genGlTexture
    // selects GL_REPLACE.
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glBegin(GL_QUADS);
    glTexCoord2f(tu, t_bottom);
    glVertex2f(W, y_bottom);
    glTexCoord2f(tu, t_top);
    glVertex2f(W, y_top);
    glTexCoord2f(0, t_top);
    glVertex2f(0, y_top);
    glTexCoord2f(0, t_bottom);
    glVertex2f(0, y_bottom);
    glEnd();
    // Overlays drawn after this call would otherwise be textured as well.
    glDisable(GL_TEXTURE_2D);
}

cv::Mat GLBox::renderImage()
{
    show();
    raise();
    makeCurrent();
    const int w = width(), h = height();
    // Before its first expose the window's own buffer has the size the window
    // was made with, not the widget's: the picture would come out shrunk.
    if (w > 0 && h > 0 && QGLFramebufferObject::hasOpenGLFramebufferObjects()) {
        // The framebuffer is kept between calls and made anew when the widget size changes.
        if (!capture || capture->width() != w || capture->height() != h) {
            delete capture;
            capture = new QGLFramebufferObject(w, h);
        }
        if (capture->isValid() && capture->bind()) {
            glViewport(0, 0, w, h);
            // A virtual call, so a derived widget's overlays are drawn too.
            paintGL();
            // Read before release, while the framebuffer is still bound.
            cv::Mat shot = readFramebuffer(w, h);
            capture->release();
            return shot;
        }
    }
    paintGL();
    return readFramebuffer(w, h);
}

bool GLBox::renderAndSave(const char* filename, int, int)
{
    cv::Mat shot = renderImage();
    try {
        cv::imwrite(filename, shot);
    } catch (const cv::Exception&) {
        // An unknown extension or an empty widget: not reported, as a failed write.
    }
    return true;
}

GLuint GLBox::bindTexture(const QString& fileName)
{
    auto it = file_textures.constFind(fileName);
    if (it != file_textures.constEnd()) {
        // A stored 0 stands for a file that failed to load: it is returned without another read,
        // and the current binding stays.
        if (it.value() != 0)
            glBindTexture(GL_TEXTURE_2D, it.value());
        return it.value();
    }
    const GLuint t = QGLWidget::bindTexture(fileName);
    file_textures.insert(fileName, t);
    return t;
}
