#include "morvane/vobj_tracker.h"

#include "morvane/frame_team.h"
#include "morvane/homography4.h"
#include "morvane/inlier_check.h"
#include "morvane/massert.h"
#include "morvane/timer.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>

vobj_keypoint::vobj_keypoint_factory_t default_vobj_keypoint_factory;
vobj_frame::vobj_frame_factory_t default_vobj_frame_factory;

namespace {

// A timing section that closes on every way out of its scope.
struct timed_task {
    explicit timed_task(const char* name) { TaskTimer::pushTask(name); }
    ~timed_task() { TaskTimer::popTask(); }
};

point2d homo_transform(const float H[3][3], const point2d& p)
{
    float r[3];
    for (int i = 0; i < 3; ++i)
        r[i] = H[i][2] + (H[i][0] * p.u + H[i][1] * p.v);
    return point2d(r[0] / r[2], r[1] / r[2]);
}

// |p' F q'| with p' and q' in homogeneous form.
float epipolar_residual(const point2d& p, const cv::Mat& F, const point2d& q)
{
    const float(*f)[3] = reinterpret_cast<const float(*)[3]>(F.ptr<float>(0));
    float l[3];
    for (int i = 0; i < 3; ++i)
        l[i] = f[i][2] + (f[i][0] * q.u + f[i][1] * q.v);
    return std::fabs(l[2] + (l[0] * p.u + l[1] * p.v));
}

bool check_epipolar_constraint(const point2d& p, const cv::Mat& F, const point2d& q, float threshold)
{
    return threshold > epipolar_residual(p, F, q);
}

point2d back_project(const point2d& p, const float H[3][3])
{
    const float h00 = H[0][0], h01 = H[0][1], h02 = H[0][2];
    const float h10 = H[1][0], h11 = H[1][1], h12 = H[1][2];
    const float h20 = H[2][0], h21 = H[2][1], h22 = H[2][2];
    const float det = h22 * h00 * h11 - h21 * h00 * h12 - h22 * h10 * h01 + h21 * h10 * h02 + h12 * h20 * h01 -
                      h11 * h20 * h02;
    const float a00 = (h11 * h22 - h12 * h21) / det, a01 = (h02 * h21 - h01 * h22) / det,
                a02 = (h01 * h12 - h02 * h11) / det;
    const float a10 = (h12 * h20 - h10 * h22) / det, a11 = (h00 * h22 - h02 * h20) / det,
                a12 = (h02 * h10 - h00 * h12) / det;
    const float a20 = (h10 * h21 - h11 * h20) / det, a21 = (h01 * h20 - h00 * h21) / det,
                a22 = (h00 * h11 - h01 * h10) / det;
    const float w = a20 * p.u + a21 * p.v + a22;
    return point2d((a00 * p.u + a01 * p.v + a02) / w, (a10 * p.u + a11 * p.v + a12) / w);
}

// The fitted matrix into the instance; false unless OpenCV found one.
bool take_matrix(const cv::Mat& fitted, cv::Mat& H)
{
    if (fitted.rows != 3 || fitted.cols != 3)
        return false;
    fitted.convertTo(H, CV_32FC1);
    return true;
}

}

// ---- keypoints and frames ----

void vobj_keypoint::dispose()
{
    vobj = 0;
    pyr_keypoint::dispose();
}

vobj_instance* vobj_frame::find_instance(const visual_object* object)
{
    for (vobj_instance& i : instances)
        if (i.object == object)
            return &i;
    return 0;
}

vobj_keypoint* vobj_frame::find_closest_match(float u, float v, float r)
{
    float best = r * r;
    vobj_keypoint* result = 0;
    for (bucket2d<tkeypoint>::iterator it = points.search(u, v, r); !it.end(); ++it) {
        vobj_keypoint* k = static_cast<vobj_keypoint*>(it.elem());
        if (!k->vobj)
            continue;
        const float du = u - k->u, dv = v - k->v;
        const float d2 = du * du + dv * dv;
        if (d2 < best) {
            best = d2;
            result = k;
        }
    }
    return result;
}

