// Keys and mouse of the demo viewer's main widget: adding the view as an
// object, dropping the current one, display modes, recording, keypoint
// selection, annotations and the help window; the keys both programs share
// are main_view's.
#include "qtmorvane/vsview.h"

#include <QKeyEvent>
#include <QMouseEvent>

namespace {

// The keys are not derived from this text: a change to the switch in keyPressEvent must be
// repeated here by hand.
const char* const help_text =
    "Key mapping:\n--- Database editing ---\na: add current view without geometric check\nh: add current view with "
    "Homography check\nf: add current view with F-Mat check\nbackspace - delete visible object(s) from DB\n+/-: "
    "increase/decrease detection threshold\n\n--- Video/Processing control ---\ntab - pause/resume video "
    "input\nspace - pause/resume processing\n\n--- Display ---\n1: Normal display\n2: Keypoint display\n3: Track "
    "display\n4: Show annotations\nd: toggles image darkening for better constrast\nl/L: increase/decrease "
    "displayed pyramid level\n\n--- Keypoint selection ---\nclick - select a point\nesc - unselect point\n\n--- "
    "Miscellaneous ---\ns: save a screen shot as 'shot0000.png'\nr: toggle track recording\np: toggle descriptor "
    "recording\nq: quit the program\nz: reset view\n";

}

void VSView::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_1: display_mode = DISPLAY_NORMAL; break;
    case Qt::Key_2: display_mode = DISPLAY_KEYPOINTS; break;
    case Qt::Key_3: display_mode = DISPLAY_TRACKS; break;
    case Qt::Key_4: display_mode = DISPLAY_ANNOTATIONS; break;
    case Qt::Key_A: add_current_frame_to_db("Interactive, no geometry checking", 0); break;
    case Qt::Key_H: add_current_frame_to_db("Interactive, homography checking", 1); break;
    case Qt::Key_F: add_current_frame_to_db("Interactive, F-Mat checking", 2); break;
    // Only the recognition is dropped; the object stays in the database, and the next tick can
    // find it again.
    case Qt::Key_C: forget_current(); break;
    case Qt::Key_D: darken = !darken; break;
    case Qt::Key_I: auto_index = !auto_index; break;
    // The empty case keeps l away from common_key, which opens the help for keys it doesn't know.
    // Plain m is swallowed below for the same reason.
    case Qt::Key_L: break;
    case Qt::Key_M:
        if (event->modifiers() & Qt::ShiftModifier)
            record_frames = !record_frames;
        break;
    case Qt::Key_P:
        record_descriptors = !record_descriptors;
        // Track and descriptor recording exclude each other: switching either one, on or off,
        // clears the other.
        record_tracks = false;
        break;
    case Qt::Key_R:
        record_tracks = !record_tracks;
        record_descriptors = false;
        break;
    case Qt::Key_Z:
        // Half the horizontal scale fits two pictures side by side: with 384 x 288 frames the
        // widget's corner (768, 288) is image point (768, 288) again.
        zoom(0.5f, 1);
        translate(0, 0);
        break;
    default: common_key(event); break;
    }
    // With the timer stopped no tick would repaint, so a changed mode or flag would stay unseen
    // without this.
    update();
}

void VSView::show_help()
{
    show_help_window(help_text);
}

void VSView::selectKeypoint(QMouseEvent* event)
{
    float u, v;
    screenToImageCoord(event->x(), event->y(), &u, &v);
    if (!newest_frame())
        return;
    const float w0 = object_image_x();
    // With frames 384 wide, a click at (600, 100) in an unzoomed view annotates the object at
    // (216, 100). If no object is current, addAnnotation returns without asking.
    if (u > w0) {
        addAnnotation(u - w0, v);
        return;
    }
    select_keypoint(u, v);
}
