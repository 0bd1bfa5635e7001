#include "gldisplay/graphical_program.h"

#include "gldisplay/quit_on_signals.h"
#include "videosource/videosource_startup.h"

#include <QApplication>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Qt's messages while the application is made, held back: when its platform
// fails for want of a display they give way to one line that says so.
struct HeldMessages {
    const char* program = nullptr;
    QtMessageHandler previous = nullptr;
    std::vector<std::string> lines; // formatted as Qt's own handler writes them
    bool no_display = false;
};
HeldMessages* held = nullptr;

void hold_message(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // Qt's display-server plugin says so when it cannot reach the display.
    held->no_display = held->no_display || text.contains("could not connect to display");
    if (type != QtFatalMsg) {
        held->lines.push_back(qFormatLogMessage(type, context, text).toStdString());
        return;
    }
    if (held->no_display) {
        const char* display = std::getenv("DISPLAY");
        const std::string why = display && *display ? std::string("DISPLAY ") + display + " does not answer"
                                                    : std::string("DISPLAY is not set");
        const char* name = std::strrchr(held->program, '/');
        std::fprintf(stderr, "%s: no display found (%s); run it on a private one with scripts/with-display.sh %s\n",
                     name ? name + 1 : held->program, why.c_str(), held->program);
        std::fflush(stdout);
        // The application is half made: nothing of it may run on the way out.
        std::_Exit(VideoSourceStartup::no_source_status);
    }
    for (const std::string& line : held->lines)
        std::fprintf(stderr, "%s\n", line.c_str());
    held->lines.clear();
    if (held->previous)
        held->previous(type, context, text);
}

QApplication* make_application(int& argc, char** argv)
{
    HeldMessages messages;
    messages.program = argc > 0 ? argv[0] : "program";
    held = &messages;
    messages.previous = qInstallMessageHandler(hold_message);
    QApplication* app = new QApplication(argc, argv);
    qInstallMessageHandler(messages.previous);
    held = nullptr;
    for (const std::string& line : messages.lines)
        std::fprintf(stderr, "%s\n", line.c_str());
    return app;
}

}

int run_graphical_program(int& argc, char** argv, const std::function<QWidget*(VideoSource*)>& make_widget)
{
    // Progress lines appear as they happen, also in a log file or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Without a display: one line that says so and how to run on a private one,
    // and the start-up failure status.
    QApplication* app = make_application(argc, argv);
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
