// The pipelined keypoint tracker on the frames of a real movie, side by side
// with the OpenCV pipeline a user would otherwise write for the same job:
// ORB (800 keypoints, detect and compute), cv::calcOpticalFlowPyrLK of the
// previous frame's points, and brute-force Hamming matching against the
// previous frame's descriptors. Both run with their default threads.
//
// The tracker works with a vocabulary tree that the library builds from
// descriptors of the tracker's own keypoints on later frames of the same
// movie, and with id clusters gathered from its tracks over those frames.
// Then: per-frame medians of stage 1, stage 2 and the whole call after a
// warm-up; how well the movie is tracked; and the resident memory over 600
// frames of the still camera with the programs' clean-up (512-frame limit).

#include "morvane/descfile.h"
#include "morvane/handles.h"
#include "morvane/kpttracker.h"
#include "morvane/pyrimage.h"
#include "morvane/testing/sample_data.h"

#include <omp.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/video/tracking.hpp>
#include <opencv2/videoio.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double resident_mb()
{
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * double(sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

// The tracker with its two stages timed where they run, set up as the
// graphical programs set it up.
class timed_tracker : public kpt_tracker {
public:
    double stage_ms[2] = {0, 0};
    int beside = 0, both = 0;  // calls with both stages, and with stage 2 off thread 0

    timed_tracker(int w, int h) : kpt_tracker(w, h, pyramid_levels_for_height(h), 16) {}

    pyr_frame* process_frame_pipeline(cv::Mat image) override
    {
        stage_ms[0] = stage_ms[1] = 0;
        return run_pipeline(
            std::move(image),
            [this](pyr_frame* f) {
                clock_type::time_point s = clock_type::now();
                prepare_frame(f);
                stage_ms[0] = ms_since(s);
            },
            [this](pyr_frame* f) {
                clock_type::time_point s = clock_type::now();
                finish_frame(f);
                stage_ms[1] = ms_since(s);
                stage2_thread = omp_get_thread_num();
            });
    }

    pyr_frame* timed_call(cv::Mat image)
    {
        const bool two = !image.empty() && pipeline_stage;
        stage2_thread = 0;
        pyr_frame* f = process_frame_pipeline(std::move(image));
        both += two;
        beside += two && stage2_thread != 0;
        return f;
    }

private:
    int stage2_thread = 0;
};

// What the programs do after each frame.
void clean_up(kpt_tracker& t)
{
    t.remove_unmatched_tracks(t.get_nth_frame_it(2));
    t.remove_frame(t.get_nth_frame(512));
}

struct vocabulary_files {
    std::string tree, clusters;
    size_t descriptors = 0, leaves = 0, clusters_made = 0;
    double build_s = 0;
};

vocabulary_files make_vocabulary(const std::vector<cv::Mat>& frames)
{
    vocabulary_files v;
    std::string dir = "/tmp/morvane_kpttracker_bench_" + std::to_string(getpid());
    std::string desc = dir + "_desc.dat";
    v.tree = dir + "_tree.bin";
    v.clusters = dir + "_clusters.bin";

    // Descriptors of every keypoint of every other frame.
    {
        kpt_tracker t(frames[0].cols, frames[0].rows, 4, 16);
        morvane::file_ptr out(std::fopen(desc.c_str(), "wb"));
        for (size_t i = 0; i < frames.size(); i += 2) {
            pyr_frame* f = t.process_frame(frames[i]);
            for (bucket2d<tkeypoint>::iterator it = f->points.begin(); !it.end(); ++it)
                v.descriptors += morvane::write_descriptor(out.get(), static_cast<pyr_keypoint*>(*it)->descriptor, -1);
            clean_up(t);
        }
        morvane::close_file(out);
    }
    clock_type::time_point s = clock_type::now();
    std::fflush(stdout);
    int saved = dup(1);
    std::freopen("/dev/null", "w", stdout);  // the builder reports every leaf
    std::unique_ptr<kmean_tree::node_t> tree(kmean_tree::build_from_data(desc.c_str(), 6, 20, 0));
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    v.build_s = ms_since(s) / 1000;
    std::remove(desc.c_str());
    if (!tree || !tree->save(v.tree.c_str()))
        return vocabulary_files();
    v.leaves = tree->count_leafs();

    // One cluster per track of at least 5 keypoints, taken when it ends.
    kpt_tracker t(frames[0].cols, frames[0].rows, 4, 16);
    t.load_tree(v.tree.c_str());
    id_cluster_collection c(id_cluster_collection::QUERY_NORMALIZE);
    for (const cv::Mat& im : frames) {
        t.process_frame(im);
        if (tframe* old = t.get_nth_frame(2)) {
            for (bucket2d<tkeypoint>::iterator it = old->points.begin(); !it.end(); ++it) {
                if (it->matches.next || !it->track_is_longer(5))
                    continue;
                id_cluster* cl = new id_cluster();
                for (tkeypoint* p = *it; p; p = p->matches.prev)
                    if (uint32_t w = static_cast<pyr_keypoint*>(p)->id)
                        cl->add(w, 1);
                if (cl->total)
                    c.add_cluster(cl);
                else
                    delete cl;
            }
        }
        clean_up(t);
    }
    v.clusters_made = c.clusters.size();
    c.save(v.clusters.c_str());
    return v;
}

struct opencv_pipeline {
    cv::Ptr<cv::ORB> orb = cv::ORB::create(800);
    cv::BFMatcher matcher{cv::NORM_HAMMING};
    cv::Mat prev_image, prev_desc;
    std::vector<cv::Point2f> prev_points;
    std::vector<cv::KeyPoint> kps;
    cv::Mat desc;
    std::vector<cv::Point2f> flowed;
    std::vector<unsigned char> status;
    std::vector<float> err;
    std::vector<cv::DMatch> matches;
    size_t nb_matches = 0, nb_flowed = 0;
    int max_level;

    explicit opencv_pipeline(int levels) : max_level(levels - 1) {}

    void frame(const cv::Mat& im)
    {
        orb->detectAndCompute(im, cv::noArray(), kps, desc);
        if (!prev_points.empty()) {
            // The tracker's flow settings: its window (16 is the half-size of
            // a 33x33 window there), its levels, its criteria.
            cv::calcOpticalFlowPyrLK(prev_image, im, prev_points, flowed, status, err, cv::Size(33, 33),
                                     max_level,
                                     cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 3, 0.1));
            nb_flowed += std::count(status.begin(), status.end(), 1);
            matcher.match(desc, prev_desc, matches);
            nb_matches += matches.size();
        }
        prev_image = im;
        prev_desc = desc.clone();
        cv::KeyPoint::convert(kps, prev_points);
    }
};

}

