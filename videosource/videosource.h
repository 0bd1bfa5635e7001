#ifndef VIDEOSOURCE_VIDEOSOURCE_H
#define VIDEOSOURCE_VIDEOSOURCE_H

// The frame source the graphical programs read from, whatever stands behind it,
// and the factory interface of one kind of source.

#include <opencv2/core.hpp>

#include <string>
#include <vector>

class FptFrame; // never defined; see postProcess
class ParamSection;

class VideoSource {
public:
    // True when frames can be read.
    virtual bool initialize() = 0;
    // Fills dst, allocated by the caller (8-bit, 3 or 1 channels, the size getSize
    // gives), with the current frame: resized when the sizes differ, converted to
    // grey for a one-channel dst. Works before start.
    virtual bool getFrame(cv::Mat& dst) = 0;
    virtual void getSize(int& width, int& height) = 0;
    virtual ~VideoSource() {}
    // Advancing after each fetch, or repeating the current frame.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void restart() { start(); }
    virtual bool isPlaying() = 0;
    // A position in the stream that grows while frames are delivered; lower after
    // a fetch than before it when the stream has ended and started over.
    virtual int getId() { return -1; }
    virtual int getChannels() { return 3; }
    virtual void postProcess(FptFrame*) {}
    virtual const char* getStreamName() const = 0;
    virtual const char* getStreamType() const = 0;
    virtual void* getInternalPointer() { return 0; }
    // cv::Mat has no channel sequence: a source whose colour frames come in RGB
    // order instead of BGR says so here, and the caller keeps the flag beside its image.
    virtual bool deliversRgb() const { return false; }
    // Why initialize gave false, in a few words for the user.
    virtual std::string whyNotOpened() const { return "did not open"; }
};

// The kinds whose start and stop only switch between advancing and repeating
// the current frame, with nothing to tell a device.
class PlayingVideoSource : public VideoSource {
public:
    bool playing;

    explicit PlayingVideoSource(bool playing) : playing(playing) {}
    void start() override { playing = true; }
    void stop() override { playing = false; }
    bool isPlaying() override { return playing; }
};

// Puts a decoded frame into the caller's image without reallocating it: channel
// conversion (BGR to grey and back, dropping or adding alpha), depth conversion,
// and a bilinear resize when the sizes differ. An empty frame leaves dst as it was.
void fitFrame(const cv::Mat& frame, cv::Mat& dst);

// "<name>: <the system's reason>" when the file cannot be opened for reading;
// empty when it can. Why a movie file was refused, when it was not its contents.
std::string unreadableFile(const char* name);

// One kind of source: owns the variables its parameters are bound to, and builds
// the source from their current values.
class ParticularVSFactory {
public:
    const char* name;

    explicit ParticularVSFactory(const char* name) : name(name) {}
    ParticularVSFactory(const ParticularVSFactory&) = delete;
    ParticularVSFactory& operator=(const ParticularVSFactory&) = delete;
    virtual ~ParticularVSFactory() {}
    virtual void registerParameters(ParamSection* section) = 0;
    // Null when the kind is disabled or its source does not initialise.
    virtual VideoSource* construct() = 0;
    // The kind with the setting it is tried with (file, pattern, device), and
    // why the last construct gave no source (empty after one that did).
    virtual std::string describe() const { return name; }
    virtual std::string whyDeclined() const { return std::string(); }

protected:
    // The source when it initialises; otherwise it is deleted (releasing what the
    // failed initialisation left) and the result is null.
    static VideoSource* initialized(VideoSource* source);
};

// A kind switched on and off by one bool key: construct touches nothing while it
// is off, and otherwise initialises the source that make builds, keeping the
// reason when it declines. The string variables registered through
// addStringParam are freed with the factory.
class SwitchedVSFactory : public ParticularVSFactory {
public:
    bool use; // false until the parameters are registered

    VideoSource* construct() override;
    std::string whyDeclined() const override { return declined; }

protected:
    explicit SwitchedVSFactory(const char* name) : ParticularVSFactory(name), use(false), use_key("") {}
    ~SwitchedVSFactory() override;

    // A new source from the current values of the variables.
    virtual VideoSource* make() = 0;
    void addStringParam(ParamSection* section, const char* key, char** variable,
                        const char* default_value);
    // The key that switches the kind, bound to use.
    void addUseParam(ParamSection* section, const char* key, bool default_value);

private:
    std::vector<char**> strings;
    const char* use_key;
    std::string declined;
};

#endif
