/*
 * Adds up wall-clock laps in milliseconds. Each reading moves start_time to now, so value can be
 * called repeatedly on a running watch without counting time twice.
 */
#include "morvane/timer.h"

#include <cstddef>

timeval timeval_diff(const timeval& a, const timeval& b)
{
    timeval d;
    d.tv_sec = a.tv_sec - b.tv_sec;
    d.tv_usec = a.tv_usec - b.tv_usec;
    if (d.tv_usec < 0) {
        d.tv_usec += 1000000;
        d.tv_sec -= 1;
    }
    return d;
}

double timeval_to_ms(const timeval& t)
{
    return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0;
}

void Timer::start()
{
    elapsed = 0;
    running = true;
    gettimeofday(&start_time, NULL);
}

void Timer::resume()
{
    // Resetting start_time on a running watch would lose the current lap.
    if (running)
        return;
    gettimeofday(&start_time, NULL);
    running = true;
}

double Timer::duration()
{
    timeval now;
    gettimeofday(&now, NULL);
    double ms = timeval_to_ms(timeval_diff(now, start_time));
    // A lap read by calling duration directly is not added to elapsed.
    start_time = now;
    return ms;
}

double Timer::value()
{
    if (running)
        elapsed += duration();
    return elapsed;
}

double Timer::stop()
{
    double v = value();
    running = false;
    return v;
}
