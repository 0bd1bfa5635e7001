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
    video_source->getFrame(frame_image);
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
    report_database_use(database, database_file);

    tracker = new vobj_tracker(frame_image.cols, frame_image.rows, nb_levels, 16, &database, true, nullptr, nullptr,
                               nullptr);
    tracker->learn = learning;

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
    std::swap(frame_image, previous_image);
    // A failed fetch is the end of a movie file: the capture delivers nothing
    // more, and going on would analyse the same two buffers forever.
    if (!video_source->getFrame(frame_image) || video_source->getId() < id0) {
        TaskTimer::popTask();
        TaskTimer::popTask();
        end_of_stream();
        return;
    }
    ++frames_since_title;
    cv::Mat grey;
    cv::cvtColor(frame_image, grey, frame_order == ChannelOrder::RGB ? cv::COLOR_RGB2GRAY : cv::COLOR_BGR2GRAY);
    TaskTimer::popTask();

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
    if (key_record_frames || record_frames)
        recorder.record(this);
    TaskTimer::popTask();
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
