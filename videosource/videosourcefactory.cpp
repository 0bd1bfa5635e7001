/*
 * Owns one factory per kind of source and asks them in registration order until one returns an
 * open source. Parameters have to be registered before construct, since the switched kinds stay
 * off until then. When none succeeds, the reasons that the kinds kept are gathered into a text for
 * the user.
 */
#include "videosource/videosourcefactory.h"

#include "videosource/bmpvideosource.h"
#include "videosource/dc1394vs.h"
#include "videosource/iniparser.h"
#include "videosource/mplayer.h"
#include "videosource/opencvvideosource.h"

VideoSourceFactory* VideoSourceFactory::factory = 0;

VideoSourceFactory::VideoSourceFactory()
{
    // The order of parameters and of the tries: image sequence, IEEE 1394 camera,
    // external movie decoder, OpenCV capture.
    registerFactory(new BmpFactory());
    registerFactory(new DC1394Factory());
    registerFactory(new MPlayerFactory());
    registerFactory(new OpenCVFactory());
}

// The body is empty but has to stand here, where ParamSection is complete: the header only
// declares that class, and deleting the sections needs its definition.
VideoSourceFactory::~VideoSourceFactory()
{
}

void VideoSourceFactory::registerFactory(ParticularVSFactory* f)
{
    factories.emplace_back(f);
}

void VideoSourceFactory::registerParameters(IniParser* parser)
{
    sections.emplace_back(new ParamSection());
    // The section is held through a pointer, so its address, which the parser keeps, stays valid
    // when the vector grows.
    ParamSection* section = sections.back().get();
    section->name = "VIDEO";
    parser->addSection(section);
    registerParameters(section);
}

void VideoSourceFactory::registerParameters(ParamSection* section)
{
    for (auto& f : factories)
        f->registerParameters(section);
}

VideoSource* VideoSourceFactory::construct()
{
    // Kinds behind the first success are not asked, so their reasons may date from an earlier
    // call.
    for (auto& f : factories)
        if (VideoSource* s = f->construct())
            return s;
    return 0;
}

std::string VideoSourceFactory::whyNone() const
{
    std::string lines;
    for (const auto& f : factories)
        lines += f->describe() + ": " + f->whyDeclined() + "\n";
    return lines;
}

VideoSourceFactory* VideoSourceFactory::instance()
{
    if (!factory)
        factory = new VideoSourceFactory();
    return factory;
}
