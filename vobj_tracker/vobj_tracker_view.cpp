#include "vobj_tracker/vobj_tracker_view.h"

#include "morvane/timer.h"
#include "videosource/videosource.h"
#include "videosource/videosource_startup.h"

#include <QTimerEvent>

#include <opencv2/imgproc.hpp>

#include <iostream>

vobj_tracker_view::vobj_tracker_view(QWidget* parent, const char* name, VideoSource* source)
    : GLBox(parent, name, nullptr), video_source(source), timer_id(0), key_record_frames(false),
      record_frames(false), learning(true), display_flags(DISPLAY_COLOR | DISPLAY_AUGMENT), nb_levels(10),
      frame_order(ChannelOrder::BGR), tracker(nullptr),
      database(id_cluster_collection::query_flags(id_cluster_collection::QUERY_NORMALIZE |
                                                  id_cluster_collection::QUERY_IDF)),
      frames_since_title(0), screenshots("shot%04d.png"), tree_file(nullptr), clusters_file("clusters.bin"),
      descriptor_file_name("descriptors.dat"), database_file("visual.db"), threshold(0.06f),
      entry_texture(nullptr, true, true), selected(nullptr), help_box(nullptr)
{
    fps_clock.start();
    timer_id = startTimer(0);
    if (!video_source)
        return;
    const VideoSourceFormat format = announceVideoSource(video_source);
    const int w = format.width, h = format.height;
    if (video_source->deliversRgb())
        frame_order = ChannelOrder::RGB;
    resize(window_size_for(w, h));
    nb_levels = format.levels;
    frame_image.create(h, w, CV_8UC3);
    previous_image.create(h, w, CV_8UC3);
    frame_image.setTo(cv::Scalar::all(0));
    previous_image.setTo(cv::Scalar::all(0));
    // A source that plays from construction (a movie, a camera) gives this
    // fetch a frame of its stream, which the first tick processes; a stopped
    // one gives the same frame again once started.
    const bool playing = video_source->isPlaying();
    first_frame_held = video_source->getFrame(frame_image) && playing;
    video_source->start();
    setImage(&frame_image, frame_order);
}

vobj_tracker_view::~vobj_tracker_view()
{
    delete video_source;
    // Keypoint recycling and frame disposal need no GL context; the textures do.
    delete tracker;
    delete help_box;
    makeCurrent();
    icons.clear();
    entry_texture = IplTexture(nullptr, true, true);
}

vobj_frame* vobj_tracker_view::newest_frame() const
{
    return tracker ? static_cast<vobj_frame*>(tracker->get_nth_frame(0)) : nullptr;
}

void vobj_tracker_view::createTracker()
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

const char* vobj_tracker_view::tree_source() const
{
    return ::tree_source(tree_file, database_file);
}

void vobj_tracker_view::end_of_stream()
{
    summary();
    close();
}

void vobj_tracker_view::timerEvent(QTimerEvent*)
{
    if (frame_image.empty())
        return;
    createTracker();
    TaskTimer::pushTask("main loop");
    makeCurrent();

    refresh_fps_title(this, fps_clock, frames_since_title, "Vorade Vedura Dadezoz, Tarvik Ondel, %3.1f fps");

    int w = 0, h = 0;
    video_source->getSize(w, h);
    const int id0 = video_source->getId();

    TaskTimer::pushTask("Fetch frame");
    bool ended = false;
    if (first_frame_held) {
        // Shown in colour until it comes back, as the fetched frame of a tick is.
        first_frame_held = false;
        frame_image.copyTo(previous_image);
    } else {
        std::swap(frame_image, previous_image);
        // A failed fetch is the end of a movie file: the capture delivers nothing
        // more, and going on would analyse the same two buffers forever.
        ended = !video_source->getFrame(frame_image) || video_source->getId() < id0;
    }
    cv::Mat grey;
    if (!ended) {
        ++frames_since_title;
        cv::cvtColor(frame_image, grey, frame_order == ChannelOrder::RGB ? cv::COLOR_RGB2GRAY : cv::COLOR_BGR2GRAY);
    }
    TaskTimer::popTask();

    // At the end no image goes in, and the frame still held in the pipelined
    // call comes out: the last frame of the source is drawn and recorded too.
    process_and_show(std::move(grey));
    TaskTimer::popTask();
    if (ended)
        end_of_stream();
}

void vobj_tracker_view::process_and_show(cv::Mat grey)
{
    makeCurrent();
    QElapsedTimer stopwatch;
    stopwatch.start();

    TaskTimer::pushTask("Process frame");
    vobj_frame* f = tracker->process_frame_pipeline(std::move(grey));
    ++frames_given;
    // Counted now: the trimming below removes a frame left without keypoints.
    const unsigned nb_keypoints = f ? unsigned(f->points.size()) : 0;

    trim_track_store(tracker);

    if (f) {
        // The grey picture of f only while f is still in the store; a removed
        // frame took its pyramid along, and previous_image holds its colours.
        if (newest_frame() == f)
            setImage(&f->pyr->images[0]);
        else
            setImage(&previous_image, frame_order);
    }
    const float ms = float(double(stopwatch.nsecsElapsed()) / 1e6);
    if (f)
        update_fps_stat(ms, nb_keypoints);

    TaskTimer::popTask();
    update();
    // Only a frame that came back is recorded: the first tick shows the
    // first frame unprocessed, and the next shows it again, processed.
    if (f && (key_record_frames || record_frames))
        recorder.record(this);
}

void vobj_tracker_view::update_fps_stat(float ms, unsigned nb_keypoints)
{
    add_fps_stat(fps_stats, ms, nb_keypoints);
}

void vobj_tracker_view::summary()
{
    TaskTimer::printStats();
    print_fps_stats(fps_stats);
    std::cout << std::endl;
}
