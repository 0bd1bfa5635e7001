#include "morvane/kpttracker.h"

#include "morvane/frame_team.h"
#include "morvane/handles.h"
#include "morvane/massert.h"
#include "morvane/mylkpyramid.h"
#include "morvane/sqlite_util.h"
#include "morvane/timer.h"
#include "morvane/vara.h"

#include <omp.h>
#include <opencv2/core/hal/intrin.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

// These three are used wherever the tracker's constructor is given a null factory.
pyr_keypoint::pyr_keypoint_factory_t default_pyr_keypoint_factory;
pyr_frame::pyr_frame_factory_t default_pyr_frame_factory;
pyr_track::pyr_track_factory_t default_pyr_track_factory;

// A plain int, so threaded loops count locally and the total is added after they join. track_ncclk
// sets it back to zero for each pair of frames.
int ncc_calls = 0;

namespace {

// The side of a patch: the patch size with its lowest bit set (17 for 16).
int patch_side(int patch_size)
{
    // An odd side gives the patch a centre pixel: 17 is 8 pixels on either side of one.
    return patch_size | 1;
}

int clamp(int x, int lo, int hi)
{
    return x < lo ? lo : (x > hi ? hi : x);
}

// A keypoint's own patch pixels: step x step bytes from the pool, every frame
// making a few near the border.
size_t own_pixel_bytes(size_t step)
{
    // The step is the side rounded up, so the square covers the rows with some to spare: side 17
    // has step 20, which takes 400 bytes and uses 340. The same size must be given at release as
    // at allocation.
    return step * step;
}

unsigned char* own_pixels(size_t step)
{
    return static_cast<unsigned char*>(morvane::pool_allocate(own_pixel_bytes(step)));
}

}

// ---- pyr_keypoint ----

pyr_keypoint::pyr_keypoint()
    : scale(0), level_pos(0, 0), score(0), data(0), mean(0), stdev(0), id(0), cid(0), cid_score(0), node(0)
{
}

// score and cid_score start from zero in the copy; the word, the descriptor and the leaf carry
// over.
pyr_keypoint::pyr_keypoint(const pyr_keypoint& a)
    : tkeypoint(a), scale(a.scale), level_pos(a.level_pos), patch(a.patch), score(0), data(0), mean(a.mean),
      stdev(a.stdev), id(a.id), cid(a.cid), cid_score(0), descriptor(a.descriptor), node(a.node)
{
    // Owned pixels are duplicated so that both keypoints can release their own block. Without them
    // the copied patch stays a view of the same pixels as the source's.
    if (a.data) {
        size_t bytes = size_t(a.patch.step) * a.patch.rows;
        data = own_pixels(size_t(a.patch.step));
        std::memcpy(data, a.data, bytes);
        patch = patch_view(a.patch.rows, a.patch.cols, data, a.patch.step);
    }
}

pyr_keypoint& pyr_keypoint::operator=(const pyr_keypoint& a)
{
    if (this == &a)
        return *this;
    // When both keypoints own pixels the block is written over, not reallocated, so the two
    // patches must be of one size.
    MORVANE_ASSERT(data==0 || a.data==0 || a.patch.rows == patch.rows);
    tkeypoint::operator=(a);
    scale = a.scale;
    level_pos = a.level_pos;
    mean = a.mean;
    stdev = a.stdev;
    id = a.id;
    cid = a.cid;
    descriptor = a.descriptor;
    node = a.node;
    if (a.data) {
        size_t bytes = size_t(a.patch.step) * a.patch.rows;
        if (!data)
            data = own_pixels(size_t(a.patch.step));
        std::memcpy(data, a.data, bytes);
        patch = patch_view(a.patch.rows, a.patch.cols, data, a.patch.step);
    } else {
        // Released before patch is overwritten, because free_data takes the block's size from
        // patch.step.
        free_data();
        patch = a.patch;
    }
    return *this;
}

// A keypoint whose frame belongs to a tracker is handed back for reuse; one without a frame or
// tracker is deleted. Either way the caller must not use the pointer afterwards.
void pyr_keypoint::dispose()
{
    // Fetched before unlink, so that the choice below does not depend on what unlinking leaves in
    // the keypoint.
    pyr_frame* f = static_cast<pyr_frame*>(frame);
    unlink();
    if (f && f->tracker)
        f->tracker->recycler.recycle(this);
    else
        delete this;
}

pyr_keypoint::~pyr_keypoint()
{
    // Unlinked while still a pyr_keypoint: the track reads its word.
    unlink();
    free_data();
}

void pyr_keypoint::free_data()
{
    // data is always under patch, with patch's step.
    if (data)
        morvane::pool_release(data, own_pixel_bytes(size_t(patch.step)));
    data = 0;
}

// Placing and describing are separate steps so that a caller with many keypoints can place them in
// order on one thread and describe them on several.
void pyr_keypoint::set(tframe* f, const keypoint& k, int patch_size)
{
    place(f, k);
    prepare_patch(patch_size);
}

void pyr_keypoint::place(tframe* f, const keypoint& k)
{
    tkeypoint::set(f, k.fr_u(), k.fr_v());
    // Pixels of an earlier placement go while patch still has their step.
    free_data();
    scale = k.scale;
    score = k.score;
    level_pos = point2d(k.u, k.v);
    // The leaf belonged to the previous descriptor. The word ids are cleared later, by
    // prepare_patch.
    node = 0;
}

