/*
 * Helpers that the widgets call around tracking, in three groups. Per frame, the track store is
 * trimmed and the timing figures are updated; on user input, keypoints and tracks are looked up
 * and printed, or the help window is shown. At start, the report functions compare database, tree
 * and clusters, which must be loaded before they are asked about. State such as clocks, counters
 * and the help box belongs to the caller and is passed by reference. add_view_as_object is the one
 * function here that leaves new rows in the database.
 */
#include "gldisplay/main_view_support.h"

#include "morvane/sqlite_util.h"
#include "morvane/visual_object.h"
#include "morvane/vocabulary_match.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QString>
#include <QWidget>

#include <sqlite3.h>

#include <algorithm>
#include <iostream>
#include <memory>

namespace {

// The upper bound 19 in print_fps_stats is this less one and has to change with it: 47 keypoints
// fall under key 2, printed as 40..59.
const int keypoints_per_bucket = 20;

// Whether rows can be written: a change made and rolled back at once, which
// fails on a read-only file or in a folder where no journal can be made.
bool writable(sqlite3* db)
{
    // The read-only query gives 1 for a read-only database and -1 for an unknown name; both count
    // as not writable.
    if (!db || sqlite3_db_readonly(db, "main") != 0)
        return false;
    // An immediate begin asks for the write lock at once, so a lock that another connection keeps
    // also makes this false.
    const bool ok = sqlite3_exec(db, "begin immediate; pragma user_version = user_version;", 0, 0, 0) == SQLITE_OK;
    if (!sqlite3_get_autocommit(db))
        sqlite3_exec(db, "rollback", 0, 0, 0);
    return ok;
}

}

void trim_track_store(kpt_tracker* tracker, bool keep_old_frames)
{
    tracker->remove_unmatched_tracks(tracker->get_nth_frame_it(2));
    if (keep_old_frames)
        return;
    // A single frame goes per call, so the limit holds only when this runs after every frame.
    // Frames piled up under keep_old_frames are not caught up with later.
    tracks::frame_iterator oldest = tracker->get_nth_frame_it(max_stored_frames);
    tracker->remove_frame(oldest);
}

void add_fps_stat(fps_table& stats, float ms, unsigned nb_keypoints)
{
    const unsigned key = nb_keypoints / keypoints_per_bucket;
    auto it = stats.find(key);
    if (it == stats.end()) {
        stats[key] = std::make_pair(double(ms), 1u);
        return;
    }
    std::pair<double, unsigned>& s = it->second;
    // The running mean needs the old count, so the count is raised afterwards. A mean of 10 ms
    // over 3 frames and a new one of 14 ms give (3 * 10 + 14) / 4 = 11 ms.
    s.first = (double(s.second) * s.first + double(ms)) / double(s.second + 1);
    ++s.second;
}

void print_fps_stats(const fps_table& stats)
{
    std::cout << "FPS vs number of features:\n";
    for (const auto& s : stats)
        std::cout << s.first * keypoints_per_bucket << ".." << s.first * keypoints_per_bucket + 19 << ": "
                  << s.second.first << " ms (count=" << s.second.second << ")\n";
}

void refresh_fps_title(QWidget* w, QElapsedTimer& clock, int& frames, const char* format)
{
    // The caller must have started the clock. While no frame is counted it runs on, so idle time
    // lowers the next rate shown.
    if (frames <= 0 || clock.elapsed() <= 500)
        return;
    // Reading and restarting in one call loses no time between two periods. It is over 500 here,
    // so the division is sound: 30 frames in 600 ms give 50.
    const qint64 ms = clock.restart();
    const float fps = float(frames) * 1000.0f / float(ms);
    frames = 0;
    w->setWindowTitle(QString::asprintf(format, double(fps)));
}

