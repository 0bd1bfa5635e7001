#ifndef VIDEOSOURCE_VIDEOSOURCEFACTORY_H
#define VIDEOSOURCE_VIDEOSOURCEFACTORY_H

// Holds one factory per kind of source and builds the first source that is
// enabled and opens, trying the kinds in a fixed order.

#include "videosource/videosource.h"

#include <memory>
#include <string>
#include <vector>

class IniParser;
class ParamSection;

class VideoSourceFactory {
public:
    std::vector<std::unique_ptr<ParticularVSFactory>> factories; // in registration order
    static VideoSourceFactory* factory;

    VideoSourceFactory();
    ~VideoSourceFactory();

    // Appends f, which the factory then owns.
    void registerFactory(ParticularVSFactory* f);
    // Adds the section "VIDEO" to the parser and registers every kind's
    // parameters in it; every variable then holds its default.
    void registerParameters(IniParser* parser);
    void registerParameters(ParamSection* section);

    // The first source, in registration order, that is enabled and initialises, or
    // null. The caller owns it, and it points into this factory's parameter
    // strings: the factory must outlive it.
    VideoSource* construct();
    // After a construct that gave no source: a line per kind, its setting and
    // why it declined.
    std::string whyNone() const;

    // A process-wide factory, made on the first call and never deleted.
    static VideoSourceFactory* instance();

private:
    // The sections made for a parser, which keeps them by pointer only.
    std::vector<std::unique_ptr<ParamSection>> sections;
};

#endif