void pyr_keypoint::set(tframe* f, float nu, float nv, int level, int patch_size)
{
    place(f, nu, nv, level);
    prepare_patch(patch_size);
}

// nu and nv are pixels of the given level, while the base class gets them scaled to level 0: (50,
// 30) at level 2 is stored as (200, 120), and level_pos keeps (50, 30). The frame must already
// have its pyramid, whose level count is read here.
void pyr_keypoint::place(tframe* f, float nu, float nv, int level)
{
    float factor = float(1 << level);
    tkeypoint::set(f, nu * factor, nv * factor);
    free_data();
    score = 0;
    int last = static_cast<pyr_frame*>(f)->pyr->nbLev - 1;
    scale = level < last ? level : last;
    level_pos = point2d(nu, nv);
    node = 0;
}

// Needs a placed keypoint and a built pyramid. It fills patch, mean, stdev and descriptor, clears
// the word ids, and returns false when the patch has too little texture to describe.
bool pyr_keypoint::prepare_patch(int patch_size)
{
    TaskTimer::pushTask("descriptor");
    const cv::Mat& im = static_cast<pyr_frame*>(frame)->pyr->images[scale];
    const int half = patch_size / 2;
    const int side = patch_side(patch_size);
    const float u = level_pos.u, v = level_pos.v;

    // Truncation puts the patch on whole pixels: u = 100.7 with half 8 gives x0 = 92, so columns
    // 92 to 108 around column 100.
    int x0 = int(u - half);
    int y0 = int(v - half);
    // A patch wholly inside the level points straight into the pyramid, so it is valid only as
    // long as those pixels are. One that crosses the border, such as u = 5 with x0 = -3, gets
    // pixels of its own.
    if (x0 >= 0 && y0 >= 0 && x0 + side <= im.cols && y0 + side <= im.rows) {
        // A view: no copy of the pixels.
        free_data();
        patch = patch_view(side, side, const_cast<unsigned char*>(im.ptr(y0) + x0), im.step[0]);
    } else {
        // Rounds the side up to a multiple of four: 17 becomes 20.
        const int step = (side + 3) & ~3;
        // A block already owned is filled again, which relies on the patch size being the one it
        // was taken for.
        if (!data)
            data = own_pixels(size_t(step));
        patch = patch_view(side, side, data, step);
        for (int i = -half; i <= half; ++i) {
            const int j = half + i;
            MORVANE_ASSERT((unsigned)(j) < (unsigned)(patch).rows && (unsigned)(0) < (unsigned)(patch).cols);
            unsigned char* dst = patch.ptr(j);
            // Rows and columns outside the image repeat its edge: at u = 3 with half 8, columns -5
            // to -1 read column 0.
            const unsigned char* src = im.ptr(clamp(int(v + i), 0, im.rows - 1));
            for (int c = -half; c <= half; ++c)
                dst[half + c] = src[clamp(int(u + c), 0, im.cols - 1)];
        }
    }

    int64_t sum = 0, sum2 = 0;
    for (int j = 0; j < patch.rows; ++j) {
        const unsigned char* p = patch.ptr(j);
        for (int i = 0; i < patch.cols; ++i) {
            sum += p[i];
            sum2 += p[i] * p[i];
        }
    }
    const int n = patch.rows * patch.cols;
    mean = float(sum) / float(n);
    // Rounding can take a flat patch's radicand just below zero.
    float radicand = float(sum2) - mean * mean * float(n);
    // This is the root of the summed squared deviations, not divided by the pixel count: 289
    // pixels that each lie 10 from the mean give 170, not 10. correlation relies on this, as
    // dividing by two such values normalises its sum directly.
    stdev = radicand > 0 ? std::sqrt(radicand) : 0.0f;

    // Words of the former patch no longer apply; traverse_tree sets id again from the new
    // descriptor.
    id = 0;
    cid = 0;
    // A zero stdev marks the patch as unusable, since correlation gives 0 for it, and a zero total
    // marks the descriptor as empty.
    if (stdev < 0.1f) {
        descriptor.total = 0;
        stdev = 0;
    } else {
        // The patch begins on whole pixels, so the fraction that truncation dropped, 0.7 for u =
        // 100.7, is passed on separately.
        patch_tagger::singleton()->cmp_descriptor(patch.mat(), &descriptor, u - std::floor(u), v - std::floor(v));
        if (descriptor.total == 0)
            stdev = 0;
    }
    TaskTimer::popTask();
    return stdev > 0;
}

// ---- pyr_frame ----

pyr_frame::pyr_frame(PyrImage* p, int shift)
    : tframe(p->images[0].cols, p->images[0].rows, shift), pyr(p), tracker(0)
{
}

// The cast requires t to be a kpt_tracker. The pointer kept here is how keypoints later find their
// recycler and tracks find the clusters.
void pyr_frame::append_to(tracks& t)
{
    tframe::append_to(t);
    tracker = static_cast<kpt_tracker*>(&t);
}

pyr_frame::~pyr_frame() {}

// ---- pyr_track ----

