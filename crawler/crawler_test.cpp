// The crawler run as a process on real images: its command line, messages and
// exit statuses, tree loading, and the shared output file (whole blocks only,
// also with several crawlers appending at once and when writes fail).

#include "morvane/descfile.h"
#include "morvane/handles.h"
#include "morvane/id_cluster.h"
#include "morvane/kmeantree.h"
#include "morvane/le_io.h"
#include "morvane/testing/processes.h"
#include "morvane/testing/sample_data.h"
#include "morvane/testing/temp_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using morvane_test::sample_path;
using morvane_test::ChildProcess;
using morvane_test::ProcessOptions;
using morvane_test::ProcessResult;
using morvane_test::readFile;
using morvane_test::TempDir;

std::vector<std::string> crawler_args(std::vector<std::string> args)
{
    args.insert(args.begin(), CRAWLER);
    return args;
}

ProcessResult crawl(const TempDir& dir, const std::vector<std::string>& args,
                    const ProcessOptions& opt = ProcessOptions())
{
    return morvane_test::runProcess(dir.dir, crawler_args(args), opt);
}

std::string usage_text()
{
    const std::string name = CRAWLER;
    return "Usage: " + name + " <options> [-] [<image1> <image2> ... ]\n"
           " -n <number of views>\n"
           " -r <min view rate>\n"
           " -C <output file>     file to write quantized descriptors to.\n"
           " -D <file>            write descriptors without quantization to <file>\n"
           " -v <database>        database to load the tree from.\n"
           " -t <tree file>       load tree from file\n"
           "If " + name + " is invoked with the argument '-', file names are read from stdin, one per line.\n";
}

// A tree of one leaf: every keypoint gets that word.
void save_leaf_tree(const std::string& path, uint32_t word)
{
    kmean_tree::node_t leaf;
    leaf.id = word;
    ASSERT_TRUE(leaf.save(path.c_str()));
}

void save_leaf_tree_to_database(const std::string& path, uint32_t word)
{
    kmean_tree::node_t leaf;
    leaf.id = word;
    ASSERT_TRUE(leaf.save_to_database(path.c_str()));
}

std::unique_ptr<id_cluster_collection> load_clusters(const std::string& path)
{
    std::unique_ptr<id_cluster_collection> c(new id_cluster_collection(id_cluster_collection::QUERY_NORMALIZE));
    EXPECT_TRUE(c->load(path.c_str())) << path;
    return c;
}

bool exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

// A cluster file's 32-bit values: each marker (-1) followed by the pairs.
std::string cluster_values(const std::vector<int64_t>& markers, const std::vector<int64_t>& pairs)
{
    std::string bytes;
    auto put = [&bytes](int64_t v) {
        unsigned char b[4];
        morvane::store_le(b, uint32_t(v));
        bytes.append(reinterpret_cast<char*>(b), 4);
    };
    for (int64_t m : markers) {
        put(m);
        for (int64_t v : pairs)
            put(v);
    }
    return bytes;
}

