/*
 * Turns timer ticks, keys, clicks and paints into calls on one shared core, which show_core has to
 * set before anything else here reads it. A tick makes the core take a step, hands the image it
 * leaves to the GLBox base and queues a repaint. A paint is bracketed by begin_paint and
 * end_paint, with begin_overlays between them before blended marks are drawn. The end of the
 * stream and the quit key both leave through finish.
 */
#include "graphical_program/main_view.h"

#include "morvane/timer.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScreen>
#include <QString>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>

namespace {

// The track whose newest keypoint is newest, back to its oldest, green while
// it reaches the newest frame (in_newest), else red; then for each of its
// keypoints, newest first, the mean of its tree leaf above its normalised
// patch as 16 x 16 icons, in rows below the image of image_width x image_height.
void draw_selected_track(const tkeypoint* newest, bool in_newest, IconPool& icons, float image_width,
                         float image_height, bool coloured_marks)
{
    if (in_newest)
        glColor4f(0, 1, 0, 1);
    else
        glColor4f(1, 0, 0, 1);
    for (const tkeypoint* k = newest; k; k = k->matches.prev)
        draw_keypoint(static_cast<const pyr_keypoint*>(k), coloured_marks);
    point2d pos(0, image_height);
    // For an image 480 high the first patch is placed at v = 480 and its leaf mean at v = 496. A
    // keypoint without a tree leaf still gets its patch, and the place of its mean stays empty.
    for (const tkeypoint* k = newest; k; k = k->matches.prev) {
        const pyr_keypoint* p = static_cast<const pyr_keypoint*>(k);
        if (p->node) {
            // This header borrows the leaf's 256 floats without copying; the cast is there because
            // cv::Mat takes no const data.
            const cv::Mat mean(16, 16, CV_32FC1, const_cast<float*>(p->node->mean.mean));
            // A separate point, so that drawing the mean cannot move pos before the patch is drawn
            // there.
            point2d below(pos.u, pos.v + 16);
            icons.draw_icon(&below, &mean, 16, 16, image_width, 0, 16);
        }
        const cv::Mat norm_patch = p->descriptor.norm_patch_mat();
        icons.draw_icon(&pos, &norm_patch, 16, 16, image_width, 0, 16);
    }
}

}

QSize window_size_for(int w, int h)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Also keeps the divisions below from dividing by zero.
    if (!screen || w <= 0 || h <= 0)
        return QSize(w, h);
    const QRect room = screen->availableGeometry();
    // The 1.0 stops small pictures from being enlarged. A 2000 x 1000 picture with 1000 x 800 free
    // gives min(1, 0.5, 0.8) = 0.5, so 1000 x 500.
    const double scale = std::min({1.0, double(room.width()) / w, double(room.height()) / h});
    return QSize(int(w * scale), int(h * scale));
}

main_view::main_view(QWidget* parent, const char* name)
    : GLBox(parent, name, nullptr), timer_id(0), frames_since_title(0), screenshots("shot%04d.png"),
      help_box(nullptr)
{
    fps_clock.start();
    // Timer events come only from the event loop, so the derived constructor can still call
    // show_core before the first tick.
    timer_id = startTimer(0);
}

main_view::~main_view()
{
    // Deleting a child takes it off its parent's list, so QWidget's destructor does not delete it
    // again.
    delete help_box;
    // The textures go in the widget's own context.
    makeCurrent();
    icons.clear();
}

void main_view::show_core(viewer_core& c, int width)
{
    // Set first, because colour_order below reads the core through it. With an empty frame the
    // core and its callback are still connected, but size and image stay as they were.
    viewed = &c;
    c.on_object_added = [this] { add_clock.start(); };
    const cv::Mat& frame = c.frame_image;
    if (frame.empty())
        return;
    resize(window_size_for(width, frame.rows));
    setImage(&frame, colour_order());
}

ChannelOrder main_view::colour_order() const
{
    return core().rgb_frames ? ChannelOrder::RGB : ChannelOrder::BGR;
}

void main_view::tick(const char* title_format)
{
    makeCurrent();
    // Only fetched frames count, so the title keeps its last rate while none arrive. 15 frames in
    // 510 ms show as about 29.4.
    if (frames_since_title > 0 && fps_clock.elapsed() > 500) {
        const qint64 ms = fps_clock.restart();
        const float fps = float(frames_since_title) * 1000.0f / float(ms);
        frames_since_title = 0;
        setWindowTitle(QString::asprintf(title_format, double(fps)));
    }
    const frame_step s = core().step();
    if (s.fetched)
        ++frames_since_title;
    if (s.image)
        setImage(s.image, s.image_rgb ? ChannelOrder::RGB : ChannelOrder::BGR);
    update();
    if (s.record)
        recorder.record(this);
    // Last, so that the final step's image is set and recorded before the window closes.
    if (s.ended)
        finish();
}

