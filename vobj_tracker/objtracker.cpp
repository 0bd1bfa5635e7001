// objtracker: recognises and follows the objects of the object database in
// live video. Reads the video configuration, opens a source and runs the main
// widget until its window closes.
#include "appcore/program_options.h"
#include "graphical_program/graphical_program.h"
#include "vobj_tracker/vobj_tracker_view.h"

#include <cstring>

namespace {

const char* const usage_text = "Available options are:\n -t <tree file>\n -d <output descriptor file>\n"
                               " -v <visual database file>\n -c <clusters file>\n"
                               " -r : record images in the folder 'out'\n -s <script>\n"
                               " -l : disable incremental learning\n -B : binary tf-idf\n -M : min tf-idf\n";

// Lines shown by -h after the usage text: what the usage does not list.
const char* const help_more = " -vs <video source file> (default videosource.ini; written as an example when missing)\n"
                              " -h, --help : this text\n"
                              "Keys: F1 in the window lists them; the README tells the others.\n";

const program_usage usage = {usage_text, help_more, {"-t", "-d", "-v", "-c", "-vs"}};

}

int main(int argc, char** argv)
{
    return run_graphical_program(argc, argv, usage, [&](VideoSource* source) {
        vobj_tracker_view* view = new vobj_tracker_view(nullptr, "GLBox", source);
        apply_options(argc, argv, *view, usage_text, [&](int& j) {
            if (!std::strcmp(argv[j], "-r"))
                view->record_frames = true;
            else if (!std::strcmp(argv[j], "-l"))
                view->learning = false;
            else
                return false;
            return true;
        });
        return view;
    });
}
