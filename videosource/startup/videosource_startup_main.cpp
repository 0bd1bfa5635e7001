// The video-input start-up of the graphical programs, without their window: reads
// the ini file (or writes the example one), opens the source and prints what the
// programs print until their main widget exists. Used by the tests only.
#include "videosource/iniparser.h"
#include "videosource/videosourcefactory.h"

#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char** argv)
{
    IniParser parser(0);
    VideoSourceFactory factory;
    factory.registerParameters(&parser);

    const char* ini = "videosource.ini";
    for (int i = 1; i < argc - 1; ++i)
        if (std::strcmp(argv[i], "-vs") == 0)
            ini = argv[++i];
    if (parser.parse(ini) == -1) {
        std::fprintf(stderr, "warning: unable to read %s, generating an example one.\n", ini);
        parser.dumpExampleFile(ini);
    }

    std::unique_ptr<VideoSource> source(factory.construct());
    if (!source) {
        std::fprintf(stderr, "Unable to open video source!\n");
        return 2;
    }

    // What the main widget does with a new source.
    int w, h;
    source->getSize(w, h);
    int nb_levels = 10;
    while (nb_levels > 0 && (h >> nb_levels) < 16)
        --nb_levels;
    std::printf("Video source: %dx%d, working with %d levels.\n", w, h, nb_levels);
    cv::Mat frame(h, w, CV_8UC3);
    source->getFrame(frame);
    source->start();
    return 0;
}
