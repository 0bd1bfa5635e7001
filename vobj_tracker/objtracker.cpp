// objtracker: recognises and follows the objects of the object database in
// live video. Reads the video configuration, opens a source and runs the main
// widget until its window closes.
#include "gldisplay/graphical_program.h"
#include "vobj_tracker/vobj_tracker_view.h"

#include <cstring>

namespace {

const char* const usage_text = "Available options are:\n -t <tree file>\n -d <output descriptor file>\n"
                               " -v <visual database file>\n -c <clusters file>\n"
                               " -r : record images in the folder 'out'\n -s <script>\n"
                               " -l : disable incremental learning\n -B : binary tf-idf\n -M : min tf-idf\n";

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
    return run_graphical_program(argc, argv, [&](VideoSource* source) {
        vobj_tracker_view* view = new vobj_tracker_view(nullptr, "GLBox", source);
        apply_options(view, argc, argv);
        return view;
    });
}
