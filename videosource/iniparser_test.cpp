#include "videosource/iniparser.h"

#include "videosource/testing/video_files.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>

namespace {

using morvane_test::TempDir;

// A "VIDEO" section with one parameter of each kind, plus a bounded int.
class IniTest : public testing::Test {
protected:
    // The member initialisers further down run before this body, so the zeros last only until
    // registration stores the defaults.
    IniTest() : parser(0)
    {
        section.name = "VIDEO";
        // The bounds are the whole range of int, so a number is refused here only when it does not
        // fit an int at all.
        section.addIntParam("bmp.first", &first, -1, INT_MIN, INT_MAX);
        section.addIntParam("small", &small, 1, 0, 100);
        section.addBoolParam("useBmpFile", &use, true);
        section.addDoubleParam("scale", &scale, 0.5, 0.0, 10.0);
        section.addStringParam("mplayer.options", &options, "-quiet");
        parser.addSection(&section);
    }
    // The string in options is on the heap and belongs to the fixture. A test that swaps it must
    // free the old one and put in another from malloc or strdup.
    ~IniTest() override { std::free(options); }

    // Parses text from a file named "t.ini"; the messages go to err.
    int parseText(const std::string& text, std::string* err = 0)
    {
        morvane_test::writeFile(ini(), text);
        // googletest allows one capture of a stream at a time, so a test must not call this while
        // it is capturing standard error itself.
        testing::internal::CaptureStderr();
        int r = parser.parse(ini().c_str());
        std::string e = testing::internal::GetCapturedStderr();
        if (err)
            *err = e;
        return r;
    }
    std::string ini() const { return tmp.path("t.ini"); }
    // A message as the parser writes it: position, token, text, empty line.
    std::string msg(const std::string& where, const std::string& token, const std::string& text)
    {
        return ini() + ":" + where + " (" + token + ") " + text + "\n\n";
    }

