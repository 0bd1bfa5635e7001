// qtmorvane: the demo viewer. Reads the video configuration, opens a source
// and runs the main widget, which reports the best object of the database for
// every frame, until its window closes; scripts given with "-s" add objects
// and set the ground truth the run is scored against.
#include "appcore/program_options.h"
#include "graphical_program/graphical_program.h"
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

const program_usage usage = {usage_text, help_more, {"-t", "-d", "-v", "-c", "-s", "-vs"}};

// The demo viewer's own words; "-s" loads its script at once.
bool demo_option(VSView* view, int argc, char** argv, int& j)
{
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
        return false;
    }
    return true;
}

}

int main(int argc, char** argv)
{
    return run_graphical_program(argc, argv, usage, [&](VideoSource* source) {
        VSView* view = new VSView(nullptr, "GLBox", source);
        apply_options(argc, argv, *view, usage_text, [&](int& j) { return demo_option(view, argc, argv, j); });
        return view;
    });
}