void main_view::finish()
{
    core().summary();
    close();
}

void main_view::common_key(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Space:
        // The id doubles as the running flag: killing the timer stops the steps, while keys and
        // repaints still work.
        if (timer_id != 0) {
            killTimer(timer_id);
            timer_id = 0;
        } else {
            timer_id = startTimer(0);
        }
        break;
    case Qt::Key_Tab: core().toggle_video(); break;
    case Qt::Key_S: screenshots.record(this); break;
    case Qt::Key_Q: finish(); break;
    case Qt::Key_Plus: core().step_threshold(0.005); break;
    case Qt::Key_Minus: core().step_threshold(-0.005); break;
    case Qt::Key_Escape: core().selected = nullptr; break;
    default:
        // Keys without text, such as Shift alone or the arrows, open nothing.
        if ((event->key() >= Qt::Key_F1 && event->key() <= Qt::Key_F12) || !event->text().isEmpty())
            show_help();
        break;
    }
}

void main_view::show_help_window(const char* text)
{
    // Closing the box only hides it, so the pointer stays good for the next call.
    if (!help_box) {
        QMessageBox* b = new QMessageBox(QMessageBox::NoIcon, "Vorade Vedura Dadezoz Help", text, QMessageBox::Ok,
                                         this, Qt::Dialog);
        b->setModal(false);
        b->resize(100, 600);
        help_box = b;
    }
    help_box->show();
    help_box->raise();
    help_box->activateWindow();
}

void main_view::mousePressEvent(QMouseEvent* event)
{
    if (core().has_tracker() && event->button() == Qt::LeftButton && !core().selected)
        clicked(event);
    GLBox::mousePressEvent(event);
    update();
}

void main_view::mouseReleaseEvent(QMouseEvent* event) { QWidget::mouseReleaseEvent(event); }

void main_view::mouseDoubleClickEvent(QMouseEvent*)
{
    core().selected = nullptr;
    update();
}

bool main_view::add_badge_due() const
{
    const qint64 badge_ms = 1200;
    // The validity test comes first because elapsed means nothing on a clock never started. The
    // badge shows from 1 to 1199 ms.
    return add_clock.isValid() && add_clock.elapsed() > 0 && add_clock.elapsed() < badge_ms;
}

void main_view::begin_paint(bool darken)
{
    // Stays open until end_paint pops it, so the two calls must be paired in every paint.
    TaskTimer::pushTask("Display");
    icons.recycle();
    glDisable(GL_DEPTH_TEST);
    resizeGL(width(), height());
    if (darken)
        glColor4f(0.5f, 0.5f, 0.5f, 1);
    else
        glColor4f(1, 1, 1, 1);
}

void main_view::begin_overlays()
{
    // Without blending, the alpha of 0.5 in draw_frame_keypoints would have no effect.
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    setAxisUp(false);
    setImageSpace();
}

void main_view::end_paint()
{
    glDisable(GL_BLEND);
    glEnable(GL_DEPTH_TEST);
    TaskTimer::popTask();
}

void main_view::draw_selection(bool coloured_marks)
{
    bool in_newest = false;
    tkeypoint* newest = core().follow_selection(&in_newest);
    if (!newest)
        return;
    const cv::Mat* im = getImage();
    // The icon rows need a width to wrap at and a height to start below; 640 x 480 stands in while
    // no image is set.
    draw_selected_track(newest, in_newest, icons, im ? float(im->cols) : 640, im ? float(im->rows) : 480,
                        coloured_marks);
}

void main_view::draw_frame_keypoints(pyr_frame* f, bool coloured_marks)
{
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it) {
        // Set again for each keypoint, so a colour left by the previous mark cannot carry over.
        glColor4f(0, 1, 0, 0.5f);
        draw_keypoint(static_cast<pyr_keypoint*>(it.elem()), coloured_marks);
    }
}

void main_view::saveCurrentFrame(const char* filename)
{
    const cv::Mat* im = getImage();
    if (im && !im->empty())
        cv::imwrite(filename, *im);
}

void main_view::draw_icon(point2d* pos, const cv::Mat* patch, float w, float h, float max_x, int dx, int dy)
{
    icons.draw_icon(pos, patch, w, h, max_x, dx, dy);
}