int main()
{
    const int warm_up = 20, timed = 150, memory_frames = 600;
    std::vector<cv::Mat> frames = morvane_test::grey_movie_frames("vtest.avi", warm_up + timed);
    std::vector<cv::Mat> later = morvane_test::grey_movie_frames("vtest.avi", 120, false, 650);
    if ((int)frames.size() < warm_up + timed || later.size() < 100) {
        std::fprintf(stderr, "%s: unable to read the frames.\n", morvane_test::sample_path("vtest.avi").c_str());
        return 1;
    }
    const cv::Size size = frames[0].size();
    std::printf("vtest.avi, %dx%d grey; OpenMP threads %d, OpenCV threads %d\n", size.width, size.height,
                omp_get_max_threads(), cv::getNumThreads());

    vocabulary_files voc = make_vocabulary(later);
    if (voc.tree.empty()) {
        std::fprintf(stderr, "vocabulary: building failed.\n");
        return 1;
    }
    std::printf("vocabulary: %zu descriptors of frames 650-769, depth 6, %zu leaves, built in %.1f s; "
                "%zu id clusters from its tracks\n",
                voc.descriptors, voc.leaves, voc.build_s, voc.clusters_made);

    // The pipelined call and the OpenCV pipeline, frame by frame in turns.
    timed_tracker t(size.width, size.height);
    t.load_tree(voc.tree.c_str());
    t.load_clusters(voc.clusters.c_str());
    opencv_pipeline cv_pipe(t.nb_levels);
    std::vector<double> stage1, stage2, whole, theirs;
    double matched = 0, kept = 0;
    size_t keypoints = 0;
    for (int i = 0; i < (int)frames.size(); ++i) {
        clock_type::time_point s = clock_type::now();
        pyr_frame* f = t.timed_call(frames[i]);
        double ms = ms_since(s);
        double s1 = t.stage_ms[0], s2 = t.stage_ms[1];
        s = clock_type::now();
        cv_pipe.frame(frames[i]);
        double cv_ms = ms_since(s);
        if (f) {
            if (tframe* lf = t.get_nth_frame(1)) {
                for (bucket2d<tkeypoint>::iterator it = lf->points.begin(); !it.end(); ++it)
                    matched += it->matches.next != 0;
                kept += lf->points.size();
            }
            keypoints += f->points.size();
            clean_up(t);
        }
        if (i >= warm_up) {
            stage1.push_back(s1);
            stage2.push_back(s2);
            whole.push_back(ms);
            theirs.push_back(cv_ms);
        }
    }
    std::vector<int> lengths;
    for (ttrack* tr = t.track_list; tr; tr = tr->tracks_link.next)
        lengths.push_back(tr->length);
    std::sort(lengths.begin(), lengths.end());

    std::printf("\nper frame, median of %d frames after %d of warm-up (ms):\n", timed, warm_up);
    std::printf("  stage 1 (pyramid, detection, descriptors)      %8.3f\n", median(stage1));
    std::printf("  stage 2 (words, append, matching, clusters)    %8.3f\n", median(stage2));
    std::printf("  whole pipelined call                           %8.3f\n", median(whole));
    std::printf("  OpenCV: ORB 800 + calcOpticalFlowPyrLK + BF    %8.3f\n", median(theirs));
    std::printf("  ratio whole / OpenCV                           %8.3f   target <= 0.333\n",
                median(whole) / median(theirs));
    std::printf("  stage 2 ran on another thread than stage 1 in %d of %d calls\n", t.beside, t.both);
    std::printf("  keypoints per frame %.0f; OpenCV flowed %.0f, matched %.0f per frame\n",
                double(keypoints) / (frames.size() - 1), double(cv_pipe.nb_flowed) / (frames.size() - 1),
                double(cv_pipe.nb_matches) / (frames.size() - 1));
    std::printf("\ntracking over %zu frames: %.1f%% of a frame's keypoints matched in the next; "
                "median length of the %zu live tracks %d\n",
                frames.size(), 100 * matched / kept, lengths.size(), lengths.empty() ? 0 : lengths[lengths.size() / 2]);

    // Where the time of a frame goes: the steps of the direct call, one thread.
    {
        timed_tracker d(size.width, size.height);
        d.load_tree(voc.tree.c_str());
        d.load_clusters(voc.clusters.c_str());
        std::unique_ptr<keypoint[]> scratch(new keypoint[kpt_tracker::max_keypoints]);
        std::vector<double> pyramid, detector, described, words, matching, ncc;
        for (int i = 0; i < (int)frames.size(); ++i) {
            pyr_frame* f = d.create_frame(frames[i]);
            clock_type::time_point s = clock_type::now();
            f->pyr->build();
            double p_ms = ms_since(s);
            s = clock_type::now();
            d.detector->detect(f->pyr.get(), scratch.get(), kpt_tracker::max_keypoints);
            double det_ms = ms_since(s);
            s = clock_type::now();
            d.detect_keypoints(f);
            double desc_ms = ms_since(s) - det_ms;
            s = clock_type::now();
            d.traverse_tree(f);
            double w_ms = ms_since(s);
            f->append_to(d);
            s = clock_type::now();
            d.track_ncclk(f, static_cast<pyr_frame*>(d.get_nth_frame(1)));
            double m_ms = ms_since(s);
            if (i >= warm_up) {
                pyramid.push_back(p_ms);
                detector.push_back(det_ms);
                described.push_back(desc_ms);
                words.push_back(w_ms);
                matching.push_back(m_ms);
                ncc.push_back(ncc_calls);
            }
            clean_up(d);
        }
        std::printf("\nsteps of the direct call, one thread, medians (ms):\n");
        std::printf("  pyramid %.3f, detector %.3f, patches and descriptors %.3f | words %.3f, "
                    "matching and cluster scoring %.3f (%.0f correlations)\n",
                    median(pyramid), median(detector), median(described), median(words), median(matching),
                    median(ncc));
    }
    frames.clear();
    later.clear();

    // Memory over a long run of the still camera, with the clean-up.
    {
        timed_tracker m(size.width, size.height);
        m.load_tree(voc.tree.c_str());
        m.load_clusters(voc.clusters.c_str());
        cv::VideoCapture cap(morvane_test::sample_path("vtest.avi"));
        cv::Mat colour, grey;
        std::printf("\nresident memory, %d frames of the still camera, 512-frame limit "
                    "(%.1f MB before the first; a keypoint takes %zu bytes):\n",
                    memory_frames, resident_mb(), sizeof(pyr_keypoint));
        for (int i = 1; i <= memory_frames && cap.read(colour); ++i) {
            cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
            if (m.process_frame_pipeline(grey.clone()))
                clean_up(m);
            if (i % 50 == 0) {
                int n = 0, points = 0;
                for (tracks::frame_iterator it(&m); !it.end(); ++it, ++n)
                    points += it.frame->points.size();
                std::printf("  after %3d frames: %7.1f MB, %3d frames and %6d keypoints in the store\n", i,
                            resident_mb(), n, points);
            }
        }
    }
    std::remove(voc.tree.c_str());
    std::remove(voc.clusters.c_str());
    return 0;
}
