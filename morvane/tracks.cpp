/*
 * Keeps points in two structures at once: a frame's grid holds its points, and matches chain
 * points from older to newer, with a track rooted at the newest. set_match grows chains and
 * creates tracks; unset_match and unlink shrink them and drop a track once newest_point is null.
 * Destroying a point unlinks it from grid, chain and track, so removing a frame comes down to
 * disposing of points first.
 */
#include "morvane/tracks.h"

namespace {

// Made on first use by a store and kept for the life of the process.
tkeypoint::factory_t* default_kf()
{
    static tkeypoint::factory_t f;
    return &f;
}

tframe::factory_t* default_ff()
{
    static tframe::factory_t f;
    return &f;
}

ttrack::factory_t* default_tf()
{
    static ttrack::factory_t f;
    return &f;
}

mlist_elem<tkeypoint>* match_link(tkeypoint* k)
{
    return link_of(k, &tkeypoint::matches);
}

// Takes t out of its owner's track list and destroys it.
void drop_track(ttrack* t)
{
    tracks* owner = t->owner;
    mlist_rm(link_of(t->tracks_link.prev, &ttrack::tracks_link), &t->tracks_link,
             link_of(t->tracks_link.next, &ttrack::tracks_link), t, &owner->track_list);
    owner->tf->destroy(t);
}

// k leaves its match chain, rooted at its track's newest point when it has a track.
void leave_chain(tkeypoint* k)
{
    // Callers test newest_point afterwards, so the root must be passed for the removal to update
    // it.
    tkeypoint** root = k->track ? &k->track->newest_point : 0;
    rlist_rm(match_link(k->matches.prev), &k->matches, match_link(k->matches.next), k, root);
}

}

tkeypoint& tkeypoint::operator=(const tkeypoint& a)
{
    // Only the position is copied, as copied links would put two points in one place of a list.
    // The target must not be linked, since its links are cleared without being taken out.
    u = a.u;
    v = a.v;
    bucket_link = mlist_elem<tkeypoint>();
    matches = mlist_elem<tkeypoint>();
    frame = 0;
    track = 0;
    return *this;
}

void tkeypoint::dispose()
{
    delete this;
}

tkeypoint::~tkeypoint()
{
    unlink();
}

void tkeypoint::set(tframe* f, float nu, float nv)
{
    // The old grid entry goes while u and v still hold the old position; the new one is added
    // after they change.
    if (frame)
        unlink();
    frame = f;
    u = nu;
    v = nv;
    track = 0;
    f->points.add_pt(this);
}

void tkeypoint::unlink()
{
    if (frame)
        frame->points.rm_pt(this);
    // The track hears of the removal while the point is still in its chain. Only after leave_chain
    // can newest_point show that the track is empty.
    if (track)
        track->point_removed(this);
    leave_chain(this);
    if (track && track->newest_point == 0)
        drop_track(track);
    track = 0;
    frame = 0;
}

int tkeypoint::track_length() const
{
    int n = 0;
    // Counts the older points only, so the third point of a chain gives 2.
    for (const tkeypoint* k = matches.prev; k; k = k->matches.prev)
        ++n;
    return n;
}

bool tkeypoint::track_is_longer(int n) const
{
    // With a track the whole track's length counts, newer points included; without one only n = 0
    // holds.
    if (track)
        return track->length >= n;
    return n == 0;
}

void tframe::append_to(tracks& t)
{
    // The frame must not be in a list yet. It goes to the head, so frame 0 is the one appended
    // last.
    MORVANE_ASSERT(frames.next ==0 && frames.prev==0);
    if (t.frame_list)
        t.frame_list->frames.prev = this;
    frames.next = t.frame_list;
    t.frame_list = this;
}

bool tframe::has_point_in(float u, float v, float r)
{
    float r2 = r * r;
    for (bucket2d<tkeypoint>::iterator it = points.search(u, v, r); !it.end(); ++it) {
        float du = it.elem()->u - u;
        float dv = it.elem()->v - v;
        // The comparison is strict: a point at exactly distance r does not count.
        if (du * du + dv * dv < r2)
            return true;
    }
    return false;
}

tracks::tracks(tkeypoint::factory_t* kf, tframe::factory_t* ff, ttrack::factory_t* tf)
    : frame_list(0), track_list(0),
      kf(kf ? kf : default_kf()), ff(ff ? ff : default_ff()), tf(tf ? tf : default_tf())
{
}

