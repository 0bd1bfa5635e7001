#ifndef MORVANE_TIMER_H
#define MORVANE_TIMER_H

#include <sys/time.h>

#include <list>
#include <map>
#include <string>

// Difference a - b of two times, borrowing from the seconds when the microseconds go negative.
timeval timeval_diff(const timeval& a, const timeval& b);
double timeval_to_ms(const timeval& t);

// A plain stopwatch in milliseconds.
class Timer {
public:
    bool running;
    timeval start_time;
    double elapsed;

    Timer() { start(); }

    void start();
    void resume();
    // Milliseconds since the last reading or start; restarts the lap.
    double duration();
    double value();
    double stop();
};

// A named timing section. The static brackets mark processing stages in the
// code; they keep no record and print nothing, so any thread may call them.
class TaskTimer : public Timer {
public:
    struct SelfIncl {
        double self;
        double incl;
        SelfIncl() : self(0), incl(0) {}
    };

    const char* name;
    std::list<TaskTimer> children;
    std::list<TaskTimer>::iterator current_child;

    explicit TaskTimer(const char* name) : name(name), current_child(children.end()) {}

    static void pushTask(const char*) {}
    static void popTask() {}
    static void printStats() {}

    double stop() { return 0; }
    void setTask(const char*) {}
    void printStats(int, double, std::map<std::string, SelfIncl>&) {}
};

#endif
