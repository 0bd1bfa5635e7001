#ifndef VIDEOSOURCE_BIDIR_PIPE_H
#define VIDEOSOURCE_BIDIR_PIPE_H

// A shell command run as a child process that leads a process group of its own,
// with the parent connected to its standard output, its standard input or both.

#include <sys/types.h>

#include <cstdio>

class bidir_pipe {
public:
    FILE* in;  // the child's standard output; null when not connected
    FILE* out; // the child's standard input; null when not connected
    pid_t pid; // the child and its process group; 0 when there is none

    // How long close(true) lets the group end on SIGTERM before it kills it.
    static constexpr int term_deadline_ms = 2000;

    bidir_pipe() : in(0), out(0), pid(0) {}
    // Waits for the child without signalling it.
    ~bidir_pipe() { close(false); }
    bidir_pipe(const bidir_pipe&) = delete;
    bidir_pipe& operator=(const bidir_pipe&) = delete;

    // Runs command through "/bin/sh -c". mode 'r': in reads the child's standard
    // output; 'w': out writes to its standard input; anything else: both. The
    // parent's ends are not inherited by this or any later child.
    bool open(const char* command, const char* mode);
    // Closes the streams, and with kill sends SIGTERM to the child's group, waits
    // up to term_deadline_ms for the child, then sends SIGKILL to whatever is left
    // of the group. Reaps the child: its raw wait status, or -1 when there was no
    // child or waiting failed.
    int close(bool kill);
};

#endif