// ---- the tracker ----

vobj_tracker::vobj_tracker(int width, int height, int nb_levels, int max_motion, visual_database* vdb, bool b,
                           vobj_keypoint::vobj_keypoint_factory_t* kf, vobj_frame::vobj_frame_factory_t* ff,
                           pyr_track::pyr_track_factory_t* tf)
    : kpt_tracker(width, height, nb_levels, max_motion, b, kf ? kf : &default_vobj_keypoint_factory,
                  ff ? ff : &default_vobj_frame_factory, tf),
      vdb(vdb), min_score(0.0f), nb_extra_candidates(3), min_h_inliers(15), min_f_inliers(20), learn(true),
      pairs_per_keypoint(2), min_pair_correlation(0.5f), guided_pairs(100), patch_pairs(true), patch_ratio(0.8f),
      keep_to_found_region(true), recent_frames(30)
{
}

vobj_tracker::~vobj_tracker()
{
    query.reset();
}

void vobj_tracker::learn_and_track(vobj_frame* f, vobj_frame* prev)
{
    track_objects(f, prev);
    if (learn)
        incremental_learning(f, 5, 30.0f, 3000);
}

vobj_frame* vobj_tracker::process_frame(cv::Mat image)
{
    vobj_frame* f = static_cast<vobj_frame*>(kpt_tracker::process_frame(std::move(image)));
    if (f)
        learn_and_track(f, static_cast<vobj_frame*>(get_nth_frame(1)));
    return f;
}

vobj_frame* vobj_tracker::process_frame_pipeline(cv::Mat image)
{
    // Every object and database access stays in the second stage, which
    // alone touches the store.
    return static_cast<vobj_frame*>(run_pipeline(
        std::move(image), [this](pyr_frame* f) { prepare_frame(f); },
        [this](pyr_frame* f) {
            finish_frame(f);
            learn_and_track(static_cast<vobj_frame*>(f), static_cast<vobj_frame*>(get_nth_frame(1)));
        }));
}

int vobj_tracker::track_objects(vobj_frame* f, vobj_frame* prev)
{
    if (!f)
        return 0;
    timed_task task("track_objects");
    {
        timed_task t("find_candidates");
        find_candidates(f, candidates, prev);
    }
    vobj_instance inst;
    for (visual_object* o : candidates) {
        timed_task t("verify");
        if (verify(f, o, &inst))
            f->instances.push_back(inst);
    }
    note_found(f);
    return int(f->instances.size());
}

void vobj_tracker::note_found(vobj_frame* f)
{
    for (std::pair<visual_object*, int>& r : recently_found)
        ++r.second;
    for (const vobj_instance& i : f->instances) {
        std::vector<std::pair<visual_object*, int>>::iterator r =
            std::find_if(recently_found.begin(), recently_found.end(),
                         [&i](const std::pair<visual_object*, int>& e) { return e.first == i.object; });
        if (r == recently_found.end())
            recently_found.emplace_back(i.object, 0);
        else
            r->second = 0;
    }
    recently_found.erase(std::remove_if(recently_found.begin(), recently_found.end(),
                                        [this](const std::pair<visual_object*, int>& e) {
                                            return e.second > recent_frames;
                                        }),
                         recently_found.end());
}

void vobj_tracker::find_candidates(vobj_frame* f, candidate_set& set, vobj_frame* prev)
{
    set.clear();
    if (!f)
        return;
    if (prev)
        for (std::vector<vobj_instance>::iterator it = prev->instances.begin(); it != prev->instances.end(); ++it) {
            MORVANE_ASSERT(it->object != 0);
            set.insert(it->object);
        }
    for (const std::pair<visual_object*, int>& r : recently_found)
        set.insert(r.first);
    // Without a database there is nothing to query.
    if (!vdb)
        return;
    if (query) {
        update_query_with_frame(*query, this);
    } else {
        query.reset(vdb->create_incremental_query());
        init_query_with_frame(*query, f);
    }
    const unsigned k = unsigned(nb_extra_candidates) + unsigned(set.size());
    query->sort_results(k);
    for (const incremental_query::ranked_cluster& r : query->results) {
        if (!(r.score > min_score))
            break;
        set.insert(static_cast<visual_object*>(r.cluster));
    }
}

