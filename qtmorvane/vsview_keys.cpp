// Keys and mouse of the demo viewer's main widget: adding the view as an
// object, dropping the current one, display modes, the threshold, pausing,
// recording, keypoint selection, annotations and the help window; and the
// analyses of the tracks that the program does not call.
#include "qtmorvane/vsview.h"

#include "videosource/videosource.h"

#include <QKeyEvent>
#include <QMouseEvent>

#include <opencv2/imgcodecs.hpp>

#include <iostream>
#include <map>

namespace {

const char* const help_text =
    "Key mapping:\n--- Database editing ---\na: add current view without geometric check\nh: add current view with "
    "Homography check\nf: add current view with F-Mat check\nbackspace - delete visible object(s) from DB\n+/-: "
    "increase/decrease detection threshold\n\n--- Video/Processing control ---\ntab - pause/resume video "
    "input\nspace - pause/resume processing\n\n--- Display ---\n1: Normal display\n2: Keypoint display\n3: Track "
    "display\n4: Show annotations\nd: toggles image darkening for better constrast\nl/L: increase/decrease "
    "displayed pyramid level\n\n--- Keypoint selection ---\nclick - select a point\nesc - unselect point\n\n--- "
    "Miscellaneous ---\ns: save a screen shot as 'shot0000.png'\nr: toggle track recording\np: toggle descriptor "
    "recording\nq: quit the program\nz: reset view\n";

// Automatic indexing stores a view only with this many keypoints on long tracks.
const int auto_index_min_tracks = 30;
const int auto_index_track_length = 10;

// An unordered pair of visual words.
struct id_pair {
    unsigned lo, hi;
    // Sorting the two makes (7, 3) and (3, 7) one map key. Equal halves stand for a track step
    // that kept its word, which print_affinity counts apart.
    id_pair(unsigned a, unsigned b) : lo(std::min(a, b)), hi(std::max(a, b)) {}
    bool operator<(const id_pair& o) const { return lo != o.lo ? lo < o.lo : hi < o.hi; }
};

// Tally of one word: track steps that stayed on it, and steps between it and another word.
struct upair {
    unsigned same = 0, other = 0;
};

// Filled by cmp_affinity and read by print_affinity; neither clears it, so counts add up over
// calls.
std::map<id_pair, unsigned> affinity_matrix;

}

void VSView::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Space:
        if (timer_id != 0) {
            killTimer(timer_id);
            timer_id = 0;
        } else {
            timer_id = startTimer(0);
        }
        break;
    case Qt::Key_Plus: step_threshold(threshold, 0.005); break;
    case Qt::Key_Minus: step_threshold(threshold, -0.005); break;
    case Qt::Key_1: display_mode = DISPLAY_NORMAL; break;
    case Qt::Key_2: display_mode = DISPLAY_KEYPOINTS; break;
    case Qt::Key_3: display_mode = DISPLAY_TRACKS; break;
    case Qt::Key_4: display_mode = DISPLAY_ANNOTATIONS; break;
    case Qt::Key_A: add_current_frame_to_db("Interactive, no geometry checking", 0); break;
    case Qt::Key_H: add_current_frame_to_db("Interactive, homography checking", 1); break;
    case Qt::Key_F: add_current_frame_to_db("Interactive, F-Mat checking", 2); break;
    case Qt::Key_C:
        // Clearing current alone would leave the running query with what earlier frames put into
        // it, so it is restarted from the newest frame.
        current = nullptr;
        if (pyr_frame* f0 = newest_frame())
            if (query)
                init_query_with_frame(*query, f0);
        break;
    case Qt::Key_D: darken = !darken; break;
    case Qt::Key_I: auto_index = !auto_index; break;
    case Qt::Key_L: break;
    case Qt::Key_M:
        if (event->modifiers() & Qt::ShiftModifier)
            record_frames = !record_frames;
        break;
    case Qt::Key_P:
        // Tracks and descriptors are alternatives: either key flips its own recording and switches
        // the other off, so a press never leaves both on.
        record_descriptors = !record_descriptors;
        record_tracks = false;
        break;
    case Qt::Key_R:
        record_tracks = !record_tracks;
        record_descriptors = false;
        break;
    case Qt::Key_S: screenshots.record(this); break;
    case Qt::Key_Q: finish(); break;
    case Qt::Key_Z:
        zoom(0.5f, 1);
        translate(0, 0);
        break;
    case Qt::Key_Escape: selected = nullptr; break;
    case Qt::Key_Tab:
        // Stops or starts only the source; the timer goes on ticking, whereas space stops the
        // processing itself.
        if (video_source) {
            if (video_source->isPlaying())
                video_source->stop();
            else
                video_source->start();
        }
        break;
    default:
        // Shift or an arrow key alone gives no text and is ignored; a function key or an
        // unassigned key with text opens the help.
        if ((event->key() >= Qt::Key_F1 && event->key() <= Qt::Key_F12) || !event->text().isEmpty())
            show_help();
        break;
    }
    update();
}

