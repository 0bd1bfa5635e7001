/*
 * Takes one image at a time through load_image, then run, which warps it into nb_views random
 * views and passes each through the tracker. H, filled by gen_view, is what later carries a view's
 * keypoints back to image coordinates. In cluster mode the keypoints collect in the grid over all
 * views and are written once at the end; in descriptor mode each view is appended as its own
 * block. Both outputs go through open_and_lock and unlock_and_close, which must be called in pairs
 * and share the lock and the block's starting size.
 */
#include "crawler/pic_randomizer.h"

#include "crawler/synthetic_view_path.h"
#include "morvane/descfile.h"
#include "morvane/handles.h"
#include "morvane/massert.h"
#include "morvane/record_append.h"

#include <omp.h>
#include <sqlite3.h>
#include <stdio_ext.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Held from a successful open_and_lock to the matching unlock_and_close; it also guards
// block_start. It is not nestable, so a thread that opens a second block before closing the first
// waits forever.
omp_lock_t lock;
bool lock_initialized = false;
// Size of the output file when the block held under lock began.
off_t block_start = 0;

// Images are halved until they are at most this wide.
const int max_image_width = 1024;
// The 16-pixel grids need two buckets in each direction.
const int min_side = 17;

bool fits_grid(const cv::Mat& m)
{
    return m.cols >= min_side && m.rows >= min_side;
}

// Reads and decodes the file ourselves, so that an image that cannot be
// loaded gets one line saying why, not OpenCV's warning.
cv::Mat load_grey(const char* name)
{
    morvane::file_ptr f(std::fopen(name, "rb"));
    if (!f) {
        std::perror(name);
        return cv::Mat();
    }
    std::vector<unsigned char> bytes;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f.get())) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    // A directory, for example, can be opened on Linux but fails at the first read, so it is
    // reported here with the system's reason.
    if (std::ferror(f.get())) {
        std::perror(name);
        return cv::Mat();
    }
    cv::Mat im;
    // An empty file skips the decoder and ends in the same message as bytes that do not decode.
    if (!bytes.empty())
        im = cv::imdecode(bytes, cv::IMREAD_GRAYSCALE);
    if (im.empty())
        std::fprintf(stderr, "%s: not an image file\n", name);
    return im;
}

// An output file that cannot be opened is told once: every image would fail alike.
void report_unopened(const char* path)
{
    static bool told = false;
    if (told)
        return;
    told = true;
    std::perror(path);
}

// Records appended after a cut one would all be read shifted: such a file
// is left as it is, and told once, since every image would meet it alike.
bool refused(FILE* f, const char* path, morvane::record_kind kind)
{
    // An empty reason means the file may be appended to. Both callers ask while they hold the
    // output lock, so the answer still holds when they write.
    const std::string why = morvane::append_refusal(f, path, kind);
    if (why.empty())
        return false;
    static bool told = false;
    if (!told)
        std::fprintf(stderr, "%s: %s; nothing appended\n", path, why.c_str());
    told = true;
    return true;
}

}

// ---------------------------------------------------------------- random views

float rand_range(float a, float b)
{
    // The bounds may come in either order: for 5 and 2, a draw of 0.5 gives 2 + 0.5 * 3 = 3.5. The
    // draws come from drand48's process-wide state, so any extra call shifts the views that
    // follow.
    float lo = std::min(a, b), hi = std::max(a, b);
    return float(lo + drand48() * (hi - lo));
}

void random_homography(cv::Mat& H, int* w, int* h, float angle_min, float angle_max, float scale_min,
                       float scale_max, float dx, float dy)
{
    // Copied first because fit_in_image is handed w and h to overwrite with the view's size, while
    // get_homography still needs the size of the source image.
    const int image_w = *w, image_h = *h;
    Corners view;
    view.random_homography(float(image_w), float(image_h), angle_min, angle_max, scale_min, scale_max, dx, dy);
    view.fit_in_image(w, h);
    view.get_homography(H, image_w, image_h);
}

// ---------------------------------------------------------------- output file

