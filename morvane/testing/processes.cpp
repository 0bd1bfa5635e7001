/*
 * Runs programs by fork and execv with their streams in files, and looks at running processes
 * through /proc. ChildProcess writes the input file before the start, and its wait() reaps the
 * child, then reads and removes the stream files. Failures in the child before the program runs
 * show up as exit status 127.
 */
#include "morvane/testing/processes.h"

#include "morvane/testing/temp_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace morvane_test {

namespace {

// In the child: the stream fd from the file, unless no file is named.
bool redirect(const std::string& file, int flags, int fd)
{
    if (file.empty())
        return true;
    int f = open(file.c_str(), flags, 0644);
    return f >= 0 && dup2(f, fd) >= 0;
}

}

pid_t start_process(const std::string& dir, const std::vector<std::string>& args, const ProcessStreams& streams,
                    const ProcessOptions& opt)
{
    pid_t pid = fork();
    // The parent leaves here with the child's id, or -1 when fork failed. The rest runs in the
    // child, which must end in execv or _exit and never return into the caller's code.
    if (pid != 0)
        return pid;
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(0);
    // The names may be relative to the parent's folder: open them before the chdir.
    const int out = O_WRONLY | O_CREAT | O_TRUNC;
    if (!redirect(streams.in, O_RDONLY, 0) || !redirect(streams.out, out, 1) || !redirect(streams.err, out, 2) ||
        chdir(dir.c_str()) != 0)
        _exit(127);
    for (const std::string& e : opt.environment) {
        // "NAME=" sets an empty value, while "NAME" removes the variable. putenv keeps the pointer
        // itself, which stays valid because opt is alive until execv.
        if (e.find('=') == std::string::npos)
            unsetenv(e.c_str());
        else
            putenv(const_cast<char*>(e.c_str()));
    }
    if (opt.file_size_limit >= 0) {
        // A write past the limit then fails with EFBIG instead of killing the program.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = rlim_t(opt.file_size_limit);
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
            _exit(127);
    }
    // execv does not search PATH, and a relative args[0] is resolved in dir, after the chdir.
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers copied
    // from the parent, whose text could otherwise be written twice.
    _exit(127);
}

ChildProcess::ChildProcess(const std::string& dir, const std::vector<std::string>& args, const ProcessOptions& opt)
{
    // Shared by all instances, so that children running at once in one folder get different file
    // names: .child0.stdin, then .child1.stdin.
    static std::atomic<int> counter(0);
    const std::string stem = dir + "/.child" + std::to_string(counter++);
    files = {stem + ".stdin", stem + ".stdout", stem + ".stderr"};
    writeFile(files.in, opt.input);
    pid = start_process(dir, args, files, opt);
}

ChildProcess::~ChildProcess()
{
    // Blocks until the program ends by itself; nothing here kills it.
    if (pid > 0)
        wait();
}

ProcessResult ChildProcess::wait()
{
    ProcessResult r;
    int status = 0;
    // A failed fork or a second wait() gives the default result, with status -1 and signal 0.
    if (pid <= 0 || waitpid(pid, &status, 0) != pid)
        return r;
    // Once reaped, the id may be reused by the system, so it is forgotten before the destructor
    // can wait on it.
    pid = -1;
    // An exit with 3 gives status 3 and signal 0; a death by SIGKILL gives status -1 and signal 9.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.out = readFile(files.out);
    r.err = readFile(files.err);
    for (const std::string* p : {&files.in, &files.out, &files.err})
        std::filesystem::remove(*p);
    return r;
}

ProcessResult runProcess(const std::string& dir, const std::vector<std::string>& args, const ProcessOptions& opt)
{
    return ChildProcess(dir, args, opt).wait();
}

bool wait_until(const std::function<bool()>& cond, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the clock, so it is checked at least once even with ms at 0.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

namespace {

// What /proc says of one process.
struct process_status {
    pid_t pid = 0, ppid = 0, pgrp = 0;
    char state = 0;
};

// Calls f with every process there is.
void each_process(const std::function<void(const process_status&)>& f)
{
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string stat = readFile(e.path().string() + "/stat");
        // The command name stands in parentheses and may hold blanks.
        const size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos)
            continue;
        process_status p;
        // Fields are read after the last parenthesis, as the name may contain some itself: "42 (a)
        // b) S 7 42" gives pid 42, state S, parent 7 and group 42.
        std::istringstream rest(stat.substr(name_end + 1));
        if (std::istringstream(stat) >> p.pid && rest >> p.state >> p.ppid >> p.pgrp)
            f(p);
    }
}

}

int live_group_members(pid_t group)
{
    int n = 0;
    // A zombie keeps its /proc entry until its parent reaps it, so counting it would keep the
    // result above 0 after the program has ended.
    each_process([&](const process_status& p) { n += p.pgrp == group && p.state != 'Z'; });
    return n;
}

pid_t child_group(pid_t parent)
{
    pid_t group = 0;
    // A group's leader is the process whose id equals the group's. With several such children, the
    // last one listed wins.
    each_process([&](const process_status& p) {
        if (p.ppid == parent && p.pgrp == p.pid)
            group = p.pid;
    });
    return group;
}

}
