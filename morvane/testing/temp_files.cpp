/*
 * Makes scratch folders with mkdtemp and reads, writes and copies whole files. temp_path serves
 * names from one folder per process, made on first use and removed when its static object is
 * destroyed.
 */
#include "morvane/testing/temp_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace morvane_test {

TempDir::TempDir(const std::string& prefix) : owner(getpid())
{
    std::string t = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so it needs a writable, terminated buffer.
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        throw std::runtime_error(t + ": " + std::strerror(errno));
    dir = buf.data();
}

TempDir::~TempDir()
{
    if (getpid() == owner) {
        // With an error code remove_all reports failure without throwing from the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

std::string temp_path(const std::string& name)
{
    static const TempDir folder;
    std::string p = folder.path(name);
    std::remove(p.c_str());
    return p;
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const std::string& path)
{
    // Reading to the end suits /proc files, whose reported size is 0; an unopened file gives an
    // empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void copyFile(const std::string& from, const std::string& to)
{
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

}
