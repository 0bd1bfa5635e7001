#ifndef GLDISPLAY_TESTING_WINDOW_PROGRAM_H
#define GLDISPLAY_TESTING_WINDOW_PROGRAM_H

// A graphical program of the system run as a process in a scratch folder,
// watched while it runs, with keys and clicks sent to its window with xdotool
// as a person would send them. The test program's own Qt application
// (gl_support.h) keeps the display open between the programs it starts.

#include "gldisplay/testing/gl_support.h"
#include "morvane/testing/processes.h"
#include "morvane/testing/temp_files.h"
#include "morvane/testing/visual_db.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace morvane_test {

// Files that do not belong with those of recognition_files, in dir:
// "other.clusters", clusters holding one word past the tree's; "other.db",
// an object database holding one object and the tables of another tree;
// "same.db", the same with the tables of "words.tree"; "mixed.db", the
// tables of "words.tree" and a "clusters" table past its words. The number
// of words of the tree.
unsigned mismatched_files(const TempDir& dir);

// One number from the database file "visual.db" of dir, read with the sqlite3 program.
long long sql_count(const TempDir& dir, const std::string& sql);

// The files of dir whose names start with prefix.
int count_files(const std::string& dir, const std::string& prefix);

// How often what stands in text, overlaps counted.
size_t occurrences(const std::string& text, const std::string& what);

// Started in dir with the words given; killed at the end when still running.
class WindowProgram {
public:
    // program: the path of the executable (relative to the working folder);
    // title: an extended regular expression that the main window's title
    // matches from its start; environment: entries for the child as
    // ProcessOptions takes them; folder: the working folder, dir when empty.
    WindowProgram(const TempDir& dir, const std::string& program, const std::string& title,
                  std::vector<std::string> args, const std::vector<std::string>& environment = {},
                  const std::string& folder = "");
    virtual ~WindowProgram();
    WindowProgram(const WindowProgram&) = delete;
    WindowProgram& operator=(const WindowProgram&) = delete;

    std::string output() const { return readFile(out); }
    std::string errors() const { return readFile(err); }
    bool printed(const std::string& text) const { return output().find(text) != std::string::npos; }
    bool wait_for(const std::string& text) const;

    // Waits for the end (killing the program after the patience); the exit status,
    // -1 when it did not exit normally.
    int wait();

    // The program's visible main window, found by its process id and title.
    std::string window() const;
    // The title of its main window now.
    std::string title() const;

    // A key as a person presses it: the pointer over the window, whose X focus
    // then follows it, and the key through the X test extension.
    void key(const std::string& k) const { key_on(window(), k); }
    void key_on(const std::string& w, const std::string& k) const;
    // A click of the left button at the widget pixel (x, y) of the main window.
    void click(int x, int y) const;

    // A visible window of the display whose title is exactly name, or "".
    std::string find_window(const std::string& name) const;

    pid_t pid;

protected:
    const TempDir& dir;

private:
    std::string program_name, title_pattern;
    std::string out, err;
    mutable std::string main_window;
};

}

#endif
