#ifndef MORVANE_TRACKS_H
#define MORVANE_TRACKS_H

#include "morvane/bucket2d.h"
#include "morvane/mlist.h"
#include "morvane/object_pool.h"
#include "morvane/point2d.h"

class tframe;
class ttrack;
class tracks;

// A keypoint of the track store, placed in its frame's grid and linked to the
// same physical point in the next older (matches.prev) and newer (matches.next) frame.
// Keypoints, tracks and frames, made and ended with every frame, live in the
// pool.
class tkeypoint : public point2d, public morvane::pooled {
public:
    mlist_elem<tkeypoint> bucket_link;
    mlist_elem<tkeypoint> matches;
    tframe* frame;
    ttrack* track;

    class factory_t {
    public:
        virtual tkeypoint* create() { return new tkeypoint(); }
        virtual void destroy(tkeypoint* k) { delete k; }
    };

    tkeypoint() : frame(0), track(0) {}
    // A copy is unplaced and unlinked: only the position is copied.
    tkeypoint(const tkeypoint& a) : point2d(a.u, a.v), frame(0), track(0) {}
    tkeypoint& operator=(const tkeypoint& a);

    // How a keypoint leaves the store; derived keypoints hand themselves to their tracker.
    virtual void dispose();
    virtual ~tkeypoint();

    void set(tframe* f, float u, float v);
    void unlink();

    // Number of older matches, not the track's length.
    int track_length() const;
    bool track_is_longer(int n) const;
};

class ttrack : public morvane::pooled {
public:
    mlist_elem<ttrack> tracks_link;
    tkeypoint* newest_point;
    tracks* owner;
    int length;

    class factory_t {
    public:
        virtual ttrack* create(tracks* owner) { return new ttrack(owner); }
        virtual void destroy(ttrack* t) { delete t; }
    };

    explicit ttrack(tracks* owner) : newest_point(0), owner(owner), length(0) {}
    virtual ~ttrack() {}
    // Derived tracks extend these and call the base version first.
    virtual void point_added(tkeypoint*) { ++length; }
    virtual void point_removed(tkeypoint*) { --length; }
};

class tframe : public morvane::pooled {
public:
    bucket2d<tkeypoint> points;
    mlist_elem<tframe> frames;

    class factory_t {
    public:
        virtual void destroy(tframe* f) { delete f; }
    };

    tframe(int width, int height, int shift) : points(width, height, shift) {}

    virtual void append_to(tracks& t);
    // Frees only the grid: the keypoints must have been removed before.
    virtual ~tframe() {}

    // Whether a keypoint lies strictly closer than r to (u, v).
    bool has_point_in(float u, float v, float r);
};

// The store: frames newest first, tracks most recently created first.
class tracks {
public:
    tframe* frame_list;
    ttrack* track_list;
    tkeypoint::factory_t* kf;
    tframe::factory_t* ff;
    ttrack::factory_t* tf;

    class frame_iterator {
    public:
        tframe* frame;

        explicit frame_iterator(tracks* t) : frame(t->frame_list) {}
        explicit frame_iterator(tframe* f) : frame(f) {}
        tframe* operator++()
        {
            frame = frame->frames.next;
            return frame;
        }
        bool end() const { return frame == 0; }
    };

    class keypoint_match_iterator {
    public:
        tkeypoint* current;

        explicit keypoint_match_iterator(tkeypoint* k) : current(k) {}
        tkeypoint* operator++()
        {
            current = current->matches.next;
            return current;
        }
        tkeypoint* operator--()
        {
            current = current->matches.prev;
            return current;
        }
        tkeypoint* elem() const { return current; }
        bool end() const { return current == 0; }
    };

    tracks(tkeypoint::factory_t* kf = 0, tframe::factory_t* ff = 0, ttrack::factory_t* tf = 0);
    ~tracks();
    tracks(const tracks&) = delete;
    tracks& operator=(const tracks&) = delete;

    void set_match(tkeypoint* prev, tkeypoint* next);
    void unset_match(tkeypoint* k);

    frame_iterator get_nth_frame_it(int n);
    // Null when the store holds n frames or fewer.
    tframe* get_nth_frame(int n);

    void remove_point_track(tkeypoint* p);
    void remove_track_tail(tkeypoint* p);
    void remove_frame(tframe* f);
    void remove_frame(frame_iterator& it);
    void remove_empty_frames();
    void remove_unmatched_tracks(frame_iterator it);
};

#endif
