#ifndef VIDEOSOURCE_MPLAYER_H
#define VIDEOSOURCE_MPLAYER_H

// A movie decoded by an external program (mencoder by default) that writes raw
// BGR24 frames into a named pipe in a private temporary folder and prints the
// frame size on its console output. The movie loops: at its end the decoder is
// started again, and the frame numbers go on.

#include "videosource/bidir_pipe.h"
#include "videosource/videosource.h"

#include <cstdio>
#include <string>

class MPlayerVideoSource : public PlayingVideoSource {
public:
    char* input;    // the factory's movie file name, not copied
    char* mencoder; // the decoder program, not copied
    char* options;  // the decoder's options, not copied
    int frame_count; // frames delivered since the decoder was last started
    long long earlier_frames; // frames delivered by the decoder's earlier runs on the movie
    char tmp_dir[64];   // empty when there is none
    char fifo_path[64]; // empty when there is none
    std::string command;
    cv::Mat tmp_image; // at the decoder's size, for destinations of another size or type
    int width;  // of the decoder's frames, from its console output
    int height;
    bidir_pipe player;
    FILE* info_pipe; // the decoder's console output; null when no decoder runs
    int data_pipe;   // the FIFO, opened for reading; -1 when closed

    MPlayerVideoSource(char* input, char* mencoder, char* options);
    // Stops the decoder and removes the FIFO and the folder.
    ~MPlayerVideoSource() override;

    bool initialize() override;
    // Blocks until the decoder has written a whole frame. Stopped: true, and dst
    // is left as it was.
    bool getFrame(cv::Mat& dst) override;
    void getSize(int& w, int& h) override;
    // Frames delivered since the source opened, minus 1 while playing: the count
    // goes on over the decoder's restarts, so that the looping movie never looks
    // to the programs like a stream that ended.
    int getId() override;
    const char* getStreamName() const override { return input; }
    const char* getStreamType() const override { return "MPlayerVideoSource"; }
    std::string whyNotOpened() const override { return why_not; }

    // Starts the decoder on the FIFO and reads the frame size from its console.
    bool execPlayer();
    // Stops the decoder (SIGTERM, then SIGKILL after a deadline) and closes the FIFO.
    void closePlayer();
    // Relays the decoder's pending console output to standard output, never waiting.
    void readInfo();

    // The movie file name as one shell word that the shell interprets nowhere:
    // single-quoted, and "./" before a name that the decoder would take for an option.
    static std::string shellWord(const char* name);

private:
    std::string why_not;
    bool info_ended; // the console output has reached its end: the decoder has exited
    bool data_hup;   // the decoder let go of the FIFO before its console ended
    bool frames_unannounced; // frames came before the texts that give their size

    // The decoder's next console character, waited for without spinning; EOF at
    // the end of its output, and when it writes frames before it has said their size.
    int consoleChar();

    // Some bytes of the FIFO (0: no writer and nothing left), relaying the console
    // while it waits.
    long readData(unsigned char* to, size_t n);
    bool readFrame(cv::Mat& target);
};

class MPlayerFactory : public SwitchedVSFactory {
public:
    char* input;    // heap copies made by the parameter section
    char* mencoder;
    char* options;

    MPlayerFactory() : SwitchedVSFactory("MPlayer"), input(0), mencoder(0), options(0) {}

    void registerParameters(ParamSection* section) override;
    std::string describe() const override;

protected:
    VideoSource* make() override;
};

#endif