tkeypoint* nearest_keypoint(tframe* f, float u, float v)
{
    const point2d click(u, v);
    tkeypoint* best = nullptr;
    float best_dist = 0;
    // The distance only ranks what the search yields and is not limited itself, so the result can
    // lie further than 5 from the click.
    for (bucket2d<tkeypoint>::iterator it = f->points.search(u, v, 5); !it.end(); ++it) {
        const float d = click.dist(*it.elem());
        if (!best || d < best_dist) {
            best = it.elem();
            best_dist = d;
        }
    }
    return best;
}

void print_track(pyr_keypoint* kp, const kpt_tracker* tracker)
{
    std::cout << "Track has " << (kp->track ? kp->track->length : 0) << " frames:\n";
    std::map<uint32_t, unsigned> ids, cids;
    // Only prev links are followed, so keypoints matched after kp are not listed. The cast relies
    // on the tracker's keypoints being pyr_keypoints.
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

void print_long_tracks(tframe* f)
{
    std::map<uint32_t, unsigned> total;
    int k = 0;
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it) {
        if (!it.elem()->track || it.elem()->track->length < 10)
            continue;
        std::map<uint32_t, unsigned> histo;
        int length = 0;
        // Counted back from the keypoint in f, so for an older frame this length can be below the
        // track length tested above.
        for (tkeypoint* p = it.elem(); p; p = p->matches.prev, ++length)
            ++histo[static_cast<pyr_keypoint*>(p)->id];
        std::cout << "Track " << ++k << " " << length << " frames:\n";
        for (const auto& h : histo) {
            std::cout << "  id:" << h.first << " on " << h.second << " frames.\n";
            total[h.first] += h.second;
        }
    }
    std::cout << "total, " << total.size() << " different ids detected:\n";
    for (const auto& h : total)
        std::cout << "  id:" << h.first << " on " << h.second << " frames.\n";
}

void step_threshold(float& threshold, double delta)
{
    threshold = float(double(threshold) + delta);
    std::cout << "T=" << threshold << std::endl;
}

QSize window_size_for(int w, int h)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen there is nothing to fit to, and an empty picture would divide by zero
    // below.
    if (!screen || w <= 0 || h <= 0)
        return QSize(w, h);
    const QRect room = screen->availableGeometry();
    // The 1.0 keeps small pictures from being enlarged. A picture of 2560 x 1440 with 1280 x 1000
    // free gets min(1, 0.5, 0.69) = 0.5, so 1280 x 720.
    const double scale = std::min({1.0, double(room.width()) / w, double(room.height()) / h});
    return QSize(int(w * scale), int(h * scale));
}

bool add_badge_due(const QElapsedTimer& add_clock)
{
    const qint64 badge_ms = 1200;
    // Validity is tested first because a clock that was not started has no meaningful elapsed
    // time.
    return add_clock.isValid() && add_clock.elapsed() > 0 && add_clock.elapsed() < badge_ms;
}

void show_help_window(QWidget*& box, QWidget* parent, const char* text)
{
    // box must start as null. Closing the dialog only hides it, so the pointer stays good for
    // later calls until parent, which owns the dialog, is destroyed. The text is used on the first
    // call only.
    if (!box) {
        QMessageBox* b = new QMessageBox(QMessageBox::NoIcon, "Vorade Vedura Dadezoz Help", text, QMessageBox::Ok,
                                         parent, Qt::Dialog);
        b->setModal(false);
        b->resize(100, 600);
        box = b;
    }
    box->show();
    box->raise();
    box->activateWindow();
}

const char* tree_source(const char* tree_file, const char* database_file)
{
    return tree_file ? tree_file : database_file;
}

bool report_database_use(const visual_database& db, const char* database_file)
{
    if (!db.get_sqlite3_db()) {
        std::cout << database_file << ": not usable as the object database: objects can't be added or learned\n";
        return false;
    }
    if (!writable(db.get_sqlite3_db())) {
        std::cout << database_file << ": can't be written: objects can't be added or learned\n";
        return false;
    }
    return true;
}

