#ifndef VIDEOSOURCE_TESTING_VIDEO_FILES_H
#define VIDEOSOURCE_TESTING_VIDEO_FILES_H

// Video-input files for the tests of the video sources and the programs that
// read them: the example ini file and image sequences in a scratch folder.

#include "morvane/testing/temp_files.h"

#include <opencv2/core.hpp>

#include <vector>

namespace morvane_test {

// The example ini file written right after the factory registered its parameters.
extern const char* const example_ini;

// Options that make Debian's mencoder serve as the decoder: it prints the frame
// size only at a higher message level, and a movie with sound needs -nosound.
extern const char* const decoder_options;

// With the defaults the decoder kind runs mencoder on "movie.avi", which is not
// there: patterns of what it prints on standard output, and on standard error
// between the start-up's own lines.
extern const char* const default_decoder_out;
extern const char* const default_decoder_err;

// Writes the frames as "frame%03d.png" in dir and a "videosource.ini" that reads them.
void write_sequence(const TempDir& dir, const std::vector<cv::Mat>& frames);

// The frames as an uncompressed AVI file that mencoder makes of them, under
// name in dir (the frames pass through PNG files in a folder beside it); its path.
std::string write_avi(const TempDir& dir, const std::vector<cv::Mat>& frames, const std::string& name);

}

#endif
