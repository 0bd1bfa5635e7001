#ifndef GLDISPLAY_GRAPHICAL_PROGRAM_H
#define GLDISPLAY_GRAPHICAL_PROGRAM_H

// The main of a graphical program around its main widget: the Qt
// application, the video source from the command line, the widget on it, the
// event loop until the last window closes, and the order things end in; and
// the options both programs read the same way.

#include <functional>
#include <initializer_list>

class QWidget;
class VideoSource;

// Runs the program: without a source the exit status is 2 and no widget is
// made. make_widget builds the main widget on the source, which it takes,
// and applies the options; the widget is deleted after "bye bye", and the
// video start-up, which the source points into, after it. The event loop's
// result.
int run_graphical_program(int& argc, char** argv, const std::function<QWidget*(VideoSource*)>& make_widget);

// When argv[j] is "-t", "-d", "-v" or "-c" with a word after it, that word
// becomes the tree, descriptor, database or clusters file; "-vs" with a word
// after it (the ini file, read already) is passed over. True when argv[j] was
// one of them: j is then at its value.
bool take_file_option(int argc, char** argv, int& j, const char*& tree_file, const char*& descriptor_file_name,
                      const char*& database_file, const char*& clusters_file);

// Whether "-h" or "--help" stands among the words, not as the value of one of
// the options that take a value.
bool asks_for_help(int argc, char** argv, std::initializer_list<const char*> valued_options);

// "Unknown command line parameter: " and the word, then the usage text, on standard output.
void report_unknown_option(const char* word, const char* usage);

#endif
