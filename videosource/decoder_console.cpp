/*
 * Follows the decoder's console character by character and reads the frame size from it.
 * DecoderConsole gives each character to its current stage: one TextSearch, then the other, then a
 * buffered line that parseFrameSize reads on request. Stages only move forward, so the two texts
 * count only in that order.
 */
#include "videosource/decoder_console.h"

namespace {

const size_t max_size_line = 255;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

void skip_blanks(const char*& s)
{
    while (is_blank(*s))
        ++s;
}

// Digits at s, read past; false when there are none or the number passes limit.
bool read_number(const char*& s, int64_t limit, int64_t& n)
{
    if (!is_digit(*s))
        return false;
    n = 0;
    for (; is_digit(*s); ++s) {
        n = n * 10 + (*s - '0');
        // Checked after each digit, so n stops growing long before it could overflow.
        if (n > limit)
            return false;
    }
    return true;
}

}

// Builds the Knuth-Morris-Pratt table; for "abab" it is 0, 0, 1, 2.
TextSearch::TextSearch(const std::string& text) : text(text), fallback(text.size(), 0), matched(0)
{
    for (size_t i = 1, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != text[k])
            k = fallback[k - 1];
        if (text[i] == text[k])
            ++k;
        fallback[i] = k;
    }
}

bool TextSearch::take(char c)
{
    if (text.empty())
        return true;
    // With "succes" matched, a 'u' falls back to the single 's' and then extends it to "su".
    while (matched > 0 && c != text[matched])
        matched = fallback[matched - 1];
    if (c == text[matched])
        ++matched;
    if (matched < text.size())
        return false;
    matched = 0;
    return true;
}

bool parseFrameSize(const char* text, int& width, int& height)
{
    const int64_t max_pixels = max_frame_bytes / 3;
    const char* s = text;
    int64_t w = 0, h = 0;
    skip_blanks(s);
    if (!read_number(s, max_pixels, w))
        return false;
    skip_blanks(s);
    if (*s && !is_digit(*s)) {
        ++s; // the separator, such as the x of "640 x 480"
        skip_blanks(s);
    }
    // Each factor is at most 357913941, so the product fits 64 bits. The outputs are written only
    // on success.
    if (!read_number(s, max_pixels, h) || w == 0 || h == 0 || w * h > max_pixels)
        return false;
    width = int(w);
    height = int(h);
    return true;
}

DecoderConsole::DecoderConsole()
    : stage(awaiting_success), success("success:"), config("VDec: vo config request - ")
{
}

bool DecoderConsole::take(char c)
{
    switch (stage) {
    case awaiting_success:
        if (success.take(c))
            stage = awaiting_config;
        return false;
    case awaiting_config:
        if (config.take(c))
            stage = size_line;
        return false;
    case size_line:
        if (c == '\n') {
            stage = complete;
            return true;
        }
        line += c;
        if (line.size() == max_size_line)
            stage = complete;
        return stage == complete;
    case complete:
        break;
    }
    // Characters after completion are dropped.
    return true;
}

bool DecoderConsole::frameSize(int& width, int& height) const
{
    return announced() && parseFrameSize(line.c_str(), width, height);
}
