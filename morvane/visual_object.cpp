/*
 * Stores keypoints with an object, in memory and as database rows, and later pairs a frame's
 * keypoints with them. Storing runs through store_keypoint, which writes the row, raises the
 * histogram count and inserts the element, in that order; add_frame wraps those steps in a
 * transaction and takes back the in-memory ones on failure. Matching looks stored keypoints up by
 * cluster id, then verify thins the pairs in place with a RANSAC model and leaves the matrix in
 * verify_mat.
 */
#include "morvane/visual_object.h"

#include "morvane/massert.h"
#include "morvane/visual_database.h"

#include <opencv2/calib3d.hpp>

#include <cstdio>
#include <iostream>
#include <set>

bool frame_has_id_clusters(const tframe* f)
{
    // The cast is unchecked: f must be null or really a pyr_frame. A null frame, or one without a
    // tracker, gives false.
    const pyr_frame* pf = static_cast<const pyr_frame*>(f);
    return pf && pf->tracker && pf->tracker->id_clusters;
}

point_box object_extent(const visual_object& o)
{
    point_box b;
    for (const db_keypoint& k : o.keypoints)
        b.add(k.u, k.v);
    return b;
}

visual_object::visual_object(visual_database* vdb, int64_t obj_id, const char* comment, int flags)
    : img_id(-1), obj_id(obj_id), vdb(vdb), comment(comment ? comment : ""), flags(flags)
{
}

int visual_object::add_frame(pyr_frame* f)
{
    return add_frame(f, std::vector<pyr_keypoint>());
}

int visual_object::add_frame(pyr_frame* f, const std::vector<pyr_keypoint>& more)
{
    MORVANE_ASSERT(f!=0);
    // Whoever opened the transaction ends it: with own false, neither the commit nor the rollback
    // below runs.
    const bool own = !vdb->in_update();
    if (own && !vdb->start_update())
        return -1;
    const int64_t old_img_id = img_id;
    const int64_t image = f->pyr && !f->pyr->images.empty() ? vdb->add_image(f->pyr->images[0]) : -1;
    // Keypoints must not point at another row's image: stop here.
    bool ok = image >= 0;
    // Multiset iterators survive later inserts, so the undo below erases exactly these elements
    // and spares older ones with the same cluster id.
    std::vector<keypoint_iterator> added;
    if (ok) {
        img_id = image;
        added.reserve(f->points.size() + more.size());
        auto store = [&](pyr_keypoint* k) {
            bool written = true;
            keypoint_iterator d = store_keypoint(k, image, &written);
            // A failed insert still returns a stored element. It is recorded before ok turns
            // false, so the undo covers it too.
            if (d != keypoints.end())
                added.push_back(d);
            ok = written;
        };
        for (bucket2d<tkeypoint>::iterator it = f->points.begin(); ok && !it.end(); ++it)
            store(static_cast<pyr_keypoint*>(it.elem()));
        // The const_cast only fits the signature; store_keypoint reads the keypoint and copies it.
        for (size_t i = 0; ok && i < more.size(); ++i)
            store(const_cast<pyr_keypoint*>(&more[i]));
    }
    // A commit that fails lands in the same undo as a failed insert.
    if (ok && (!own || vdb->finish_update())) {
        ++vdb->version;
        return 0;
    }
    // The file is back as it was before the call (or will be, at the
    // caller's rollback): so is the object.
    if (own)
        vdb->rollback_open_transaction();
    // The count goes down first, because the cluster id is read from the element that is erased
    // next.
    for (keypoint_iterator k : added) {
        vdb->update_cluster(this, k->cid, -1);
        keypoints.erase(k);
    }
    vdb->forget_image(image);
    img_id = old_img_id;
    return -1;
}

db_keypoint* visual_object::add_keypoint(pyr_keypoint* k, int64_t image)
{
    // The write result is dropped here: a non-null return says the keypoint is in memory, not that
    // its row was written.
    bool written;
    return add_keypoint(k, image, &written);
}

db_keypoint* visual_object::add_keypoint(pyr_keypoint* k, int64_t image, bool* written)
{
    keypoint_iterator it = store_keypoint(k, image, written);
    // Set elements are const because they are ordered by cid. A caller may change other fields
    // through this pointer, but changing cid would break the lookups.
    return it == keypoints.end() ? 0 : const_cast<db_keypoint*>(&*it);
}