TEST(crawler, command_lines_it_does_not_accept)
{
    TempDir dir;
    morvane_test::copyFile(sample_path("box.png"), dir.path("a.png"));
    const std::vector<std::vector<std::string>> lines = {
        {"-C", "out.bin", "a.png", "-n"},  // a valued option with nothing after it
        {"-C", "out.bin", "-x", "a.png"},
        {"-D", "out.dat", "a.png", "--"},
    };
    for (const auto& args : lines) {
        ProcessResult r = crawl(dir, args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, usage_text());
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(exists(dir.path("out.bin")));
    EXPECT_FALSE(exists(dir.path("out.dat")));

    // Without an output file the names on standard input are not read.
    ProcessOptions names;
    names.input = "a.png\n";
    ProcessResult r = crawl(dir, {"-n", "3", "a.png", "-"}, names);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Please specify either -C <output file> or -D <output file>.\n" + usage_text());

    // Nothing to crawl: success, and the output file is never opened.
    r = crawl(dir, {"-C", "out.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(dir.path("out.bin")));
}

// What keeps a run from writing, told in one line each; a run that writes
// nothing ends with a status that says so.
TEST(crawler, input_it_cannot_use_is_named)
{
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"-D", "out.dat", "missing.png"}, 254,
         "missing.png: No such file or directory\nout.dat: nothing written: none of the images could be read\n"},
        {{"-D", "out.dat", "notes.txt"}, 254,
         "notes.txt: not an image file\nout.dat: nothing written: none of the images could be read\n"},
        // One good image is enough for a success; the other is still named.
        {{"-D", "out.dat", "-n", "1", "notes.txt", "a.png"}, 0, "notes.txt: not an image file\n"},
        {{"-D", "nowhere/out.dat", "-n", "1", "a.png", "a.png"}, 254, "nowhere/out.dat: No such file or directory\n"},
        {{"-D", "out.dat", "-n", "abc", "a.png"}, 255,
         "-n abc: the number of views must be a whole number from 0 to 2147483647\n"},
        {{"-D", "out.dat", "-n", "-5", "a.png"}, 255,
         "-n -5: the number of views must be a whole number from 0 to 2147483647\n"},
        {{"-D", "out.dat", "-n", "99999999999", "a.png"}, 255,
         "-n 99999999999: the number of views must be a whole number from 0 to 2147483647\n"},
        {{"-D", "out.dat", "-r", "abc", "a.png"}, 255, "-r abc: the minimum view rate must be a number from 0 to 1\n"},
        {{"-D", "out.dat", "-r", "1.5", "a.png"}, 255, "-r 1.5: the minimum view rate must be a number from 0 to 1\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        morvane_test::copyFile(sample_path("box.png"), dir.path("a.png"));
        morvane_test::writeFile(dir.path("notes.txt"), "not an image\n");
        ProcessResult r = crawl(dir, c.args);
        EXPECT_EQ(r.status, c.status) << c.args[2];
        EXPECT_EQ(r.err, c.err) << c.args[2];
        if (c.status == 255) {
            EXPECT_EQ(r.out, usage_text()) << c.args[2];
        }
        EXPECT_EQ(exists(dir.path("out.dat")), c.status == 0) << c.args[2];
    }
}

TEST(crawler, raw_mode_appends_whole_descriptor_records)
{
    TempDir dir;
    morvane_test::copyFile(sample_path("box.png"), dir.path("b.png"));
    morvane_test::copyFile(sample_path("LinuxLogo.jpg"), dir.path("c.png"));
    ProcessOptions names;
    names.input = "b.png\nmissing.png\n\nc.png\n";
    // -C after -D keeps raw mode and names the file; names from standard input
    // follow those of the command line.
    ProcessResult r = crawl(dir, {"-D", "out.dat", "-n", "2", "-", "-C", "out.bin", "b.png"}, names);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "b.png\nb.png\nc.png\n");
    EXPECT_EQ(r.err, "missing.png: No such file or directory\n");
    EXPECT_FALSE(exists(dir.path("out.dat")));
    std::string raw = readFile(dir.path("out.bin"));
    ASSERT_GT(raw.size(), 0u);
    EXPECT_EQ(raw.size() % morvane::descriptor_record_size, 0u);

    morvane::descriptor_reader reader;
    ASSERT_TRUE(reader.open(dir.path("out.bin").c_str()));
    int32_t link;
    float d[morvane::descriptor_floats];
    size_t records = 0, links = 0;
    while (reader.next(link, d)) {
        ++records;
        links += link != 0;
    }
    EXPECT_EQ(records, raw.size() / morvane::descriptor_record_size);
    EXPECT_EQ(links, 0u);
}

