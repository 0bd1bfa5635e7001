// The vocabulary tree: descending 800 real descriptors through full trees of
// 4^6 and 4^8 leaves, beside cv::FAST on one 640x480 frame; building a tree
// from 100k real descriptor records on one thread and on all cores.
#include "morvane/descfile.h"
#include "morvane/handles.h"
#include "morvane/kmeantree.h"
#include "morvane/testing/sample_data.h"
#include "morvane/testing/sample_patches.h"
#include "morvane/testing/timing.h"

#include <omp.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using morvane_test::elapsed_us;
using morvane_test::median;
using morvane_test::median_of;
using node_t = kmean_tree::node_t;

// A full tree whose children spread around their parent, narrower at every level.
node_t* full_tree(std::mt19937& g, const float* centre, float spread, int depth)
{
    node_t* n = new node_t();
    n->mean.set(centre);
    // A leaf ends the recursion, so depth 6 gives 4^6 = 4096 leaves and depth 8 gives 65536.
    if (depth == 0)
        return n;
    std::normal_distribution<float> noise(0, spread);
    float child[256];
    for (node_t*& c : n->children) {
        for (int i = 0; i < 256; ++i)
            child[i] = centre[i] + noise(g);
        // The spread shrinks from 0.5 to 0.35 to 0.245 and so on. Children are built depth first
        // from one generator, so the same seed, centre and depth reproduce the same tree.
        c = full_tree(g, child, spread * 0.7f, depth - 1);
    }
    return n;
}

const char* images[] = {"graf1.png", "graf3.png", "box.png", "box_in_scene.png", "fruits.jpg", "building.jpg",
                        "baboon.jpg", "leuvenA.jpg", "leuvenB.jpg", "home.jpg", "messi5.jpg",
                        "aero1.jpg", "aero3.jpg", "butterfly.jpg", "board.jpg", "left01.jpg", "right01.jpg",
                        "orange.jpg", "apple.jpg", "HappyFish.jpg", "blox.jpg", "pic1.png", "pic3.png"};