int vobj_tracker::get_correspondences(vobj_frame* f, visual_object* o,
                                      std::vector<visual_object::correspondence>& out)
{
    out.clear();
    out.reserve(4 * size_t(f->points.size()));
    int tracked = 0;
    const bool cluster_ids = frame_has_id_clusters(f);
    visual_object::keypoint_iterator b, e;
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it) {
        vobj_keypoint* k = static_cast<vobj_keypoint*>(it.elem());
        vobj_keypoint* q = k->prev_match_vobj();
        if (q && q->vobj && q->obj_kpt) {
            // A keypoint tracked as part of another object is not offered to o.
            if (q->vobj == o) {
                out.emplace_back(q->obj_kpt, k, 100.0f);
                ++tracked;
            }
            continue;
        }
        if (k->vobj || !k->track_is_longer(2))
            continue;
        // Every stored keypoint of the keypoint's ids is a candidate; only
        // the few whose patch looks most like the keypoint's become pairs,
        // weighted by that likeness.
        candidates_of_keypoint.clear();
        if (!cluster_ids) {
            o->find(k->id, b, e);
            for (visual_object::keypoint_iterator s = b; s != e; ++s)
                candidates_of_keypoint.emplace_back(0.1f, const_cast<db_keypoint*>(&*s));
        } else if (k->track && k->cid) {
            incremental_query& tq = static_cast<pyr_track*>(k->track)->query;
            tq.sort_results_min_ratio(0.7f);
            for (const incremental_query::ranked_cluster& r : tq.results) {
                o->find(r.cluster->id, b, e);
                for (visual_object::keypoint_iterator s = b; s != e; ++s)
                    candidates_of_keypoint.emplace_back(r.score, const_cast<db_keypoint*>(&*s));
            }
        }
        add_best_pairs(k, out);
    }
    return tracked;
}

void vobj_tracker::add_best_pairs(vobj_keypoint* k, std::vector<visual_object::correspondence>& out)
{
    // Ranked by likeness alone: an id that every object holds weighs 0 in
    // the score, yet its most alike stored keypoint is as good a pair.
    likeness.resize(candidates_of_keypoint.size());
    order_of_candidates.clear();
    for (size_t i = 0; i < candidates_of_keypoint.size(); ++i) {
        likeness[i] = k->descriptor.correl(candidates_of_keypoint[i].second->descriptor);
        if (likeness[i] >= min_pair_correlation)
            order_of_candidates.push_back(uint32_t(i));
    }
    const size_t best = std::min(order_of_candidates.size(), size_t(pairs_per_keypoint));
    std::partial_sort(order_of_candidates.begin(), order_of_candidates.begin() + best, order_of_candidates.end(),
                      [this](uint32_t a, uint32_t b) {
                          return likeness[a] > likeness[b] || (likeness[a] == likeness[b] && a < b);
                      });
    for (size_t i = 0; i < best; ++i) {
        const std::pair<float, db_keypoint*>& c = candidates_of_keypoint[order_of_candidates[i]];
        out.emplace_back(c.second, k, c.first * likeness[order_of_candidates[i]]);
    }
}

