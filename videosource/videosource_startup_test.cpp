// The graphical programs' video-input start-up, run as a process in a scratch folder.
#include "morvane/testing/processes.h"
#include "morvane/testing/sample_data.h"
#include "videosource/testing/video_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace {

using morvane_test::TempDir;
using morvane_test::example_ini;

// args is a copy, so the program's path can go in front of it. The child runs in dir, where
// relative names such as "videosource.ini" are looked up.
morvane_test::ProcessResult startup(const TempDir& dir, std::vector<std::string> args = {})
{
    args.insert(args.begin(), VIDEOSOURCE_STARTUP);
    return morvane_test::runProcess(dir.dir, args);
}

TEST(startup, missing_ini_file_gets_an_example_and_the_defaults)
{
    // A lone "-vs" names nothing: the default file is read.
    TempDir dir;
    // Here argc is 2, so the words searched for "-vs", 1 to argc-2, are none.
    morvane_test::ProcessResult r = startup(dir, {"-vs"});
    EXPECT_EQ(r.status, 2);
    // No camera here, no "default0000.bmp" and no "movie.avi": every default kind fails.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(morvane_test::default_decoder_out))) << r.out;
    // regex_match must cover the whole text, which fixes the order: the missing file first, the
    // final line last. The wildcards in default_decoder_err take up the kinds' own lines between
    // them.
    EXPECT_TRUE(std::regex_match(r.err, std::regex(std::string("videosource\\.ini: No such file or directory\n"
                                                               "warning: unable to read videosource\\.ini, "
                                                               "generating an example one\\.\n") +
                                                   morvane_test::default_decoder_err + "Unable to open video source!\n")))
        << r.err;
    // The example holds the values current when it is written, and nothing has been read by then,
    // so these are the defaults.
    EXPECT_EQ(morvane_test::readFile(dir.path("videosource.ini")), example_ini);

    // The example now reads without a word.
    r = startup(dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(std::string(morvane_test::default_decoder_err) +
                                                   "Unable to open video source!\n")))
        << r.err;
}

