#ifndef VIDEOSOURCE_DECODER_CONSOLE_H
#define VIDEOSOURCE_DECODER_CONSOLE_H

// What the external movie decoder says on its console before its first frame:
// the text "success:", then "VDec: vo config request - " and, after it on the
// same line, the frame size. Fed one character at a time, as the console gives
// them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Finds a text in characters taken one at a time, wherever it starts: a
// partial match that fails goes on from the longest part of it that can still
// begin the text ("ssuccess:" holds "success:").
class TextSearch {
public:
    explicit TextSearch(const std::string& text);
    // True when c completes the text; the search then starts afresh.
    bool take(char c);

private:
    std::string text;
    std::vector<size_t> fallback; // [i]: the longest start of text that also ends its first i + 1 characters
    size_t matched;
};

// Far above any movie's frame, and small enough for the byte counts to stay exact.
const int64_t max_frame_bytes = int64_t(1) << 30;

// The frame size at the start of text: two integers in digits, separated by
// blanks, by one other character, or by both ("640 x 480", "640x480", "640 480");
// whatever follows is ignored. False unless both are above 0 and a frame of
// three bytes a pixel stays within max_frame_bytes.
bool parseFrameSize(const char* text, int& width, int& height);

class DecoderConsole {
public:
    DecoderConsole();
    // Takes the console's next character; true once the size line is complete
    // (its line break came, or 255 characters of it), and nothing more is taken.
    bool take(char c);
    // Both texts have been seen.
    bool announced() const { return stage != awaiting_success && stage != awaiting_config; }
    // The frame size from what followed the texts on their line, also when the
    // console ended before the line did; false when it holds none.
    bool frameSize(int& width, int& height) const;

private:
    enum Stage { awaiting_success, awaiting_config, size_line, complete };
    Stage stage;
    TextSearch success, config;
    std::string line;
};

#endif
