#ifndef MORVANE_FRAME_TEAM_H
#define MORVANE_FRAME_TEAM_H

// The threads of a pipelined frame call. Its two stages run on an OpenMP
// region of two threads; helper threads of the process, and each stage's
// thread once its own stage is done, share the loops the stages hand out
// through parallel_ranges. A thread without work sleeps after a few
// microseconds of watching for more, so a stage that still runs keeps every
// core it can use, and nothing spins between calls. Everywhere else (the
// direct frame call, the tools) the loops run in order on the calling thread.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <type_traits>

namespace morvane {

class frame_team {
    // What a thread running a stage shares through.
    struct thread_stage {
        frame_team* team;
        int slot;
        bool in_loop;  // loops inside a range run on their own thread
    };

public:
    typedef void (*range_fn)(void* body, int begin, int end);
    enum { stage_count = 2 };
    // Items of one shared loop.
    enum { max_items = (1 << 20) - 1 };

    // One pipelined call on `threads` threads with `stages` stages to run.
    // It shares its loops when it has two threads or more and no other call
    // holds the team at the same time; otherwise every loop runs in order.
    class call {
    public:
        call(int threads, int stages);
        ~call();
        call(const call&) = delete;
        call& operator=(const call&) = delete;
        // Threads of the OpenMP region that runs the stages: two, or one.
        int region_threads() const { return region; }
        // Called by each thread of the region after its stage: takes ranges of
        // the other stage's loops until both stages are done.
        void help();

    private:
        friend class frame_team;
        frame_team* team;
        int region;
    };

    // The calling thread runs stage `index` (0 or 1) of a call while this
    // lives: its loops are shared.
    class stage {
    public:
        stage(call& c, int index);
        ~stage();
        stage(const stage&) = delete;
        stage& operator=(const stage&) = delete;

    private:
        call& owner;
        thread_stage state;
        thread_stage* saved;
    };

    // The team whose helpers take the calling thread's loops, or null.
    static frame_team* for_this_thread();
    // Hands out [0, n) in ranges of grain items and returns when all are done.
    void share(int n, int grain, range_fn fn, void* body);

    // Helper threads made so far (they are never ended).
    int helpers() const { return helper_count; }

private:
    struct slot {
        // Epoch (24 bits) | items (20 bits) | next item (20 bits).
        std::atomic<uint64_t> cursor{0};
        std::atomic<range_fn> fn{nullptr};
        std::atomic<void*> body{nullptr};
        std::atomic<int> grain{1};
        std::atomic<int> done{0};  // items finished; the owner sleeps on it
        std::atomic<int> owner_sleeps{0};
    };

    frame_team() = default;
    static frame_team& shared();

    static thread_local thread_stage* current;

    bool run_range(slot& s);
    bool run_any(int first);
    void helper_main(int index);
    void serve_until_stages_end();
    void idle(int seen);
    void announce(int wake);
    void stage_done();
    void ensure_helpers(int n);

    slot slots[stage_count];
    std::atomic<int> generation{0};  // bumped when work or a stage's end is announced
    std::atomic<int> sleepers{0};
    std::atomic<int> active_helpers{0};
    std::atomic<int> stages_running{0};
    std::atomic<bool> taken{false};
    int helper_count = 0;
};

// Calls body(begin, end) for consecutive ranges of at most grain items that
// cover [0, n). Inside a stage of a pipelined call the ranges run on any of
// the call's threads, in any order, and the call returns once all are done;
// elsewhere they run in order on the calling thread. Ranges must not depend
// on each other.
template <class F>
void parallel_ranges(int n, int grain, F&& body)
{
    if (n <= 0)
        return;
    grain = std::max(grain, 1);
    frame_team* team = n > grain ? frame_team::for_this_thread() : nullptr;
    if (!team) {
        for (int b = 0; b < n; b += grain)
            body(b, std::min(n, b + grain));
        return;
    }
    typedef typename std::remove_reference<F>::type body_type;
    team->share(n, grain, [](void* f, int b, int e) { (*static_cast<body_type*>(f))(b, e); },
                const_cast<void*>(static_cast<const void*>(&body)));
}

}

#endif