tracks::~tracks()
{
    // Each round removes the head frame, until the list is empty.
    while (frame_list) {
        frame_iterator it(this);
        remove_frame(it);
    }
}

void tracks::set_match(tkeypoint* prev, tkeypoint* next)
{
    // prev must end its chain and next must start one without a track, so the match joins two
    // loose ends.
    MORVANE_ASSERT(prev->matches.next == 0);
    MORVANE_ASSERT(next->matches.prev == 0);
    MORVANE_ASSERT(next->track==0);

    prev->matches.next = next;
    next->matches.prev = prev;
    ttrack* t = prev->track;
    if (t) {
        next->track = t;
        t->newest_point = next;
    } else {
        t = tf->create(this);
        t->tracks_link.prev = 0;
        t->tracks_link.next = track_list;
        if (track_list)
            track_list->tracks_link.prev = t;
        track_list = t;
        t->newest_point = next;
        prev->track = t;
        next->track = t;
        // A new track is told of both points, the older first. Matching a to b reports two points;
        // matching b to c then reports only c.
        t->point_added(prev);
    }
    t->point_added(next);
}

void tracks::unset_match(tkeypoint* k)
{
    MORVANE_ASSERT(k->matches.prev != 0);
    MORVANE_ASSERT(k->track);

    // t is kept aside because k->track is cleared last: leave_chain still needs it to find the
    // root.
    ttrack* t = k->track;
    t->point_removed(k);
    leave_chain(k);
    if (t->newest_point == 0)
        drop_track(t);
    k->track = 0;
}

tracks::frame_iterator tracks::get_nth_frame_it(int n)
{
    frame_iterator it(this);
    // An n past the last frame gives an ended iterator.
    for (int i = 0; i < n && !it.end(); ++i)
        ++it;
    return it;
}

tframe* tracks::get_nth_frame(int n)
{
    return get_nth_frame_it(n).frame;
}

void tracks::remove_point_track(tkeypoint* p)
{
    if (!p)
        return;
    // Both neighbours are read before dispose, which destroys the point that holds them.
    tkeypoint* older = p->matches.prev;
    for (tkeypoint* k = p; k;) {
        tkeypoint* newer = k->matches.next;
        k->dispose();
        k = newer;
    }
    for (tkeypoint* k = older; k;) {
        tkeypoint* before = k->matches.prev;
        k->dispose();
        k = before;
    }
}

void tracks::remove_track_tail(tkeypoint* p)
{
    tkeypoint* older = p->matches.prev;
    p->dispose();
    // When p is the oldest point only p goes, and newer points keep their track.
    if (older)
        remove_point_track(older);
}

void tracks::remove_frame(tframe* frame)
{
    if (!frame)
        return;
    for (bucket2d<tkeypoint>::iterator it = frame->points.begin(); !it.end();) {
        tkeypoint* k = it.elem();
        // The iterator moves on before its point is destroyed.
        ++it;
        remove_track_tail(k);
    }
    MORVANE_ASSERT(frame->points.size() == 0);
    mlist_rm(link_of(frame->frames.prev, &tframe::frames), &frame->frames,
             link_of(frame->frames.next, &tframe::frames), frame, &frame_list);
    ff->destroy(frame);
}

void tracks::remove_frame(frame_iterator& it)
{
    if (it.end())
        return;
    remove_frame(it.frame);
    // The frame is destroyed, so the caller's iterator must not keep pointing to it.
    it.frame = 0;
}

void tracks::remove_empty_frames()
{
    for (tframe* f = frame_list; f;) {
        // Removing an empty frame touches no other frame, so the saved pointer stays valid.
        tframe* older = f->frames.next;
        if (f->points.size() == 0)
            remove_frame(f);
        f = older;
    }
}

void tracks::remove_unmatched_tracks(frame_iterator it)
{
    if (!it.end()) {
        for (bucket2d<tkeypoint>::iterator k = it.frame->points.begin(); !k.end();) {
            tkeypoint* p = k.elem();
            ++k;
            // A point without a newer match goes together with its whole older chain.
            if (p->matches.next == 0)
                remove_point_track(p);
        }
    }
    // This also runs when the iterator has ended, and clears frames emptied above.
    remove_empty_frames();
}