namespace {

// Null for a keypoint without a frame, or on a frame that no tracker has taken yet.
kpt_tracker* tracker_of(tkeypoint* k)
{
    return k->frame ? static_cast<pyr_frame*>(k->frame)->tracker : 0;
}

}

// Counts the new keypoint's word in the track's query and names the keypoint after the best
// cluster. While track_ncclk is matching, the count and the ranking are put off until
// apply_track_changes.
void pyr_track::point_added(tkeypoint* k)
{
    ttrack::point_added(k);
    pyr_keypoint* p = static_cast<pyr_keypoint*>(k);
    kpt_tracker* t = tracker_of(k);
    // Set before the change may be put off, because the later score_added reads the collection
    // from the query.
    query.collection = t ? t->id_clusters.get() : 0;
    // Id 0 means the keypoint has no word, so it adds nothing to the query and can have no
    // cluster.
    if (p->id == 0) {
        p->cid = 0;
        return;
    }
    if (t && t->record_track_change(this, p, 1))
        return;
    uint32_t cid;
    float score;
    // If nothing was ranked, for want of clusters or words, cid keeps its value. A ranking that
    // finds no cluster sets it to 0 and leaves cid_score alone.
    if (score_added(p, cid, score)) {
        p->cid = cid;
        if (cid)
            p->cid_score = score;
    }
}

// Changes this track's query and the two outputs but not the keypoint, so different tracks can be
// scored on different threads. cid_score is written only when a cluster is found.
bool pyr_track::score_added(const pyr_keypoint* p, uint32_t& cid, float& cid_score)
{
    TaskTimer::pushTask("Cluster retrieval");
    query.modify(p->id, 1);
    bool ranked = false;
    if (query.collection && query.words.total != 0) {
        ranked = true;
        incremental_query::iterator best = query.sort_results_min_ratio(0.98f);
        cid = best != query.end() ? best->cluster->id : 0;
        if (cid)
            cid_score = best->score;
    }
    TaskTimer::popTask();
    return ranked;
}

// Undoes the count made by point_added. The query is not ranked again, so the remaining keypoints
// keep the cluster ids they had.
void pyr_track::point_removed(tkeypoint* k)
{
    ttrack::point_removed(k);
    pyr_keypoint* p = static_cast<pyr_keypoint*>(k);
    if (p->id == 0)
        return;
    kpt_tracker* t = tracker_of(k);
    if (!t || !t->record_track_change(this, p, -1))
        query.modify(p->id, -1);
}

// ---- kpt_tracker: set-up and loading ----

kpt_tracker::kpt_tracker(int width, int height, int nb_levels, int max_motion, bool,
                         pyr_keypoint::pyr_keypoint_factory_t* kf, pyr_frame::pyr_frame_factory_t* ff,
                         pyr_track::pyr_track_factory_t* tf)
    : tracks(kf ? kf : &default_pyr_keypoint_factory, ff ? ff : &default_pyr_frame_factory,
             tf ? tf : &default_pyr_track_factory),
      nb_detected(0), max_detected(max_keypoints), max_motion(max_motion), nb_levels(nb_levels), patch_size(16), ncc_threshold(0.88f),
      ncc_good(0.90f), recycler(kf ? kf : &default_pyr_keypoint_factory), pipeline_stage(0),
      recording_track_changes(false)
{
    // The detector is built for one image size, and accepts refuses images of another.
    detector.reset(new pyr_vara(width, height, nb_levels));
    detector->set_radius(5);
    // detect_keypoints limits its request to this capacity, even if max_detected is set higher.
    detected.reset(new keypoint[detected_capacity]);
}

kpt_tracker::~kpt_tracker()
{
    // The frame the pipelined call holds back is outside the store.
    dispose_frame(pipeline_stage);
    pipeline_stage = 0;
    // Emptied here and not left to the base class, whose destructor runs after the recycler and
    // the clusters have been destroyed.
    clear();
}

void kpt_tracker::clear()
{
    // The loop ends only if each call takes at least one frame off the list.
    while (frame_list)
        remove_unmatched_tracks(frame_iterator(this));
}

// For a frame outside the store. Its keypoints are disposed of one by one, so that they reach the
// recycler, before the factory destroys the frame.
void kpt_tracker::dispose_frame(pyr_frame* f)
{
    if (!f)
        return;
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end();) {
        tkeypoint* k = it.elem();
        // Moved on first, because dispose unlinks the keypoint the iterator stands on.
        ++it;
        k->dispose();
    }
    ff->destroy(f);
}

// Stored frames keep pyramids of the old size: create_frame drops such a pyramid when it would
// otherwise reuse it, and track_ncclk skips the flow between frames of different sizes.
void kpt_tracker::set_size(int width, int height, int levels, int)
{
    nb_levels = levels;
    detector.reset(new pyr_vara(width, height, levels));
}

