#ifndef MORVANE_TESTING_TEMP_FILES_H
#define MORVANE_TESTING_TEMP_FILES_H

// Scratch folders and files of the tests and benchmarks.

#include <string>

namespace morvane_test {

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "morvane");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;

private:
    int owner;  // the process that made it: a forked child leaving must not remove it
};

// A file of that name in the program's own scratch folder, which lives until the
// program ends; a file left there under the name is removed first.
std::string temp_path(const std::string& name);

void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);
void copyFile(const std::string& from, const std::string& to);

}

#endif
