// The graphical programs' video start-up without their window, run as a
// process by the tests: the start-up both programs call, then what their main
// widget does with the new source before it shows anything.
#include "videosource/videosource.h"
#include "videosource/videosource_startup.h"

#include <memory>

int main(int argc, char** argv)
{
    VideoSourceStartup startup;
    std::unique_ptr<VideoSource> source(startup.openSource(argc, argv));
    if (!source)
        return VideoSourceStartup::no_source_status;
    const VideoSourceFormat format = announceVideoSource(source.get());
    cv::Mat frame(format.height, format.width, CV_8UC3);
    source->getFrame(frame);
    source->start();
    return 0;
}