int vobj_tracker::add_patch_pairs(vobj_frame* f, visual_object* o, std::vector<visual_object::correspondence>& out)
{
    patch_index& index = memories[o].index;
    index.update(*o, uint32_t(vdb ? vdb->get_version() : 0));
    if (index.empty())
        return 0;
    // Every keypoint no object holds, tracked or new: a first search needs
    // no track, so that a view met after a cut is searched at once.
    searched.clear();
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it) {
        vobj_keypoint* k = static_cast<vobj_keypoint*>(it.elem());
        vobj_keypoint* q = k->prev_match_vobj();
        if (k->vobj || (q && q->vobj && q->obj_kpt) || k->descriptor.total == 0)
            continue;
        searched.push_back(k);
    }
    search_matches.resize(searched.size());
    morvane::parallel_ranges(int(searched.size()), 32, [this, &index](int b, int e) {
        for (int i = b; i < e; ++i)
            search_matches[size_t(i)] =
                index.nearest(searched[size_t(i)]->descriptor, patch_code(searched[size_t(i)]->descriptor));
    });
    paired.clear();
    for (const visual_object::correspondence& c : out)
        paired.emplace_back(c.frame_kpt, c.obj_kpt);
    std::sort(paired.begin(), paired.end());
    // Distances of normalised vectors: d^2 = 2 (1 - correlation).
    const float ratio2 = patch_ratio * patch_ratio;
    int added = 0;
    for (size_t i = 0; i < searched.size(); ++i) {
        const patch_index::match& m = search_matches[i];
        if (!m.stored || !(m.correlation > 0) || !(1 - m.correlation < ratio2 * (1 - m.other)))
            continue;
        db_keypoint* s = const_cast<db_keypoint*>(m.stored);
        if (std::binary_search(paired.begin(), paired.end(), std::make_pair<const void*, const void*>(searched[i], s)))
            continue;
        // Above every pair by cluster id, the more distinct the likelier.
        out.emplace_back(s, searched[i], 2.0f - (1 - m.correlation) / (1 - m.other));
        ++added;
    }
    return added;
}

int vobj_tracker::detect_homography(int n, float H[3][3])
{
    // Right pairs may be a few per cent of all pairs by cluster id, which
    // uniform draws of four almost never hit: draw among the best-scoring
    // pairs first (the most distinct pairs by likeness), then among more,
    // then among all, and keep the model more pairs agree with. Among few
    // pairs fewer draws do, and half of the most distinct agreeing is a
    // model. With pairs by likeness at the head, draws among all find
    // nothing those among the best missed.
    struct stage {
        int pairs, draws, enough;
    };
    const stage stages[3] = {{std::min(n, guided_pairs / 3), 250, min_h_inliers},
                             {std::min(n, guided_pairs), likeness_at_head ? 750 : 1000, 50},
                             {n, likeness_at_head ? 0 : 1000, 50}};
    float candidate[3][3];
    int best = -1;
    for (int k = 0; k < 3; ++k) {
        const int m = stages[k].pairs;
        if (k > 0 && m == stages[k - 1].pairs)
            break;
        if (stages[k].draws == 0 || ransac_h4(model_points.data(), 8, frame_points.data(), 8, m, stages[k].draws, 6.0f,
                                              stages[k].enough, candidate, 0, 0, 0) < 4)
            continue;
        int support = 0;
        for (int i = 0; i < n; ++i) {
            float q[2];
            homography_transform(&model_points[2 * size_t(i)], candidate, q);
            const float du = q[0] - frame_points[2 * size_t(i)], dv = q[1] - frame_points[2 * size_t(i) + 1];
            support += du * du + dv * dv < 36.0f;
        }
        if (support > best) {
            best = support;
            std::copy(&candidate[0][0], &candidate[0][0] + 9, &H[0][0]);
        }
    }
    if (best < 4)
        return 0;
    // The model's inliers among all pairs, packed at the front.
    int s = 0;
    for (int i = 0; i < n; ++i) {
        const float p[2] = {model_points[2 * size_t(i)], model_points[2 * size_t(i) + 1]};
        const float f[2] = {frame_points[2 * size_t(i)], frame_points[2 * size_t(i) + 1]};
        float q[2];
        homography_transform(p, H, q);
        if ((q[0] - f[0]) * (q[0] - f[0]) + (q[1] - f[1]) * (q[1] - f[1]) >= 36.0f)
            continue;
        model_points[2 * size_t(s)] = p[0];
        model_points[2 * size_t(s) + 1] = p[1];
        frame_points[2 * size_t(s)] = f[0];
        frame_points[2 * size_t(s) + 1] = f[1];
        ++s;
    }
    return s;
}

