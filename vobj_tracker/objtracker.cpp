// objtracker: recognises and follows the objects of the object database in
// live video. Reads the video configuration, opens a source and runs the main
// widget until its window closes.
#include "gldisplay/graphical_program.h"
#include "vobj_tracker/vobj_tracker_view.h"

#include <cstring>
#include <iostream>

namespace {

const char* const usage_text = "Available options are:\n -t <tree file>\n -d <output descriptor file>\n"
                               " -v <visual database file>\n -c <clusters file>\n"
                               " -r : record images in the folder 'out'\n -s <script>\n"
                               " -l : disable incremental learning\n -B : binary tf-idf\n -M : min tf-idf\n";

// Lines shown by -h after the usage text: what the usage does not list.
const char* const help_more = " -vs <video source file> (default videosource.ini; written as an example when missing)\n"
                              " -h, --help : this text\n"
                              "Keys: F1 in the window lists them; the README tells the others.\n";

// Applies the options to the widget; unknown words are reported, never fatal.
void apply_options(vobj_tracker_view* view, int argc, char** argv)
{
    for (int j = 1; j < argc; ++j) {
        if (take_file_option(argc, argv, j, view->tree_file, view->descriptor_file_name, view->database_file,
                             view->clusters_file))
            continue;
        const char* word = argv[j];
        if (!std::strcmp(word, "-r"))
            view->record_frames = true;
        else if (!std::strcmp(word, "-l"))
            view->learning = false;
        else
            report_unknown_option(word, usage_text);
    }
}

}

int main(int argc, char** argv)
{
    // Before anything opens: no display, ini file or source is needed for it.
    if (asks_for_help(argc, argv, {"-t", "-d", "-v", "-c", "-vs"})) {
        std::cout << usage_text << help_more;
        return 0;
    }
    return run_graphical_program(argc, argv, [&](VideoSource* source) {
        vobj_tracker_view* view = new vobj_tracker_view(nullptr, "GLBox", source);
        apply_options(view, argc, argv);
        return view;
    });
}
