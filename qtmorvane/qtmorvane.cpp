// qtmorvane: the demo viewer. Reads the video configuration, opens a source
// and runs the main widget, which reports the best object of the database for
// every frame, until its window closes; scripts given with "-s" add objects
// and set the ground truth the run is scored against.
#include "gldisplay/graphical_program.h"
#include "qtmorvane/vsview.h"

#include <cstring>
#include <iostream>

namespace {

const char* const usage_text = "Available options are:\n -t <tree file>\n -d <output descriptor file>\n"
                               " -v <visual database file>\n -c <clusters file>\n -rt : record tracks\n"
                               " -rp : recort point descriptors\n -s <script>\n -B : binary tf-idf\n"
                               " -M : min tf-idf\n";

// Lines shown by -h after the usage text: what the usage does not list.
const char* const help_more = " -p : pipelined processing (the frame comes back one tick later)\n"
                              " -vs <video source file> (default videosource.ini; written as an example when missing)\n"
                              " -h, --help : this text\n"
                              "Keys: F1 in the window lists them; the README tells the others.\n";

// Applies the options to the widget and loads the scripts at once; unknown
// words are reported, never fatal.
void apply_options(VSView* view, int argc, char** argv)
{
    for (int j = 1; j < argc; ++j) {
        if (take_file_option(argc, argv, j, view->tree_file, view->descriptor_file_name, view->database_file,
                             view->clusters_file))
            continue;
        const char* word = argv[j];
        if (j < argc - 1 && !std::strcmp(word, "-s")) {
            const char* script = argv[++j];
            if (!view->load_script(script))
                std::cerr << script << ": failed to load script\n";
        } else if (!std::strcmp(word, "-rt")) {
            view->record_tracks = true;
            view->record_descriptors = false;
        } else if (!std::strcmp(word, "-rp")) {
            view->record_tracks = false;
            view->record_descriptors = true;
        } else if (!std::strcmp(word, "-p")) {
            view->pipelined = true;
        } else if (std::strcmp(word, "-B") && std::strcmp(word, "-M")) {
            report_unknown_option(word, usage_text);
        }
    }
}

}

int main(int argc, char** argv)
{
    // Before anything opens: no display, ini file or source is needed for it.
    if (asks_for_help(argc, argv, {"-t", "-d", "-v", "-c", "-s", "-vs"})) {
        std::cout << usage_text << help_more;
        return 0;
    }
    return run_graphical_program(argc, argv, [&](VideoSource* source) {
        VSView* view = new VSView(nullptr, "GLBox", source);
        apply_options(view, argc, argv);
        return view;
    });
}