void vobj_tracker::fill_rows(bool by_score)
{
    // Pairs carried along tracks first, then the others: in vector order
    // while tracking, in a first search the best-scoring first, so that the
    // guided draws see the likeliest pairs.
    const size_t all = pairs.size();
    rows.clear();
    for (uint32_t i = 0; i < all; ++i)
        rows.push_back(i);
    // Ties keep vector order, without the buffer a stable sort takes.
    std::sort(rows.begin(), rows.end(), [this, by_score](uint32_t a, uint32_t b) {
        const bool ta = pairs[a].score >= 100.0f, tb = pairs[b].score >= 100.0f;
        if (ta != tb)
            return ta;
        if (by_score && !ta && pairs[a].score != pairs[b].score)
            return pairs[a].score > pairs[b].score;
        return a < b;
    });
    for (size_t row = 0; row < all; ++row) {
        const visual_object::correspondence& c = pairs[rows[row]];
        model_points[2 * row] = c.obj_kpt->u;
        model_points[2 * row + 1] = c.obj_kpt->v;
        frame_points[2 * row] = c.frame_kpt->u;
        frame_points[2 * row + 1] = c.frame_kpt->v;
    }
}

bool vobj_tracker::fit_tracked(int n, float H[3][3])
{
    const int s = ransac_h4(model_points.data(), 8, frame_points.data(), 8, n, 100, 3.5f, 100, H, 0,
                            model_points.data(), frame_points.data());
    if (s < 4)
        return false;
    // The inliers are packed at the front: the least-squares fit to all of them.
    return fit_homography(model_points.data(), 8, frame_points.data(), 8, s, H);
}

bool vobj_tracker::fit_searched(int n, float H[3][3])
{
    const int s = detect_homography(n, H);
    if (s < min_h_inliers)
        return false;
    const cv::Mat model(s, 1, CV_32FC2, model_points.data()), frame(s, 1, CV_32FC2, frame_points.data());
    cv::Mat out(3, 3, CV_32FC1, &H[0][0]);
    return take_matrix(cv::findHomography(model, frame, cv::LMEDS, 0.0), out);
}

int vobj_tracker::homography_support(const float H[3][3], std::vector<unsigned char>& keep)
{
    // Over every pair, also those the estimation did not see, one to one: a
    // frame keypoint or a stored keypoint in several pairs counts once.
    const size_t all = pairs.size();
    keep.resize(all);
    for (size_t i = 0; i < all; ++i) {
        errors[i] = homo_transform(H, *pairs[i].obj_kpt).dist(*pairs[i].frame_kpt);
        keep[i] = errors[i] < 6.0f;
    }
    return one_to_one.select(pairs, errors.data(), keep.data());
}

int vobj_tracker::pack_inliers(const std::vector<unsigned char>& keep, float max_error)
{
    int s = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (!keep[i] || !(errors[i] < max_error))
            continue;
        model_points[2 * size_t(s)] = pairs[i].obj_kpt->u;
        model_points[2 * size_t(s) + 1] = pairs[i].obj_kpt->v;
        frame_points[2 * size_t(s)] = pairs[i].frame_kpt->u;
        frame_points[2 * size_t(s) + 1] = pairs[i].frame_kpt->v;
        ++s;
    }
    return s;
}

bool vobj_tracker::acceptable_homography(const float H[3][3], const std::vector<unsigned char>& keep, int support,
                                         const point_box& extent)
{
    const homography_bounds bounds;
    if (support < min_h_inliers || !plausible_homography(H, extent, inlier_box(keep), bounds))
        return false;
    const int n = pack_inliers(keep, std::numeric_limits<float>::infinity());
    return corner_deviation(H, extent, model_points.data(), frame_points.data(), n, bounds.min_point_error) <=
           bounds.max_corner_deviation;
}

