#include "graphical_program/graphical_program.h"

#include "appcore/program_options.h"
#include "graphical_program/quit_on_signals.h"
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

int run_graphical_program(int& argc, char** argv, const program_usage& usage,
                          const std::function<QWidget*(VideoSource*)>& make_widget)
{
    if (asks_for_help(argc, argv, usage.valued)) {
        std::cout << usage.usage << usage.more;
        return 0;
    }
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
