#ifndef GRAPHICAL_PROGRAM_GRAPHICAL_PROGRAM_H
#define GRAPHICAL_PROGRAM_GRAPHICAL_PROGRAM_H

// The main of a graphical program around its main widget: the help asked
// for on the command line, the Qt application, the video source from the
// command line, the widget on it, the event loop until the last window
// closes, and the order things end in.

#include <functional>
#include <vector>

class QWidget;
class VideoSource;

// What the program tells of its command line.
struct program_usage {
    // Printed after an unknown word, and first by -h.
    const char* usage;
    // What -h prints after it: what the usage does not list.
    const char* more;
    // The options that take a value, whose value is never taken for -h.
    std::vector<const char*> valued;
};

// Runs the program. With "-h" or "--help" among the words it prints the
// usage and returns 0 before anything opens: no display, ini file or source
// is needed for it. Without a source the exit status is 2 and no widget is
// made. make_widget builds the main widget on the source, which it takes,
// and applies the options; the widget is deleted after "bye bye", and the
// video start-up, which the source points into, after it. The event loop's
// result.
int run_graphical_program(int& argc, char** argv, const program_usage& usage,
                          const std::function<QWidget*(VideoSource*)>& make_widget);

#endif
