#ifndef VIDEOSOURCE_VIDEOSOURCE_STARTUP_H
#define VIDEOSOURCE_VIDEOSOURCE_STARTUP_H

// The video input of a graphical program, set up from its command line: the
// ini parser and the source factory, the ini file read (or its example
// written), the source opened; and what a main widget does with a new source
// before its first frame.

#include "videosource/iniparser.h"
#include "videosource/videosourcefactory.h"

class VideoSource;

// Lives on the stack of main, made after the Qt application and before the
// main widget: a source points into the factory's parameter strings, so this
// must outlive every source it opened. The factory goes before the parser.
class VideoSourceStartup {
public:
    // The exit status of a program that finds no source.
    static constexpr int no_source_status = 2;

    IniParser parser;
    VideoSourceFactory factory;

    // The factory's parameters in the section "VIDEO" of the parser, each
    // holding its default.
    VideoSourceStartup();
    VideoSourceStartup(const VideoSourceStartup&) = delete;
    VideoSourceStartup& operator=(const VideoSourceStartup&) = delete;

    // The word after the last "-vs" among the words 1 to argc-2 (a "-vs" with
    // nothing after it names nothing), else "videosource.ini".
    static const char* iniFileName(int argc, char** argv);

    // Reads filename into the parameters. A file that cannot be opened is said
    // so on standard error and the example file, with the current values, is
    // written under its name; a file with an error is reported by the parser,
    // left unchanged, and the values read before the error stay. The parser's
    // result: 1, 0 or -1.
    int readIniFile(const char* filename);

    // The ini file of the command line read and a source built, owned by the
    // caller; null after "Unable to open video source!" on standard error.
    VideoSource* openSource(int argc, char** argv);
};

// The frame size of a source and the pyramid levels to work with on it.
struct VideoSourceFormat {
    int width;
    int height;
    int levels;
};

// Asks source for its frame size, chooses the levels for its height and
// prints "Video source: WxH, working with n levels." on standard output.
VideoSourceFormat announceVideoSource(VideoSource* source);

#endif
