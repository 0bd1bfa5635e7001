#include "videosource/bidir_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// In the child: end becomes descriptor target, without the close-on-exec flag.
// Moved above 2 first, so that it never lands on the other end's target.
void become(int end, int target)
{
    if (end == target) {
        fcntl(end, F_SETFD, 0);
        return;
    }
    int high = fcntl(end, F_DUPFD_CLOEXEC, 3);
    if (high < 0 || dup2(high, target) < 0)
        _exit(127);
    ::close(high);
    ::close(end);
}

// The group still has members (the shell's own children may outlive it).
bool groupAlive(pid_t group)
{
    return killpg(group, 0) == 0 || errno == EPERM;
}

}

bool bidir_pipe::open(const char* command, const char* mode)
{
    std::printf("Executing: %s\n", command);
    // What the child prints comes after this line, and the child's copy of the
    // buffer is never written.
    std::fflush(stdout);
    const char m = mode ? mode[0] : 0;
    const bool reads = m != 'w', writes = m != 'r';
    // Created close-on-exec: the child gets its ends as 0 and 1 only, and no
    // later child of this process inherits the parent's ends.
    int down[2] = {-1, -1}; // child's standard output to the parent
    int up[2] = {-1, -1};   // parent to the child's standard input
    auto closeAll = [&] {
        closeFd(down[0]);
        closeFd(down[1]);
        closeFd(up[0]);
        closeFd(up[1]);
    };
    if ((reads && pipe2(down, O_CLOEXEC) != 0) || (writes && pipe2(up, O_CLOEXEC) != 0)) {
        closeAll();
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        closeAll();
        return false;
    }
    if (child == 0) {
        // Only async-signal-safe calls here: the parent may have threads.
        if (reads) {
            ::close(down[0]);
            become(down[1], 1);
        }
        if (writes) {
            ::close(up[1]);
            become(up[0], 0);
        }
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(0));
        _exit(127);
    }
    // Also here, so that the group exists before the parent may signal it.
    setpgid(child, child);
    pid = child;
    closeFd(down[1]);
    closeFd(up[0]);
    if (reads) {
        in = fdopen(down[0], writes ? "r" : mode);
        if (!in) {
            closeAll();
            return false;
        }
    }
    if (writes) {
        out = fdopen(up[1], reads ? "w" : mode);
        if (!out) {
            closeFd(up[1]);
            if (in)
                std::fclose(in);
            in = 0;
            return false;
        }
    }
    return true;
}

int bidir_pipe::close(bool kill)
{
    if (pid == 0)
        return -1;
    if (in)
        std::fclose(in);
    if (out)
        std::fclose(out);
    in = out = 0;

    int status = 0;
    bool reaped = false;
    if (kill) {
        if (killpg(pid, SIGTERM) != 0) {
            char text[32];
            std::snprintf(text, sizeof text, "killpg %d", int(pid));
            std::perror(text);
        }
        // A child blocked in a write may not end on SIGTERM: it gets until the
        // deadline, and then the group is killed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(term_deadline_ms);
        for (;;) {
            const pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                reaped = true;
                break;
            }
            if (r < 0 && errno != EINTR)
                return -1;
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!reaped || groupAlive(pid))
            killpg(pid, SIGKILL);
    }
    while (!reaped) {
        if (waitpid(pid, &status, 0) == pid)
            reaped = true;
        else if (errno != EINTR)
            return -1;
    }
    pid = 0;
    return status;
}
