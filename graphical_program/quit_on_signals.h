#ifndef GRAPHICAL_PROGRAM_QUIT_ON_SIGNALS_H
#define GRAPHICAL_PROGRAM_QUIT_ON_SIGNALS_H

// A graphical program stopped from its terminal (Ctrl-C, a closed terminal)
// or by kill shuts down as when its window closes: its video source goes with
// the widget, so that an external decoder, which runs in a process group of
// its own and blocks on its full pipe, is stopped and its folder removed.

class QCoreApplication;

// SIGINT, SIGTERM and SIGHUP end app's event loop with the status 128 plus the
// signal's number. A signal that was ignored at start stays ignored; a second
// one of a kind ends the program at once.
void quitOnSignals(QCoreApplication* app);

#endif
