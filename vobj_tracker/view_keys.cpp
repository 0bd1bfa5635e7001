// Keys and mouse of the object tracker's main widget: display presets and
// toggles, adding and removing objects, learning, recording, keypoint
// selection and the help window; the keys both programs share are main_view's.
#include "vobj_tracker/vobj_tracker_view.h"

#include <QKeyEvent>
#include <QMouseEvent>

namespace {

const char* const help_text =
    "Key mapping:\n--- Database editing ---\nh - add current view as a new planar object\nbackspace - "
    "delete visible object(s) from DB\ni - toggle incremental learning\n\n--- Video/Processing control "
    "---\ntab - pause/resume video input\nspace - pause/resume processing\n\n--- Display ---\nf: toggle "
    "fullscreen display\n1: Display key points\n2: Display tracks\n3: Show matched points\n4: Show augmented "
    "reality result\ng: toggle augmented reality display\nc: toggles gray/color display\nd: toggles image "
    "darkening for better constrast\nm: show/hide matches\n\n--- Miscellaneous ---\ns: save a screen shot as "
    "'shot0000.png'\nq: quit the program\nz: reset view\n";

bool toggle(unsigned& flags, unsigned mask)
{
    // Exclusive or flips the bits of mask and leaves the others: 0x05 with mask 0x10 gives 0x15,
    // and a second press gives 0x05 again.
    flags ^= mask;
    return flags != 0;
}

}

void vobj_tracker_view::keyPressEvent(QKeyEvent* event)
{
    // Until there is a tracker no key acts, not even those common_key handles; a press only asks
    // for a repaint.
    if (!tracker) {
        update();
        return;
    }
    switch (event->key()) {
    // The number keys assign the whole set, so bits toggled earlier are lost: 1 turns 0x3F into
    // 0x09. The letters below change one bit each.
    case Qt::Key_1: display_flags = DISPLAY_COLOR | DISPLAY_TRACKS; break;
    case Qt::Key_2: display_flags = DISPLAY_COLOR | DISPLAY_DARKEN | DISPLAY_KEYPOINTS; break;
    case Qt::Key_3: display_flags = DISPLAY_COLOR | DISPLAY_MATCHES | DISPLAY_DARKEN; break;
    case Qt::Key_4: display_flags = DISPLAY_COLOR | DISPLAY_AUGMENT; break;
    case Qt::Key_C: toggle(display_flags, DISPLAY_COLOR); break;
    case Qt::Key_D: toggle(display_flags, DISPLAY_DARKEN); break;
    case Qt::Key_G: toggle(display_flags, DISPLAY_AUGMENT); break;
    case Qt::Key_M:
        // Qt reports the same key code with and without Shift, so the modifier has to tell
        // recording from the matches display.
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
    case Qt::Key_I: toggle_learning(); break;
    case Qt::Key_Backspace: remove_visible_objects(); break;
    case Qt::Key_R: key_record_frames = !key_record_frames; break;
    case Qt::Key_Z:
        // The frame gives the size to return to, so without one the zoom, pan and window size all
        // stay as they are.
        if (vobj_frame* f0 = newest_frame()) {
            zoom(1, 1);
            translate(0, 0);
            resize(window_size_for(f0->pyr ? f0->pyr->images[0].cols : frame_image.cols,
                                   f0->pyr ? f0->pyr->images[0].rows : frame_image.rows));
        }
        break;
    // A case added above takes its key away from the shared handling.
    default: common_key(event); break;
    }
    // Schedules a repaint, so that a changed flag shows even while no ticks come.
    update();
}

bool vobj_tracker_view::selectKeypoint(QMouseEvent* event)
{
    float u, v;
    // The click is in widget pixels but keypoints lie in image coordinates, which differ once the
    // view is zoomed or moved.
    screenToImageCoord(event->x(), event->y(), &u, &v);
    return select_keypoint(u, v);
}

void vobj_tracker_view::show_help()
{
    show_help_window(help_text);
}