visual_object::keypoint_iterator visual_object::store_keypoint(pyr_keypoint* k, int64_t image, bool* written)
{
    *written = true;
    if (!k)
        return keypoints.end();
    uint32_t c = k->cid;
    // Without id clusters the visual word stands in; a keypoint copied out
    // of its frame keeps the cluster id it was given.
    if (k->frame && !frame_has_id_clusters(k->frame))
        c = k->id;
    // Having no id counts as nothing to store, not as a failure: *written stays true and add_frame
    // goes on.
    if (c == 0)
        return keypoints.end();

    db_keypoint key(*k, image);
    key.cid = c;
    // A row that cannot even be prepared stores nothing; after a failed
    // insert the keypoint stays stored in memory.
    const visual_database::row_result row = vdb->add_keypoint_row(obj_id, key);
    if (row == visual_database::row_unprepared) {
        *written = false;
        return keypoints.end();
    }
    // Counted only once the row could be prepared, so the early return above leaves the histogram
    // as it was.
    vdb->update_cluster(this, c, 1);
    *written = row == visual_database::row_written;
    return keypoints.insert(key);
}

db_keypoint& visual_object::load_keypoint(uint32_t cid, int64_t image)
{
    // Built in place: a stored keypoint is large, and a database holds many.
    db_keypoint& d = const_cast<db_keypoint&>(*keypoints.emplace(cid, image));
    // Counts in the histogram alone, without update_cluster. The caller fills in the rest of the
    // keypoint but must leave cid alone, since it fixed the element's place.
    id_cluster::add(cid, 1);
    return d;
}

int visual_object::add(const db_keypoint& k)
{
    keypoints.insert(k);
    return id_cluster::add(k.cid, 1);
}

bool visual_object::add_annotation(float x, float y, int type, const std::string& text)
{
    int64_t row;
    // The row comes first because the listed annotation carries the row id the insert gives.
    if (!vdb->add_annotation_row(obj_id, x, y, type, text, &row))
        return false;
    annotations.emplace_back(row, x, y, text, type);
    return true;
}

void visual_object::find(uint32_t cid, keypoint_iterator& begin, keypoint_iterator& end)
{
    prepare();
    begin = keypoints.lower_bound(cid);
    // An absent id gives an empty range at the next greater id: with 3, 5 and 9 stored, looking
    // for 4 leaves both iterators on 5. Callers must compare begin with end, not with
    // keypoints.end().
    end = begin == keypoints.end() ? begin : keypoints.upper_bound(cid);
}

float visual_object::get_correspondences_std(pyr_frame* f, std::vector<correspondence>& out)
{
    out.clear();
    out.reserve(4 * size_t(f->points.size()));

    double object_idf = 0;
    // Each distinct id weighs in once, however many keypoints carry it.
    for (const auto& wc : histo)
        object_idf += vdb->idf(wc.first);
    double matched_idf = 0;
    std::set<uint32_t> seen;

    const bool cluster_ids = frame_has_id_clusters(f);
    keypoint_iterator b, e;
    for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it) {
        pyr_keypoint* k = static_cast<pyr_keypoint*>(it.elem());
        if (!cluster_ids) {
            find(k->id, b, e);
            if (b == e)
                continue;
            for (keypoint_iterator s = b; s != e; ++s)
                out.emplace_back(const_cast<db_keypoint*>(&*s), k, 1.0f);
            // Pairs are made for each frame keypoint, but a word's idf is added once per frame,
            // and only if the index knows the word.
            if (seen.insert(k->id).second && vdb->index.count(k->id))
                matched_idf += vdb->idf(k->id);
        } else if (k->track && k->cid) {
            // This cuts the track's own ranking in place, so later readers of the query see just
            // the clusters within 0.7 of the best.
            incremental_query& q = static_cast<pyr_track*>(k->track)->query;
            q.sort_results_min_ratio(0.7f);
            bool first = true;
            for (const incremental_query::ranked_cluster& r : q.results) {
                uint32_t c = r.cluster->id;
                find(c, b, e);
                if (b == e)
                    continue;
                for (keypoint_iterator s = b; s != e; ++s)
                    out.emplace_back(const_cast<db_keypoint*>(&*s), k, 1.0f);
                // Only the best-ranked cluster that the object holds adds idf. If a track ranks 8,
                // 5, 3 and the object has 5 and 3, both give pairs but only 5 counts.
                if (first && seen.insert(c).second)
                    matched_idf += vdb->index.count(c) ? vdb->idf(c) : 1.0f;
                first = false;
            }
        }
    }
    // Every word of the object is held by every object: nothing to tell by.
    if (object_idf == 0)
        return 0;
    return float(matched_idf / object_idf);
}