bool vobj_tracker::settle_homography(float H[3][3], std::vector<unsigned char>& keep, int& support,
                                     const point_box& extent)
{
    // The estimate saw pairs that are not one to one, and LMedS or RANSAC
    // weigh its inliers unevenly: the least-squares fit to the one-to-one
    // inliers places the far corners better, and is kept when as many agree
    // and it passes; a second round fits the inliers of the first. Only
    // those within 3 px take part, so that pairs at the edge of the 6 px
    // window do not pull it.
    support = homography_support(H, keep);
    float refit[3][3];
    bool refitted = false;
    for (int round = 0; round < 2; ++round) {
        if (!fit_homography(model_points.data(), 8, frame_points.data(), 8, pack_inliers(keep, 3.0f), refit))
            break;
        const int s = homography_support(refit, refit_mask);
        if (s < support || !acceptable_homography(refit, refit_mask, s, extent))
            break;
        support = s;
        std::copy(&refit[0][0], &refit[0][0] + 9, &H[0][0]);
        keep.swap(refit_mask);
        refitted = true;
    }
    return refitted || acceptable_homography(H, keep, support, extent);
}

bool vobj_tracker::on_found_plane(visual_object* o, const std::vector<unsigned char>& keep)
{
    found_points.clear();
    for (size_t i = 0; i < pairs.size(); ++i)
        if (keep[i]) {
            found_points.push_back(pairs[i].obj_kpt->u);
            found_points.push_back(pairs[i].obj_kpt->v);
        }
    std::map<const visual_object*, object_memory>::const_iterator m = memories.find(o);
    return !keep_to_found_region || m == memories.end() || m->second.region.holds(found_points.data(), int(found_points.size() / 2));
}

point_box vobj_tracker::inlier_box(const std::vector<unsigned char>& keep) const
{
    point_box box;
    for (size_t i = 0; i < pairs.size(); ++i)
        if (keep[i])
            box.add(pairs[i].obj_kpt->u, pairs[i].obj_kpt->v);
    return box;
}