bool write_descriptor(FILE* f, pyr_keypoint* k, long link)
{
    return morvane::write_descriptor(f, k->descriptor, int32_t(link));
}

FILE* open_and_lock(const char* path)
{
    if (!lock_initialized) {
        omp_init_lock(&lock);
        lock_initialized = true;
    }
    omp_set_lock(&lock);
    FILE* f = std::fopen(path, "a");
    if (!f) {
        // Reported before the lock is released, so that the flag in report_unopened is only
        // touched under it.
        report_unopened(path);
        omp_unset_lock(&lock);
        return 0;
    }
    // Waits until other processes let go of the file. Append mode then puts the writes at the end
    // as it is at that time, after whatever they added.
    if (flock(fileno(f), LOCK_EX) != 0) {
        std::fputs("locking ", stderr);
        std::perror(path);
        std::fclose(f);
        omp_unset_lock(&lock);
        return 0;
    }
    // Others append only under the file lock, so the size stays put until we write.
    struct stat st;
    block_start = fstat(fileno(f), &st) == 0 ? st.st_size : 0;
    return f;
}

bool unlock_and_close(FILE* f, const char* path)
{
    // fflush reports only what is still buffered; ferror also catches a write that failed earlier
    // in the block.
    bool ok = std::fflush(f) == 0 && !std::ferror(f);
    if (!ok) {
        // Kept at once, since the calls below may change errno before the message is printed.
        int err = errno;
        // Nothing of the block may reach the file after the truncation.
        __fpurge(f);
        std::fprintf(stderr, "%s: %s, block not appended\n", path, std::strerror(err));
        if (ftruncate(fileno(f), block_start) != 0)
            std::fprintf(stderr, "%s: can't remove the partial block: %s\n", path, std::strerror(errno));
    }
    // The buffer is empty by now, flushed or purged, so fclose writes nothing after the file lock
    // is gone.
    flock(fileno(f), LOCK_UN);
    std::fclose(f);
    omp_unset_lock(&lock);
    return ok;
}

// ---------------------------------------------------------------- pic_randomizer

pic_randomizer::pic_randomizer()
    : nb_views(1000),
      min_view_rate(0.3f),
      descriptors_only(false),
      tree_file(0),
      output_file(0),
      database(0),
      H_mat(3, 3, CV_32FC1, H)
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            H[i][j] = float(i == j);
}

pic_randomizer::~pic_randomizer()
{
    // The grid's own destructor would leave the clusters behind, as it does not own them.
    drop_grid();
}

void pic_randomizer::drop_grid()
{
    if (!grid)
        return;
    for (cluster_grid::iterator it = grid->begin(); !it.end();) {
        point_cluster* c = it.elem();
        // Step on before deleting: the link that chains a cluster into its bucket lies inside the
        // cluster itself.
        ++it;
        delete c;
    }
    grid.reset();
}

bool pic_randomizer::load_image(const char* name)
{
    // The old image goes first, so that a failed load leaves nothing to crawl and a following run
    // does nothing instead of repeating the previous image.
    image.release();
    view.release();
    drop_grid();

    cv::Mat im = load_grey(name);
    if (im.empty())
        return false;
    // Only the width counts: 3000 becomes 1500, then 750, while a tall narrow image keeps its
    // size.
    while (im.cols > max_image_width) {
        cv::Mat half;
        cv::pyrDown(im, half, cv::Size(im.cols / 2, im.rows / 2));
        im = half;
    }
    // Tested after the halving, which can make a wide strip too low: 4096x40 ends as 1024x10 and
    // is refused.
    if (!fits_grid(im)) {
        std::fprintf(stderr, "%s: image too small (%dx%d)\n", name, im.cols, im.rows);
        return false;
    }
    image = im;
    grid.reset(new cluster_grid(image.cols, image.rows, 4));
    return true;
}