// When no kind opens, each says with which setting it was tried and why it
// declined, before "Unable to open video source!".
TEST(startup, the_kinds_tried_and_why_each_declined)
{
    // Added after a row's own keys, this leaves image files as the one kind that can be tried; the
    // others still report a line each, as "off" with the key that switched them.
    const std::string off = "useDC1394 = false\nmplayer.use = false\nopencv.use = false\n";
    // An empty ini means that no file is written and the defaults apply. Rows that check one kind
    // let [\s\S]* stand for the lines of the others. With bmp.first at its default of -1 the
    // message names a range of files, with 5000 a single one.
    const struct {
        std::string ini;
        std::string lines;  // a regular expression
    } cases[] = {
        // The defaults: no camera here, no "default0000.bmp" and no "movie.avi".
        {"", R"(image files "default%04d\.bmp": no image from default0000\.bmp to default1001\.bmp\n)"
             R"(IEEE 1394 camera: [^\n]+\n)"
             R"(external decoder "mencoder" on "movie\.avi": movie\.avi: No such file or directory\n)"
             R"(OpenCV camera 0: no such camera, or it can't be opened\n)"},
        {"[VIDEO]\nbmpFile = \"shot%03d.png\"\n" + off,
         R"(image files "shot%03d\.png": no image from shot000\.png to shot1001\.png \(shot000\.png is not one\)\n)"
         R"(IEEE 1394 camera: off \(useDC1394 = false\)\n)"
         R"(external decoder "mencoder" on "movie\.avi": off \(mplayer\.use = false\)\n)"
         R"(OpenCV camera 0: off \(opencv\.use = false\)\n)"},
        {"[VIDEO]\nbmpFile = \"a%s.png\"\n" + off,
         R"(image files "a%s\.png": file-name pattern must hold at most one integer conversion such as %04d\n)"
         R"([\s\S]*)"},
        {"[VIDEO]\nuseBmpFile = false\nbmp.first = 5000\n" + off,
         R"(image files "default%04d\.bmp": off \(useBmpFile = false\)\n[\s\S]*)"},
        {"[VIDEO]\nbmp.first = 5000\n" + off, R"(image files "default%04d\.bmp": no image default5000\.bmp\n[\s\S]*)"},
        {"[VIDEO]\nuseBmpFile = false\nuseDC1394 = false\nmplayer.input = \"shot000.png\"\nopencv.source = "
         "\"7\"\n",
         R"([\s\S]*\nexternal decoder "mencoder" on "shot000\.png": mencoder ended before its first frame \(its )"
         R"(messages are above\)\nOpenCV camera 7: no such camera, or it can't be opened\n)"},
        {"[VIDEO]\nuseBmpFile = false\nuseDC1394 = false\nmplayer.use = false\nopencv.source = \"my movie.avi\"\n",
         R"([\s\S]*\nOpenCV movie "my movie\.avi": my movie\.avi: No such file or directory\n)"},
        {"[VIDEO]\nuseBmpFile = false\nuseDC1394 = false\nmplayer.use = false\nopencv.source = \"notes.txt\"\n",
         R"([\s\S]*\nOpenCV movie "notes\.txt": OpenCV can't read it as a movie\n)"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // Both files exist but hold plain text, so they are refused for their contents, while the
        // absent "my movie.avi" is refused with the system's reason.
        morvane_test::writeFile(dir.path("shot000.png"), "not a picture\n");
        morvane_test::writeFile(dir.path("notes.txt"), "not a movie\n");
        if (!c.ini.empty())
            morvane_test::writeFile(dir.path("videosource.ini"), c.ini);
        morvane_test::ProcessResult r = startup(dir);
        EXPECT_EQ(r.status, 2) << c.ini;
        const std::string last = "Unable to open video source!\n";
        // With a shorter text the unsigned subtraction below would wrap round and substr would
        // throw. The assertion ends the whole test, so later rows do not run.
        ASSERT_GE(r.err.size(), last.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << c.ini;
        // The kinds' lines end the messages, in the order they were tried.
        const std::string before = r.err.substr(0, r.err.size() - last.size());
        std::smatch m;
        // A search, not a full match: the example-file warning and the decoder's messages may
        // stand before the kinds' lines. The $ ties the pattern to the end.
        EXPECT_TRUE(std::regex_search(before, m, std::regex("(" + c.lines + ")$"))) << c.ini << "\n" << r.err;
    }
}

TEST(startup, image_sequence_from_the_ini_file)
{
    TempDir dir;
    // The samples count from 1 and the copies from 0: left01.jpg becomes view0.jpg, the first name
    // that "view%d.jpg" gives.
    for (int i = 0; i < 3; ++i)
        morvane_test::copyFile(morvane_test::sample_path("left0" + std::to_string(i + 1) + ".jpg"),
                         dir.path("view" + std::to_string(i) + ".jpg"));
    morvane_test::writeFile(dir.path("videosource.ini"), "[VIDEO]\nbmpFile = view%d.jpg\n");
    morvane_test::ProcessResult r = startup(dir);
    EXPECT_EQ(r.status, 0);
    // This is the whole output: without an "Executing:" line, no decoder was started although
    // mplayer.use is still true. A height of 480 gives 4 levels; the 576 of the movie in the next
    // test gives 5.
    EXPECT_EQ(r.out, "Video source: 640x480, working with 4 levels.\n");
    EXPECT_EQ(r.err, "");
}

TEST(startup, ini_file_with_an_error_goes_on_with_what_was_read)
{
    TempDir dir;
    // The bad value stands last, so the movie's path is already stored when reading stops, and
    // opencv.use keeps its default of true. That is why the movie still opens.
    const std::string text = "[VIDEO]\nuseBmpFile = false\nmplayer.use = false\nopencv.source = \"" +
                             morvane_test::sample_path("vtest.avi") + "\"\nopencv.use = maybe\n";
    morvane_test::writeFile(dir.path("other.ini"), text);
    // Of two "-vs" options the last counts.
    morvane_test::ProcessResult r = startup(dir, {"-vs", "missing.ini", "-vs", "other.ini"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Video source: 768x576, working with 5 levels.\n");
    // The column is the one just past the word: "opencv.use = " fills 13 columns, "maybe" 14 to
    // 18, hence 19.
    EXPECT_EQ(r.err, "other.ini:5:19 (maybe) boolean option should be \"true\" or \"false\".\n\n"
                     "other.ini:5:19 (maybe) failed to read section\n\n");
    EXPECT_EQ(morvane_test::readFile(dir.path("other.ini")), text);
    // An example is written only for the file that was chosen and could not be opened, so neither
    // the overridden name nor the default one may appear.
    EXPECT_FALSE(std::filesystem::exists(dir.path("missing.ini")));
    EXPECT_FALSE(std::filesystem::exists(dir.path("videosource.ini")));
}

// An error is reported on the line it stands on, however the file goes on after it.
TEST(startup, ini_errors_name_their_own_line)
{
    const std::string off = "[VIDEO]\nuseBmpFile = false\nuseDC1394 = false\nmplayer.use = false\n";
    const struct {
        std::string text;
        const char* first_line;
    } cases[] = {
        // The last of five lines.
        {off + "opencv.use = Tru\n", "typo.ini:5:17 (Tru) boolean option should be \"true\" or \"false\"."},
        {off + "opencv.use = Tru # the camera\n\n\n# end\n",
         "typo.ini:5:17 (Tru) boolean option should be \"true\" or \"false\"."},
        {off + "opencv.use = false\nbmp.first = x\n", "typo.ini:6:14 (x) warning: cannot convert to int."},
        {off + "opencv.width = \"six\nforty\"\nopencv.use = false\n",
         "typo.ini:6:6 (six\nforty) warning: cannot convert to int."},
    };
    for (const auto& c : cases) {
        TempDir dir;
        morvane_test::writeFile(dir.path("typo.ini"), c.text);
        const morvane_test::ProcessResult r = startup(dir, {"-vs", "typo.ini"});
        // No row gets a source: opencv.use is either false or still true with source "0", and
        // there is no camera here.
        EXPECT_EQ(r.status, 2) << c.text;
        // A message ends with a blank line, so the cut keeps just the first one. The single line
        // break inside "six\nforty" does not end it.
        EXPECT_EQ(r.err.substr(0, r.err.find("\n\n")), c.first_line) << r.err;
        EXPECT_EQ(morvane_test::readFile(dir.path("typo.ini")), c.text);
    }
}

// A decoder that says the awaited texts and the size in other ways than
// mencoder does is read all the same; here a shell function writes one frame.
TEST(startup, decoder_texts_and_frame_size_are_found_wherever_they_start)
{
    // A partial match has to be given up without losing the character that broke it: in "ssuccess"
    // the second s is not the expected u, yet it begins the real word. "VVDec" and the doubled
    // "success:" do the same further on, and the last text has no x between the numbers.
    for (const char* said : {"ssuccess: VDec: vo config request - 640 x 480", "success: VVDec: vo config request - 640 x 480",
                             "success:success: VDec: vo config request - 640 480 (BGR)"}) {
        TempDir dir;
        // The decoder's command line goes through a shell, so a function can take mencoder's
        // place. The options must be empty for $3 to be the pipe: $1 is the input and $2 is "-o".
        // One frame is 640 * 480 * 3 = 921600 bytes, enough because the program fetches once.
        morvane_test::writeFile(dir.path("videosource.ini"),
                                std::string("[VIDEO]\nuseBmpFile = false\nuseDC1394 = false\nopencv.use = false\n"
                                            "mplayer.options = \"\"\nmplayer.mencoder = \"f() { echo '") +
                                    said + "'; head -c 921600 /dev/zero > $3; }; f\"\n");
        const morvane_test::ProcessResult r = startup(dir);
        EXPECT_EQ(r.status, 0) << said << "\n" << r.err;
        // The leading line break makes the text start a line of its own; the command and the
        // echoed words come before it on the same stream.
        EXPECT_NE(r.out.find("\nVideo source: 640x480, working with 4 levels.\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "") << said;
    }
}

}