// Output of the builder's progress lines goes to /dev/null while it is timed.
struct quiet_stdout {
    int saved;
    quiet_stdout()
    {
        // Text already buffered has to leave before descriptor 1 is switched, or it would end up
        // in /dev/null.
        std::fflush(stdout);
        saved = dup(1);
        morvane::file_ptr null(std::fopen("/dev/null", "w"));
        // Descriptor 1 becomes its own duplicate of the /dev/null descriptor, so it stays usable
        // after the local handle is gone.
        dup2(fileno(null.get()), 1);
    }
    // Flushing comes first: what the builder left in the buffer must go to /dev/null, not into the
    // report once descriptor 1 is restored.
    ~quiet_stdout()
    {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

}

int main()
{
    const std::string data = morvane_test::sample_folder();
    // The process id keeps runs at the same time from writing to each other's file.
    std::string desc_path = "/tmp/morvane_bench_" + std::to_string(getpid()) + ".dat";
    size_t records;
    {
        morvane::file_ptr f(std::fopen(desc_path.c_str(), "wb"));
        std::vector<std::string> names(std::begin(images), std::end(images));
        std::vector<cv::Point2f> shifts;
        for (float u : {0.0f, 0.25f, 0.5f, 0.75f})
            for (float v : {0.0f, 0.5f})
                shifts.emplace_back(u, v);
        // 23 images at 8 sub-pixel shifts make 184 combinations, so reaching 100000 records takes
        // about 544 from each on average.
        records = morvane_test::write_sample_descriptors(f.get(), data, names, 1000, shifts);
        // The close is tested first because buffered writes may fail only there; it also has to
        // happen before the file is mapped and read below.
        if (!morvane::close_file(f) || records < 100000) {
            std::fprintf(stderr, "%s: only %zu records written\n", desc_path.c_str(), records);
            return 1;
        }
    }
    morvane::descriptor_map map;
    if (!map.open(desc_path.c_str()))
        return 1;

    // 800 descriptors of one image, as a frame would give.
    std::vector<const float*> probes;
    // The highest index is 799 * 7 = 5593, well inside the 100000 records required above. The
    // probes are pointers obtained from the map, so it must outlive them.
    for (size_t i = 0; i < 800; ++i)
        probes.push_back(map.descriptor(i * 7));

    // The clone gives the crop its own compact rows instead of a view into the wider image.
    cv::Mat frame = cv::imread(data + "/graf1.png", cv::IMREAD_GRAYSCALE)(cv::Rect(0, 0, 640, 480)).clone();
    std::vector<cv::KeyPoint> corners;
    auto fast = [&] { cv::FAST(frame, corners, 20, true); };

    std::printf("Descending 800 real descriptors, median of 101 runs, each beside one cv::FAST\n");
    std::vector<float> centre(map.descriptor(0), map.descriptor(0) + 256);
    for (int depth : {6, 8}) {
        std::mt19937 g(depth);
        std::unique_ptr<node_t> tree(full_tree(g, centre.data(), 0.5f, depth));
        unsigned leaves = 0;
        tree->assign_leaf_ids(&leaves);
        // As the loaders and the builder leave it.
        tree->pack();
        // Summing the ids gives the descents a visible result, so the compiler cannot drop them;
        // the test after the timing reads it.
        unsigned sum = 0;
        auto descend = [&] {
            for (const float* p : probes)
                sum += tree->get_id(p);
        };
        // Allocated once outside the timed calls, with one slot per probe, and shared by the
        // packed and unpacked runs.
        std::vector<unsigned> words(probes.size());
        auto descend_all = [&] { tree->get_ids(probes.data(), probes.size(), words.data()); };
        // The same tree walked node by node, without its packed copy.
        std::mt19937 same(depth);
        // Seeding with the same depth repeats the random draws, so both trees have equal means and
        // differ only in packing.
        std::unique_ptr<node_t> plain(full_tree(same, centre.data(), 0.5f, depth));
        unsigned plain_leaves = 0;
        plain->assign_leaf_ids(&plain_leaves);
        auto descend_plain = [&] { plain->get_ids(probes.data(), probes.size(), words.data()); };
        // Alternate them, so that all see the same load of the machine.
        descend();
        // One untimed run of each warms the caches and lets the corner vector grow before sampling
        // starts.
        descend_all();
        descend_plain();
        fast();
        std::vector<double> t_tree, t_all, t_plain, t_fast;
        for (int i = 0; i < 101; ++i) {
            t_tree.push_back(elapsed_us(descend));
            t_all.push_back(elapsed_us(descend_all));
            t_plain.push_back(elapsed_us(descend_plain));
            t_fast.push_back(elapsed_us(fast));
        }
        double us = median(t_tree), us_all = median(t_all), us_plain = median(t_plain), us_fast = median(t_fast);
        // Microseconds for 800 descents become nanoseconds for one: 40 us * 1000 / 800 = 50 ns.
        std::printf("  tree of 4^%d = %6u leaves, get_id one by one: %8.1f ns per descriptor, %8.1f us per 800\n",
                    depth, leaves, us * 1000 / 800, us);
        std::printf("  tree of 4^%d = %6u leaves, get_ids all 800:   %8.1f ns per descriptor, %8.1f us per 800\n",
                    depth, leaves, us_all * 1000 / 800, us_all);
        std::printf("  tree of 4^%d, not packed, get_ids all 800:   %8.1f ns per descriptor, %8.1f us per 800\n",
                    depth, us_plain * 1000 / 800, us_plain);
        std::printf("  cv::FAST (threshold 20, non-max) on one 640x480 frame: %8.1f us, %zu corners"
                    "  (800 descents / FAST: %.2f one by one, %.2f all at once, %.2f not packed)\n",
                    us_fast, corners.size(), us / us_fast, us_all / us_fast, us_plain / us_fast);
        if (sum == 0)
            std::printf("(no word)\n");
    }

    std::printf("Building a tree from %zu real descriptor records (depth 6, min size 16), max 100000 used\n",
                records);
    int cores = omp_get_num_procs();
    for (int threads : {1, cores}) {
        omp_set_num_threads(threads);
        std::unique_ptr<node_t> tree;
        auto a = std::chrono::steady_clock::now();
        {
            // The inner block ends before the result is printed, so stdout is back by then.
            quiet_stdout q;
            tree.reset(kmean_tree::build_from_data(desc_path.c_str(), 6, 16, 100000));
        }
        auto b = std::chrono::steady_clock::now();
        // A failed build leaves the pointer null and is reported as 0 leaves.
        std::printf("  %2d thread%s: %7.2f s, %d leaves\n", threads, threads == 1 ? " " : "s",
                    std::chrono::duration<double>(b - a).count(), tree ? tree->count_leafs() : 0);
        if (tree && threads == cores) {
            unsigned sum = 0;
            double us = median_of(101, [&] {
                for (const float* p : probes)
                    sum += tree->get_id(p);
            });
            std::printf("  descending this tree: %.1f ns per descriptor, %.1f us per 800 (%u)\n", us * 1000 / 800, us,
                        sum % 7);
        }
    }
    // Both builds open the file by its path, so it can go only after the loop.
    std::remove(desc_path.c_str());
    return 0;
}