    TempDir tmp;
    IniParser parser;
    ParamSection section;
    int first = 0, small = 0;
    bool use = false;
    double scale = 0;
    char* options = 0;
};

TEST_F(IniTest, registration_stores_defaults)
{
    EXPECT_EQ(first, -1);
    EXPECT_EQ(small, 1);
    EXPECT_TRUE(use);
    EXPECT_EQ(scale, 0.5);
    EXPECT_STREQ(options, "-quiet");
    EXPECT_STREQ(ParamSection().name, "PARAMETERS");
}

TEST_F(IniTest, files_without_settings_read_whole)
{
    // A header may end the file without a line break after its bracket; a value written as a word
    // may not, as the error cases show.
    for (const char* text : {"", "  \n\t\r\n", "# only comments\n\n# and more", "[VIDEO]\n",
                             "[VIDEO]", "[VIDEO] # nothing set\n"}) {
        std::string err;
        EXPECT_EQ(parseText(text, &err), 1) << text;
        EXPECT_EQ(err, "") << text;
    }
    EXPECT_EQ(first, -1);
    EXPECT_EQ(small, 1);
    EXPECT_STREQ(options, "-quiet");
}

TEST_F(IniTest, values_of_every_kind)
{
    std::string err;
    EXPECT_EQ(parseText("# settings\n"
                        "[VIDEO]\n"
                        "bmp.first = 5\n"
                        "useBmpFile=false\n"
                        "  scale =   2.25# a comment ends the value\n"
                        "mplayer.options = \"-ovc raw # not a comment = [x]\"\n"
                        "small = 12abc\n",
                        &err),
              1);
    EXPECT_EQ(err, "");
    EXPECT_EQ(first, 5);
    EXPECT_FALSE(use);
    EXPECT_EQ(scale, 2.25);
    EXPECT_STREQ(options, "-ovc raw # not a comment = [x]");
    EXPECT_EQ(small, 12); // trailing characters are ignored
}

TEST_F(IniTest, integer_bounds_and_overflow)
{
    EXPECT_EQ(parseText("[VIDEO]\nbmp.first = -2147483648\nsmall = 100\n"), 1);
    EXPECT_EQ(first, INT_MIN);
    EXPECT_EQ(small, 100);
    EXPECT_EQ(parseText("[VIDEO]\nbmp.first = 2147483647\nsmall = 0\n"), 1);
    EXPECT_EQ(first, INT_MAX);
    EXPECT_EQ(small, 0);

    // Just past the integer range must not wrap into it.
    for (const char* v : {"2147483648", "-2147483649", "99999999999999999999"}) {
        std::string err;
        EXPECT_EQ(parseText(std::string("[VIDEO]\nbmp.first = ") + v + "\n", &err), 0);
        // Reported at the line break after the value, on the value's line.
        const std::string at = "2:" + std::to_string(13 + std::strlen(v));
        EXPECT_EQ(err, msg(at, v, "value out of range") + msg(at, v, "failed to read section"));
        EXPECT_EQ(first, INT_MAX);
    }
}

TEST_F(IniTest, repeated_key_takes_the_last_value)
{
    EXPECT_EQ(parseText("[VIDEO]\nsmall = 7\nmplayer.options = a\nsmall = 9\n"
                        "mplayer.options = b\n"),
              1);
    EXPECT_EQ(small, 9);
    EXPECT_STREQ(options, "b");
}

TEST_F(IniTest, unknown_key_is_warned_and_skipped)
{
    std::string err;
    EXPECT_EQ(parseText("[VIDEO]\nsmall = 3\nbogus = 4\nbmp.first = 7\n", &err), 1);
    // Five letters and the blank that ends the word make column 6. The value 4 is skipped along
    // with its key, so reading goes on at bmp.first.
    EXPECT_EQ(err, msg("3:6", "bogus", "warning: unknown parameter"));
    EXPECT_EQ(small, 3);
    EXPECT_EQ(first, 7);
}

TEST_F(IniTest, sections_are_found_by_exact_name)
{
    ParamSection other;
    other.name = "OTHER";
    int n = 0;
    other.addIntParam("n", &n, 0, 0, 10);
    parser.addSection(&other);
    // A section may be opened again later in the file, and a setting may follow the header on the
    // same line; n is first 4, then 5.
    EXPECT_EQ(parseText("[OTHER]\nn = 4\n[VIDEO]\nsmall = 6\n[OTHER] n = 5\n"), 1);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(small, 6);

    std::string err;
    EXPECT_EQ(parseText("[video]\nsmall = 7\n", &err), 0);
    // Names are compared with case. The section name as it was read stands on a line of its own
    // between the two messages.
    EXPECT_EQ(err, msg("1:7", "]", "unkown section name") + "video\n" +
                       msg("1:7", "]", "failed to read section"));
    EXPECT_EQ(small, 6);
}

// Each error: the file, the messages (position where reading stopped, on the
// line of the character that stopped it, token, text), result 0.
TEST_F(IniTest, errors_report_position_and_token)
{
    const std::string fail = "failed to read section";
    struct Case {
        const char* text;
        std::string err;
    } cases[] = {
        // A value written as a word needs a character after it.
        {"[VIDEO]\nbmp.first = 5",
         msg("2:14", "5", "unexpected end of file.") + msg("2:14", "5", fail)},
        {"[VIDEO]\nuseBmpFile = True\n",
         msg("2:18", "True", "boolean option should be \"true\" or \"false\".") +
             msg("2:18", "True", fail)},
        {"bmp.first = 5\n", msg("1:10", "bmp.first", "expecting '['")},
        {"[VIDEO x]\n", msg("1:8", "x", "expecting ']'") + msg("1:8", "x", fail)},
        {"[VIDEO]\nsmall 3\n", msg("2:8", "3", "expecting '='") + msg("2:8", "3", fail)},
        // A bad word at the end of line 3 is reported on line 3, at its line break...
        {"[VIDEO]\nsmall = 2\nsmall = abc\n",
         msg("3:12", "abc", "warning: cannot convert to int.") + msg("3:12", "abc", fail)},
        // ... also when blank lines follow, or the line ends with a carriage return...
        {"[VIDEO]\nsmall = 2\nsmall = abc\n\n\n",
         msg("3:12", "abc", "warning: cannot convert to int.") + msg("3:12", "abc", fail)},
        {"[VIDEO]\r\nsmall = 2\r\nsmall = abc\r\n",
         msg("3:12", "abc", "warning: cannot convert to int.") + msg("3:12", "abc", fail)},
        // ... at the comment that ends it...
        {"[VIDEO]\nsmall = 2\nsmall = abc# note\n# more\n",
         msg("3:12", "abc", "warning: cannot convert to int.") + msg("3:12", "abc", fail)},
        // ... a bad quoted value just after its closing quote.
        {"[VIDEO]\nsmall = 2\nsmall = \"abc\"\n",
         msg("3:13", "abc", "warning: cannot convert to int.") + msg("3:13", "abc", fail)},
        // ... and a quoted one over two lines on the line of its closing quote.
        {"[VIDEO]\nsmall = 2\nsmall = \"a\nbc\"\n",
         msg("4:3", "a\nbc", "warning: cannot convert to int.") + msg("4:3", "a\nbc", fail)},
        {"[VIDEO]\nsmall = 101\n",
         msg("2:12", "101", "value out of range") + msg("2:12", "101", fail)},
        {"[VIDEO]\nscale = x\n",
         msg("2:10", "x", "warning: cannot convert to double.") + msg("2:10", "x", fail)},
        {"[VIDEO]\nscale = 10.5\n",
         msg("2:13", "10.5", "value out of range") + msg("2:13", "10.5", fail)},
        {"[VIDEO]\nscale = nan\n",
         msg("2:12", "nan", "value out of range") + msg("2:12", "nan", fail)},
        // An unknown key not followed by "=" ends the section without a message of its own.
        {"[VIDEO]\nbogus\nsmall = 3\n",
         msg("2:6", "bogus", "warning: unknown parameter") + msg("3:6", "small", fail)},
    };
    for (const Case& c : cases) {
        small = 2;
        scale = 0.5;
        std::string err;
        EXPECT_EQ(parseText(c.text, &err), 0) << c.text;
        EXPECT_EQ(err, c.err) << c.text;
        EXPECT_EQ(small, 2) << c.text; // what came before the error stays
        EXPECT_EQ(scale, 0.5) << c.text;
        EXPECT_EQ(morvane_test::readFile(ini()), c.text); // never rewritten
    }
    EXPECT_EQ(first, -1);
    EXPECT_TRUE(use);
}

TEST_F(IniTest, values_before_an_error_are_kept)
{
    EXPECT_EQ(parseText("[VIDEO]\nsmall = 42\nmplayer.options = \"-x\"\nuseBmpFile = yes\n"
                        "bmp.first = 3\n"),
              0);
    EXPECT_EQ(small, 42);
    EXPECT_STREQ(options, "-x");
    EXPECT_EQ(first, -1);
}

TEST_F(IniTest, long_tokens_are_cut_at_255_characters)
{
    // A value of exactly 255 characters ends at its quote, and the lines after it are read.
    const std::string fits(255, 'x');
    EXPECT_EQ(parseText("[VIDEO]\nmplayer.options = \"" + fits + "\"\nsmall = 7\n"), 1);
    EXPECT_EQ(options, fits);
    EXPECT_EQ(small, 7);
    // One more: the value is cut, and its rest (with the closing quote) reads as a key.
    std::string err;
    EXPECT_EQ(parseText("[VIDEO]\nmplayer.options = \"" + fits + "yz\"\n", &err), 0);
    EXPECT_EQ(options, fits);
    // The end of the file stands one column after its last character, the line break.
    EXPECT_EQ(err, msg("2:278", "yz\"", "warning: unknown parameter") + msg("2:279", "", "failed to read section"));
}

// A quote that is never closed takes the rest of the file as its text.
TEST_F(IniTest, a_quote_left_open_is_an_error)
{
    const struct {
        const char* text;
        const char* where;
        const char* token;
    } cases[] = {
        {"[VIDEO]\n\"small = 3\n", "2:12", "small = 3\n"},
        {"[VIDEO]\nsmall = 4\n\"", "3:2", ""},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(parseText(c.text, &err), 0) << c.text;
        EXPECT_EQ(err, msg(c.where, c.token, "unexpected end of file.")) << c.text;
    }
}

TEST_F(IniTest, unreadable_files)
{
    testing::internal::CaptureStderr();
    const std::string missing = tmp.path("missing.ini");
    EXPECT_EQ(parser.parse(missing.c_str()), -1);
    // The cast picks the overload that takes a stream. This call has no name of its own, yet the
    // message expected below names the missing file again, so it has to come straight after the
    // call above.
    EXPECT_EQ(parser.parse(static_cast<FILE*>(0)), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              missing + ": No such file or directory\n" + missing + ": No such file or directory\n");

    // A folder opens but cannot be read: an error, so that no example is written over it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(parser.parse(tmp.dir.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), tmp.dir + ": Is a directory\n");
    EXPECT_FALSE(parser.wparse(L"t.ini"));
}

TEST_F(IniTest, example_file_reads_back_to_the_same_values)
{
    ASSERT_TRUE(parser.dumpExampleFile(ini().c_str()));
    EXPECT_EQ(morvane_test::readFile(ini()), "[VIDEO]\n"
                                       "bmp.first = -1\n"
                                       "small = 1\n"
                                       "useBmpFile = true\n"
                                       "scale = 0.500000\n"
                                       "mplayer.options = \"-quiet\"\n");

    // These values differ from the defaults and survive the text form: 3.125 needs fewer than the
    // six decimals written, and the string holds characters that only quotes protect.
    first = INT_MIN;
    small = 77;
    use = false;
    scale = 3.125;
    std::free(options);
    options = strdup("-vf scale=2 # [x]");
    ASSERT_TRUE(parser.dumpExampleFile(ini().c_str()));
    // Everything is overwritten with other values first, so that a match afterwards can only come
    // from the file.
    first = small = 0;
    use = true;
    scale = 0;
    std::free(options);
    options = strdup("");
    // parseText would write its own text over the example file, so the file is parsed directly.
    EXPECT_EQ(parser.parse(ini().c_str()), 1);
    EXPECT_EQ(first, INT_MIN);
    EXPECT_EQ(small, 77);
    EXPECT_FALSE(use);
    EXPECT_EQ(scale, 3.125);
    EXPECT_STREQ(options, "-vf scale=2 # [x]");

    // A word may hold a quote; the example writes such a value as a word, so
    // that it reads back the same.
    ASSERT_EQ(parseText("[VIDEO]\nmplayer.options = -a\"b\"\n"), 1);
    EXPECT_STREQ(options, "-a\"b\"");
    ASSERT_TRUE(parser.dumpExampleFile(ini().c_str()));
    // The line breaks on both sides show that the value stands without added quotes. Put in quotes
    // it would end at the inner one, after -a.
    EXPECT_NE(morvane_test::readFile(ini()).find("\nmplayer.options = -a\"b\"\n"), std::string::npos);
    std::free(options);
    options = strdup("");
    EXPECT_EQ(parser.parse(ini().c_str()), 1);
    EXPECT_STREQ(options, "-a\"b\"");
}

TEST_F(IniTest, example_file_that_cannot_be_written)
{
    const std::string bad = tmp.path("no/such/folder.ini");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parser.dumpExampleFile(bad.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), bad + ": No such file or directory\n");
}

TEST(ParamVisitor, each_parameter_calls_its_own_kind)
{
    // The overload that runs tells the parameter's kind, so a visitor needs no type test. The
    // letters record which one ran, and the order of the names shows that params keeps the order
    // of registration.
    struct Names : ParamSection::ParamVisitor {
        std::string seen;
        void visit(ParamSection::DoubleParam* p) override { seen += std::string("d:") + p->name; }
        void visit(ParamSection::BoolParam* p) override { seen += std::string(" b:") + p->name; }
        void visit(ParamSection::StringParam* p) override { seen += std::string(" s:") + p->name; }
        void visit(ParamSection::IntParam* p) override { seen += std::string(" i:") + p->name; }
    } names;
    ParamSection s;
    double d;
    bool b;
    char* str = 0;
    int i;
    s.addDoubleParam("x", &d, 1, 0, 2);
    s.addBoolParam("y", &b, false);
    s.addStringParam("z", &str, "");
    s.addIntParam("w", &i, 0, 0, 1);
    for (auto& p : s.params)
        p->visit(&names);
    EXPECT_EQ(names.seen, "d:x b:y s:z i:w");
    std::free(str);
}

}
