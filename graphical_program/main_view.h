#ifndef GRAPHICAL_PROGRAM_MAIN_VIEW_H
#define GRAPHICAL_PROGRAM_MAIN_VIEW_H

// What the two main widgets are alike: a GLBox on a zero-interval timer that
// makes one step of its program's core at each tick and shows what the step
// leaves, the window title's frame rate, recorded frames and screenshots,
// the keys and clicks both programs read the same way, the help window and
// the badge after an added object. A main widget derives from main_view and
// from its core (vobj_tracker_view from object_tracker_core, VSView from
// demo_viewer_core); it draws the core's frames and turns the rest of its
// keys into calls of the core.

#include "appcore/viewer_core.h"
#include "gldisplay/frame_recorder.h"
#include "gldisplay/glbox.h"
#include "gldisplay/keypoint_drawing.h"

#include <QElapsedTimer>
#include <QSize>

class QKeyEvent;
class QMouseEvent;
class QWidget;

// The window size for a picture of w x h pixels: that size, or as large as
// the screen's free area allows at the same proportions (drawing follows the
// widget's size, so a frame too wide for the screen is shown smaller).
QSize window_size_for(int w, int h);

class main_view : public GLBox {
    Q_OBJECT

public:
    // Starts the timer.
    main_view(QWidget* parent, const char* name);
    ~main_view() override;

    // Saves the shown image (not the rendered widget).
    void saveCurrentFrame(const char* filename);
    // Draws patch at pos from the icon pool, as IconPool::draw_icon.
    void draw_icon(point2d* pos, const cv::Mat* patch, float w, float h, float max_x, int dx, int dy);

    int timer_id;  // 0 while processing is paused
    QElapsedTimer fps_clock;  // since the last window-title refresh
    int frames_since_title;
    FrameRecorder recorder;     // "out/frame%04d.bmp"
    FrameRecorder screenshots;  // "shot%04d.png", the key s
    IconPool icons;  // patch icons of the selected track (and of the demo viewer's pairs)
    QElapsedTimer add_clock;  // invalid until an object is added
    QWidget* help_box;

protected:
    // The widget's core (the widget itself, made after this base): its adds
    // start the badge's clock. Then the window sized for frames shown across
    // width pixels, and the core's colour buffer shown.
    void show_core(viewer_core& c, int width);
    viewer_core& core() { return *viewed; }
    const viewer_core& core() const { return *viewed; }
    // The channel order of the core's colour buffers.
    ChannelOrder colour_order() const;
    // One tick: the title's frame rate (title_format has one %f conversion),
    // the core's step and what it leaves shown, a repaint, the recording;
    // at the end of the stream finish.
    void tick(const char* title_format);
    // The end of a run: the summary, and the window closes.
    virtual void finish();

    // Space, Tab, s, q, +, -, Escape, and the help window for F1 to F12 or
    // any other key that gives text.
    void common_key(QKeyEvent* event);
    virtual void show_help() = 0;
    // The help window with text, made on the first call as a child dialog
    // that does not block the widget; shown, raised and activated on every call.
    void show_help_window(const char* text);

    // A left click while no keypoint is selected, once the tracker exists.
    virtual void clicked(QMouseEvent* event) = 0;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

    // Whether the badge of an added object is shown now: for 1.2 s after the
    // add that started add_clock (never before the first add).
    bool add_badge_due() const;
    // A paint's start: the icon pool recycled, the widget's viewport, and
    // the colour that modulates the video (half brightness when darken).
    void begin_paint(bool darken);
    // Blending on and image space, for overlays in level-0 pixels.
    void begin_overlays();
    // A paint's end: blending off, the depth test on again.
    void end_paint();
    // The selected keypoint's track with its icons below the shown image.
    void draw_selection(bool coloured_marks);
    // Every keypoint of f in grid order, each set in half-transparent green first.
    void draw_frame_keypoints(pyr_frame* f, bool coloured_marks);

private:
    viewer_core* viewed = nullptr;
};

#endif
