/*
 * Tests the console reader from the bottom up: the text search on partial and repeated matches,
 * the size parser on accepted and refused spellings, then DecoderConsole on whole console texts.
 * Two helpers feed the characters one at a time and report where the reader stopped, so the tables
 * can state exact positions and not just success.
 */
#include "videosource/decoder_console.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The index of the character with which search finds its text in input, or -1.
long found_at(const std::string& text, const std::string& input)
{
    // Each call starts a new search, so no partial match is carried from one case into the next.
    TextSearch search(text);
    for (size_t i = 0; i < input.size(); ++i)
        if (search.take(input[i]))
            return long(i);
    return -1;
}

TEST(TextSearch, finds_the_text_after_any_partial_match)
{
    // at is the zero-based index of the character that completes the match. In "succesuccess:" six
    // characters are matched when the second u arrives; the s before it is kept as a new start,
    // and the match ends at 12.
    const struct {
        std::string text, input;
        long at;
    } cases[] = {
        {"success:", "success:", 7},
        {"success:", "ssuccess:", 8},
        // A partial match whose end starts the text again.
        {"success:", "succesuccess:", 12},
        {"success:", "sucsuccess:", 10},
        {"success:", "succes:", -1},
        {"VDec: vo config request - ", "VVDec: vo config request - 2 x 1", 26},
        {"VDec: vo config request - ", "VDec: vo VDec: vo config request - ", 34},
        {"aab", "aaab", 3},
        {"abab", "abababab", 3},
        {"", "x", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(found_at(c.text, c.input), c.at) << c.text << " in " << c.input;

    // Found again after a find.
    TextSearch search("ab");
    std::string seen;
    // The find at index 1 leaves nothing matched, so the next one needs both letters again and
    // comes at index 3.
    for (char c : std::string("abab"))
        seen += search.take(c) ? '1' : '0';
    EXPECT_EQ(seen, "0101");
}

TEST(parseFrameSize, two_integers_apart_by_blanks_or_one_character)
{
    // 357913941 is 2^30 / 3 rounded down, the most pixels of three bytes that max_frame_bytes
    // holds. In 32768 x 32768 each number passes that limit by itself, and only the product, 2^30,
    // is refused.
    const struct {
        const char* text;
        bool read;
        int width, height;
    } cases[] = {
        {"640 x 480", true, 640, 480},
        {"320 x 240 (preferred colorspace: BGR 24-bit)", true, 320, 240},
        {"640x480", true, 640, 480},
        {"640 480", true, 640, 480},
        {"  640\t*\t480", true, 640, 480},
        {"640,480\n", true, 640, 480},
        {"00640 x 0480", true, 640, 480},
        {"357913941 x 1", true, 357913941, 1}, // the largest frame
        {"357913942 x 1", false, 0, 0},
        {"32768 x 32768", false, 0, 0},
        {"2147483647 x 2147483647", false, 0, 0},
        {"99999999999999999999 x 1", false, 0, 0},
        {"0 x 480", false, 0, 0},
        {"640 x 0", false, 0, 0},
        {"-640 x 480", false, 0, 0},
        {"640 x -480", false, 0, 0},
        {"640 xx 480", false, 0, 0},
        {"640 x", false, 0, 0},
        {"640", false, 0, 0},
        {"none", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        // The -1 values show that a refused text leaves both outputs alone.
        int w = -1, h = -1;
        EXPECT_EQ(parseFrameSize(c.text, w, h), c.read) << c.text;
        if (c.read) {
            EXPECT_EQ(w, c.width) << c.text;
            EXPECT_EQ(h, c.height) << c.text;
        } else {
            EXPECT_EQ(w, -1) << c.text;
            EXPECT_EQ(h, -1) << c.text;
        }
    }
}

// The console fed whole: how many characters it took before its size line was
// complete (0 when it never was), and the size it read.
struct Reading {
    size_t taken = 0;
    bool announced = false;
    bool read = false;
    int width = 0, height = 0;
};
Reading read_console(const std::string& console)
{
    DecoderConsole c;
    Reading r;
    // Feeding stops at completion, so taken marks the character that ended the size line.
    for (size_t i = 0; i < console.size() && !r.taken; ++i)
        if (c.take(console[i]))
            r.taken = i + 1;
    r.announced = c.announced();
    // Asked even when the line never ended, because a console that stops within it can still hold
    // a size.
    r.read = c.frameSize(r.width, r.height);
    return r;
}

TEST(DecoderConsole, size_on_the_line_after_both_texts)
{
    // As Debian's mencoder writes it with "-msglevel decvideo=6".
    const std::string mencoder = "MEncoder UNKNOWN-12 (C) 2000-2023 MPlayer Team\n"
                                 "success: format: 0  data: 0x0 - 0x1c30d4\n"
                                 "VIDEO:  [RGB]  320x240  24bpp  25.000 fps  46080.0 kbps (5625.0 kbyte/s)\n"
                                 "Opening video decoder: [raw] RAW Uncompressed Video\n"
                                 "VDec: vo config request - 320 x 240 (preferred colorspace: BGR 24-bit)\n";
    // Follows the size line to show that the reader stops before it.
    const std::string after = "Trying filter chain: format expand raw\n";
    Reading r = read_console(mencoder + after);
    // The last character taken is the line break of the size line. What stands between the two
    // texts, line breaks included, is passed over by the second search.
    EXPECT_EQ(r.taken, mencoder.size());
    EXPECT_TRUE(r.announced);
    EXPECT_TRUE(r.read);
    EXPECT_EQ(r.width, 320);
    EXPECT_EQ(r.height, 240);

    // Where read is false the size stays at the zeros of Reading, since frameSize writes only on
    // success.
    const struct {
        std::string console;
        bool announced, read;
        int width, height;
    } cases[] = {
        {"ssuccess: VVDec: vo config request - 640 480\n", true, true, 640, 480},
        {"succesuccess:\nVDec: vo config request - 2x1", true, true, 2, 1}, // the console ended in the line
        // The size must come after "success:", on the line of the second text.
        {"VDec: vo config request - 2 x 1\nsuccess:\n", false, false, 0, 0},
        {"success: VDec: vo config request - \n2 x 1\n", true, false, 0, 0},
        {"success: VDec: vo config request - none\n", true, false, 0, 0},
        {"success: VDec: vo config request ", false, false, 0, 0},
        {"", false, false, 0, 0},
    };
    for (const auto& c : cases) {
        r = read_console(c.console);
        EXPECT_EQ(r.announced, c.announced) << c.console;
        EXPECT_EQ(r.read, c.read) << c.console;
        EXPECT_EQ(r.width, c.width) << c.console;
        EXPECT_EQ(r.height, c.height) << c.console;
    }

    // A size line without its line break is taken up to 255 characters.
    const std::string texts = "success: VDec: vo config request - ";
    r = read_console(texts + "4 x 3" + std::string(300, ' '));
    // The 255 characters count from the end of the second text: "4 x 3" and 250 blanks are taken,
    // and the other 50 blanks are not.
    EXPECT_EQ(r.taken, texts.size() + 255);
    EXPECT_TRUE(r.read);
    EXPECT_EQ(r.width, 4);
}

}
