/*
 * Connects the viewer core to a Qt widget: each timer event makes the tracker if there is none
 * yet, then runs one tick, until finish stops the timer for good.
 */
#include "qtmorvane/vsview.h"

#include <QTimerEvent>

#include <opencv2/imgcodecs.hpp>

#include <filesystem>

VSView::VSView(QWidget* parent, const char* name, VideoSource* source)
    : main_view(parent, name), demo_viewer_core(source), darken(false), entry_texture(nullptr, true, true),
      add_badge(nullptr, true, true), display_mode(DISPLAY_ANNOTATIONS), finished(false)
{
    if (!frame_image.empty())
        zoom(0.5f, 1);
    // Width at half zoom: a frame 384 pixels wide gives 768.
    show_core(*this, int(float(frame_image.cols) / 0.5f));
}

VSView::~VSView()
{
    // Members are destroyed after this body, so the textures are emptied here, while the widget's
    // context is current.
    makeCurrent();
    entry_texture = IplTexture(nullptr, true, true);
    add_badge = IplTexture(nullptr, true, true);
}

void VSView::createTracker()
{
    if (tracker || frame_image.empty())
        return;
    makeCurrent();
    demo_viewer_core::createTracker();
    // Without the file there is no badge (and no warning of the decoder's).
    std::error_code ec;
    if (std::filesystem::is_regular_file("add_frame.png", ec))
        add_badge_image = cv::imread("add_frame.png", cv::IMREAD_COLOR);
    add_badge.setImage(&add_badge_image);
}

void VSView::finish()
{
    if (finished)
        return;
    finished = true;
    // The id is 0 when the timer was already stopped elsewhere.
    if (timer_id != 0) {
        killTimer(timer_id);
        timer_id = 0;
    }
    main_view::finish();
}

void VSView::timerEvent(QTimerEvent*)
{
    // After the end a queued tick must not start the stream again.
    if (frame_image.empty() || finished)
        return;
    createTracker();
    tick("QtMorvane, Tarvik Ondel, %3.1f fps");
}