void kpt_tracker::replace_tree(kmean_tree::node_t* t)
{
    // Keypoints must not keep leaves of a tree that goes.
    if (tree.get() != t) {
        for (frame_iterator it(this); !it.end(); ++it)
            for (bucket2d<tkeypoint>::iterator k = it.frame->points.begin(); !k.end(); ++k)
                static_cast<pyr_keypoint*>(k.elem())->node = 0;
        // The frame held by the pipeline is not in the store yet, so the loop above does not reach
        // it.
        if (pipeline_stage)
            for (bucket2d<tkeypoint>::iterator k = pipeline_stage->points.begin(); !k.end(); ++k)
                static_cast<pyr_keypoint*>(k.elem())->node = 0;
    }
    tree.reset(t);
}

void kpt_tracker::replace_clusters(id_cluster_collection* c)
{
    // Every track's query scores against the collection: rebuild them over
    // the new one before the old one goes.
    for (ttrack* t = track_list; t; t = t->tracks_link.next) {
        incremental_query& q = static_cast<pyr_track*>(t)->query;
        q.collection = c;
        // Cleared before the words are added again, or they would be counted twice.
        q.clear();
        // Walks the track from newest to oldest. Only the counts are rebuilt; the keypoints keep
        // the cluster ids they were given before.
        for (tkeypoint* k = t->newest_point; k; k = k->matches.prev)
            if (static_cast<pyr_keypoint*>(k)->id)
                q.modify(static_cast<pyr_keypoint*>(k)->id, 1);
    }
    id_clusters.reset(c);
}

bool kpt_tracker::load_tree(const char* path)
{
    replace_tree(kmean_tree::load(path));
    if (!tree)
        std::printf("%s: failed to load tree.\n", path);
    return tree != 0;
}

// A null database leaves the current tree in place, whereas a load that gives no tree removes it,
// and traverse_tree then does nothing.
bool kpt_tracker::load_tree(sqlite3* db)
{
    if (!db)
        return false;
    replace_tree(kmean_tree::load(db));
    if (!tree)
        std::printf("Failed to load tree from database.\n");
    return tree != 0;
}

bool kpt_tracker::load_clusters(const char* path)
{
    std::unique_ptr<id_cluster_collection> c(new id_cluster_collection(id_cluster_collection::QUERY_NORMALIZE));
    bool ok = c->load(path);
    if (!ok)
        std::fprintf(stderr, "%s: failed to load id clusters.\n", path);
    // After a failed load the earlier clusters are gone too. On success the collection's ownership
    // passes on; otherwise c deletes it on return.
    replace_clusters(ok ? c.release() : 0);
    return ok;
}

bool kpt_tracker::load_clusters(sqlite3* db)
{
    if (!db)
        return false;
    std::unique_ptr<id_cluster_collection> c(new id_cluster_collection(id_cluster_collection::QUERY_NORMALIZE));
    bool ok = c->load(db);
    // Without clusters the visual words stand for cluster ids; an empty
    // collection in their place would leave every cluster id 0.
    replace_clusters(ok ? c.release() : 0);
    return ok;
}

// Clusters are tried only once the tree has loaded. If they then fail, the new tree stays in use
// although the result is false.
bool kpt_tracker::load_from_db(sqlite3* db)
{
    return load_tree(db) && load_clusters(db);
}

bool kpt_tracker::load_from_db(const char* path)
{
    morvane::sqlite_db db = morvane::open_database_read_only(path);
    return db && load_from_db(db.get());
}

// ---- kpt_tracker: frames ----

bool kpt_tracker::accepts(const cv::Mat& image) const
{
    // One whole patch has to fit: with a patch size of 16 the image needs at least 17 pixels each
    // way.
    const int side = patch_side(patch_size);
    if (image.type() != CV_8UC1 || image.dims != 2) {
        std::fprintf(stderr, "kpt_tracker: not an 8-bit grey image; ignored.\n");
        return false;
    }
    if (image.cols < side || image.rows < side) {
        std::fprintf(stderr, "kpt_tracker: image of %dx%d pixels is smaller than %dx%d; ignored.\n", image.cols,
                     image.rows, side, side);
        return false;
    }
    if (image.cols != detector->width || image.rows != detector->height) {
        std::fprintf(stderr, "kpt_tracker: image of %dx%d pixels, the tracker works on %dx%d; ignored.\n",
                     image.cols, image.rows, detector->width, detector->height);
        return false;
    }
    return true;
}

// Returns null for an empty or refused image. The new frame is not in the store yet and its
// pyramid still has to be built.
pyr_frame* kpt_tracker::create_frame(cv::Mat image)
{
    if (image.empty() || !accepts(image))
        return 0;
    std::unique_ptr<PyrImage> p;
    pyr_frame* old = static_cast<pyr_frame*>(get_nth_frame(3));
    if (old && old->pyr) {
        // The old frame is left without a pyramid, so code that reaches stored frames must allow
        // for a null pyr. Patches that were views into it must not be read after this.
        p = std::move(old->pyr);
        // Reused only when its levels fit the new image: a pyramid of another
        // size would reach the detector and the flow.
        if (p->nbLev != nb_levels || p->images[0].size() != image.size())
            p.reset();
    }
    if (p)
        p->images[0] = std::move(image);
    else
        p.reset(new PyrImage(image, nb_levels, false));
    return static_cast<pyr_frame::pyr_frame_factory_t*>(ff)->create(p.release(), 4);
}

pyr_frame* kpt_tracker::add_frame(cv::Mat image)
{
    pyr_frame* f = create_frame(std::move(image));
    if (!f)
        return 0;
    f->pyr->build();
    f->append_to(*this);
    return f;
}

