#ifndef VIDEOSOURCE_BMPVIDEOSOURCE_H
#define VIDEOSOURCE_BMPVIDEOSOURCE_H

// Numbered image files played as video: a printf pattern turns the frame index
// into a file name.

#include "videosource/videosource.h"

#include <string>
#include <vector>

class BmpVideoSource : public PlayingVideoSource {
public:
    char* pattern; // the factory's, not copied
    int index;     // of the file the next fetch reads
    int first; // after initialize, the first index whose file loaded
    int last;  // the sequence wraps to first here; this file is never read
    int width;  // of the last file read, -1 until known
    int height;
    int last_read; // index of the file the last fetch read, -1 before the first

    BmpVideoSource(char* pattern, int first, int last);

    bool initialize() override;
    bool getFrame(cv::Mat& dst) override;
    void getSize(int& w, int& h) override;
    // Playing: the index of the file just read, so that the last file before
    // a wrap keeps its own number and the fetch after it, which reads the
    // first file again, is the one that goes lower. Stopped: the file the
    // next fetch reads.
    int getId() override;
    const char* getStreamName() const override { return pattern; }
    const char* getStreamType() const override { return "BmpVideoSource"; }
    std::string whyNotOpened() const override { return why_not; }

    // Null when the pattern can be formatted with one int: at most one integer
    // conversion (flags, width and precision allowed) besides "%%". Otherwise
    // the reason it is refused.
    static const char* checkPattern(const char* pattern);
    // The file name of an index; null when the pattern is refused.
    const char* fileName(int i);

private:
    const char* refused; // checkPattern's verdict
    std::vector<char> name;
    std::string unloadable; // the first file findImage opened that is no image
    std::string why_not;

    bool load(int i, int flags, cv::Mat& image);
    // Moves index forward from where it stands to the first file that loads as
    // an image, giving up after a failed try above 1000.
    bool findImage(cv::Mat& image);
    void advance();
};

class BmpFactory : public SwitchedVSFactory {
public:
    char* pattern; // heap copy made by the parameter section
    int first;
    int last;

    BmpFactory() : SwitchedVSFactory("Bmp"), pattern(0), first(-1), last(-1) {}

    void registerParameters(ParamSection* section) override;
    std::string describe() const override;

protected:
    VideoSource* make() override;
};

#endif