bool pic_randomizer::run()
{
    // No image is not an output failure, so it counts as success.
    if (image.empty())
        return true;
    for (int i = 0; i < nb_views; ++i) {
        gen_view();
        // A view the grids cannot hold is drawn all the same, so that the
        // sequence of views does not depend on it, and then skipped.
        if (!fits_grid(view)) {
            view.release();
            continue;
        }
        detect_kpts();
        if (descriptors_only) {
            // Stops at the first view that cannot be appended; the blocks of earlier views stay in
            // the file.
            if (!save_keypoints())
                return false;
        } else {
            group_ids();
        }
    }
    if (!descriptors_only) {
        // Clusters can be judged only after the last view, since any view may still add to them.
        prune();
        if (!save_points())
            return false;
    }
    return true;
}

cv::Mat& pic_randomizer::gen_view()
{
    // These start as the image's size and come back from random_homography as the view's. The
    // shifts are taken before that: a 640x480 image allows corners to move by up to 128 and 96
    // pixels.
    int w = image.cols, h = image.rows;
    const float dx = float(0.2 * w), dy = float(0.2 * h);
    // Points the header at H again, so that the matrix written through it lands in the array that
    // group_ids reads.
    H_mat = cv::Mat(3, 3, CV_32FC1, H);
    random_homography(H_mat, &w, &h, 0, 6.2831855f, 0.5f, 2.0f, dx, dy);
    // Without this, create would keep a buffer of the same size and type, and the warp would draw
    // over pixels another header may share.
    view.release();
    view.create(h, w, image.type());
    // H already maps view pixels to image pixels, the direction the warp needs to look up each
    // output pixel, hence WARP_INVERSE_MAP. View pixels that fall outside the image become 0.
    if (w > 0 && h > 0)
        cv::warpPerspective(image, view, H_mat, view.size(), cv::INTER_NEAREST | cv::WARP_INVERSE_MAP,
                            cv::BORDER_CONSTANT, 0);
    return view;
}

void pic_randomizer::detect_kpts()
{
    if (image.empty())
        return;
    if (view.empty())
        gen_view();
    MORVANE_ASSERT(!view.empty());

    // The tracker and its tree outlive the image; later views only change the size. The tree is
    // read just once, on the first view, so tree_file, database and descriptors_only must be set
    // before then. Turning descriptors_only off later would leave group_ids without a tree.
    if (tracker) {
        tracker->set_size(view.cols, view.rows, 4, 10);
    } else {
        tracker.reset(new kpt_tracker(view.cols, view.rows, 4, 10, false, 0, 0, 0));
        if (!descriptors_only) {
            if (!tree_file && !database) {
                std::fprintf(stderr,
                             "please specify a tree file or a database with -t or -v, or use the -D option.\n");
                std::exit(-4);
            }
            if (tree_file && !tracker->load_tree(tree_file)) {
                std::fprintf(stderr, "%s: can't load tree.\n", tree_file);
                std::exit(-3);
            }
            if (database) {
                sqlite3* handle = 0;
                int rc = sqlite3_open_v2(database, &handle, SQLITE_OPEN_READONLY, 0);
                // Wrapped before rc is looked at, because SQLite usually returns a handle that
                // needs closing even when opening fails.
                morvane::sqlite_db db(handle);
                if (rc != SQLITE_OK || !tracker->load_tree(db.get())) {
                    std::fprintf(stderr, "%s: can't load tree.\n", database);
                    std::exit(-3);
                }
            }
        }
    }

    // The tracker takes the view.
    pyr_frame* frame = tracker->add_frame(view);
    view.release();
    if (!frame)
        return;
    tracker->detect_keypoints(frame);
    tracker->traverse_tree(frame);
}

pic_randomizer::point_cluster* pic_randomizer::find_cluster(const point2d& p, float radius)
{
    return grid->closest_point(p.u, p.v, radius);
}

