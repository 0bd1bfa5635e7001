// objtracker: recognises and follows the objects of the object database in
// live video. Reads the video configuration, opens a source and runs the main
// widget until its window closes.
#include "videosource/videosource_startup.h"
#include "vobj_tracker/vobj_tracker_view.h"

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

namespace {

QApplication* app = nullptr;

const char* const usage_text = "Available options are:\n -t <tree file>\n -d <output descriptor file>\n"
                               " -v <visual database file>\n -c <clusters file>\n"
                               " -r : record images in the folder 'out'\n -s <script>\n"
                               " -l : disable incremental learning\n -B : binary tf-idf\n -M : min tf-idf\n";

// Lines shown by -h after the usage text: what the usage does not list.
const char* const help_more = " -vs <video source file> (default videosource.ini; written as an example when missing)\n"
                              " -h, --help : this text\n"
                              "Keys: F1 in the window lists them; the README tells the others.\n";

bool takes_value(const char* word)
{
    for (const char* o : {"-t", "-d", "-v", "-c", "-vs"})
        if (!std::strcmp(word, o))
            return true;
    return false;
}

// -h or --help among the words, not as the value of an option.
bool asks_for_help(int argc, char** argv)
{
    for (int j = 1; j < argc; ++j) {
        if (j < argc - 1 && takes_value(argv[j]))
            ++j;
        else if (!std::strcmp(argv[j], "-h") || !std::strcmp(argv[j], "--help"))
            return true;
    }
    return false;
}

// Applies the options to the widget; unknown words are reported, never fatal.
void apply_options(vobj_tracker_view* view, int argc, char** argv)
{
    for (int j = 1; j < argc; ++j) {
        const char* word = argv[j];
        if (j < argc - 1) {
            const char** target = nullptr;
            if (!std::strcmp(word, "-t"))
                target = &view->tree_file;
            else if (!std::strcmp(word, "-d"))
                target = &view->descriptor_file_name;
            else if (!std::strcmp(word, "-v"))
                target = &view->database_file;
            else if (!std::strcmp(word, "-c"))
                target = &view->clusters_file;
            if (target) {
                *target = argv[++j];
                continue;
            }
            if (!std::strcmp(word, "-vs")) {
                ++j;
                continue;
            }
        }
        if (!std::strcmp(word, "-r"))
            view->record_frames = true;
        else if (!std::strcmp(word, "-l"))
            view->learning = false;
        else
            std::cout << "Unknown command line parameter: " << word << "\n" << usage_text;
    }
}

}

int main(int argc, char** argv)
{
    // Progress lines appear as they happen, also in a log file or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Before anything opens: no display, ini file or source is needed for it.
    if (asks_for_help(argc, argv)) {
        std::cout << usage_text << help_more;
        return 0;
    }
    app = new QApplication(argc, argv);
    std::unique_ptr<VideoSourceStartup> video(new VideoSourceStartup());
    VideoSource* source = video->openSource(argc, argv);
    if (!source) {
        video.reset();
        delete app;
        return VideoSourceStartup::no_source_status;
    }

    vobj_tracker_view* view = new vobj_tracker_view(nullptr, "GLBox", source);
    apply_options(view, argc, argv);
    view->show();
    QObject::connect(app, SIGNAL(lastWindowClosed()), app, SLOT(quit()));
    const int result = app->exec();

    std::cout << "bye bye" << std::endl;
    // The widget takes the source along; the factory and the parser that the
    // source points into go after it.
    delete view;
    video.reset();
    // The application stays until the process ends: destroying it closes the
    // display, which unloads the GL driver before the leak checker of a
    // sanitizer build can name the driver's own allocations.
    return result;
}
