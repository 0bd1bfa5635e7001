#include "vobj_tracker/vobj_tracker_view.h"

#include "morvane/timer.h"
#include "videosource/videosource.h"
#include "videosource/videosource_startup.h"

#include <QString>
#include <QTimerEvent>

#include <opencv2/imgproc.hpp>

#include <iostream>

namespace {

const int max_stored_frames = 512;
const int keypoints_per_bucket = 20;

// Whether rows can be written: a change made and rolled back at once, which
// fails on a read-only file or in a folder where no journal can be made.
bool writable(sqlite3* db)
{
    if (!db || sqlite3_db_readonly(db, "main") != 0)
        return false;
    const bool ok = sqlite3_exec(db, "begin immediate; pragma user_version = user_version;", 0, 0, 0) == SQLITE_OK;
    if (!sqlite3_get_autocommit(db))
        sqlite3_exec(db, "rollback", 0, 0, 0);
    return ok;
}

}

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
    resize(w, h);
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
    icons_in_use.clear();
    free_icons.clear();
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
    if (!database.get_sqlite3_db())
        std::cout << database_file << ": not usable as the object database: objects can't be added or learned\n";
    else if (!writable(database.get_sqlite3_db()))
        std::cout << database_file << ": can't be written: objects can't be added or learned\n";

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
        if (tracker->load_clusters(database.get_sqlite3_db()))
            std::cout << "done.\n";
        else
            std::cout << "failed.\n";
    } else if (tracker->load_tree(tree_file)) {
        std::cout << tree_file << ": tree has " << unsigned(tracker->tree->count_leafs()) << " leafs.\n";
        if (tracker->load_clusters(clusters_file))
            std::cout << clusters_file << ": clusters loaded.\n";
    }
    if (!tracker->tree)
        std::cout << tree_source() << ": no vocabulary tree, so recognition is off. scripts/prepare-sample-data.sh "
                                      "makes a tree and clusters (see the README); start with -t tree.bin -c "
                                      "clusters.bin\n";
    std::cout << "Ready. Press F1 for help." << std::endl;
}

const char* vobj_tracker_view::tree_source() const
{
    return tree_file ? tree_file : database_file;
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

    if (frames_since_title > 0 && fps_clock.elapsed() > 500) {
        const qint64 ms = fps_clock.restart();
        const float fps = float(frames_since_title) * 1000.0f / float(ms);
        frames_since_title = 0;
        setWindowTitle(QString::asprintf("Vorade Vedura Dadezoz, Tarvik Ondel, %3.1f fps", double(fps)));
    }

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
    // Counted now: the trimming below removes a frame left without keypoints.
    const unsigned nb_keypoints = f ? unsigned(f->points.size()) : 0;

    tracker->remove_unmatched_tracks(tracker->get_nth_frame_it(2));
    tracks::frame_iterator oldest = tracker->get_nth_frame_it(max_stored_frames);
    tracker->remove_frame(oldest);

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
    const unsigned key = nb_keypoints / keypoints_per_bucket;
    auto it = fps_stats.find(key);
    if (it == fps_stats.end()) {
        fps_stats[key] = std::make_pair(double(ms), 1u);
        return;
    }
    std::pair<double, unsigned>& s = it->second;
    s.first = (double(s.second) * s.first + double(ms)) / double(s.second + 1);
    ++s.second;
}

void vobj_tracker_view::summary()
{
    TaskTimer::printStats();
    std::cout << "FPS vs number of features:\n";
    for (const auto& s : fps_stats)
        std::cout << s.first * keypoints_per_bucket << ".." << s.first * keypoints_per_bucket + 19 << ": "
                  << s.second.first << " ms (count=" << s.second.second << ")\n";
    std::cout << std::endl;
}
