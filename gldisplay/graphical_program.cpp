#include "gldisplay/graphical_program.h"

#include "gldisplay/quit_on_signals.h"
#include "videosource/videosource_startup.h"

#include <QApplication>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

int run_graphical_program(int& argc, char** argv, const std::function<QWidget*(VideoSource*)>& make_widget)
{
    // Progress lines appear as they happen, also in a log file or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication* app = new QApplication(argc, argv);
    // Also when stopped from the terminal, the source goes with the widget.
    quitOnSignals(app);
    std::unique_ptr<VideoSourceStartup> video(new VideoSourceStartup());
    VideoSource* source = video->openSource(argc, argv);
    if (!source) {
        video.reset();
        delete app;
        return VideoSourceStartup::no_source_status;
    }

    QWidget* view = make_widget(source);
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

bool take_file_option(int argc, char** argv, int& j, const char*& tree_file, const char*& descriptor_file_name,
                      const char*& database_file, const char*& clusters_file)
{
    if (j >= argc - 1)
        return false;
    const char* word = argv[j];
    const char** target = nullptr;
    if (!std::strcmp(word, "-t"))
        target = &tree_file;
    else if (!std::strcmp(word, "-d"))
        target = &descriptor_file_name;
    else if (!std::strcmp(word, "-v"))
        target = &database_file;
    else if (!std::strcmp(word, "-c"))
        target = &clusters_file;
    if (target)
        *target = argv[++j];
    else if (!std::strcmp(word, "-vs"))
        ++j;
    else
        return false;
    return true;
}

bool asks_for_help(int argc, char** argv, std::initializer_list<const char*> valued_options)
{
    for (int j = 1; j < argc; ++j) {
        bool valued = false;
        for (const char* o : valued_options)
            valued = valued || !std::strcmp(argv[j], o);
        if (j < argc - 1 && valued)
            ++j;
        else if (!std::strcmp(argv[j], "-h") || !std::strcmp(argv[j], "--help"))
            return true;
    }
    return false;
}

void report_unknown_option(const char* word, const char* usage)
{
    std::cout << "Unknown command line parameter: " << word << "\n" << usage;
}