// The keys a, h and f pass check_type 0, 1 and 2. With auto_index on, they too must pass the count
// of long tracks: 29 return NOT_TRIED, 30 go on. A failed store returns before the query restart
// and add_clock, so recognition goes on as it was and no new badge appears.
VSView::add_result VSView::add_current_frame_to_db(const char* name, int check_type)
{
    pyr_frame* f0 = newest_frame();
    if (!f0)
        return NOT_TRIED;
    if (auto_index) {
        int long_tracks = 0;
        for (bucket2d<tkeypoint>::iterator it = f0->points.begin(); !it.end(); ++it)
            long_tracks += it.elem()->track_is_longer(auto_index_track_length);
        if (long_tracks < auto_index_min_tracks)
            return NOT_TRIED;
        std::cout << "Auto-indexing a frame with " << long_tracks << " tracks longer than 4 frames.\n";
    }
    if (!add_view_as_object(database, *tracker, f0, name, check_type, database_file,
                            tree_source(tree_file, database_file)))
        return NOT_ADDED;
    visual_object::prepare();
    // Before the first processed frame there is no query to reset.
    if (query)
        init_query_with_frame(*query, f0);
    add_clock.start();
    return ADDED;
}

void VSView::mousePressEvent(QMouseEvent* event)
{
    // While a point is selected, a click neither selects another nor adds an annotation; Escape or
    // a double click has to clear the selection first.
    if (tracker && event->button() == Qt::LeftButton && !selected)
        selectKeypoint(event);
    GLBox::mousePressEvent(event);
    update();
}

void VSView::mouseReleaseEvent(QMouseEvent* event) { QWidget::mouseReleaseEvent(event); }

void VSView::mouseDoubleClickEvent(QMouseEvent*)
{
    selected = nullptr;
    update();
}

// Positions right of object_image_x belong to the object's picture and become annotations in its
// own coordinates: with frames 384 wide, u = 500 gives x = 116. Other positions select the nearest
// keypoint. draw_matches compares selected by address, so it has to be the frame's own keypoint,
// not a copy.
void VSView::selectKeypoint(QMouseEvent* event)
{
    float u, v;
    screenToImageCoord(event->x(), event->y(), &u, &v);
    pyr_frame* f0 = newest_frame();
    if (!f0)
        return;
    const float w0 = object_image_x();
    if (u > w0) {
        addAnnotation(u - w0, v);
        return;
    }
    tkeypoint* best = nearest_keypoint(f0, u, v);
    if (!best)
        return;
    selected = best;
    show_track(static_cast<pyr_keypoint*>(best));
}

void VSView::show_track(pyr_keypoint* kp)
{
    print_track(kp, tracker);
}

void VSView::show_help()
{
    show_help_window(help_box, this, help_text);
}

// Counts one step for each keypoint that has a previous match, so it suits one call per frame: a
// second call on the same frame counts its steps twice.
void VSView::cmp_affinity()
{
    pyr_frame* f0 = newest_frame();
    if (!f0)
        return;
    for (bucket2d<tkeypoint>::iterator it = f0->points.begin(); !it.end(); ++it) {
        pyr_keypoint* k = static_cast<pyr_keypoint*>(it.elem());
        if (pyr_keypoint* older = static_cast<pyr_keypoint*>(k->matches.prev))
            ++affinity_matrix[id_pair(k->id, older->id)];
    }
}

// A mixed pair counts against both of its words. With (5, 5) seen 8 times and (5, 7) twice, word 5
// gets 80% over 10 steps and word 7 gets 0% over 2.
void VSView::print_affinity()
{
    std::map<unsigned, upair> words;
    for (const auto& e : affinity_matrix) {
        std::cout << e.first.lo << "," << e.first.hi << ": " << e.second << std::endl;
        if (e.first.lo == e.first.hi) {
            words[e.first.lo].same += e.second;
        } else {
            words[e.first.lo].other += e.second;
            words[e.first.hi].other += e.second;
        }
    }
    std::cout << "total:\n";
    for (const auto& w : words)
        std::cout << "id: " << w.first << " has " << float(w.second.same * 100) / float(w.second.same + w.second.other)
                  << "% success rate, detected  " << w.second.same + w.second.other << " times.\n";
}

void VSView::show_tracks()
{
    if (pyr_frame* f0 = newest_frame())
        print_long_tracks(f0);
}

// Looks in frame 1, the one before the newest, for points on tracks longer than 20 that have no
// next match. Their number adds up over calls: 12, 10 and 9 make 31, which exceeds 30 and counts
// as a scene change. The sum then starts again from 0.
void VSView::segment_scene()
{
    tframe* f1 = tracker ? tracker->get_nth_frame(1) : nullptr;
    if (!f1)
        return;
    for (bucket2d<tkeypoint>::iterator it = f1->points.begin(); !it.end(); ++it)
        if (!it.elem()->matches.next && it.elem()->track && it.elem()->track->length > 20)
            ++scene_change_count;
    if (scene_change_count <= 30)
        return;
    scene_change_count = 0;
    std::cout << "scene change " << std::endl;
    for (ttrack* t = tracker->track_list; t; t = t->tracks_link.next)
        if (t->length > 10 && t->newest_point)
            std::cout << static_cast<pyr_keypoint*>(t->newest_point)->cid << ",";
    // Removed last: a track that ended in this frame has its newest point there, and the loop
    // above reads those points.
    tracker->remove_frame(f1);
}

void VSView::saveCurrentFrame(const char* filename)
{
    const cv::Mat* im = getImage();
    // Saves the image alone, without the marks painted over it. cv::imwrite refuses an empty
    // image, hence the test, and takes the format from the extension of filename.
    if (im && !im->empty())
        cv::imwrite(filename, *im);
}
