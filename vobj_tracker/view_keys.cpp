// Keys and mouse of the object tracker's main widget: display presets and
// toggles, adding and removing objects, learning, pausing, screenshots,
// recording, keypoint selection and the help window.
#include "vobj_tracker/vobj_tracker_view.h"

#include "videosource/videosource.h"

#include <QKeyEvent>
#include <QMouseEvent>

#include <iostream>

namespace {

const char* const help_text =
    "Key mapping:\n--- Database editing ---\nh - add current view as a new planar object\nbackspace - "
    "delete visible object(s) from DB\ni - toggle incremental learning\n\n--- Video/Processing control "
    "---\ntab - pause/resume video input\nspace - pause/resume processing\n\n--- Display ---\nf: toggle "
    "fullscreen display\n1: Display key points\n2: Display tracks\n3: Show matched points\n4: Show augmented "
    "reality result\ng: toggle augmented reality display\nc: toggles gray/color display\nd: toggles image "
    "darkening for better constrast\nm: show/hide matches\n\n--- Miscellaneous ---\ns: save a screen shot as "
    "'shot0000.png'\nq: quit the program\nz: reset view\n";

// Flips the bits of mask in place: 0x05 with mask 0x01 becomes 0x04. The result tells whether any
// flag at all is still set, not whether mask is.
bool toggle(unsigned& flags, unsigned mask)
{
    flags ^= mask;
    return flags != 0;
}

}

void vobj_tracker_view::keyPressEvent(QKeyEvent* event)
{
    // Several cases below use the tracker directly, so until the first tick has created it a key
    // only causes a repaint.
    if (!tracker) {
        update();
        return;
    }
    switch (event->key()) {
    // The digit keys assign the whole set of flags and so discard earlier toggles; the letters C,
    // D, G and M flip one bit and keep the rest.
    case Qt::Key_1: display_flags = DISPLAY_COLOR | DISPLAY_TRACKS; break;
    case Qt::Key_2: display_flags = DISPLAY_COLOR | DISPLAY_DARKEN | DISPLAY_KEYPOINTS; break;
    case Qt::Key_3: display_flags = DISPLAY_COLOR | DISPLAY_MATCHES | DISPLAY_DARKEN; break;
    case Qt::Key_4: display_flags = DISPLAY_COLOR | DISPLAY_AUGMENT; break;
    case Qt::Key_C: toggle(display_flags, DISPLAY_COLOR); break;
    case Qt::Key_D: toggle(display_flags, DISPLAY_DARKEN); break;
    case Qt::Key_G: toggle(display_flags, DISPLAY_AUGMENT); break;
    case Qt::Key_M:
        // Shift+M leaves the display alone and flips one of the two recording switches. timerEvent
        // records while either is on, so R does not stop what Shift+M started.
        if (event->modifiers() & Qt::ShiftModifier)
            record_frames = !record_frames;
        else
            toggle(display_flags, DISPLAY_MATCHES);
        break;
    case Qt::Key_F:
        if (isFullScreen())
            showNormal();
        else
            showFullScreen();
        break;
    case Qt::Key_H: add_current_frame_to_db("Interactive, homography checking", 1); break;
    // Changes the tracker's own switch; the member learning only supplies its value at creation.
    case Qt::Key_I: tracker->learn = !tracker->learn; break;
    case Qt::Key_Backspace:
        // Without a usable database there is nothing to remove from.
        if (vobj_frame* f0 = newest_frame())
            if (database.get_sqlite3_db())
                tracker->remove_visible_objects_from_db(f0);
        break;
    case Qt::Key_Tab:
        // Acts on the source alone: the timer goes on ticking and timerEvent goes on asking for
        // frames. Space stops the ticks themselves.
        if (video_source->isPlaying())
            video_source->stop();
        else
            video_source->start();
        break;
    case Qt::Key_Space:
        // A timer_id of 0 stands for paused. An interval of 0 makes Qt fire whenever its event
        // queue has been worked off.
        if (timer_id != 0) {
            killTimer(timer_id);
            timer_id = 0;
        } else {
            timer_id = startTimer(0);
        }
        break;
    case Qt::Key_S: screenshots.record(this); break;
    case Qt::Key_R: key_record_frames = !key_record_frames; break;
    case Qt::Key_Q:
        summary();
        close();
        break;
    case Qt::Key_Z:
        if (vobj_frame* f0 = newest_frame()) {
            zoom(1, 1);
            translate(0, 0);
            // Level 0 of the pyramid has the frame's full size; frame_image stands in when the
            // frame has no pyramid.
            resize(window_size_for(f0->pyr ? f0->pyr->images[0].cols : frame_image.cols,
                                   f0->pyr ? f0->pyr->images[0].rows : frame_image.rows));
        }
        break;
    case Qt::Key_Plus: step_threshold(threshold, 0.005); break;
    case Qt::Key_Minus: step_threshold(threshold, -0.005); break;
    case Qt::Key_Escape: selected = nullptr; break;
    default:
        // Function keys produce no text and need their own test. Keys such as Shift alone have no
        // text either and must not open the help.
        if ((event->key() >= Qt::Key_F1 && event->key() <= Qt::Key_F12) || !event->text().isEmpty())
            show_help();
        break;
    }
    update();
}

void vobj_tracker_view::add_current_frame_to_db(const char* name, int flags)
{
    vobj_frame* f0 = newest_frame();
    // The clock starts only when the add succeeded, and paintGL shows the badge by it.
    if (f0 && add_view_as_object(database, *tracker, f0, name, flags, database_file, tree_source()))
        add_clock.start();
}

void vobj_tracker_view::mousePressEvent(QMouseEvent* event)
{
    // A click picks a keypoint only while none is selected; Escape or a double click clears the
    // choice first. The base class gets the event in either case.
    if (tracker && event->button() == Qt::LeftButton && !selected)
        selectKeypoint(event);
    GLBox::mousePressEvent(event);
    update();
}

// Calls QWidget's handler directly, passing over GLBox.
void vobj_tracker_view::mouseReleaseEvent(QMouseEvent* event) { QWidget::mouseReleaseEvent(event); }

void vobj_tracker_view::mouseDoubleClickEvent(QMouseEvent*)
{
    selected = nullptr;
    update();
}

bool vobj_tracker_view::selectKeypoint(QMouseEvent* event)
{
    float u, v;
    // Keypoints lie in image coordinates, so the mouse position is converted before the nearest
    // one is sought. When there is no frame or no keypoint found, the selection stays as it was.
    screenToImageCoord(event->x(), event->y(), &u, &v);
    vobj_frame* f0 = newest_frame();
    if (!f0)
        return false;
    tkeypoint* best = nearest_keypoint(f0, u, v);
    if (!best)
        return false;
    selected = best;
    show_track(static_cast<pyr_keypoint*>(best));
    return true;
}

void vobj_tracker_view::show_track(pyr_keypoint* kp)
{
    print_track(kp, tracker);
}

void vobj_tracker_view::show_help()
{
    // help_box is handed over at each call and deleted by the destructor.
    show_help_window(help_box, this, help_text);
}
