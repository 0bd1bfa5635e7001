#ifndef VIDEOSOURCE_TEST_SUPPORT_H
#define VIDEOSOURCE_TEST_SUPPORT_H

// Scratch folders, files and child processes for the video-input tests.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vstest {

// The example ini file written right after the factory registered its parameters.
inline const char* const example = "[VIDEO]\n"
                                   "bmpFile = \"default%04d.bmp\"\n"
                                   "useBmpFile = true\n"
                                   "bmp.first = -1\n"
                                   "bmp.last = -1\n"
                                   "opencv.source = \"0\"\n"
                                   "opencv.use = true\n"
                                   "opencv.width = -1\n"
                                   "opencv.height = -1\n";

inline std::string sample(const std::string& name)
{
    return std::string(MORVANE_SAMPLE_DATA) + "/" + name;
}

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir()
    {
        std::string t = (std::filesystem::temp_directory_path() / "videosource-XXXXXX").string();
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data()))
            ADD_FAILURE() << "mkdtemp failed";
        dir = buf.data();
    }
    ~TempDir() { std::filesystem::remove_all(dir); }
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
    int status = -1;
    std::string out, err;
};

// Runs a program with its argument vector in the folder dir, capturing both streams.
inline ProcessResult runProcess(const std::string& dir, const std::vector<std::string>& args)
{
    const std::string out = dir + "/.stdout", err = dir + "/.stderr";
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(0);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(dir.c_str()) != 0 || o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ProcessResult r;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = readFile(out);
    r.err = readFile(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
}

}

#endif