void report_missing_tree(const kpt_tracker& tracker, const char* tree_source)
{
    if (!tracker.tree)
        std::cout << tree_source << ": no vocabulary tree, so recognition is off. scripts/prepare-sample-data.sh "
                                    "makes a tree and clusters (see the README); start with -t tree.bin -c "
                                    "clusters.bin\n";
}

bool keep_clusters_of_the_tree(kpt_tracker& tracker, const char* clusters_source, const char* tree_source)
{
    if (!tracker.id_clusters)
        return false;
    // With no tree there is no word range to compare with, so the clusters stay.
    if (!tracker.tree)
        return true;
    const uint32_t words = highest_word(*tracker.tree), used = highest_word(*tracker.id_clusters);
    // Only a word id beyond the tree's highest shows a mismatch: with words up to 100, clusters
    // using 101 are dropped, while those using up to 80 pass.
    if (used <= words)
        return true;
    std::cerr << clusters_source << ": clusters of another tree (word ids up to " << used << ", " << tree_source
              << " has 1 to " << words << "); not used" << std::endl;
    tracker.drop_clusters();
    return false;
}

void report_database_tree(const visual_database& db, const kpt_tracker& tracker, const char* tree_file,
                          const char* database_file)
{
    sqlite3* handle = db.get_sqlite3_db();
    // Nothing to compare unless a tree file was given and loaded, and the database has both
    // objects and a tree of its own. held_by comes before the load below, which expects a stored
    // tree.
    if (!tree_file || !tracker.tree || db.clusters.empty() || !kmean_tree::held_by(handle))
        return;
    std::unique_ptr<kmean_tree::node_t> stored(kmean_tree::load(handle));
    // A stored tree that can't be loaded is reported like a different one.
    if (stored && same_tree(*stored, *tracker.tree))
        return;
    std::cerr << database_file << ": holds another tree than " << tree_file << "; its " << db.clusters.size()
              << " objects will not be recognised" << std::endl;
}

visual_object* add_view_as_object(visual_database& db, kpt_tracker& tracker, pyr_frame* f, const char* name,
                                  int flags, const char* database_file, const char* tree_source,
                                  const std::vector<object_view>& views)
{
    std::cout << "Adding object " << name << std::endl;
    // Without words no keypoint has a cluster id to be stored under.
    if (!tracker.tree) {
        std::cout << tree_source << ": no vocabulary tree, so recognition is off: nothing added\n";
        return nullptr;
    }
    if (!db.get_sqlite3_db()) {
        std::cout << database_file << ": the object database is not open: nothing added\n";
        return nullptr;
    }
    // Views are rendered before anything is written: the transaction below
    // holds the file only while it writes.
    const std::vector<pyr_keypoint> more = object_view_keypoints(&tracker, f, views, object_view_budget);
    // For failures once the transaction is under way: returning destroys obj first and then add,
    // which is still uncommitted.
    auto nothing_added = [&](const char* why) -> visual_object* {
        std::cout << database_file << ": " << why << ": nothing added" << std::endl;
        return nullptr;
    };
    // The object's row, its image and its keypoints in one transaction: a
    // program stopped at any moment leaves the whole object or nothing.
    morvane::transaction add(db.get_sqlite3_db(), db.run_sql());
    if (!add.begun())
        return nothing_added("can't add the object");
    std::unique_ptr<visual_object> obj(db.create_object(name, flags));
    if (!obj)
        return nothing_added("can't add the object");
    if (obj->add_frame(f, more) != 0)
        return nothing_added("can't store the view");
    // Loading skips an object without keypoints, and so none is stored.
    const bool stored = obj->nb_points() > 0;
    // With no keypoint stored the commit is not even tried, so the object's row and image are not
    // kept.
    if (!stored || !add.commit()) {
        // The cache would otherwise keep an image under an id whose row is not in the file.
        db.image_cache.erase(obj->img_id);
        return nothing_added(stored ? "can't store the view" : "the view has no keypoint with a cluster id");
    }
    // Indexed only after the commit, so that recognition can't find an object that the file lacks.
    db.add_to_index(obj.get());
    return obj.release();
}
