#include "morvane/frame_team.h"

#include "morvane/massert.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <thread>

namespace morvane {

namespace {

const uint64_t field_mask = (uint64_t(1) << 20) - 1;

// How long a thread without work watches for more before it sleeps: about
// the gap between two loops of a stage, far below a frame.
const std::chrono::microseconds idle_watch(30);
// How long the owner of a loop waits for ranges still running elsewhere
// before it sleeps.
const std::chrono::microseconds owner_watch(200);


int* futex_word(std::atomic<int>& a)
{
    static_assert(sizeof(std::atomic<int>) == sizeof(int), "a futex is one int");
    return reinterpret_cast<int*>(&a);
}

void futex_wait(std::atomic<int>& a, int expected)
{
    syscall(SYS_futex, futex_word(a), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<int>& a, int count)
{
    syscall(SYS_futex, futex_word(a), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void pause()
{
    __builtin_ia32_pause();
}

// Watches while still() holds, for at most `limit`; true when it stopped
// holding. After the first microseconds it yields between looks: on a busy
// machine the thread it waits for may be queued on this very core.
template <class P>
bool watch(P still, std::chrono::microseconds limit)
{
    const std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + limit;
    for (int round = 0;; ++round) {
        for (int i = 0; i < 64; ++i) {
            if (!still())
                return true;
            pause();
        }
        if (round >= 4)
            sched_yield();
        if (std::chrono::steady_clock::now() >= end)
            return !still();
    }
}

}

thread_local frame_team::thread_stage* frame_team::current = nullptr;

frame_team& frame_team::shared()
{
    // Never destroyed: its helpers sleep until the process ends.
    static frame_team* team = new frame_team();
    return *team;
}

frame_team* frame_team::for_this_thread()
{
    thread_stage* s = current;
    return s && !s->in_loop ? s->team : nullptr;
}

void frame_team::ensure_helpers(int n)
{
    for (; helper_count < n; ++helper_count)
        std::thread([this, i = helper_count] { helper_main(i); }).detach();
}

frame_team::call::call(int threads, int stages) : team(nullptr), region(threads < 2 ? 1 : 2)
{
    if (region < 2)
        return;
    frame_team& t = shared();
    // One call at a time shares; a second one at the same time runs its loops in order.
    if (t.taken.exchange(true, std::memory_order_acquire))
        return;
    team = &t;
    const int helpers = threads - region;
    t.ensure_helpers(helpers);
    if (t.active_helpers.load(std::memory_order_relaxed) != helpers) {
        t.active_helpers.store(helpers, std::memory_order_seq_cst);
        futex_wake(t.active_helpers, INT_MAX);
    }
    t.stages_running.store(stages, std::memory_order_release);
}

frame_team::call::~call()
{
    if (team)
        team->taken.store(false, std::memory_order_release);
}

void frame_team::call::help()
{
    if (team)
        team->serve_until_stages_end();
}

frame_team::stage::stage(call& c, int index) : owner(c), state{c.team, index, false}, saved(current)
{
    MORVANE_ASSERT(index >= 0 && index < stage_count);
    if (c.team)
        current = &state;
}

frame_team::stage::~stage()
{
    current = saved;
    if (owner.team)
        owner.team->stage_done();
}

void frame_team::stage_done()
{
    stages_running.fetch_sub(1, std::memory_order_acq_rel);
    announce(INT_MAX);
}

void frame_team::announce(int wake)
{
    generation.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) > 0)
        futex_wake(generation, wake);
}

void frame_team::idle(int seen)
{
    if (watch([&] { return generation.load(std::memory_order_acquire) == seen; }, idle_watch))
        return;
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    if (generation.load(std::memory_order_seq_cst) == seen)
        futex_wait(generation, seen);
    sleepers.fetch_sub(1, std::memory_order_relaxed);
}

bool frame_team::run_range(slot& s)
{
    uint64_t c = s.cursor.load(std::memory_order_acquire);
    for (;;) {
        const unsigned n = unsigned((c >> 20) & field_mask), next = unsigned(c & field_mask);
        if (next >= n)
            return false;
        const unsigned end = next + std::min(unsigned(s.grain.load(std::memory_order_relaxed)), n - next);
        if (!s.cursor.compare_exchange_weak(c, (c & ~field_mask) | end, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
            continue;
        // The loop cannot end, nor a new one take the slot, before this range is done.
        s.fn.load(std::memory_order_relaxed)(s.body.load(std::memory_order_relaxed), int(next), int(end));
        if (s.done.fetch_add(int(end - next), std::memory_order_seq_cst) + int(end - next) == int(n) &&
            s.owner_sleeps.load(std::memory_order_seq_cst))
            futex_wake(s.done, INT_MAX);
        return true;
    }
}

bool frame_team::run_any(int first)
{
    return run_range(slots[first & 1]) || run_range(slots[~first & 1]);
}

void frame_team::share(int n, int grain, range_fn fn, void* body)
{
    MORVANE_ASSERT(n <= max_items);
    thread_stage* st = current;
    slot& s = slots[st->slot];
    st->in_loop = true;
    s.fn.store(fn, std::memory_order_relaxed);
    s.body.store(body, std::memory_order_relaxed);
    s.grain.store(grain, std::memory_order_relaxed);
    s.done.store(0, std::memory_order_relaxed);
    const uint64_t epoch = ((s.cursor.load(std::memory_order_relaxed) >> 40) + 1) & ((uint64_t(1) << 24) - 1);
    s.cursor.store((epoch << 40) | (uint64_t(n) << 20), std::memory_order_release);
    const int ranges = (n + grain - 1) / grain;
    announce(ranges - 1);

    while (run_range(s)) {
    }
    // What is left runs elsewhere and ends soon.
    if (!watch([&] { return s.done.load(std::memory_order_acquire) != n; }, owner_watch)) {
        s.owner_sleeps.store(1, std::memory_order_seq_cst);
        for (int d; (d = s.done.load(std::memory_order_seq_cst)) != n;)
            futex_wait(s.done, d);
        s.owner_sleeps.store(0, std::memory_order_relaxed);
    }
    st->in_loop = false;
}

void frame_team::serve_until_stages_end()
{
    for (;;) {
        const int seen = generation.load(std::memory_order_acquire);
        if (stages_running.load(std::memory_order_acquire) <= 0)
            return;
        if (run_any(0))
            continue;
        idle(seen);
    }
}

void frame_team::helper_main(int index)
{
    for (;;) {
        const int active = active_helpers.load(std::memory_order_acquire);
        if (index >= active) {
            futex_wait(active_helpers, active);
            continue;
        }
        const int seen = generation.load(std::memory_order_acquire);
        if (run_any(index))
            continue;
        idle(seen);
    }
}

}
