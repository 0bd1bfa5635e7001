// Keys and mouse of the object tracker's main widget: display presets and
// toggles, adding and removing objects, learning, pausing, screenshots,
// recording, keypoint selection and the help window.
#include "vobj_tracker/vobj_tracker_view.h"

#include "videosource/videosource.h"

#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>

#include <iostream>
#include <map>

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
    flags ^= mask;
    return flags != 0;
}

}

void vobj_tracker_view::keyPressEvent(QKeyEvent* event)
{
    if (!tracker) {
        update();
        return;
    }
    switch (event->key()) {
    case Qt::Key_1: display_flags = DISPLAY_COLOR | DISPLAY_TRACKS; break;
    case Qt::Key_2: display_flags = DISPLAY_COLOR | DISPLAY_DARKEN | DISPLAY_KEYPOINTS; break;
    case Qt::Key_3: display_flags = DISPLAY_COLOR | DISPLAY_MATCHES | DISPLAY_DARKEN; break;
    case Qt::Key_4: display_flags = DISPLAY_COLOR | DISPLAY_AUGMENT; break;
    case Qt::Key_C: toggle(display_flags, DISPLAY_COLOR); break;
    case Qt::Key_D: toggle(display_flags, DISPLAY_DARKEN); break;
    case Qt::Key_G: toggle(display_flags, DISPLAY_AUGMENT); break;
    case Qt::Key_M:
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
    case Qt::Key_I: tracker->learn = !tracker->learn; break;
    case Qt::Key_Backspace:
        // Without a usable database there is nothing to remove from.
        if (vobj_frame* f0 = newest_frame())
            if (database.get_sqlite3_db())
                tracker->remove_visible_objects_from_db(f0);
        break;
    case Qt::Key_Tab:
        if (video_source->isPlaying())
            video_source->stop();
        else
            video_source->start();
        break;
    case Qt::Key_Space:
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
            resize(f0->pyr ? f0->pyr->images[0].cols : frame_image.cols,
                   f0->pyr ? f0->pyr->images[0].rows : frame_image.rows);
        }
        break;
    case Qt::Key_Plus:
        threshold = float(double(threshold) + 0.005);
        std::cout << "T=" << threshold << std::endl;
        break;
    case Qt::Key_Minus:
        threshold = float(double(threshold) - 0.005);
        std::cout << "T=" << threshold << std::endl;
        break;
    case Qt::Key_Escape: selected = nullptr; break;
    default:
        if ((event->key() >= Qt::Key_F1 && event->key() <= Qt::Key_F12) || !event->text().isEmpty())
            show_help();
        break;
    }
    update();
}

void vobj_tracker_view::add_current_frame_to_db(const char* name, int flags)
{
    vobj_frame* f0 = newest_frame();
    if (!f0)
        return;
    std::cout << "Adding object " << name << std::endl;
    // Without words no keypoint has a cluster id to be stored under.
    if (!tracker->tree) {
        std::cout << tree_source() << ": no vocabulary tree, so recognition is off: nothing added\n";
        return;
    }
    if (!database.get_sqlite3_db()) {
        std::cout << database_file << ": the object database is not open: nothing added\n";
        return;
    }
    visual_object* obj = database.create_object(name, flags);
    if (!obj) {
        std::cout << database_file << ": can't add the object: nothing added" << std::endl;
        return;
    }
    // A view that could not be stored leaves no object row without keypoints.
    if (obj->add_frame(f0) != 0) {
        std::cout << database_file << ": can't store the view: nothing added" << std::endl;
        if (database.remove_object(obj))
            delete obj;
        else
            database.add_to_index(obj);
        return;
    }
    database.add_to_index(obj);
    add_clock.start();
}

void vobj_tracker_view::mousePressEvent(QMouseEvent* event)
{
    if (tracker && event->button() == Qt::LeftButton && !selected)
        selectKeypoint(event);
    GLBox::mousePressEvent(event);
    update();
}

void vobj_tracker_view::mouseReleaseEvent(QMouseEvent* event) { QWidget::mouseReleaseEvent(event); }

void vobj_tracker_view::mouseDoubleClickEvent(QMouseEvent*)
{
    selected = nullptr;
    update();
}

bool vobj_tracker_view::selectKeypoint(QMouseEvent* event)
{
    float u, v;
    screenToImageCoord(event->x(), event->y(), &u, &v);
    vobj_frame* f0 = newest_frame();
    if (!f0)
        return false;
    const point2d click(u, v);
    tkeypoint* best = nullptr;
    float best_dist = 0;
    for (bucket2d<tkeypoint>::iterator it = f0->points.search(u, v, 5); !it.end(); ++it) {
        const float d = click.dist(*it.elem());
        if (!best || d < best_dist) {
            best = it.elem();
            best_dist = d;
        }
    }
    if (!best)
        return false;
    selected = best;
    show_track(static_cast<pyr_keypoint*>(best));
    return true;
}

void vobj_tracker_view::show_track(pyr_keypoint* kp)
{
    std::cout << "Track has " << (kp->track ? kp->track->length : 0) << " frames:\n";
    std::map<uint32_t, unsigned> ids, cids;
    for (tkeypoint* k = kp; k; k = k->matches.prev) {
        pyr_keypoint* p = static_cast<pyr_keypoint*>(k);
        std::cout << "  " << p->id << ":" << p->cid << "(" << p->cid_score << ")";
        ++ids[p->id];
        ++cids[p->cid];
    }
    std::cout << "\nID histogram:\n";
    for (const auto& h : ids)
        std::cout << "  id:" << h.first << " on " << h.second << " frames.\n";
    if (kp->track) {
        if (tracker->id_clusters) {
            float score = 0;
            pyr_track* t = static_cast<pyr_track*>(kp->track);
            if (id_cluster* best = tracker->id_clusters->get_best_cluster(&t->query.words, &score))
                std::cout << "Best cluster: " << best->id << " score= " << score << "\n";
        }
    } else {
        std::cout << "pointer to track is 0\n";
    }
    for (const auto& h : cids)
        std::cout << "  cid:" << h.first << " on " << h.second << " frames.\n";
    std::cout << std::flush;
}

void vobj_tracker_view::show_help()
{
    if (!help_box) {
        QMessageBox* box = new QMessageBox(QMessageBox::NoIcon, "Vorade Vedura Dadezoz Help", help_text,
                                           QMessageBox::Ok, this, Qt::Dialog);
        box->setModal(false);
        box->resize(100, 600);
        help_box = box;
    }
    help_box->show();
    help_box->raise();
    help_box->activateWindow();
}
