#ifndef GLDISPLAY_GLBOX_H
#define GLDISPLAY_GLBOX_H

#include "gldisplay/gl_pixels.h"

#include <QGLWidget>
#include <QHash>
#include <QPoint>
#include <QString>

#include <opencv2/core.hpp>

class QGLFramebufferObject;
class QMouseEvent;
class QWheelEvent;

// An OpenGL widget that shows one image as a texture and sets up "image space": an
// orthographic projection in which one unit is one pixel of the shown image, origin at
// its top-left corner, y down, under a 2-D zoom and pan. Derived widgets draw their
// overlays in image space after setImageSpace. Dragging pans, the wheel zooms.
// The widget never owns the image it shows.
class GLBox : public QGLWidget {
    Q_OBJECT

public:
    explicit GLBox(QWidget* parent = nullptr, const char* name = nullptr,
                   const QGLWidget* shareWidget = nullptr);
    GLBox(const QGLFormat& format, QWidget* parent = nullptr, const char* name = nullptr,
          const QGLWidget* shareWidget = nullptr);
    ~GLBox() override;

    virtual void saveContext();
    virtual void restoreContext();

    // Shows im (null or empty: nothing) by pointer: it must stay alive while shown, and its pixels
    // may change in place between paints. The transform is not recomputed: after a change
    // of image size call one of the setters below.
    void setImage(const cv::Mat* im, ChannelOrder order = ChannelOrder::BGR,
                  RowOrder rows = RowOrder::TopDown);
    const cv::Mat* getImage() const { return image; }

    // These store their values and recompute the transform; they do not repaint.
    void setAxisUp(bool up);
    void zoom(float sx, float sy);
    void translate(float tx, float ty);
    void setupTransform();
    void invertAffine();

    // Loads the projection of image space; the model-view matrix stays selected.
    void setImageSpace();

    // Widget pixel <-> image coordinates under the current zoom and pan. Either output
    // may be null.
    void screenToImageCoord(int x, int y, float* u, float* v) const;
    void imageToScreenCoord(float u, float v, int* x, int* y) const;

    // The widget as paintGL renders it now (the derived paint, overlays included):
    // widget size, 8-bit BGR, top row first. Rendered off the screen, so that
    // a window not yet shown at its size (the first ticks) or covered gives
    // the same picture.
    cv::Mat renderImage();
    // Writes renderImage to filename (the format follows the extension). Always true:
    // a file that cannot be written is not reported. The two numbers are not used.
    bool renderAndSave(const char* filename, int = 0, int = 0);

    static GLuint genGlTexture(int w, int h, bool smooth);
    void loadGlTexture(const cv::Mat* im, ChannelOrder order = ChannelOrder::BGR);
    void loadTexture();

    // Qt 5 reads a texture file again at every call of QGLWidget::bindTexture(QString):
    // keep one texture per file name (0 for a file that cannot be read), deleted with
    // the widget.
    GLuint bindTexture(const QString& fileName);
    using QGLWidget::bindTexture;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;

    float tx, ty;
    float sx, sy;
    bool axis_up;
    const cv::Mat* image;
    ChannelOrder image_order;
    RowOrder image_rows;
    GLuint texture;
    GLuint saved_texture;
    int tex_width, tex_height;
    float affine[6];
    float inv_affine[6];
    QPoint last_pos;

private:
    void init();
    // The shown image, or null when there is none or it is empty.
    const cv::Mat* shown() const { return image && !image->empty() ? image : nullptr; }
    // Width and height of image space: the image's, or 640 x 480 without one.
    float spaceWidth() const;
    float spaceHeight() const;

    QHash<QString, GLuint> file_textures;
    QGLFramebufferObject* capture;  // renderImage's, at the widget size; owned
};

#endif
