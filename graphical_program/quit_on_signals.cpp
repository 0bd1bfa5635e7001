#include "graphical_program/quit_on_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Written by the handler, read by the event loop: a handler may do nothing
// more than that.
int wake[2] = {-1, -1};
volatile sig_atomic_t caught = 0;

void onSignal(int sig)
{
    caught = sig;
    const char c = 0;
    const ssize_t r = write(wake[1], &c, 1);
    (void)r;
}

}

void quitOnSignals(QCoreApplication* app)
{
    if (wake[0] >= 0 || pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    QSocketNotifier* notifier = new QSocketNotifier(wake[0], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [app] {
        char buf[16];
        while (read(wake[0], buf, sizeof buf) > 0) {
        }
        app->exit(128 + caught);
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Once: a program that does not get back to its event loop still ends on the next.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &action, nullptr);
    }
}
