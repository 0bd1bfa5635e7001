#ifndef VOBJ_TRACKER_TESTING_OBJTRACKER_PROGRAM_H
#define VOBJ_TRACKER_TESTING_OBJTRACKER_PROGRAM_H

// The object tracker program run as a process in a scratch folder, watched
// while it runs, with keys sent to its window with xdotool; and the files it
// reads there. The test program's own Qt application (gl_support.h) keeps the
// display open between the programs it starts.

#include "gldisplay/testing/gl_support.h"
#include "morvane/testing/processes.h"
#include "morvane/testing/sample_data.h"
#include "morvane/testing/temp_files.h"
#include "morvane/testing/visual_db.h"
#include "videosource/testing/video_files.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace morvane_test {

// The badge and the textures the build made, copied into the program's folder.
void install_assets(const TempDir& dir);

// A vocabulary tree of sample images and one id cluster per word, as
// "words.tree" and "words.clusters" in dir: the words "-t words.tree -c
// words.clusters" load them.
std::vector<std::string> recognition_files(const TempDir& dir);

// One number from the database file, read with the sqlite3 program.
long long sql_count(const TempDir& dir, const std::string& sql);

// The files of dir whose names start with prefix.
int count_files(const std::string& dir, const std::string& prefix);

// objtracker started in dir with the words given; stopped at the end when still running.
class ObjtrackerProgram {
public:
    ObjtrackerProgram(const TempDir& dir, std::vector<std::string> args);
    ~ObjtrackerProgram();
    ObjtrackerProgram(const ObjtrackerProgram&) = delete;
    ObjtrackerProgram& operator=(const ObjtrackerProgram&) = delete;

    std::string output() const { return readFile(out); }
    std::string errors() const { return readFile(err); }
    bool printed(const std::string& text) const { return output().find(text) != std::string::npos; }
    bool wait_for(const std::string& text) const;

    // Waits for the end (killing the program after the patience); the exit status,
    // -1 when it did not exit normally.
    int wait();

    // The program's visible main window, found by its process id and title.
    std::string window() const;

    // Running with frames in its track store: the tracker is made (first tick)
    // and the title shows a frame rate, which a later tick sets.
    bool wait_running() const;

    // A key as a person presses it: the pointer over the window, whose X focus
    // then follows it, and the key through the X test extension.
    void key(const std::string& k) const { key_on(window(), k); }
    void key_on(const std::string& w, const std::string& k) const;

    pid_t pid;

private:
    const TempDir& dir;
    std::string out, err;
    mutable std::string main_window;
};

}

#endif