void kpt_tracker::detect_keypoints(pyr_frame* f)
{
    // Set ahead of append_to so that the weak keypoints disposed of below go to the recycler.
    f->tracker = this;
    TaskTimer::pushTask("vara");
    nb_detected = detector->detect(f->pyr.get(), detected.get(), std::min<int>(max_detected, detected_capacity));
    TaskTimer::popTask();

    TaskTimer::pushTask("descriptor");
    // Placed in the detector's order, described on any thread, and the flat
    // ones dropped: the grid keeps the order a one-by-one pass gives it.
    described.resize(size_t(nb_detected));
    for (int i = 0; i < nb_detected; ++i) {
        described[i] = recycler.get_new();
        described[i]->place(f, detected[i]);
    }
    morvane::parallel_ranges(nb_detected, 16, [this](int b, int e) {
        for (int i = b; i < e; ++i)
            described[i]->prepare_patch(patch_size);
    });
    for (pyr_keypoint* p : described) {
        // stdev is not divided by the pixel count, so for a 17x17 patch 100 means a typical
        // deviation of about 5.9 grey levels (100 / 17). Disposing also takes the keypoint out of
        // the frame's grid.
        if (p->stdev < 100.0f) {
            p->dispose();
            continue;
        }
        MORVANE_ASSERT(p->descriptor.total>0);
    }
    TaskTimer::popTask();
}

// Gives the frame's keypoints their words. Without a tree the ids stay 0, so matching rests on
// pixels alone and tracks gather no word counts.
void kpt_tracker::traverse_tree(pyr_frame* f)
{
    if (!tree || !f)
        return;
    TaskTimer::pushTask("tree");
    // The grid is first flattened into arrays, which can be cut into index ranges for the threads;
    // a range then writes only its own slice of the results.
    tree_points.clear();
    tree_descriptors.clear();
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it) {
        pyr_keypoint* k = static_cast<pyr_keypoint*>(it.elem());
        tree_points.push_back(k);
        // norm_patch is the 256 floats of the descriptor vector, in place.
        tree_descriptors.push_back(&k->descriptor.norm_patch[0][0]);
    }
    const size_t n = tree_points.size();
    tree_words.resize(n);
    tree_leaves.resize(n);
    // The descents interleaved give the words get_id gives one by one, in
    // any grouping.
    morvane::parallel_ranges(int(n), 64, [this](int b, int e) {
        tree->get_ids(tree_descriptors.data() + b, size_t(e - b), tree_words.data() + b, tree_leaves.data() + b);
        for (int i = b; i < e; ++i) {
            tree_points[i]->id = tree_words[i];
            tree_points[i]->node = tree_leaves[i];
        }
    });
    TaskTimer::popTask();
}

// The part that needs neither the tree nor other frames. The frame stays outside the store until
// finish_frame is run on it.
void kpt_tracker::prepare_frame(pyr_frame* f)
{
    TaskTimer::pushTask("pyramid");
    f->pyr->build();
    TaskTimer::popTask();
    TaskTimer::pushTask("Feature detection");
    detect_keypoints(f);
    TaskTimer::popTask();
}

// The order matters: words come first because matching compares them and linking counts them, and
// the frame is appended before get_nth_frame(1) can mean the one before it. For the first frame
// that is null and nothing is matched.
void kpt_tracker::finish_frame(pyr_frame* f)
{
    traverse_tree(f);
    f->append_to(*this);
    track_ncclk(f, static_cast<pyr_frame*>(get_nth_frame(1)));
}

pyr_frame* kpt_tracker::process_frame(cv::Mat image)
{
    pyr_frame* f = create_frame(std::move(image));
    if (!f)
        return 0;
    prepare_frame(f);
    finish_frame(f);
    return f;
}

pyr_frame* kpt_tracker::process_frame_pipeline(cv::Mat image)
{
    return run_pipeline(
        std::move(image), [this](pyr_frame* f) { prepare_frame(f); }, [this](pyr_frame* f) { finish_frame(f); });
}

// Returns the frame of the previous accepted call: images A, B and then an empty one give null, A
// and B. The empty image serves to drain the last frame. A refused image also returns null, but
// the held frame stays for the next call.
pyr_frame* kpt_tracker::run_pipeline(cv::Mat image, const stage_fn& stage1, const stage_fn& stage2)
{
    pyr_frame* fresh = 0;
    if (!image.empty()) {
        fresh = create_frame(std::move(image));
        if (!fresh)
            return 0;
    }
    pyr_frame* held = pipeline_stage;
    // Two threads run the stages; the other threads of the default count
    // help with their loops and sleep in between, where the threads of an
    // OpenMP team would spin at its barrier and take the cores that work.
    morvane::frame_team::call call(omp_get_max_threads(), int(fresh != 0) + int(held != 0));
    const int team = call.region_threads();
    // Stage 1 touches only the fresh frame, which no other code can reach
    // yet; stage 2 alone touches the store. No lock: the closing barrier is
    // the only meeting point.
#pragma omp parallel num_threads(team) default(none) shared(fresh, held, stage1, stage2, call)
    {
        // Thread 0 prepares the fresh frame, and the first thread to reach the single block
        // finishes the held one. In a team of one the same thread does both in turn.
        if (omp_get_thread_num() == 0 && fresh) {
            morvane::frame_team::stage s(call, 0);
            stage1(fresh);
        }
#pragma omp single nowait
        {
            if (held) {
                morvane::frame_team::stage s(call, 1);
                stage2(held);
            }
        }
        // Then the loops of the stage still running.
        call.help();
    }
    // Replaced only after the region has closed, when both stages are done. It becomes null when
    // there was no new image.
    pipeline_stage = fresh;
    return held;
}

