/*
 * Takes a program from its command line to an open video source: it finds the ini file's name,
 * reads the file into the factory's parameters and asks the factory for a source. Defaults are
 * registered on construction, so a missing file still leaves usable values, which also fill the
 * example.
 */
#include "videosource/videosource_startup.h"

#include "morvane/pyrimage.h"
#include "videosource/videosource.h"

#include <cstdio>
#include <cstring>
#include <iostream>

VideoSourceStartup::VideoSourceStartup() : parser(nullptr)
{
    factory.registerParameters(&parser);
}

const char* VideoSourceStartup::iniFileName(int argc, char** argv)
{
    const char* name = "videosource.ini";
    // With only "-vs" given, argc is 2 and the loop does not run. Taking the name advances i, so a
    // file name is not itself examined as an option.
    for (int i = 1; i < argc - 1; ++i)
        if (!std::strcmp(argv[i], "-vs"))
            name = argv[++i];
    return name;
}

int VideoSourceStartup::readIniFile(const char* filename)
{
    const int result = parser.parse(filename);
    // Only a file that could not be opened is written; a result of 0 means that the user's file
    // exists and must not be overwritten.
    if (result == -1) {
        std::fprintf(stderr, "warning: unable to read %s, generating an example one.\n", filename);
        parser.dumpExampleFile(filename);
    }
    return result;
}

VideoSource* VideoSourceStartup::openSource(int argc, char** argv)
{
    // The result is not needed: the source is built from whatever values the parameters now hold.
    readIniFile(iniFileName(argc, argv));
    VideoSource* source = factory.construct();
    if (!source) {
        // The kinds tried, with their settings, before the one line that
        // would otherwise be all a user sees.
        std::fputs(factory.whyNone().c_str(), stderr);
        std::fprintf(stderr, "Unable to open video source!\n");
    }
    return source;
}

VideoSourceFormat announceVideoSource(VideoSource* source)
{
    VideoSourceFormat format = {0, 0, 0};
    source->getSize(format.width, format.height);
    format.levels = pyramid_levels_for_height(format.height);
    std::cout << "Video source: " << format.width << "x" << format.height << ", working with " << format.levels
              << " levels." << std::endl;
    return format;
}