void pic_randomizer::group_ids()
{
    // Frame 0 is the view just added, provided that each earlier frame was removed once it had
    // been used.
    tframe* frame = tracker->get_nth_frame(0);
    MORVANE_ASSERT(tracker->tree!=0);
    if (!frame)
        return;
    for (bucket2d<tkeypoint>::iterator it = frame->points.begin(); !it.end(); ++it) {
        pyr_keypoint* k = static_cast<pyr_keypoint*>(it.elem());
        // The homogeneous divisor of the perspective map: both coordinates are divided by it to
        // get the image point the keypoint came from.
        float w = H[2][0] * k->u + H[2][1] * k->v + H[2][2];
        point2d p((H[0][0] * k->u + H[0][1] * k->v + H[0][2]) / w, (H[1][0] * k->u + H[1][1] * k->v + H[1][2]) / w);
        point_cluster* c = find_cluster(p, 3.0f);
        if (c) {
            c->nb_kpts += 1;
            float n = float(c->nb_kpts);
            // Running mean: a cluster of one keypoint at u = 10 that gains one at 12 moves to (1 *
            // 10 + 12) / 2 = 11. The move goes through the grid, which must find the cluster at
            // its new place in later searches.
            grid->move_pt(c, ((n - 1) * c->u + p.u) / n, ((n - 1) * c->v + p.v) / n);
        } else {
            c = new point_cluster();
            c->u = p.u;
            c->v = p.v;
            c->nb_kpts = 1;
            grid->add_pt(c);
        }
        // Joined or new, the cluster counts the keypoint's word once.
        c->add(k->id, 1);
    }
    tracker->remove_frame(frame);
}

void pic_randomizer::prune()
{
    float t = float(nb_views) * min_view_rate;
    // The fraction is cut off: 5 views at a rate of 0.5 give 2, and a cluster with a total of
    // exactly 2 stays. A rate of zero or less gives 0, which removes nothing; converting a
    // negative float to unsigned would be undefined.
    unsigned threshold = t > 0 ? unsigned(t) : 0;
    int removed = 0, kept = 0;
    for (cluster_grid::iterator it = grid->begin(); !it.end();) {
        point_cluster* c = it.elem();
        ++it;
        if (c->total < threshold) {
            grid->rm_pt(c);
            delete c;
            ++removed;
        } else {
            ++kept;
        }
    }
    std::printf("Removed %d clusters with less than %u views. %d points left (%d)\n", removed, threshold,
                grid->size(), kept);
}

bool pic_randomizer::save_points()
{
    if (!grid)
        return true;
    FILE* f = open_and_lock(output_file);
    // The clusters stay in the grid here; the next load_image or the destructor deletes them.
    if (!f)
        return false;
    if (refused(f, output_file, morvane::record_kind::clusters)) {
        unlock_and_close(f, output_file);
        return false;
    }
    bool saved;
    {
        // The collection takes the clusters and deletes them when it goes.
        id_cluster_collection clusters(id_cluster_collection::QUERY_NORMALIZE);
        for (cluster_grid::iterator it = grid->begin(); !it.end(); ++it)
            clusters.add_cluster(it.elem());
        // A refused save (said why) writes nothing.
        saved = clusters.save(f);
        // The grid goes while its clusters still exist; the collection deletes them at the end of
        // this scope. Leaving the grid in place would make drop_grid delete them a second time.
        grid.reset();
    }
    // Closing comes first in the expression: with the operands swapped, a refused save would skip
    // it and leave both locks held.
    return unlock_and_close(f, output_file) && saved;
}

bool pic_randomizer::save_keypoints()
{
    tframe* frame = tracker->get_nth_frame(0);
    FILE* f = open_and_lock(output_file);
    if (f && refused(f, output_file, morvane::record_kind::descriptors)) {
        unlock_and_close(f, output_file);
        f = 0;
    }
    if (!f) {
        // The frame must go all the same: frames left behind would hand their
        // pyramids, made for other view sizes, to later views.
        tracker->remove_frame(frame);
        return false;
    }
    // A view without a frame appends an empty block. A stream error ends the loop early, and
    // unlock_and_close then cuts off what the view had already written.
    if (frame)
        for (bucket2d<tkeypoint>::iterator it = frame->points.begin(); !it.end() && !std::ferror(f); ++it)
            write_descriptor(f, static_cast<pyr_keypoint*>(it.elem()), 0);
    bool ok = unlock_and_close(f, output_file);
    tracker->remove_frame(frame);
    return ok;
}
