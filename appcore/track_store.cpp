/*
 * Works on the tracker's store of frames and of keypoints linked through matches. Trimming keeps
 * the store bounded, the nearest keypoint is sought bucket by bucket, and the two printing
 * functions walk the prev links back from a keypoint and count visual words in ordered maps, so
 * ids print in ascending order.
 */
#include "appcore/track_store.h"

#include <iostream>
#include <map>

void trim_track_store(kpt_tracker* tracker, bool keep_old_frames)
{
    tracker->remove_unmatched_tracks(tracker->get_nth_frame_it(2));
    if (keep_old_frames)
        return;
    // Looked up after the removal above, which can take out whole frames and so shift the places.
    // The newest frame is place 0, so places 0 to 511 stay. One removal per call is enough while
    // each call follows at most one new frame.
    tracks::frame_iterator oldest = tracker->get_nth_frame_it(max_stored_frames);
    tracker->remove_frame(oldest);
}

tkeypoint* nearest_keypoint(tframe* f, float u, float v)
{
    const point2d click(u, v);
    tkeypoint* best = nullptr;
    float best_dist = 0;
    for (bucket2d<tkeypoint>::iterator it = f->points.search(u, v, 5); !it.end(); ++it) {
        const float d = click.dist(*it.elem());
        // The null test lets the first candidate in whatever its distance; the strict comparison
        // then keeps the earlier of two equals.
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
    // The walk starts at kp and goes back, so keypoints of the track newer than kp are not listed,
    // though the length above is the whole track's.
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
        for (tkeypoint* p = it.elem(); p; p = p->matches.prev, ++length)
            ++histo[static_cast<pyr_keypoint*>(p)->id];
        std::cout << "Track " << ++k << " " << length << " frames:\n";
        for (const auto& h : histo) {
            std::cout << "  id:" << h.first << " on " << h.second << " frames.\n";
            // A word seen on 6 frames of one track and 4 of another totals 10 here; the size of
            // the map is the number of different words.
            total[h.first] += h.second;
        }
    }
    std::cout << "total, " << total.size() << " different ids detected:\n";
    for (const auto& h : total)
        std::cout << "  id:" << h.first << " on " << h.second << " frames.\n";
}
