#include "appcore/demo_viewer_core.h"

#include "appcore/startup_checks.h"
#include "appcore/track_store.h"
#include "morvane/timer.h"
#include "videosource/videosource.h"

#include <climits>
#include <iostream>

namespace {

// Processed frames in a row without an object after which the view is added.
const int auto_index_after = 10;

// Automatic indexing stores a view only with this many keypoints on long tracks.
const int auto_index_min_tracks = 30;
const int auto_index_track_length = 10;

// An unordered pair of visual words.
struct id_pair {
    unsigned lo, hi;
    id_pair(unsigned a, unsigned b) : lo(std::min(a, b)), hi(std::max(a, b)) {}
    bool operator<(const id_pair& o) const { return lo != o.lo ? lo < o.lo : hi < o.hi; }
};

struct upair {
    unsigned same = 0, other = 0;
};

std::map<id_pair, unsigned> affinity_matrix;

}

demo_viewer_core::demo_viewer_core(VideoSource* source)
    : viewer_core(source), tracker(nullptr), query(nullptr), record_tracks(false), record_descriptors(false),
      auto_index(false), pipelined(false), current(nullptr), frames_without_object(0), successful(0), wrong(0),
      false_pos(0), false_neg(0), true_neg(0), video_clock_started(false), last_scripted_frame(INT_MIN),
      held_frame_new(false), stopped_ms(0), last_tick_ms(0), descriptor_open_reported(false), records_start(0),
      records_end(0), scene_change_count(0)
{
}

demo_viewer_core::~demo_viewer_core()
{
    delete query;
    descriptor_file.reset();
    // Keypoint recycling and frame disposal need no GL context.
    delete tracker;
}

void demo_viewer_core::createTracker()
{
    if (tracker || frame_image.empty())
        return;
    tracker = new kpt_tracker(frame_image.cols, frame_image.rows, nb_levels, 16, true, nullptr, nullptr, nullptr);
    database.open(database_file);
    if (tree_file) {
        tracker->load_tree(tree_file);
        tracker->load_clusters(clusters_file);
        keep_clusters_of_the_tree(*tracker, clusters_file, tree_file);
        report_database_tree(database, *tracker, tree_file, database_file);
    } else {
        tracker->load_from_db(database.get_sqlite3_db());
        keep_clusters_of_the_tree(*tracker, database_file, database_file);
    }
    report_database_use(database, database_file);
    report_missing_tree(*tracker, tree_source());
    std::cout << "Press F1 for help." << std::endl;
}

void demo_viewer_core::fetch_and_process(int id0, frame_step& s)
{
    // A stopped source (Tab) gives its frame again, and a frame is scored
    // once: its steps are not scored, nor timed as video processed.
    const bool playing = video_source->isPlaying();
    // A source that never reports frame 1 is timed from its first fetch.
    if (playing && (id0 == 1 || !video_clock_started)) {
        video_clock = std::chrono::steady_clock::now();
        video_clock_started = true;
        stopped_ms = last_tick_ms = 0;
    }
    if (video_clock_started) {
        const long long now = clock_ms();
        if (!playing)
            stopped_ms += now - last_tick_ms;
        last_tick_ms = now;
    }

    TaskTimer::pushTask("Fetch frame");
    // The constructor's fetch came from the playing stream.
    const bool new_frame = playing || first_frame_held;
    if (first_frame_held)
        first_frame_held = false;
    else
        s.ended = !fetch_frame(id0);
    cv::Mat grey;
    if (!s.ended) {
        s.fetched = true;
        show_colour(s, frame_image);
        // Sized from the frame itself: the source's size follows the file just read.
        grey = grey_frame();
    }
    TaskTimer::popTask();

    // At the end of a pipelined run no image goes in and the frame still
    // held in the call comes out, numbered as the last fetch was.
    if (!s.ended)
        process(std::move(grey), video_source->getId(), new_frame, s);
    else if (pipelined)
        process(cv::Mat(), id0 + 1, false, s);
}

