// scripts/prepare-sample-data.sh run as a user runs it, on few views of a few
// images: images it cannot read, a folder made again from other images, a
// run that fails half-way, and what it leaves for the graphical programs.

#include "morvane/testing/processes.h"
#include "morvane/testing/sample_data.h"
#include "morvane/testing/temp_files.h"
#include "morvane/testing/visual_db.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using morvane_test::ProcessResult;
using morvane_test::readFile;
using morvane_test::TempDir;

namespace fs = std::filesystem;

const std::string script = std::string(MORVANE_SOURCE_DIR) + "/scripts/prepare-sample-data.sh";

// The script in dir with the build folder and the words given.
ProcessResult prepare(const TempDir& dir, const std::string& build, std::vector<std::string> words)
{
    words.insert(words.begin(), {"/bin/bash", script, build});
    morvane_test::ProcessOptions opt;
    opt.environment = {"VIEWS=3", "FORCE=0"};
    return morvane_test::runProcess(dir.dir, words, opt);
}

// The folder's data files and their contents.
std::string data_of(const std::string& folder)
{
    std::string all;
    for (const char* f : {"tree.bin", "clusters.bin", "visual.db", "complete"})
        all += std::string(f) + ":" + (fs::exists(folder + "/" + f) ? readFile(folder + "/" + f) : "-") + "\n";
    return all;
}

class sample_data_script : public ::testing::Test {
protected:
    void SetUp() override
    {
        morvane_test::copyFile(morvane_test::sample_path("box.png"), dir.path("a.png"));
        morvane_test::copyFile(morvane_test::sample_path("home.jpg"), dir.path("b.jpg"));
        morvane_test::copyFile(morvane_test::sample_path("fruits.jpg"), dir.path("c.jpg"));
        morvane_test::writeFile(dir.path("notes.txt"), "not an image\n");
    }

    TempDir dir;
    const std::string build = MORVANE_BINARY_DIR;
};

// Every image is read before anything is made; each bad one is named as given.
TEST_F(sample_data_script, images_it_cannot_read_are_named_and_nothing_is_made)
{
    const struct {
        std::vector<std::string> images;
        std::string errors;
    } cases[] = {
        {{"a.png", "missing.png", "/nonexistent.jpg"},
         "missing.png: No such file or directory\n/nonexistent.jpg: No such file or directory\n"
         "2 of 3 images can't be read: no sample data made\n"},
        {{"notes.txt", "b.jpg"}, "notes.txt: not an image file\n1 of 2 images can't be read: no sample data made\n"},
        {{"./nowhere/a.png"}, "./nowhere/a.png: No such file or directory\n"
                              "1 of 1 images can't be read: no sample data made\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = {"my-data"};
        words.insert(words.end(), c.images.begin(), c.images.end());
        ProcessResult r = prepare(dir, build, words);
        EXPECT_EQ(r.status, 1) << c.errors;
        EXPECT_EQ(r.err, c.errors);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(dir.path("my-data"))) << c.errors;
    }
}

