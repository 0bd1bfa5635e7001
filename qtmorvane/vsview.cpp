#include "qtmorvane/vsview.h"

#include "morvane/timer.h"
#include "videosource/videosource.h"
#include "videosource/videosource_startup.h"

#include <QTimerEvent>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <iostream>

namespace {

// Processed frames in a row without an object after which the view is added.
const int auto_index_after = 10;

}

VSView::VSView(QWidget* parent, const char* name, VideoSource* source)
    : GLBox(parent, name, nullptr), video_source(source), timer_id(0), record_tracks(false),
      record_descriptors(false), record_frames(false), auto_index(false), darken(false), nb_levels(10),
      frame_order(ChannelOrder::BGR), tracker(nullptr),
      database(id_cluster_collection::query_flags(id_cluster_collection::QUERY_NORMALIZE |
                                                  id_cluster_collection::QUERY_IDF)),
      query(nullptr), frames_since_title(0), screenshots("shot%04d.png"), tree_file(nullptr),
      clusters_file("clusters.bin"), descriptor_file_name("descriptors.dat"), database_file("visual.db"),
      threshold(0.06f), entry_texture(nullptr, true, true), add_badge(nullptr, true, true), current(nullptr),
      frames_without_object(0), selected(nullptr), display_mode(DISPLAY_ANNOTATIONS), successful(0), wrong(0),
      false_pos(0), false_neg(0), true_neg(0), help_box(nullptr), pipelined(false), finished(false),
      last_scripted_frame(INT_MIN), held_frame_new(false), stopped_ms(0), last_tick_ms(0),
      descriptor_open_reported(false), records_start(0), records_end(0),
      scene_change_count(0)
{
    timer_id = startTimer(0);
    fps_clock.start();
    if (!video_source)
        return;
    const VideoSourceFormat format = announceVideoSource(video_source);
    const int w = format.width, h = format.height;
    zoom(0.5f, 1);
    resize(window_size_for(int(float(w) / 0.5f), h));
    nb_levels = format.levels;
    frame_order = video_source->deliversRgb() ? ChannelOrder::RGB : ChannelOrder::BGR;
    frame_image.create(h, w, CV_8UC3);
    frame_image.setTo(cv::Scalar::all(0));
    // A source that plays from construction (a movie, a camera) gives this
    // fetch a frame of its stream, which the first tick processes; a stopped
    // one gives the same frame again once started.
    const bool playing = video_source->isPlaying();
    first_frame_held = video_source->getFrame(frame_image) && playing;
    video_source->start();
    setImage(&frame_image, frame_order);
}

VSView::~VSView()
{
    delete query;
    delete video_source;
    descriptor_file.reset();
    delete help_box;
    // Keypoint recycling and frame disposal need no GL context; the textures do.
    delete tracker;
    makeCurrent();
    icons.clear();
    entry_texture = IplTexture(nullptr, true, true);
    add_badge = IplTexture(nullptr, true, true);
}

pyr_frame* VSView::newest_frame() const
{
    return tracker ? static_cast<pyr_frame*>(tracker->get_nth_frame(0)) : nullptr;
}

void VSView::createTracker()
{
    if (tracker || frame_image.empty())
        return;
    makeCurrent();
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
    report_missing_tree(*tracker, tree_source(tree_file, database_file));
    std::cout << "Press F1 for help." << std::endl;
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
    if (timer_id != 0) {
        killTimer(timer_id);
        timer_id = 0;
    }
    summary();
    close();
}

void VSView::timerEvent(QTimerEvent*)
{
    // After the end a queued tick must not start the stream again.
    if (frame_image.empty() || finished)
        return;
    createTracker();
    makeCurrent();
    TaskTimer::pushTask("main loop");
    refresh_fps_title(this, fps_clock, frames_since_title, "QtMorvane, Tarvik Ondel, %3.1f fps");

    int w = 0, h = 0;
    video_source->getSize(w, h);
    const int id0 = video_source->getId();
    // A stopped source (Tab) gives its frame again, and a frame is scored
    // once: its ticks are not scored, nor timed as video processed.
    const bool playing = video_source->isPlaying();
    // A source that never reports frame 1 is timed from its first fetch.
    if (playing && (id0 == 1 || !video_clock.isValid())) {
        video_clock.start();
        stopped_ms = last_tick_ms = 0;
    }
    if (video_clock.isValid()) {
        const qint64 now = video_clock.elapsed();
        if (!playing)
            stopped_ms += now - last_tick_ms;
        last_tick_ms = now;
    }

    TaskTimer::pushTask("Fetch frame");
    // A failed fetch is the end of a movie file, as a lower frame number is
    // the end of a sequence.
    bool ended = false;
    // The constructor's fetch came from the playing stream.
    const bool new_frame = playing || first_frame_held;
    if (first_frame_held)
        first_frame_held = false;
    else
        ended = !video_source->getFrame(frame_image) || video_source->getId() < id0;
    cv::Mat grey;
    if (!ended) {
        ++frames_since_title;
        setImage(&frame_image, frame_order);
        // Sized from the frame itself: the source's size follows the file just read.
        cv::cvtColor(frame_image, grey, frame_order == ChannelOrder::RGB ? cv::COLOR_RGB2GRAY : cv::COLOR_BGR2GRAY);
    }
    TaskTimer::popTask();

    // At the end of a pipelined run no image goes in and the frame still
    // held in the call comes out, numbered as the last fetch was.
    if (!ended)
        process_and_show(std::move(grey), video_source->getId(), new_frame);
    else if (pipelined)
        process_and_show(cv::Mat(), id0 + 1, false);
    TaskTimer::popTask();
    if (ended)
        finish();
}

void VSView::process_and_show(cv::Mat grey, int id, bool new_frame)
{
    const bool draining = grey.empty();
    QElapsedTimer stopwatch;
    stopwatch.start();
    TaskTimer::pushTask("Process frame");
    pyr_frame* f = pipelined ? tracker->process_frame_pipeline(std::move(grey)) : tracker->process_frame(std::move(grey));
    // The pipelined call gives back the frame handed in on the call before.
    if (pipelined)
        std::swap(new_frame, held_frame_new);
    // Counted now: the clean-up below removes a frame left without keypoints.
    const unsigned nb_keypoints = f ? unsigned(f->points.size()) : 0;

    if (record_descriptors) {
        // The frame keypoints of the pairs are gone within two ticks.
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
    if (pipelined && f) {
        // f's grey picture only while f is still in the store: a removed
        // frame took its pyramid along.
        if (newest_frame() == f && f->pyr)
            setImage(&f->pyr->images[0]);
        else
            setImage(&frame_image, frame_order);
    }
    if (f)
        update_fps_stat(float(double(stopwatch.nsecsElapsed()) / 1e6), nb_keypoints);

    if (selected) {
        selected = selected->matches.next;
        if (selected) {
            pyr_keypoint* k = static_cast<pyr_keypoint*>(selected);
            std::cout << "id: " << k->id << " cid: " << k->cid << std::endl;
        }
    }
    TaskTimer::popTask();

    update();
    // Pipelined, the first tick shows the first frame unprocessed and the
    // next one shows it again, processed: only a frame that came back is recorded.
    if (record_frames && (f || !pipelined))
        recorder.record(this);
}

void VSView::recognise(pyr_frame* f, int id, bool new_frame)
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

qint64 VSView::video_ms() const
{
    return video_clock.isValid() ? video_clock.elapsed() - stopped_ms : 0;
}

void VSView::update_fps_stat(float ms, unsigned nb_keypoints)
{
    add_fps_stat(fps_stats, ms, nb_keypoints);
}

void VSView::summary()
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