void demo_viewer_core::process(cv::Mat grey, int id, bool new_frame, frame_step& s)
{
    const bool draining = grey.empty();
    const auto start = std::chrono::steady_clock::now();
    TaskTimer::pushTask("Process frame");
    pyr_frame* f = pipelined ? tracker->process_frame_pipeline(std::move(grey)) : tracker->process_frame(std::move(grey));
    // The pipelined call gives back the frame handed in on the call before.
    if (pipelined)
        std::swap(new_frame, held_frame_new);
    // Counted now: the clean-up below removes a frame left without keypoints.
    const unsigned nb_keypoints = f ? unsigned(f->points.size()) : 0;

    if (record_descriptors) {
        // The frame keypoints of the pairs are gone within two steps.
        current = nullptr;
        correspondences.clear();
        save_descriptors(f);
    } else if (f) {
        recognise(f, id, new_frame);
        if (new_frame) {
            script_exec(id - (pipelined ? 1 : 0));
            // An add that was made, or failed for want of a tree or a database,
            // waits for another run of missed frames.
            if (auto_index && !current && frames_without_object > auto_index_after &&
                add_current_frame_to_db("auto", 0) != NOT_TRIED)
                frames_without_object = 0;
        }
        if (record_tracks)
            save_tracks();
    }

    // The last frame stays in the store with its picture: nothing follows it.
    if (!draining)
        trim_track_store(tracker, record_tracks);
    if (f) {
        s.processed = true;
        if (newest_frame() == f)
            s.frame = f;
    }
    if (pipelined && f) {
        // f's grey picture only while f is still in the store: a removed
        // frame took its pyramid along.
        if (newest_frame() == f && f->pyr) {
            s.image = &f->pyr->images[0];
            s.image_rgb = false;
        } else {
            show_colour(s, frame_image);
        }
    }
    if (f) {
        s.ms = float(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        update_fps_stat(s.ms, nb_keypoints);
    }

    if (selected) {
        selected = selected->matches.next;
        if (selected) {
            pyr_keypoint* k = static_cast<pyr_keypoint*>(selected);
            std::cout << "id: " << k->id << " cid: " << k->cid << std::endl;
        }
    }
    TaskTimer::popTask();
    // Pipelined, the first step shows the first frame unprocessed and the
    // next one shows it again, processed: only a frame that came back is recorded.
    s.record = record_frames && (f || !pipelined);
}

void demo_viewer_core::recognise(pyr_frame* f, int id, bool new_frame)
{
    TaskTimer::pushTask("Query");
    TaskTimer::pushTask("Query update");
    if (!query) {
        query = database.create_incremental_query();
        init_query_with_frame(*query, f);
    } else {
        update_query_with_frame(*query, tracker);
    }
    TaskTimer::popTask();

    TaskTimer::pushTask("Sorting results and fetching correspondences");
    float score = 0;
    current = static_cast<visual_object*>(query->get_best(&score));
    if (current) {
        const float r = current->get_correspondences(f, correspondences);
        if (new_frame)
            std::cout << "Frame #" << id << ": score=" << score << " r= " << r << " retrieved: '"
                      << current->get_comment() << "', gt: '" << ground_truth << "'" << std::endl;
        // A result that is not a number is no recognition either.
        if (!(r >= threshold))
            current = nullptr;
    }
    // Pairs with an object that is not drawn are not kept.
    if (!current)
        correspondences.clear();
    TaskTimer::popTask();
    TaskTimer::popTask();

    if (current)
        frames_without_object = 0;
    else if (new_frame)
        ++frames_without_object;
}

long long demo_viewer_core::clock_ms() const
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - video_clock);
    return (long long)ms.count();
}

long long demo_viewer_core::video_ms() const
{
    return video_clock_started ? clock_ms() - stopped_ms : 0;
}

void demo_viewer_core::summary()
{
    TaskTimer::printStats();
    print_fps_stats(fps_stats);
    std::cout << "\n";
    if (successful + wrong == 0) {
        std::cout << "No frame scored." << std::endl;
        return;
    }
    const float ratio = float(successful) / float(successful + wrong);
    const float s = float(video_ms()) / 1000.0f;
    const float rate = float(successful + wrong) / s;
    std::cout << successful << " successfull frames (" << true_neg << " true neg), " << wrong
              << " wrong ones. Ratio: " << ratio << "\n"
              << "false pos: " << false_pos << ", false neg: " << false_neg << "\n"
              << "Video processed in " << s << "s, average fps: " << rate << std::endl;
}

bool demo_viewer_core::may_add(pyr_frame* f0)
{
    if (!auto_index)
        return true;
    int long_tracks = 0;
    for (bucket2d<tkeypoint>::iterator it = f0->points.begin(); !it.end(); ++it)
        long_tracks += it.elem()->track_is_longer(auto_index_track_length);
    if (long_tracks < auto_index_min_tracks)
        return false;
    std::cout << "Auto-indexing a frame with " << long_tracks << " tracks longer than 4 frames.\n";
    return true;
}

void demo_viewer_core::after_add(pyr_frame* f0)
{
    visual_object::prepare();
    // Before the first processed frame there is no query to reset.
    if (query)
        init_query_with_frame(*query, f0);
}

void demo_viewer_core::forget_current()
{
    current = nullptr;
    if (pyr_frame* f0 = newest_frame())
        if (query)
            init_query_with_frame(*query, f0);
}

void demo_viewer_core::cmp_affinity()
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

void demo_viewer_core::print_affinity()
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

void demo_viewer_core::segment_scene()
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
    tracker->remove_frame(f1);
}