// ---- frame-to-frame matching ----

namespace {

// cmp_ncc without the count, for any thread.
float correlation(const pyr_keypoint* a, const pyr_keypoint* b)
{
    // Patches with almost no texture correlate with nothing, which also keeps the division at the
    // end away from zero.
    if (a->stdev < 1.0f || b->stdev < 1.0f)
        return 0;
    // A shared word counts as a match without reading pixels: 0.95 is above the default
    // ncc_threshold of 0.88 and ncc_good of 0.90.
    if (a->id != 0 && a->id == b->id)
        return 0.95f;
    // Whole-number means keep the sum exact but shift it slightly: two dropped fractions of 0.5
    // add 289 * 0.25, about 72, which is 0.007 after division by two stdevs of 100.
    const int ma = int(a->mean), mb = int(b->mean);
    const int cols = a->patch.cols;
    // 32 bits are enough: 289 products of at most 255 * 255 come to less than 19 million.
    int32_t sum = 0;
#if CV_SIMD128
    // Sixteen columns a row in 16-bit lanes, their products summed in pairs
    // into 32-bit lanes: integers all the way, the very sum of the loop.
    const int wide = cols >= 16 && b->patch.cols >= 16 ? 16 : 0;
    const cv::v_int16x8 va = cv::v_setall_s16((short)ma), vb = cv::v_setall_s16((short)mb);
    cv::v_int32x4 acc = cv::v_setzero_s32();
#else
    const int wide = 0;
#endif
    for (int j = 0; j < a->patch.rows; ++j) {
        MORVANE_ASSERT((unsigned)(j) < (unsigned)(a->patch).rows && (unsigned)(0) < (unsigned)(a->patch).cols);
        MORVANE_ASSERT((unsigned)(j) < (unsigned)(b->patch).rows && (unsigned)(0) < (unsigned)(b->patch).cols);
        const unsigned char* pa = a->patch.ptr(j);
        const unsigned char* pb = b->patch.ptr(j);
#if CV_SIMD128
        if (wide) {
            cv::v_uint16x8 a0, a1, b0, b1;
            cv::v_expand(cv::v_load(pa), a0, a1);
            cv::v_expand(cv::v_load(pb), b0, b1);
            acc += cv::v_dotprod(cv::v_reinterpret_as_s16(a0) - va, cv::v_reinterpret_as_s16(b0) - vb);
            acc += cv::v_dotprod(cv::v_reinterpret_as_s16(a1) - va, cv::v_reinterpret_as_s16(b1) - vb);
        }
#endif
        // Takes the columns the wide step left over: just the last one for a side of 17, or the
        // whole row when wide is 0.
        for (int i = wide; i < cols; ++i)
            sum += (pa[i] - ma) * (pb[i] - mb);
    }
#if CV_SIMD128
    sum += cv::v_reduce_sum(acc);
#endif
    return float(sum) / (a->stdev * b->stdev);
}

}

// Updates the shared counter without synchronisation, so threaded loops call correlation instead.
float cmp_ncc(pyr_keypoint* a, pyr_keypoint* b)
{
    ++ncc_calls;
    return correlation(a, b);
}

pyr_keypoint* kpt_tracker::best_match(pyr_keypoint* k, bucket2d<tkeypoint>::iterator candidates)
{
    int calls = 0;
    pyr_keypoint* best = best_candidate(k, candidates, calls);
    ncc_calls += calls;
    return best;
}

// Leaves the shared counter alone and reports its comparisons through calls, so it can run on
// several threads. Returns null when no candidate exceeds ncc_threshold.
pyr_keypoint* kpt_tracker::best_candidate(pyr_keypoint* k, bucket2d<tkeypoint>::iterator candidates,
                                          int& calls) const
{
    if (candidates.end())
        return 0;
    pyr_keypoint* best = 0;
    float best_score = 0.0f;
    for (; !candidates.end(); ++candidates) {
        pyr_keypoint* c = static_cast<pyr_keypoint*>(candidates.elem());
        ++calls;
        float s = correlation(k, c);
        if (s > best_score) {
            best = c;
            best_score = s;
            // Good enough ends the search, so the result depends on the candidates' order: scores
            // of 0.89, 0.92 and 0.97 return the second.
            if (best_score > ncc_good)
                break;
        }
    }
    return best_score > ncc_threshold ? best : 0;
}

// Returns true when the change was queued, and the caller must then leave the query alone. The
// entry holds plain pointers, so track and keypoint have to last until apply_track_changes.
bool kpt_tracker::record_track_change(pyr_track* t, pyr_keypoint* k, int delta)
{
    if (!recording_track_changes)
        return false;
    track_changes.push_back(track_change{t, k, delta, false, 0, 0.0f});
    return true;
}

