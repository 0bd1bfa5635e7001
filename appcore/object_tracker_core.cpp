#include "appcore/object_tracker_core.h"

#include "appcore/startup_checks.h"
#include "appcore/track_store.h"
#include "morvane/timer.h"
#include "videosource/videosource.h"

#include <chrono>
#include <iostream>

object_tracker_core::object_tracker_core(VideoSource* source)
    : viewer_core(source), tracker(nullptr), key_record_frames(false), learning(true)
{
    // Views rendered of it give the keypoints of other scales and viewpoints.
    add_views = default_object_views();
    if (frame_image.empty())
        return;
    previous_image.create(frame_image.size(), CV_8UC3);
    previous_image.setTo(cv::Scalar::all(0));
}

object_tracker_core::~object_tracker_core()
{
    // Keypoint recycling and frame disposal need no GL context.
    delete tracker;
}

vobj_frame* object_tracker_core::newest_frame() const
{
    return static_cast<vobj_frame*>(viewer_core::newest_frame());
}

void object_tracker_core::createTracker()
{
    if (tracker || frame_image.empty())
        return;
    std::cout << "Loading object db..." << std::flush;
    database.open(database_file);
    std::cout << "done.\n";
    const bool writable = report_database_use(database, database_file);

    tracker = new vobj_tracker(frame_image.cols, frame_image.rows, nb_levels, 16, &database, true, nullptr, nullptr,
                               nullptr);
    // Learning into a file that takes no row would only fail: it starts off
    // (the i key can still switch it on, and is then told once).
    tracker->learn = learning && writable;

    if (!tree_file) {
        std::cout << "Loading tree from db..." << std::flush;
        if (tracker->load_tree(database.get_sqlite3_db()))
            std::cout << "done, loaded " << unsigned(tracker->tree->count_leafs()) << " leafs.\n";
        else
            std::cout << "failed\n";
        std::cout << "Loading clusters from db..." << std::flush;
        if (tracker->load_clusters(database.get_sqlite3_db()) &&
            keep_clusters_of_the_tree(*tracker, database_file, database_file))
            std::cout << "done.\n";
        else
            std::cout << "failed.\n";
    } else if (tracker->load_tree(tree_file)) {
        std::cout << tree_file << ": tree has " << unsigned(tracker->tree->count_leafs()) << " leafs.\n";
        if (tracker->load_clusters(clusters_file) && keep_clusters_of_the_tree(*tracker, clusters_file, tree_file))
            std::cout << clusters_file << ": clusters loaded.\n";
        report_database_tree(database, *tracker, tree_file, database_file);
    }
    report_missing_tree(*tracker, tree_source());
    std::cout << "Ready. Press F1 for help." << std::endl;
}

void object_tracker_core::fetch_and_process(int id0, frame_step& s)
{
    TaskTimer::pushTask("Fetch frame");
    if (first_frame_held) {
        // Shown in colour until it comes back, as the fetched frame of a step is.
        first_frame_held = false;
        frame_image.copyTo(previous_image);
    } else {
        std::swap(frame_image, previous_image);
        s.ended = !fetch_frame(id0);
    }
    cv::Mat grey;
    if (!s.ended) {
        s.fetched = true;
        grey = grey_frame();
    }
    TaskTimer::popTask();

    // At the end no image goes in, and the frame still held in the pipelined
    // call comes out: the last frame of the source is drawn and recorded too.
    process(std::move(grey), s);
}

void object_tracker_core::process(cv::Mat grey, frame_step& s)
{
    const auto start = std::chrono::steady_clock::now();
    TaskTimer::pushTask("Process frame");
    vobj_frame* f = tracker->process_frame_pipeline(std::move(grey));
    ++frames_given;
    // Counted now: the trimming below removes a frame left without keypoints.
    const unsigned nb_keypoints = f ? unsigned(f->points.size()) : 0;

    trim_track_store(tracker);

    if (f) {
        s.processed = true;
        // The grey picture of f only while f is still in the store; a removed
        // frame took its pyramid along, and previous_image holds its colours.
        if (newest_frame() == f) {
            s.frame = f;
            s.image = &f->pyr->images[0];
        } else {
            show_colour(s, previous_image);
        }
        s.ms = float(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        update_fps_stat(s.ms, nb_keypoints);
    }
    TaskTimer::popTask();
    // Only a frame that came back is recorded: the first step shows the
    // first frame unprocessed, and the next shows it again, processed.
    s.record = f && (key_record_frames || record_frames);
}

void object_tracker_core::remove_visible_objects()
{
    // Without a usable database there is nothing to remove from.
    if (vobj_frame* f0 = newest_frame())
        if (database.get_sqlite3_db())
            tracker->remove_visible_objects_from_db(f0);
}

void object_tracker_core::toggle_learning()
{
    tracker->learn = !tracker->learn;
}
