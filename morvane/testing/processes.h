#ifndef MORVANE_TESTING_PROCESSES_H
#define MORVANE_TESTING_PROCESSES_H

// Child processes for the tests that run the system's programs: a program runs
// with an argument vector (no shell), in a folder of the test, with its
// standard streams redirected to files.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace morvane_test {

struct ProcessResult {
    int status = -1;  // exit status, -1 when the child did not exit normally
    int signal = 0;   // the signal that ended it, if one did
    std::string out, err;
};

struct ProcessOptions {
    std::string input;                     // standard input
    long long file_size_limit = -1;        // RLIMIT_FSIZE of the child (SIGXFSZ ignored), -1 for none
    std::vector<std::string> environment;  // "NAME=value" set in the child, "NAME" removed from its environment
};

// The files a child's standard streams go to; an empty name leaves the stream as it is.
struct ProcessStreams {
    std::string in, out, err;
};

// Forks and runs args[0] in the folder dir; the child's process id.
pid_t start_process(const std::string& dir, const std::vector<std::string>& args, const ProcessStreams& streams,
                    const ProcessOptions& opt = ProcessOptions());

// A program started in the folder dir with its standard input from a string and
// both output streams captured; wait() collects it. Several can run at once.
class ChildProcess {
public:
    ChildProcess(const std::string& dir, const std::vector<std::string>& args,
                 const ProcessOptions& opt = ProcessOptions());
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    ProcessResult wait();

private:
    pid_t pid;
    ProcessStreams files;
};

// Runs a program with its argument vector in the folder dir, capturing both streams.
ProcessResult runProcess(const std::string& dir, const std::vector<std::string>& args,
                         const ProcessOptions& opt = ProcessOptions());

// Milliseconds waited for a condition before a test gives up: generous, as the
// machine may be busy and the sanitizer build is slow.
const int patience_ms = 240000;

// Polls cond until it holds (true) or ms have passed (false).
bool wait_until(const std::function<bool()>& cond, int ms = patience_ms);

// The processes of a group that have not ended (zombies have).
int live_group_members(pid_t group);
// A process group that a child of parent leads (a child started in a group of
// its own, as the external decoder is), or 0 when there is none.
pid_t child_group(pid_t parent);

}

#endif