void kpt_tracker::apply_track_changes()
{
    // Switched off even when nothing was queued, so that later links update their queries at once.
    recording_track_changes = false;
    const int n = int(track_changes.size());
    if (n == 0)
        return;
    // Norms made current here: the queries then only read the collection.
    if (id_clusters)
        id_clusters->set_query_rules(id_clusters->rules);
    // Each track's changes in the order they were made. No track goes while
    // a pass links keypoints: a released keypoint leaves the older one behind.
    changes_by_track.resize(size_t(n));
    for (int i = 0; i < n; ++i)
        changes_by_track[i] = std::make_pair(track_changes[i].track, i);
    // Sorting by track and then by position brings a track's changes together in order. std::less
    // is used because a plain < between pointers to unrelated objects has no guaranteed order.
    std::sort(changes_by_track.begin(), changes_by_track.end(),
              [](const std::pair<pyr_track*, int>& a, const std::pair<pyr_track*, int>& b) {
                  return a.first != b.first ? std::less<pyr_track*>()(a.first, b.first) : a.second < b.second;
              });
    // Holds the start of each track's run, closed by n. If changes 0 and 2 belong to one track and
    // 1 to another that sorts first, the sorted positions are 1, 0, 2 and the starts are 0, 1, 3.
    track_groups.clear();
    for (int i = 0; i < n; ++i)
        if (i == 0 || changes_by_track[i].first != changes_by_track[i - 1].first)
            track_groups.push_back(i);
    track_groups.push_back(n);
    // A track's whole run goes to one thread, so no two threads touch the same query.
    morvane::parallel_ranges(int(track_groups.size()) - 1, 16, [this](int b, int e) {
        for (int g = b; g < e; ++g)
            for (int i = track_groups[g]; i < track_groups[g + 1]; ++i) {
                track_change& c = track_changes[changes_by_track[i].second];
                if (c.delta > 0)
                    c.ranked = c.track->score_added(c.k, c.cid, c.cid_score);
                else
                    c.track->query.modify(c.k->id, c.delta);
            }
    });
    // A keypoint may have joined two tracks in one pass: the last one names it.
    for (const track_change& c : track_changes)
        if (c.ranked) {
            c.k->cid = c.cid;
            if (c.cid)
                c.k->cid_score = c.cid_score;
        }
    track_changes.clear();
}

