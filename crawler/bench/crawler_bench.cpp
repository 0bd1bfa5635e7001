// The crawler on one core: random views per second of a 640x480 image in
// raw mode (-D) and cluster mode (-C), beside the OpenCV routine a user would
// otherwise run on the same views (cv::warpPerspective and ORB with 800
// keypoints, detection and description). Then build_clusters, run as a
// process, on the clusters of six images crawled as the sample-data script
// crawls them.

#include "crawler/pic_randomizer.h"

#include "morvane/descfile.h"
#include "morvane/id_cluster.h"
#include "morvane/kmeantree.h"
#include "morvane/testing/processes.h"
#include "morvane/testing/sample_data.h"
#include "morvane/testing/temp_files.h"
#include "morvane/testing/timing.h"

#include <omp.h>
#include <sys/wait.h>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using morvane_test::sample_path;
using morvane_test::elapsed_us;

// Views per second of one crawler mode over n views of the image.
double crawl_rate(const std::string& image, bool raw, const std::string& output, const char* tree, int views)
{
    pic_randomizer crawler;
    crawler.descriptors_only = raw;
    crawler.output_file = output.c_str();
    crawler.tree_file = tree;
    crawler.nb_views = views;
    crawler.min_view_rate = 0.3f;
    if (!crawler.load_image(image.c_str()))
        std::exit(1);
    // Warm up: the tracker, the tree and the descriptor tables.
    crawler.nb_views = 2;
    crawler.run();
    crawler.load_image(image.c_str());
    crawler.nb_views = views;
    double us = elapsed_us([&] { crawler.run(); });
    return views / (us * 1e-6);
}

// The same random views through warpPerspective and ORB.
double opencv_rate(const std::string& image, int views, double* keypoints)
{
    pic_randomizer crawler;
    crawler.load_image(image.c_str());
    std::vector<cv::Mat> homographies;
    std::vector<cv::Size> sizes;
    for (int i = 0; i < views; ++i) {
        cv::Mat& v = crawler.gen_view();
        homographies.push_back(crawler.H_mat.clone());
        sizes.push_back(v.size());
    }
    cv::Ptr<cv::ORB> orb = cv::ORB::create(800);
    std::vector<cv::KeyPoint> kps;
    cv::Mat desc, view;
    long found = 0;
    double us = elapsed_us([&] {
        for (int i = 0; i < views; ++i) {
            cv::warpPerspective(crawler.image, view, homographies[i], sizes[i],
                                cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
            orb->detectAndCompute(view, cv::noArray(), kps, desc);
            found += long(kps.size());
        }
    });
    *keypoints = double(found) / views;
    return views / (us * 1e-6);
}

double run_process(const std::vector<std::string>& args, const std::string& dir)
{
    int status = -1;
    double us = elapsed_us([&] {
        pid_t pid = morvane_test::start_process(dir, args, {"", dir + "/build_clusters.log", ""});
        waitpid(pid, &status, 0);
    });
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", args[0].c_str());
        std::exit(1);
    }
    return us;
}

}

int main()
{
    omp_set_num_threads(1);
    cv::setNumThreads(1);
    const morvane_test::TempDir scratch("crawler_bench");
    const std::string& dir = scratch.dir;
    const std::string image = sample_path("stuff.jpg");  // 640 x 480

    // A tree of up to 4^5 words from raw descriptors of the training images of the sample data.
    const std::string raw = dir + "/descriptors.dat";
    const char* training[] = {"box.png", "home.jpg", "fruits.jpg", "graf1.png", "baboon.jpg", "building.jpg"};
    {
        pic_randomizer crawler;
        crawler.descriptors_only = true;
        crawler.output_file = raw.c_str();
        crawler.nb_views = 40;
        for (const char* t : training)
            if (crawler.load_image(sample_path(t).c_str()))
                crawler.run();
    }
    omp_set_num_threads(omp_get_num_procs());
    std::unique_ptr<kmean_tree::node_t> tree(kmean_tree::build_from_data(raw.c_str(), 5, 32, 60000));
    omp_set_num_threads(1);
    const std::string tree_file = dir + "/tree.bin";
    if (!tree || !tree->save(tree_file.c_str()))
        return 1;

    const int views = 200;
    const double raw_rate = crawl_rate(image, true, dir + "/views.dat", 0, views);
    // The timed run's records, after those of the two warm-up views.
    const double raw_keypoints =
        double(std::filesystem::file_size(dir + "/views.dat")) / morvane::descriptor_record_size / (views + 2);
    const double cluster_rate = crawl_rate(image, false, dir + "/views.bin", tree_file.c_str(), views);
    double orb_keypoints = 0;
    const double orb_rate = opencv_rate(image, views, &orb_keypoints);

    // build_clusters on the clusters of the sample data's six object images, 40 views each.
    const std::string crawled = dir + "/crawled.bin";
    const char* objects[] = {"box.png", "home.jpg", "leuvenA.jpg", "fruits.jpg", "graf1.png", "baboon.jpg"};
    {
        pic_randomizer crawler;
        crawler.output_file = crawled.c_str();
        crawler.tree_file = tree_file.c_str();
        crawler.nb_views = 40;
        for (const char* o : objects)
            if (crawler.load_image(sample_path(o).c_str()))
                crawler.run();
    }
    id_cluster_collection loaded(id_cluster_collection::QUERY_NORMALIZE);
    loaded.load(crawled.c_str());
    const double merge_us =
        run_process({BUILD_CLUSTERS, "-t", tree_file, "-c", crawled, "-o", dir + "/merged.bin"}, dir);
    const double convert_us =
        run_process({BUILD_CLUSTERS, "-T", "-1", "-t", tree_file, "-c", crawled, "-o", dir + "/copy.bin"}, dir);

    std::printf("crawler, one core, %s (%dx%d), %d views, tree of %d words:\n", "stuff.jpg", 640, 480, views,
                tree->count_leafs());
    std::printf("  raw mode (-D):           %8.1f views/s (%.0f keypoints per view)\n", raw_rate, raw_keypoints);
    std::printf("  cluster mode (-C):       %8.1f views/s\n", cluster_rate);
    std::printf("  warpPerspective + ORB(800) detectAndCompute: %8.1f views/s (%.0f keypoints per view)\n",
                orb_rate, orb_keypoints);
    std::printf("build_clusters on %zu clusters of 6 images x 40 views:\n", loaded.clusters.size());
    std::printf("  merge at 0.7 (-t -c -o): %8.1f ms\n", merge_us / 1000);
    std::printf("  conversion only (-T -1): %8.1f ms\n", convert_us / 1000);
    return 0;
}