// The list on standard input goes on past blank lines, to its end.
TEST(crawler, names_from_standard_input_skip_blank_lines)
{
    const struct {
        const char* input;
        const char* crawled;
    } cases[] = {
        {"b.png\n\nc.png\n", "b.png\nc.png\n"},
        {"\n\nb.png\n \t\r\nc.png", "b.png\nc.png\n"},
        {"\n", ""},
    };
    TempDir dir;
    morvane_test::copyFile(sample_path("box.png"), dir.path("b.png"));
    morvane_test::copyFile(sample_path("LinuxLogo.jpg"), dir.path("c.png"));
    for (const auto& c : cases) {
        ProcessOptions names;
        names.input = c.input;
        ProcessResult r = crawl(dir, {"-D", "out.dat", "-n", "0", "-"}, names);
        EXPECT_EQ(r.status, 0) << c.input;
        EXPECT_EQ(r.out, c.crawled) << c.input;
        EXPECT_EQ(r.err, "") << c.input;
    }
}

TEST(crawler, tree_loading_and_its_failures)
{
    TempDir dir;
    morvane_test::copyFile(sample_path("HappyFish.jpg"), dir.path("a.png"));
    save_leaf_tree(dir.path("tree.bin"), 5);
    save_leaf_tree_to_database(dir.path("visual.db"), 77);
    morvane_test::writeFile(dir.path("empty.db"), "");

    // Noticed on the first view, after the first loadable image.
    ProcessResult r = crawl(dir, {"-C", "out.bin", "missing.png", "a.png"});
    EXPECT_EQ(r.status, 252);
    EXPECT_EQ(r.out, "a.png\n");
    EXPECT_EQ(r.err, "missing.png: No such file or directory\n"
                     "please specify a tree file or a database with -t or -v, or use the -D option.\n");

    r = crawl(dir, {"-C", "out.bin", "-t", "bad.tree", "-v", "visual.db", "a.png"});
    EXPECT_EQ(r.status, 253);
    EXPECT_EQ(r.out, "a.png\nbad.tree: failed to load tree.\n");
    EXPECT_NE(r.err.find("bad.tree: can't load tree.\n"), std::string::npos) << r.err;

    r = crawl(dir, {"-C", "out.bin", "-v", "empty.db", "a.png"});
    EXPECT_EQ(r.status, 253);
    EXPECT_NE(r.err.find("empty.db: can't load tree.\n"), std::string::npos) << r.err;
    r = crawl(dir, {"-C", "out.bin", "-v", "nowhere/x.db", "a.png"});
    EXPECT_EQ(r.status, 253);
    EXPECT_NE(r.err.find("nowhere/x.db: can't load tree.\n"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir.path("out.bin")));

    // Both: the database's tree is the one used.
    r = crawl(dir, {"-C", "out.bin", "-t", "tree.bin", "-v", "visual.db", "-n", "1", "-r", "0", "a.png"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto clusters = load_clusters(dir.path("out.bin"));
    ASSERT_FALSE(clusters->clusters.empty());
    for (const id_cluster* c : clusters->clusters) {
        EXPECT_EQ(c->histo.size(), 1u);
        EXPECT_EQ(c->get_freq(77), c->total);
    }
    // With the tree file alone its word is used; half of two views is 1.
    std::remove(dir.path("out.bin").c_str());
    r = crawl(dir, {"-C", "out.bin", "-t", "tree.bin", "-n", "2", "-r", "0.5", "a.png"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" clusters with less than 1 views. "), std::string::npos) << r.out;
    clusters = load_clusters(dir.path("out.bin"));
    for (const id_cluster* c : clusters->clusters)
        EXPECT_EQ(c->get_freq(5), c->total);

    // No views: nothing clustered, the file opened and left as it was.
    morvane_test::writeFile(dir.path("kept.bin"), "");
    r = crawl(dir, {"-C", "kept.bin", "-n", "0", "a.png"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a.png\nRemoved 0 clusters with less than 0 views. 0 points left (0)\n");
    EXPECT_EQ(readFile(dir.path("kept.bin")), "");
}

// A cluster file holds each image's clusters as one block: the pruning
// message of every image counts the clusters appended for it.
TEST(crawler, cluster_mode_appends_one_block_per_image)
{
    TempDir dir;
    save_leaf_tree(dir.path("tree.bin"), 3);
    morvane_test::copyFile(sample_path("box.png"), dir.path("a.png"));
    ProcessResult r = crawl(dir, {"-C", "out.bin", "-t", "tree.bin", "-n", "4", "-r", "0.5", "a.png", "a.png"});
    EXPECT_EQ(r.status, 0) << r.err;
    int kept[2] = {-1, -1}, removed;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "a.png\nRemoved %d clusters with less than 2 views. %d points left (%*d)\n",
                          &removed, &kept[0]), 2) << r.out;
    size_t second = r.out.find("a.png\n", 6);
    ASSERT_NE(second, std::string::npos);
    ASSERT_EQ(std::sscanf(r.out.c_str() + second, "a.png\nRemoved %d clusters with less than 2 views. %d points left",
                          &removed, &kept[1]), 2) << r.out;
    auto clusters = load_clusters(dir.path("out.bin"));
    EXPECT_GT(kept[0], 0);
    EXPECT_EQ(int(clusters->clusters.size()), kept[0] + kept[1]);
    for (const id_cluster* c : clusters->clusters)
        EXPECT_GE(c->total, 2u);
}

// The blocks of each run, in order: the run's output and where each block ends.
struct run_blocks {
    std::string bytes;
    std::vector<size_t> ends;
};

// True when shared, from pos, is the runs' remaining blocks, each run's in
// its order, switching between runs only where a block ends. Blocks of
// different runs may share a prefix, so every run that fits is tried.
bool blocks_from(const std::string& shared, size_t pos, const std::vector<run_blocks>& runs,
                 std::vector<size_t>& next)
{
    if (pos == shared.size()) {
        for (size_t i = 0; i < runs.size(); ++i)
            if (next[i] != runs[i].ends.size())
                return false;
        return true;
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const run_blocks& r = runs[i];
        if (next[i] == r.ends.size())
            continue;
        size_t begin = next[i] == 0 ? 0 : r.ends[next[i] - 1];
        size_t len = r.ends[next[i]] - begin;
        if (shared.compare(pos, len, r.bytes, begin, len) != 0)
            continue;
        ++next[i];
        if (blocks_from(shared, pos + len, runs, next))
            return true;
        --next[i];
    }
    return false;
}

testing::AssertionResult interleaved_by_blocks(const std::string& shared, const std::vector<run_blocks>& runs)
{
    std::vector<size_t> next(runs.size(), 0);  // index of each run's next block
    if (blocks_from(shared, 0, runs, next))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the shared file is not the runs' blocks interleaved whole";
}

// Four crawlers on their own images append to one file at once. Each run
// alone first: its output, and its block ends from the runs of its first
// k units (views in raw mode, images in cluster mode), since every run draws
// the same random sequence. The runs of one k go side by side.
void check_four_at_once(const std::vector<std::string>& mode, const std::vector<std::vector<std::string>>& units,
                        bool units_are_views)
{
    TempDir dir;
    // A word of its own for every run, so that cluster blocks of different runs differ.
    for (size_t i = 0; i < units.size(); ++i)
        save_leaf_tree(dir.path("tree" + std::to_string(i) + ".bin"), uint32_t(i + 1));
    std::vector<run_blocks> runs(units.size());
    std::vector<std::vector<std::string>> lines(units.size());
    for (size_t k = 1; k <= units[0].size(); ++k) {
        std::vector<std::unique_ptr<ChildProcess>> children;
        for (size_t i = 0; i < units.size(); ++i) {
            std::vector<std::string> args = mode;
            args.insert(args.end(), {"out" + std::to_string(i) + "_" + std::to_string(k), "-t",
                                    "tree" + std::to_string(i) + ".bin"});
            if (units_are_views)
                args.insert(args.end(), {"-n", std::to_string(k), units[i][0]});
            else
                args.insert(args.end(), units[i].begin(), units[i].begin() + k);
            lines[i] = args;
            children.emplace_back(new ChildProcess(dir.dir, crawler_args(args)));
        }
        for (size_t i = 0; i < units.size(); ++i) {
            ProcessResult r = children[i]->wait();
            ASSERT_EQ(r.status, 0) << r.err;
            std::string bytes = readFile(dir.path(lines[i][mode.size()]));
            size_t last = runs[i].ends.empty() ? 0 : runs[i].ends.back();
            ASSERT_EQ(bytes.compare(0, last, runs[i].bytes, 0, last), 0) << "run " << i << " is not repeatable";
            if (bytes.size() > last)  // an empty block leaves no trace
                runs[i].ends.push_back(bytes.size());
            runs[i].bytes = bytes;
        }
    }
    for (size_t i = 0; i < runs.size(); ++i)
        ASSERT_EQ(runs[i].ends.size(), units[i].size()) << "run " << i << " has empty blocks";
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (std::vector<std::string> args : lines) {
        args[mode.size()] = "shared";
        children.emplace_back(new ChildProcess(dir.dir, crawler_args(args)));
    }
    for (auto& c : children) {
        ProcessResult r = c->wait();
        EXPECT_EQ(r.status, 0) << r.err;
    }
    std::string shared = readFile(dir.path("shared"));
    size_t total = 0;
    for (const run_blocks& r : runs)
        total += r.bytes.size();
    EXPECT_EQ(shared.size(), total);
    EXPECT_TRUE(interleaved_by_blocks(shared, runs));
}

TEST(crawler, four_raw_crawlers_append_to_one_file_at_once)
{
    // Two views of each image, a block each.
    check_four_at_once({"-D"},
                       {{sample_path("box.png"), ""},
                        {sample_path("LinuxLogo.jpg"), ""},
                        {sample_path("HappyFish.jpg"), ""},
                        {sample_path("blox.jpg"), ""}},
                       true);
}

TEST(crawler, four_cluster_crawlers_append_to_one_file_at_once)
{
    // Two images each, a block each.
    check_four_at_once({"-n", "1", "-r", "0", "-C"},
                       {{sample_path("box.png"), sample_path("pic1.png")},
                        {sample_path("LinuxLogo.jpg"), sample_path("WindowsLogo.jpg")},
                        {sample_path("HappyFish.jpg"), sample_path("smarties.png")},
                        {sample_path("blox.jpg"), sample_path("butterfly.jpg")}},
                       false);
}

TEST(crawler, a_block_that_cannot_be_written_is_taken_back)
{
    TempDir dir;
    save_leaf_tree(dir.path("tree.bin"), 1);
    morvane_test::copyFile(sample_path("box.png"), dir.path("a.png"));
    // Earlier whole records, of each kind.
    const std::string head(5 * morvane::descriptor_record_size, 'h');
    const std::string cluster_head = cluster_values(std::vector<int64_t>(1200, -1), {3, 4});

    // The first view's block alone, for its size.
    morvane_test::writeFile(dir.path("one.dat"), head);
    ProcessResult r = crawl(dir, {"-D", "one.dat", "-n", "1", "a.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string one = readFile(dir.path("one.dat"));
    ASSERT_GT(one.size(), head.size() + 4096) << "the block should be larger than a stdio buffer";

    // Room for the first block and part of the second: the second is taken
    // back, the run of this image stops, the next image fails too.
    morvane_test::writeFile(dir.path("out.dat"), head);
    ProcessOptions limited;
    limited.file_size_limit = (long long)one.size() + 3000;
    r = crawl(dir, {"-D", "out.dat", "-n", "2", "a.png", "a.png"}, limited);
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.out, "a.png\na.png\n");
    EXPECT_EQ(r.err, "out.dat: File too large, block not appended\nout.dat: File too large, block not appended\n");
    EXPECT_EQ(readFile(dir.path("out.dat")), one);

    // Cluster mode: the image's block goes as a whole.
    morvane_test::writeFile(dir.path("out.bin"), cluster_head);
    limited.file_size_limit = (long long)cluster_head.size() + 10;
    r = crawl(dir, {"-C", "out.bin", "-t", "tree.bin", "-n", "1", "-r", "0", "a.png"}, limited);
    EXPECT_EQ(r.status, 254);
    EXPECT_NE(r.err.find("out.bin: File too large, block not appended\n"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(dir.path("out.bin")), cluster_head);
}

// Records appended after a cut one would all be read shifted: a file that
// ends in one is left as it is, said once, and the run ends as for a failed
// append. Cut back to the byte the message names, the file takes the records.
TEST(crawler, a_file_ending_in_a_cut_record_is_not_appended_to)
{
    TempDir dir;
    save_leaf_tree(dir.path("tree.bin"), 3);
    morvane_test::copyFile(sample_path("box.png"), dir.path("a.png"));
    const std::string two_records(2 * morvane::descriptor_record_size, '\0');
    const struct {
        const char* mode;
        std::string earlier;  // whole records, then a cut one
        size_t whole;
    } cases[] = {
        {"-D", two_records + std::string(100, '\0'), two_records.size()},
        // A cluster, then one whose only pair lost its count.
        {"-C", cluster_values({-1}, {5, 2}) + cluster_values({-1}, {7}), 12},
        {"-C", cluster_values({-1}, {5, 2}) + cluster_values({-1}, {}), 12},
    };
    for (const auto& c : cases) {
        const std::string out = dir.path("out");
        morvane_test::writeFile(out, c.earlier);
        const std::vector<std::string> args = {c.mode, "out", "-t", "tree.bin", "-n", "2", "-r", "0", "a.png", "a.png"};
        ProcessResult r = crawl(dir, args);
        EXPECT_EQ(r.status, 254) << c.mode;
        EXPECT_EQ(r.err, "out: ends in a cut record: the last whole record ends at byte " + std::to_string(c.whole) +
                             " of " + std::to_string(c.earlier.size()) + "; nothing appended\n")
            << c.mode;
        EXPECT_TRUE(readFile(out) == c.earlier) << c.mode << ": the file changed";

        std::filesystem::resize_file(out, c.whole);
        r = crawl(dir, args);
        EXPECT_EQ(r.status, 0) << c.mode << r.err;
        const std::string now = readFile(out);
        EXPECT_TRUE(now.compare(0, c.whole, c.earlier, 0, c.whole) == 0) << c.mode << ": earlier records changed";
        ASSERT_GT(now.size(), c.whole) << c.mode;
        if (c.mode == std::string("-D")) {
            EXPECT_EQ(now.size() % morvane::descriptor_record_size, 0u);
        } else {
            auto clusters = load_clusters(out);
            ASSERT_GT(clusters->clusters.size(), 1u);
            EXPECT_EQ((*clusters->clusters.begin())->histo, (id_cluster::histogram{{5, 2}}));
        }
    }
}

// Every image's output fails to open; the views' frames must not pile up in
// the tracker (a frame left behind hands its pyramid to a later view of
// another size).
TEST(crawler, an_output_file_that_cannot_be_opened)
{
    TempDir dir;
    save_leaf_tree(dir.path("tree.bin"), 1);
    morvane_test::copyFile(sample_path("box.png"), dir.path("a.png"));
    morvane_test::copyFile(sample_path("LinuxLogo.jpg"), dir.path("b.png"));
    const std::vector<std::string> images = {"a.png", "b.png", "a.png", "b.png", "a.png", "b.png", "a.png"};
    std::vector<std::string> args = {"-D", "nowhere/out.dat", "-n", "1"};
    args.insert(args.end(), images.begin(), images.end());
    ProcessResult r = crawl(dir, args);
    EXPECT_EQ(r.status, 254) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "a.png\nb.png\na.png\nb.png\na.png\nb.png\na.png\n");
    EXPECT_EQ(r.err, "nowhere/out.dat: No such file or directory\n");  // once

    args = {"-C", "nowhere/out.bin", "-t", "tree.bin", "-n", "1", "-r", "0", "a.png", "b.png"};
    r = crawl(dir, args);
    EXPECT_EQ(r.status, 254) << r.err;
    EXPECT_EQ(r.signal, 0);
}

}