// Other images make the data again; the same images and views find it made.
TEST_F(sample_data_script, a_folder_is_made_again_from_other_images)
{
    ProcessResult r = prepare(dir, build, {"my-data", "a.png", "b.jpg"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string first = data_of(dir.path("my-data"));
    EXPECT_NE(readFile(dir.path("my-data/complete")).find(dir.path("b.jpg")), std::string::npos);

    const struct {
        std::vector<std::string> words;
        bool made;
    } runs[] = {
        {{"my-data", "a.png", "b.jpg"}, false},
        {{"my-data", "a.png", "c.jpg"}, true},
        {{"my-data", "a.png", "c.jpg"}, false},
    };
    std::string before = first;
    for (const auto& run : runs) {
        r = prepare(dir, build, run.words);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string now = data_of(dir.path("my-data"));
        const std::string same = "Sample data already in " + dir.path("my-data") + " (FORCE=1 makes it again).\n";
        if (run.made) {
            EXPECT_NE(now, before) << run.words[2];
            EXPECT_NE(r.out.find("== vocabulary tree\n"), std::string::npos) << r.out;
            EXPECT_NE(readFile(dir.path("my-data/complete")).find(dir.path(run.words[2])), std::string::npos);
        } else {
            EXPECT_EQ(now, before) << run.words[2];
            EXPECT_EQ(r.out, same);
        }
        before = now;
    }
    EXPECT_NE(before, first);
}

// A step that fails leaves the folder as it was: the data of the run before,
// or, in a new folder, nothing that looks made.
TEST_F(sample_data_script, a_run_that_fails_half_way_leaves_the_data_before_it)
{
    // The build with a build_clusters that fails, as a full disk would make it.
    TempDir broken("broken-build");
    for (const char* f : {"CMakeCache.txt", "crawler/crawler", "tools/make_sample_tree", "objtracker-assets",
                          "qtmorvane-assets"}) {
        fs::create_directories(fs::path(broken.path(f)).parent_path());
        fs::create_symlink(build + "/" + f, broken.path(f));
    }
    morvane_test::writeFile(broken.path("tools/build_clusters"), "#!/bin/sh\necho 'no space left' >&2\nexit 3\n");
    ASSERT_EQ(chmod(broken.path("tools/build_clusters").c_str(), 0755), 0);

    ASSERT_EQ(prepare(dir, build, {"my-data", "a.png", "b.jpg"}).status, 0);
    const std::string made = data_of(dir.path("my-data"));
    const struct {
        const char* folder;
        std::string data;  // afterwards
    } cases[] = {
        {"my-data", made},
        {"new-data", "tree.bin:-\nclusters.bin:-\nvisual.db:-\ncomplete:-\n"},
    };
    for (const auto& c : cases) {
        ProcessResult r = prepare(dir, broken.dir, {c.folder, "a.png", "c.jpg"});
        EXPECT_NE(r.status, 0) << c.folder;
        EXPECT_NE(r.err.find("no space left\n"), std::string::npos) << r.err;
        EXPECT_EQ(data_of(dir.path(c.folder)), c.data) << c.folder;
        EXPECT_FALSE(fs::exists(dir.path(std::string(c.folder) + "/.making"))) << c.folder;
    }
    // The good build then makes the data the failed run asked for.
    ProcessResult r = prepare(dir, build, {"my-data", "a.png", "c.jpg"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(data_of(dir.path("my-data")), made);
}

// The folder gets what objtracker and qtmorvane read in their working
// folder; an ini file of the user's stays, and objects stored in the
// database of the tree before are kept aside.
TEST_F(sample_data_script, the_folder_gets_what_the_programs_read_and_keeps_the_users_files)
{
    ASSERT_EQ(prepare(dir, build, {"my-data", "a.png", "b.jpg"}).status, 0);
    for (const char* f : {"videosource.ini", "add_frame.dds", "add_frame.png", "textures/checker_cyan.dds",
                          "textures/checker_magenta.dds"})
        EXPECT_TRUE(fs::exists(dir.path("my-data/") + f)) << f;
    EXPECT_EQ(readFile(dir.path("my-data/videosource.ini")),
              "[VIDEO]\nuseBmpFile = false\nuseDC1394 = false\nmplayer.use = false\nopencv.source = \"" +
                  morvane_test::sample_path("vtest.avi") + "\"\n");

    morvane_test::writeFile(dir.path("my-data/videosource.ini"), "[VIDEO]\nopencv.source = \"1\"\n");
    {
        // As objtracker stores one.
        std::unique_ptr<visual_database> objects = morvane_test::opened(dir.path("my-data/visual.db"));
        morvane_test::exec(objects->get_sqlite3_db(), "insert into Objects (comment, flags) values ('x', 1)");
    }
    const std::string with_object = readFile(dir.path("my-data/visual.db"));
    ProcessResult r = prepare(dir, build, {"my-data", "a.png", "c.jpg"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("visual.db: held 1 objects of the tree before; kept as visual.db.old\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(readFile(dir.path("my-data/visual.db.old")), with_object);
    EXPECT_EQ(readFile(dir.path("my-data/videosource.ini")), "[VIDEO]\nopencv.source = \"1\"\n");
}

}