// Links keypoints of lf, the older frame, to those of f in two passes: by correlation near the
// predicted position, then by optical flow for established tracks the first pass left without a
// match. Does nothing but reset the count if either frame is null.
void kpt_tracker::track_ncclk(pyr_frame* f, pyr_frame* lf)
{
    ncc_calls = 0;
    if (!f || !lf)
        return;
    MORVANE_ASSERT(f->tracker == this);
    MORVANE_ASSERT(lf->tracker == this);
    TaskTimer::pushTask("Feature tracking");
    // From here links only queue their query updates, so the function must not return before
    // apply_track_changes.
    recording_track_changes = true;

    TaskTimer::pushTask("NCC frame-to-frame matching");
    // The best candidates depend on the patches alone, not on the links made
    // in this pass: they are found on any thread, then linked in grid order.
    const float radius = float(max_motion);
    ncc_from.clear();
    for (bucket2d<tkeypoint>::iterator it = lf->points.begin(); !it.end(); ++it)
        ncc_from.push_back(static_cast<pyr_keypoint*>(it.elem()));
    ncc_best.resize(ncc_from.size());
    std::atomic<int> calls(0);
    morvane::parallel_ranges(int(ncc_from.size()), 32, [&](int b, int e) {
        int made = 0;
        for (int i = b; i < e; ++i) {
            const pyr_keypoint* k = ncc_from[i];
            // With an earlier match the search is centred where steady motion would lead: a point
            // at 100 and then 105 is looked for around 110. Without one it is centred on the old
            // position.
            float pu = k->u, pv = k->v;
            if (const tkeypoint* o = k->matches.prev) {
                pu = 2 * k->u - o->u;
                pv = 2 * k->v - o->v;
            }
            ncc_best[i] = best_candidate(ncc_from[i], f->points.search(pu, pv, radius), made);
        }
        // Relaxed order is enough, as only the total matters and it is read after the loop has
        // finished.
        calls.fetch_add(made, std::memory_order_relaxed);
    });
    ncc_calls += calls.load();
    for (size_t i = 0; i < ncc_from.size(); ++i) {
        pyr_keypoint* c = ncc_best[i];
        if (!c)
            continue;
        // A candidate two keypoints want is given to neither.
        if (c->matches.prev)
            unset_match(c);
        else
            set_match(ncc_from[i], c);
    }
    TaskTimer::popTask();

    // The flow reads both pyramids, which must be of one geometry.
    const bool flow_possible = f->pyr && lf->pyr && f->pyr->nbLev == lf->pyr->nbLev &&
                               f->pyr->images[0].size() == lf->pyr->images[0].size();
    if (flow_possible) {
        TaskTimer::pushTask("LK tracking");
        // Sizes the arrays on the stack; once 512 points are gathered, the rest are not followed
        // in this frame.
        enum { max_flow = 512 };
        pyr_keypoint* followed[max_flow];
        cv::Point2f from[max_flow], to[max_flow];
        char status[max_flow];
        int n = 0;
        for (bucket2d<tkeypoint>::iterator it = lf->points.begin(); !it.end() && n < max_flow; ++it) {
            pyr_keypoint* k = static_cast<pyr_keypoint*>(it.elem());
            // Leaves out points matched above, those on short tracks, and those without an earlier
            // position to predict from.
            if (k->matches.next || !k->track_is_longer(4) || !k->matches.prev)
                continue;
            // k has no newer match, so it is its track's newest point and its
            // older matches are all the track's other keypoints.
            const int older = k->track->length - 1;
            // Limits how much of a track may come from flow: at length 9 there are 8 older points,
            // so a track with 4 flow links is still followed and one with 5 is not.
            if (static_cast<pyr_track*>(k->track)->nb_lk > older / 2)
                continue;
            const tkeypoint* o = k->matches.prev;
            followed[n] = k;
            from[n] = cv::Point2f(k->u, k->v);
            // The same steady-motion prediction as above. The array goes in as the flow's starting
            // guesses and comes out as its results.
            to[n] = cv::Point2f(2 * k->u - o->u, 2 * k->v - o->v);
            ++n;
        }
        myCalcOpticalFlowPyrLK(lf->pyr.get(), f->pyr.get(), from, to, n, cv::Size(patch_size, patch_size),
                               f->pyr->nbLev, status, 0,
                               cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 3, 0.1),
                               LKFLOW_INITIAL_GUESSES);
        // Where a point ends with no keypoint near, a new keypoint is made
        // there and kept when it correlates. The new keypoints are placed
        // ahead and described on any thread; then, point by point in order,
        // each is kept or dropped, every search leaving out those made for
        // the points not reached yet: what making them one by one gives.
        pyr_keypoint* made[max_flow];
        float made_ncc[max_flow];
        bool alone[max_flow];
        std::pair<const tkeypoint*, int> unreached[max_flow];
        // A lost point or one with a non-finite position is neither given a keypoint nor linked.
        auto followed_to = [&](int i) { return status[i] && std::isfinite(to[i].x) && std::isfinite(to[i].y); };
        // Run before new keypoints are placed, so the threads only read the grid and see just the
        // keypoints that were there already.
        morvane::parallel_ranges(n, 32, [&](int b, int e) {
            for (int i = b; i < e; ++i)
                alone[i] = followed_to(i) && !f->points.closest_point(to[i].x, to[i].y, 2.0f);
        });
        int nb_made = 0;
        for (int i = 0; i < n; ++i) {
            made[i] = 0;
            if (!alone[i])
                continue;
            // The new keypoint takes the level of the one followed, so their patches cover the
            // same scale: at level 2 a result of (200, 120) is placed at (50, 30).
            const int s = followed[i]->scale;
            const float factor = float(1 << s);
            made[i] = recycler.get_new();
            made[i]->place(f, to[i].x / factor, to[i].y / factor, s);
            unreached[nb_made++] = std::make_pair(made[i], i);
        }
        morvane::parallel_ranges(n, 8, [&](int b, int e) {
            for (int i = b; i < e; ++i)
                if (made[i]) {
                    made[i]->prepare_patch(patch_size);
                    // place set the score to 0; the new keypoint inherits that of the point it
                    // continues.
                    made[i]->score = followed[i]->score;
                    made_ncc[i] = correlation(followed[i], made[i]);
                }
        });
        // Sorted by address for the binary search below.
        std::sort(unreached, unreached + nb_made);
        for (int i = 0; i < n; ++i) {
            if (!followed_to(i))
                continue;
            pyr_keypoint* k = followed[i];
            pyr_track* t = static_cast<pyr_track*>(k->track);
            // Searching for (c, 0) finds c's entry whatever its index, since indices start at 0.
            // For point 3 the search ignores keypoints made for points 3 and later, but sees those
            // kept for points 0 to 2.
            tkeypoint* e = f->points.closest_point(to[i].x, to[i].y, 2.0f, [&](const tkeypoint* c) {
                const std::pair<const tkeypoint*, int>* at =
                    std::lower_bound(unreached, unreached + nb_made, std::make_pair(c, 0));
                return at != unreached + nb_made && at->first == c && at->second >= i;
            });
            if (e) {
                // A point that was alone at first can now have a neighbour, kept for an earlier
                // point, and its own keypoint is then surplus.
                if (made[i])
                    made[i]->dispose();
                if (!e->matches.prev) {
                    set_match(k, e);
                    ++t->nb_lk;
                }
                continue;
            }
            // made[i] is set here: with nothing found nearby now, the point was alone before too.
            // The comparison was made on another thread and is counted only for points that get
            // this far.
            ++ncc_calls;
            if (made_ncc[i] > ncc_threshold) {
                set_match(k, made[i]);
                ++t->nb_lk;
            } else {
                made[i]->dispose();
            }
        }
        TaskTimer::popTask();
    }
    // Outside the flow branch, so links from the first pass reach their queries even when the flow
    // is skipped.
    apply_track_changes();
    TaskTimer::popTask();
}