bool vobj_tracker::verify(vobj_frame* f, visual_object* o, vobj_instance* inst)
{
    inst->object = 0;
    const int flags = o->get_flags();
    if (!(flags & (visual_object::VERIFY_HOMOGRAPHY | visual_object::VERIFY_FMAT)))
        return false;
    int tracked;
    {
        timed_task t("get_correspondences");
        tracked = get_correspondences(f, o, pairs);
    }
    const bool homography = (flags & visual_object::VERIFY_HOMOGRAPHY) != 0;
    // An object not held is searched for at once, by patch likeness too.
    bool likeness_pairs = homography && patch_pairs && tracked <= 9;
    if (likeness_pairs) {
        timed_task t("add_patch_pairs");
        add_patch_pairs(f, o, pairs);
    }
    int n = int(pairs.size());
    if (tracked > 9)
        n = std::min(int(1.2 * tracked), n);
    if (n <= 9)
        return false;

    const size_t all = pairs.size();
    model_points.resize(2 * all);
    frame_points.resize(2 * all);
    mask.assign(all, 0);
    errors.resize(all);
    cv::Mat H = inst->get_transform();
    timed_task fit("FindHomography");
    int inliers = -1;
    bool accepted = false;
    if (homography) {
        const point_box extent = object_extent(*o);
        if (tracked > 9) {
            timed_task mode("Track");
            fill_rows(false);
            if (fit_tracked(n, inst->matrix))
                accepted = settle_homography(inst->matrix, mask, inliers, extent);
            // A held model that has moved onto another plane is no find there.
            if (accepted && !on_found_plane(o, mask)) {
                accepted = false;
                inliers = -1;
            }
        }
        // A model that few tracked pairs hold may be one that they carried in
        // wrongly (matched across a jump of the view): a first search over
        // all pairs competes with it, and the model more pairs agree with wins.
        if (!accepted || inliers < 2 * min_h_inliers) {
            timed_task mode("Detect");
            if (patch_pairs && !likeness_pairs && add_patch_pairs(f, o, pairs) > 0) {
                const size_t grown = pairs.size();
                model_points.resize(2 * grown);
                frame_points.resize(2 * grown);
                errors.resize(grown);
                mask.resize(grown, 0);
                // The held model's support over the same pairs as the search's.
                if (inliers >= 0) {
                    accepted = settle_homography(inst->matrix, mask, inliers, extent);
                    if (accepted && !on_found_plane(o, mask)) {
                        accepted = false;
                        inliers = -1;
                    }
                }
            }
            likeness_at_head = patch_pairs;
            fill_rows(true);
            float searched[3][3];
            int support;
            if (fit_searched(int(pairs.size()), searched) && settle_homography(searched, other_mask, support, extent) &&
                support > inliers && on_found_plane(o, other_mask)) {
                inliers = support;
                accepted = true;
                std::copy(&searched[0][0], &searched[0][0] + 9, &inst->matrix[0][0]);
                mask.swap(other_mask);
            }
        }
        if (inliers < 0)
            return false;
        if (accepted) {
            found_region& region = memories[o].region;
            if (region.empty())
                region.reset(extent);
            on_found_plane(o, mask);
            region.add_find(found_points.data(), int(found_points.size() / 2));
        }
    } else {
        timed_task mode(tracked > 9 ? "Track" : "Detect");
        fill_rows(tracked <= 9);
        const cv::Mat model(n, 1, CV_32FC2, model_points.data()), frame(n, 1, CV_32FC2, frame_points.data());
        cv::Mat m(n, 1, CV_8UC1, mask.data());
        if (!take_matrix(
                cv::findFundamentalMat(model, frame, tracked > 15 ? cv::FM_LMEDS : cv::FM_RANSAC, 4.0, 0.99, m), H))
            return false;
        std::cout << "F-Mat checking.\n";
        for (size_t i = 0; i < all; ++i) {
            errors[i] = epipolar_residual(*pairs[i].frame_kpt, H, *pairs[i].obj_kpt);
            mask[i] = check_epipolar_constraint(*pairs[i].frame_kpt, H, *pairs[i].obj_kpt, 3.0f);
        }
        inliers = one_to_one.select(pairs, errors.data(), mask.data());
        accepted = inliers >= min_f_inliers;
    }
    for (size_t i = 0; i < pairs.size(); ++i)
        if (!mask[i])
            pairs[i].frame_kpt = 0;
    inst->support = inliers;
    if (accepted) {
        inst->object = o;
        for (const visual_object::correspondence& c : pairs) {
            if (!c.frame_kpt)
                continue;
            vobj_keypoint* k = static_cast<vobj_keypoint*>(c.frame_kpt);
            k->vobj = o;
            k->obj_kpt = c.obj_kpt;
        }
        std::cout << "Matched " << inliers << " features, out of " << o->nb_points() << " ("
                  << float(inliers * 100.0 / o->nb_points()) << "%)\n";
    }
    return accepted;
}

// ---- learning and removal ----

