#include "videosource/bidir_pipe.h"

#include "morvane/testing/processes.h"
#include "morvane/testing/temp_files.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>
#include <sstream>

namespace {

std::string readAll(FILE* f)
{
    std::string s;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    return s;
}

// The child runs; its "Executing: " line is not part of what the tests look at.
bool quietOpen(bidir_pipe& p, const std::string& command, const char* mode)
{
    testing::internal::CaptureStdout();
    const bool ok = p.open(command.c_str(), mode);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Executing: " + command + "\n");
    return ok;
}

TEST(bidir_pipe, never_opened_close_gives_minus_one)
{
    bidir_pipe p;
    EXPECT_EQ(p.close(true), -1);
    EXPECT_EQ(p.close(false), -1);
}

TEST(bidir_pipe, reads_the_output_and_returns_the_exit_status)
{
    const struct {
        const char* command;
        const char* out;
        int code;
    } cases[] = {
        {"echo one line", "one line\n", 0},
        {"printf 'a b'; exit 3", "a b", 3},
        // The shell itself reports a missing program, on its standard error.
        {"no_such_program_here 2>/dev/null", "", 127},
    };
    for (const auto& c : cases) {
        bidir_pipe p;
        ASSERT_TRUE(quietOpen(p, c.command, "r")) << c.command;
        EXPECT_EQ(p.out, nullptr);
        EXPECT_EQ(readAll(p.in), c.out) << c.command;
        const pid_t child = p.pid;
        const int status = p.close(false);
        ASSERT_TRUE(WIFEXITED(status)) << c.command;
        EXPECT_EQ(WEXITSTATUS(status), c.code) << c.command;
        EXPECT_EQ(p.pid, 0);
        EXPECT_EQ(p.in, nullptr);
        EXPECT_EQ(kill(child, 0), -1) << "not reaped: " << c.command;
    }
}

TEST(bidir_pipe, writes_the_input_and_both_ways)
{
    morvane_test::TempDir tmp;
    const std::string file = tmp.path("got");
    {
        bidir_pipe p;
        ASSERT_TRUE(quietOpen(p, "cat > '" + file + "'", "w"));
        EXPECT_EQ(p.in, nullptr);
        ASSERT_NE(p.out, nullptr);
        std::fputs("to the child\n", p.out);
        // Closing the input ends cat, and close waits for it.
        EXPECT_EQ(p.close(false), 0);
        EXPECT_EQ(morvane_test::readFile(file), "to the child\n");
    }
    // Any mode that starts with neither 'r' nor 'w' connects both.
    bidir_pipe p;
    ASSERT_TRUE(quietOpen(p, "tr a-z A-Z", "+"));
    ASSERT_NE(p.in, nullptr);
    ASSERT_NE(p.out, nullptr);
    std::fputs("both ways\n", p.out);
    std::fclose(p.out);
    p.out = 0;
    EXPECT_EQ(readAll(p.in), "BOTH WAYS\n");
    EXPECT_EQ(p.close(false), 0);
}

TEST(bidir_pipe, the_child_leads_its_group_and_holds_no_parents_end)
{
    bidir_pipe writer, lister;
    ASSERT_TRUE(quietOpen(writer, "cat > /dev/null", "w"));
    ASSERT_TRUE(quietOpen(lister, "cut -d' ' -f5 /proc/$$/stat; ls /proc/$$/fd", "r"));
    std::istringstream out(readAll(lister.in));
    int group = 0;
    out >> group;
    EXPECT_EQ(group, lister.pid);
    std::set<int> fds;
    for (int fd; out >> fd;)
        fds.insert(fd);
    EXPECT_TRUE(fds.count(0) && fds.count(1) && fds.count(2));
    // Neither its own pipe's other end nor an earlier child's input.
    EXPECT_FALSE(fds.count(fileno(lister.in)));
    EXPECT_FALSE(fds.count(fileno(writer.out)));
    EXPECT_EQ(lister.close(false), 0);
    EXPECT_EQ(writer.close(false), 0);
}

TEST(bidir_pipe, kill_ends_the_whole_group)
{
    const struct {
        const char* command;
        int signal;
    } cases[] = {
        {"sleep 60", SIGTERM},
        // The shell waits for a child of its own, which SIGTERM reaches too.
        {"sleep 60; echo never", SIGTERM},
        // Deaf to SIGTERM: killed once the deadline has passed.
        {"trap '' TERM; sleep 60; echo never", SIGKILL},
    };
    for (const auto& c : cases) {
        bidir_pipe p;
        ASSERT_TRUE(quietOpen(p, c.command, "r")) << c.command;
        const pid_t group = p.pid;
        // The trap is set once the shell has started its sleep.
        morvane_test::wait_until([&] { return morvane_test::live_group_members(group) == 2; });
        const int status = p.close(true);
        ASSERT_TRUE(WIFSIGNALED(status)) << c.command;
        EXPECT_EQ(WTERMSIG(status), c.signal) << c.command;
        EXPECT_TRUE(morvane_test::wait_until([&] { return morvane_test::live_group_members(group) == 0; })) << c.command;
    }
}

void onAlarm(int) {}

TEST(bidir_pipe, an_interrupted_wait_is_retried)
{
    struct sigaction sa = {}, old;
    sa.sa_handler = onAlarm; // no SA_RESTART: waitpid fails with EINTR
    sigaction(SIGALRM, &sa, &old);
    bidir_pipe p;
    ASSERT_TRUE(quietOpen(p, "sleep 0.4; exit 5", "r"));
    itimerval every = {{0, 50000}, {0, 50000}}, off = {};
    setitimer(ITIMER_REAL, &every, 0);
    const int status = p.close(false);
    setitimer(ITIMER_REAL, &off, 0);
    sigaction(SIGALRM, &old, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST(bidir_pipe, destructor_waits_without_signalling)
{
    morvane_test::TempDir tmp;
    {
        bidir_pipe p;
        ASSERT_TRUE(quietOpen(p, "sleep 0.2; echo done > '" + tmp.path("end") + "'", "r"));
    }
    EXPECT_EQ(morvane_test::readFile(tmp.path("end")), "done\n");
}

}