float visual_object::get_correspondences(pyr_frame* f, std::vector<correspondence>& out)
{
    float r = get_correspondences_std(f, out);
    // With a check set, the idf ratio is replaced by the inlier ratio, which is 0 for 15 pairs or
    // fewer.
    if (flags & (VERIFY_HOMOGRAPHY | VERIFY_FMAT))
        return verify(f, out);
    return r;
}

float visual_object::verify(pyr_frame*, std::vector<correspondence>& pairs)
{
    // This early return leaves both the pairs and verify_mat as they were, unlike the failures
    // further down, which clear the pairs.
    if (!(flags & (VERIFY_HOMOGRAPHY | VERIFY_FMAT)) || pairs.size() <= 15)
        return 0;
    const size_t n = pairs.size();
    std::vector<cv::Point2f> model(n), frame(n);
    for (size_t i = 0; i < n; ++i) {
        model[i] = cv::Point2f(pairs[i].obj_kpt->u, pairs[i].obj_kpt->v);
        frame[i] = cv::Point2f(pairs[i].frame_kpt->u, pairs[i].frame_kpt->v);
    }
    std::vector<unsigned char> mask(n, 0);
    if (verify_mat.empty())
        verify_mat = cv::Mat::zeros(3, 3, CV_64FC1);

    cv::Mat m;
    if (flags & VERIFY_HOMOGRAPHY)
        m = cv::findHomography(model, frame, cv::RANSAC, 5.0, mask);
    else
        m = cv::findFundamentalMat(model, frame, cv::FM_RANSAC, 5.0, 0.99, mask);
    // No model found: OpenCV gives an empty matrix.
    if (m.rows != 3 || m.cols != 3) {
        pairs.clear();
        return 0;
    }
    m.convertTo(verify_mat, CV_64FC1);

    // One pair per frame keypoint and per stored keypoint, and a homography
    // that the object can show a camera.
    std::vector<float> error(n, 0.0f);
    // Without a homography the errors stay 0, so the one-to-one choice has no distance to go by.
    const bool homography = (flags & VERIFY_HOMOGRAPHY) != 0;
    float H[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            H[r][c] = float(verify_mat.at<double>(r, c));
    if (homography) {
        std::vector<cv::Point2f> mapped;
        cv::perspectiveTransform(model, mapped, verify_mat);
        for (size_t i = 0; i < n; ++i)
            error[i] = float(cv::norm(mapped[i] - frame[i]));
    }
    one_to_one_pairs one_to_one;
    // The selection narrows mask as well. kept is passed below as the length of the inlier arrays,
    // so it must equal the number of entries still set.
    const int kept = one_to_one.select(pairs, error.data(), mask.data());
    point_box spread, all_points;
    std::vector<cv::Point2f> model_inliers, frame_inliers;
    for (size_t i = 0; i < n; ++i) {
        all_points.add(model[i].x, model[i].y);
        if (mask[i]) {
            spread.add(model[i].x, model[i].y);
            model_inliers.push_back(model[i]);
            frame_inliers.push_back(frame[i]);
        }
    }
    const point_box extent = keypoints.empty() ? all_points : object_extent(*this);
    const homography_bounds bounds;
    // Written as !(deviation <= limit) so that a NaN deviation is rejected too. The casts rely on
    // a Point2f being two floats in a row.
    if (homography &&
        (!plausible_homography(H, extent, spread, bounds) ||
         !(corner_deviation(H, extent, reinterpret_cast<const float*>(model_inliers.data()),
                            reinterpret_cast<const float*>(frame_inliers.data()), kept,
                            bounds.min_point_error) <= bounds.max_corner_deviation))) {
        std::cout << "Filtered: 0, initial: " << n << "\n";
        pairs.clear();
        return 0;
    }

    std::vector<correspondence> inliers;
    inliers.reserve(size_t(kept));
    for (size_t i = 0; i < n; ++i)
        if (mask[i])
            inliers.push_back(pairs[i]);
    std::cout << "Filtered: " << inliers.size() << ", initial: " << n << "\n";
    pairs.swap(inliers);
    // The ratio is over the pairs that came in: 32 kept of 40 give 0.8.
    return float(pairs.size()) / float(n);
}
