#ifndef MORVANE_PROCESS_TEST_UTIL_H
#define MORVANE_PROCESS_TEST_UTIL_H

// Scratch folders, files and child processes for the tests that run the
// system's programs: a program runs with an argument vector (no shell), in a
// folder of the test, with its standard input from a string and both output
// streams captured.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace morvane_test {

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "morvane")
    {
        std::string t = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data()))
            ADD_FAILURE() << "mkdtemp failed";
        dir = buf.data();
    }
    ~TempDir() { std::filesystem::remove_all(dir); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
};

inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void copyFile(const std::string& from, const std::string& to)
{
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

struct ProcessResult {
    int status = -1;  // exit status, -1 when the child did not exit normally
    int signal = 0;   // the signal that ended it, if one did
    std::string out, err;
};

struct ProcessOptions {
    std::string input;              // standard input
    long long file_size_limit = -1;  // RLIMIT_FSIZE of the child (SIGXFSZ ignored), -1 for none
};

// A program started in the folder dir; wait() collects it. Several can run at once.
class ChildProcess {
public:
    ChildProcess(const std::string& dir, const std::vector<std::string>& args,
                 const ProcessOptions& opt = ProcessOptions())
    {
        static std::atomic<int> counter(0);
        std::string stem = dir + "/.child" + std::to_string(counter++);
        in = stem + ".stdin";
        out = stem + ".stdout";
        err = stem + ".stderr";
        writeFile(in, opt.input);
        pid = fork();
        if (pid != 0)
            return;
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(0);
        int i = open(in.c_str(), O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(dir.c_str()) != 0 || i < 0 || o < 0 || e < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 ||
            dup2(e, 2) < 0)
            _exit(127);
        if (opt.file_size_limit >= 0) {
            // A write past the limit then fails with EFBIG instead of killing the program.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = rlim_t(opt.file_size_limit);
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
                _exit(127);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    ~ChildProcess()
    {
        if (pid > 0)
            wait();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    ProcessResult wait()
    {
        ProcessResult r;
        int status = 0;
        if (pid <= 0 || waitpid(pid, &status, 0) != pid)
            return r;
        pid = -1;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        r.out = readFile(out);
        r.err = readFile(err);
        for (const std::string* p : {&in, &out, &err})
            std::filesystem::remove(*p);
        return r;
    }

private:
    pid_t pid;
    std::string in, out, err;
};

// Runs a program with its argument vector in the folder dir, capturing both streams.
inline ProcessResult runProcess(const std::string& dir, const std::vector<std::string>& args,
                                const ProcessOptions& opt = ProcessOptions())
{
    return ChildProcess(dir, args, opt).wait();
}

}

#endif