bool vobj_tracker::incremental_learning(vobj_frame* f, int min_matches, float radius, int max_points)
{
    if (f->instances.empty())
        return true;
    // A file opened read-only (or none) would refuse every row.
    if (vdb->read_only()) {
        stop_learning();
        return false;
    }
    // A failed begin is reported; the keypoints are still learned.
    const bool in_transaction = vdb->start_update();
    learned.clear();
    bool refused = false;
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it) {
        vobj_keypoint* k = static_cast<vobj_keypoint*>(it.elem());
        if (k->vobj || k->obj_kpt || k->cid == 0 || k->track_length() < min_matches)
            continue;
        vobj_keypoint* m = f->find_closest_match(k->u, k->v, radius);
        if (!m)
            continue;
        visual_object* o = m->vobj;
        if (!(o->get_flags() & visual_object::VERIFY_HOMOGRAPHY))
            continue;
        // Thinning keeps an object near its budget without ever removing.
        const float ratio = float(o->nb_points()) / float(max_points);
        const float r = float(std::rand() / 2147483648.0);
        if (ratio > r)
            continue;
        vobj_instance* inst = f->find_instance(o);
        MORVANE_ASSERT(inst!=0);
        const point2d p = back_project(*k, inst->matrix);

        // Every earlier frame of the track must confirm the position.
        bool confirmed = true;
        for (tracks::keypoint_match_iterator j(k->matches.prev); confirmed && !j.end(); --j) {
            tkeypoint* older = j.elem();
            vobj_instance* ji = static_cast<vobj_frame*>(older->frame)->find_instance(o);
            confirmed = ji && homo_transform(ji->matrix, p).dist(*older) <= 3.0f;
        }
        if (!confirmed)
            continue;

        std::cout << "Adding keypoint at " << k->u << "," << k->v << " backproj at " << p.u << "," << p.v
                  << ", nbkpt: " << o->nb_points() << "/" << max_points << "\n";
        pyr_keypoint c(*k);
        c.u = p.u;
        c.v = p.v;
        bool written = true;
        k->obj_kpt = o->add_keypoint(&c, o->img_id, &written);
        if (!k->obj_kpt)
            continue;
        k->vobj = o;
        if (!written) {
            // The file has no row of it: neither has the object. The rows
            // already stored in this frame are committed.
            unlearn(k);
            refused = true;
            break;
        }
        learned.push_back(k);
    }
    if (refused)
        stop_learning();
    if (vdb->finish_update())
        return !refused;
    // The frame's rows were rolled back: so are its keypoints in memory,
    // newest first, as if they had never been learned.
    if (in_transaction)
        for (std::vector<vobj_keypoint*>::reverse_iterator it = learned.rbegin(); it != learned.rend(); ++it)
            unlearn(*it);
    learned.clear();
    return false;
}

void vobj_tracker::stop_learning()
{
    learn = false;
    if (learning_stop_told)
        return;
    learning_stop_told = true;
    std::cout << vdb->file_name() << ": can't be written: learning is off" << std::endl;
}

void vobj_tracker::unlearn(vobj_keypoint* k)
{
    visual_object* o = k->vobj;
    const uint32_t cid = k->obj_kpt->cid;
    visual_object::keypoint_iterator b, e;
    o->find(cid, b, e);
    for (; b != e; ++b)
        if (&*b == k->obj_kpt) {
            o->keypoints.erase(b);
            break;
        }
    vdb->update_cluster(o, cid, -1);
    k->vobj = 0;
    k->obj_kpt = 0;
}

void vobj_tracker::forget_object(visual_object* o)
{
    // Older frames must not keep an object that is about to be deleted: a
    // later object at the same address would meet its instances and labels.
    for (frame_iterator it(this); !it.end(); ++it) {
        vobj_frame* f = static_cast<vobj_frame*>(it.frame);
        f->instances.erase(std::remove_if(f->instances.begin(), f->instances.end(),
                                          [o](const vobj_instance& i) { return i.object == o; }),
                           f->instances.end());
        for (bucket2d<tkeypoint>::iterator k = f->points.begin(); !k.end(); ++k) {
            vobj_keypoint* p = static_cast<vobj_keypoint*>(k.elem());
            if (p->vobj == o) {
                p->vobj = 0;
                p->obj_kpt = 0;
            }
        }
    }
    memories.erase(o);
    recently_found.erase(std::remove_if(recently_found.begin(), recently_found.end(),
                                        [o](const std::pair<visual_object*, int>& e) { return e.first == o; }),
                         recently_found.end());
    // Its scores name the object; rebuilt from the next frame.
    if (query)
        query->clear();
}

void vobj_tracker::remove_visible_objects_from_db(vobj_frame* f)
{
    if (f->instances.empty())
        return;
    for (const vobj_instance& i : std::vector<vobj_instance>(f->instances)) {
        // A failed removal was rolled back: the object stays, in the file and in memory.
        if (vdb->remove_object(i.object)) {
            forget_object(i.object);
            delete i.object;
        }
    }
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it) {
        vobj_keypoint* k = static_cast<vobj_keypoint*>(it.elem());
        k->vobj = 0;
        k->obj_kpt = 0;
    }
    f->instances.clear();
}
