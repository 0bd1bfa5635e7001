// The pipelined keypoint tracker on the frames of two real movies, side by
// side with the OpenCV pipeline a user would otherwise write for the same
// job: ORB (as many keypoints, detect and compute), cv::calcOpticalFlowPyrLK
// of the previous frame's points, and brute-force Hamming matching against
// the previous frame's descriptors. Both get the same number of threads
// (omp_set_num_threads, cv::setNumThreads) and run frame by frame in turns,
// so that both see the same load from the rest of the machine, with a pause
// after each call in which the threads of the other (OpenCV's pool, the
// OpenMP thread of the pipelined call) go to sleep first. Every setting
// runs in several rounds, the rounds of all settings in turns; a figure is
// the median per frame of a round, quoted as the range over the rounds. The
// call is timed alone; the clean-up the programs make after it (tracks that
// ended, the 512-frame limit) is timed apart.
//
// The tracker works with a vocabulary tree that the library builds from
// descriptors of the tracker's own keypoints on later frames of the same
// movie, and with id clusters gathered from its tracks over those frames.
//
// Sections: threads (1, 2, 4, 8, all) on both movies; image size (320x240
// to 1280x960) and keypoints per frame (200 to 1600) on vtest.avi; where the
// time of a frame goes; how well the movie is tracked; heap allocations per
// frame once the store is full; resident memory over 600 frames with the
// programs' clean-up (512-frame limit).
//
// "kpttracker_bench N" runs N rounds (3 without).

#include "morvane/descfile.h"
#include "morvane/handles.h"
#include "morvane/kpttracker.h"
#include "morvane/pyrimage.h"
#include "morvane/testing/sample_data.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <omp.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <opencv2/videoio.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// ---- counting every heap allocation of the process ----
//
// The C library's allocation functions, counted while `counting` is on, and
// those made inside OpenCV (any return address in one of its libraries)
// apart. The sanitizer builds keep their own allocator and count nothing.

namespace {

std::atomic<bool> counting(false);
std::atomic<long> allocations(0), opencv_allocations(0);
thread_local bool in_hook = false;

struct address_range {
    uintptr_t begin, end;
};
address_range opencv_code[32];
int opencv_ranges = 0;

int find_opencv(dl_phdr_info* info, size_t, void*)
{
    if (!std::strstr(info->dlpi_name, "libopencv"))
        return 0;
    for (int i = 0; i < info->dlpi_phnum && opencv_ranges < 32; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD && (info->dlpi_phdr[i].p_flags & PF_X)) {
            uintptr_t b = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
            opencv_code[opencv_ranges++] = address_range{b, b + info->dlpi_phdr[i].p_memsz};
        }
    return 0;
}

void count_allocation()
{
    if (!counting.load(std::memory_order_relaxed) || in_hook)
        return;
    in_hook = true;
    allocations.fetch_add(1, std::memory_order_relaxed);
    void* frames[24];
    const int n = backtrace(frames, 24);
    for (int i = 1; i < n; ++i) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(frames[i]);
        bool inside = false;
        for (int r = 0; r < opencv_ranges && !inside; ++r)
            inside = a >= opencv_code[r].begin && a < opencv_code[r].end;
        if (inside) {
            opencv_allocations.fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
    in_hook = false;
}

void start_counting()
{
    void* warm[2];
    backtrace(warm, 2);  // the unwinder loads on its first use
    dl_iterate_phdr(find_opencv, 0);
}

}

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n)
{
    count_allocation();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size)
{
    count_allocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n)
{
    count_allocation();
    return __libc_realloc(p, n);
}
void* memalign(size_t alignment, size_t n)
{
    count_allocation();
    return __libc_memalign(alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n)
{
    count_allocation();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** p, size_t alignment, size_t n)
{
    count_allocation();
    *p = __libc_memalign(alignment, n);
    return *p ? 0 : ENOMEM;
}
void free(void* p)
{
    __libc_free(p);
}
}
const bool allocations_counted = true;
#else
const bool allocations_counted = false;
#endif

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

std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " " + five;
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

vocabulary_files make_vocabulary(const std::string& movie, const std::vector<cv::Mat>& frames)
{
    vocabulary_files v;
    std::string dir = "/tmp/morvane_kpttracker_bench_" + std::to_string(getpid()) + "_" + movie;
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

void load(kpt_tracker& t, const vocabulary_files& v)
{
    t.load_tree(v.tree.c_str());
    t.load_clusters(v.clusters.c_str());
}

struct opencv_pipeline {
    cv::Ptr<cv::ORB> orb;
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

    opencv_pipeline(int levels, int keypoints) : orb(cv::ORB::create(keypoints)), max_level(levels - 1) {}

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

// One setting: frames of a movie (at one size), threads, keypoints asked.
struct setting {
    const char* movie;
    const std::vector<cv::Mat>* frames;
    const vocabulary_files* voc;
    int threads;
    int keypoints;
    std::vector<double> ours, theirs, ratio;  // per round
};

const int warm_up = 10, timed = 60;

// Long enough for the threads of the pipeline that ran last to stop
// spinning, so that neither pipeline pays for the other's waiting.
void pause_between()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
}

// One round: a fresh tracker and a fresh OpenCV pipeline over the same
// frames in turns; the medians per frame after the warm-up.
void run_round(setting& s)
{
    omp_set_num_threads(s.threads);
    cv::setNumThreads(s.threads);
    const std::vector<cv::Mat>& frames = *s.frames;
    const cv::Size size = frames[0].size();
    timed_tracker t(size.width, size.height);
    load(t, *s.voc);
    t.max_detected = s.keypoints;
    opencv_pipeline cv_pipe(t.nb_levels, s.keypoints);
    std::vector<double> ours, theirs;
    for (int i = 0; i < warm_up + timed && i < (int)frames.size(); ++i) {
        cv::Mat im = frames[i].clone();  // the tracker takes its image
        clock_type::time_point start = clock_type::now();
        pyr_frame* f = t.timed_call(im);
        const double ms = ms_since(start);
        // The programs' clean-up after the call, timed apart (where the
        // time goes, below).
        if (f)
            clean_up(t);
        pause_between();
        start = clock_type::now();
        cv_pipe.frame(frames[i]);
        const double cv_ms = ms_since(start);
        pause_between();
        if (i >= warm_up) {
            ours.push_back(ms);
            theirs.push_back(cv_ms);
        }
    }
    s.ours.push_back(median(ours));
    s.theirs.push_back(median(theirs));
    s.ratio.push_back(s.ours.back() / s.theirs.back());
}

std::string range(std::vector<double> v, const char* format)
{
    std::sort(v.begin(), v.end());
    char a[32], b[32];
    std::snprintf(a, sizeof a, format, v.front());
    std::snprintf(b, sizeof b, format, v.back());
    return v.front() == v.back() ? std::string(a) : std::string(a) + "-" + b;
}

void print_table(const char* title, const char* column, std::vector<setting*> rows,
                 const std::function<std::string(const setting&)>& label,
                 const std::function<const char*(const setting&)>& target)
{
    std::printf("\n%s\n", title);
    std::printf("  %-22s %-15s %-15s %-13s %s\n", column, "morvane ms", "OpenCV ms", "ratio", "target");
    for (setting* s : rows) {
        const char* goal = target(*s);
        double worst = *std::max_element(s->ratio.begin(), s->ratio.end());
        double best = *std::min_element(s->ratio.begin(), s->ratio.end());
        double limit = goal[0] ? std::atof(goal + 3) : 0;
        const char* verdict = !goal[0] ? "" : worst <= limit ? "met" : best <= limit ? "met in some rounds" : "not met";
        std::printf("  %-22s %-15s %-15s %-13s %s %s\n", label(*s).c_str(), range(s->ours, "%.2f").c_str(),
                    range(s->theirs, "%.2f").c_str(), range(s->ratio, "%.3f").c_str(), goal, verdict);
    }
}

std::vector<cv::Mat> resized(const std::vector<cv::Mat>& frames, cv::Size size)
{
    std::vector<cv::Mat> out;
    for (const cv::Mat& f : frames) {
        cv::Mat r;
        cv::resize(f, r, size, 0, 0, size.width < f.cols ? cv::INTER_AREA : cv::INTER_LINEAR);
        out.push_back(r);
    }
    return out;
}

}

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int all = omp_get_max_threads();
    std::vector<cv::Mat> vtest = morvane_test::grey_movie_frames("vtest.avi", warm_up + timed);
    std::vector<cv::Mat> vtest_later = morvane_test::grey_movie_frames("vtest.avi", 120, false, 650);
    std::vector<cv::Mat> mega = morvane_test::grey_movie_frames("Megamind.avi", warm_up + timed);
    std::vector<cv::Mat> mega_later = morvane_test::grey_movie_frames("Megamind.avi", 120, false, 150);
    if ((int)vtest.size() < warm_up + timed || vtest_later.size() < 100 || (int)mega.size() < warm_up + timed ||
        mega_later.size() < 100) {
        std::fprintf(stderr, "%s: unable to read the frames.\n", morvane_test::sample_folder().c_str());
        return 1;
    }
    std::printf("morvane's pipelined call against ORB + calcOpticalFlowPyrLK + BF matching, both on the same "
                "threads; %d rounds of %d frames after %d of warm-up; %d threads in all; load %s\n",
                rounds, timed, warm_up, all, load_average().c_str());

    vocabulary_files voc = make_vocabulary("vtest", vtest_later);
    vocabulary_files mega_voc = make_vocabulary("mega", mega_later);
    if (voc.tree.empty() || mega_voc.tree.empty()) {
        std::fprintf(stderr, "vocabulary: building failed.\n");
        return 1;
    }
    std::printf("vocabularies: vtest.avi frames 650-769, %zu descriptors, %zu leaves, %zu id clusters; "
                "Megamind.avi frames 150-269, %zu descriptors, %zu leaves, %zu id clusters\n",
                voc.descriptors, voc.leaves, voc.clusters_made, mega_voc.descriptors, mega_voc.leaves,
                mega_voc.clusters_made);

    // The settings, all rounds in turns.
    std::vector<int> thread_counts;
    for (int t : {1, 2, 4, 8})
        if (t < all)
            thread_counts.push_back(t);
    thread_counts.push_back(all);
    std::vector<cv::Size> sizes = {{320, 240}, {640, 480}, {1280, 960}};
    std::vector<std::vector<cv::Mat>> at_size;
    for (cv::Size s : sizes)
        at_size.push_back(resized(vtest, s));
    std::vector<setting> by_threads, by_size, by_keypoints;
    for (int t : thread_counts) {
        by_threads.push_back({"vtest.avi", &vtest, &voc, t, kpt_tracker::max_keypoints, {}, {}, {}});
        by_threads.push_back({"Megamind.avi", &mega, &mega_voc, t, kpt_tracker::max_keypoints, {}, {}, {}});
    }
    for (size_t i = 0; i < sizes.size(); ++i)
        for (int t : {1, all})
            by_size.push_back({"vtest.avi", &at_size[i], &voc, t, kpt_tracker::max_keypoints, {}, {}, {}});
    for (int k : {200, 400, 1600})
        for (int t : {1, all})
            by_keypoints.push_back({"vtest.avi", &vtest, &voc, t, k, {}, {}, {}});
    for (int r = 0; r < rounds; ++r)
        for (std::vector<setting>* group : {&by_threads, &by_size, &by_keypoints})
            for (setting& s : *group)
                run_round(s);
    omp_set_num_threads(all);
    cv::setNumThreads(all);

    auto target = [all](const setting& s) { return s.threads == all ? "<= 0.333" : s.threads == 1 ? "<= 0.500" : ""; };
    std::vector<setting*> rows;
    for (const char* movie : {"vtest.avi", "Megamind.avi"}) {
        rows.clear();
        for (setting& s : by_threads)
            if (!std::strcmp(s.movie, movie))
                rows.push_back(&s);
        std::string title = std::string("threads, ") + movie + " (" + std::to_string(rows[0]->frames->at(0).cols) +
                            "x" + std::to_string(rows[0]->frames->at(0).rows) + ", 800 keypoints):";
        print_table(title.c_str(), "threads", rows, [](const setting& s) { return std::to_string(s.threads); },
                    target);
    }
    rows.clear();
    for (setting& s : by_size)
        rows.push_back(&s);
    for (setting& s : by_threads)
        if (!std::strcmp(s.movie, "vtest.avi") && (s.threads == 1 || s.threads == all))
            rows.push_back(&s);
    std::sort(rows.begin(), rows.end(), [](const setting* a, const setting* b) {
        return a->frames->at(0).cols != b->frames->at(0).cols ? a->frames->at(0).cols < b->frames->at(0).cols
                                                             : a->threads < b->threads;
    });
    auto no_target = [](const setting&) { return ""; };
    print_table("image size, vtest.avi resized, 800 keypoints:", "size, threads", rows,
                [](const setting& s) {
                    return std::to_string(s.frames->at(0).cols) + "x" + std::to_string(s.frames->at(0).rows) + ", " +
                           std::to_string(s.threads);
                },
                no_target);
    rows.clear();
    for (setting& s : by_keypoints)
        rows.push_back(&s);
    for (setting& s : by_threads)
        if (!std::strcmp(s.movie, "vtest.avi") && (s.threads == 1 || s.threads == all))
            rows.push_back(&s);
    std::sort(rows.begin(), rows.end(), [](const setting* a, const setting* b) {
        return a->keypoints != b->keypoints ? a->keypoints < b->keypoints : a->threads < b->threads;
    });
    print_table("keypoints asked per frame (ORB as many), vtest.avi 768x576:", "keypoints, threads", rows,
                [](const setting& s) { return std::to_string(s.keypoints) + ", " + std::to_string(s.threads); },
                no_target);
    std::printf("  (load after the rounds: %s)\n", load_average().c_str());

    // Where the time of a frame goes, on one thread and on every thread; how
    // well it tracks.
    const cv::Size size = vtest[0].size();
    std::vector<cv::Mat> frames = morvane_test::grey_movie_frames("vtest.avi", 170);
    for (int threads : {1, all}) {
        omp_set_num_threads(threads);
        cv::setNumThreads(threads);
        timed_tracker t(size.width, size.height);
        load(t, voc);
        std::vector<double> stage1, stage2, whole, cleaning;
        double matched = 0, kept = 0;
        size_t keypoints = 0;
        for (int i = 0; i < (int)frames.size(); ++i) {
            clock_type::time_point s = clock_type::now();
            pyr_frame* f = t.timed_call(frames[i].clone());
            double ms = ms_since(s);
            if (f) {
                if (tframe* lf = t.get_nth_frame(1)) {
                    for (bucket2d<tkeypoint>::iterator it = lf->points.begin(); !it.end(); ++it)
                        matched += it->matches.next != 0;
                    kept += lf->points.size();
                }
                keypoints += f->points.size();
                s = clock_type::now();
                clean_up(t);
                if (i >= 20)
                    cleaning.push_back(ms_since(s));
            }
            if (i >= 20) {
                stage1.push_back(t.stage_ms[0]);
                stage2.push_back(t.stage_ms[1]);
                whole.push_back(ms);
            }
            pause_between();
        }
        std::printf("\nwhere the time goes, vtest.avi on %d thread%s, medians of 150 frames (ms): stage 1 (pyramid, "
                    "detection, descriptors) %.3f, stage 2 (words, append, matching, clusters) %.3f, whole call "
                    "%.3f, the programs' clean-up after it %.3f",
                    threads, threads == 1 ? "" : "s", median(stage1), median(stage2), median(whole), median(cleaning));
        if (threads > 1)
            std::printf("; stage 2 on another thread than stage 1 in %d of %d calls", t.beside, t.both);
        std::printf("\n");
        if (threads == all) {
            std::vector<int> lengths;
            for (ttrack* tr = t.track_list; tr; tr = tr->tracks_link.next)
                lengths.push_back(tr->length);
            std::sort(lengths.begin(), lengths.end());
            std::printf("tracking over %zu frames: %.0f keypoints per frame, %.1f%% of a frame's keypoints matched in "
                        "the next; median length of the %zu live tracks %d\n",
                        frames.size(), double(keypoints) / (frames.size() - 1), 100 * matched / kept, lengths.size(),
                        lengths.empty() ? 0 : lengths[lengths.size() / 2]);
        }
    }
    frames.clear();

    // Heap allocations per frame and resident memory over a long run of the
    // still camera with the clean-up: the store fills up to 512 frames.
    {
        timed_tracker m(size.width, size.height);
        load(m, voc);
        cv::VideoCapture cap(morvane_test::sample_path("vtest.avi"));
        cv::Mat colour, grey;
        start_counting();
        std::vector<double> calls, inside_opencv, cleanups;
        std::printf("\nresident memory, the still camera, 512-frame limit (%.1f MB before the first; a keypoint "
                    "takes %zu bytes):\n",
                    resident_mb(), sizeof(pyr_keypoint));
        for (int i = 1; cap.read(colour); ++i) {
            cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
            cv::Mat im = grey.clone();
            const long before = allocations, before_cv = opencv_allocations;
            counting = i > 600;
            pyr_frame* f = m.process_frame_pipeline(im);
            const long in_call = allocations - before, in_cv = opencv_allocations - before_cv;
            if (f)
                clean_up(m);
            counting = false;
            if (i > 600) {
                calls.push_back(double(in_call));
                inside_opencv.push_back(double(in_cv));
                cleanups.push_back(double(allocations - before - in_call));
            }
            if (i % 100 == 0) {
                int n = 0, points = 0;
                for (tracks::frame_iterator it(&m); !it.end(); ++it, ++n)
                    points += it.frame->points.size();
                std::printf("  after %3d frames: %7.1f MB, %3d frames and %6d keypoints in the store\n", i,
                            resident_mb(), n, points);
            }
        }
        if (allocations_counted && !calls.empty())
            std::printf("heap allocations per frame over frames 601-%zu (the store full): median %.0f in the "
                        "pipelined call (max %.0f), of which %.0f inside OpenCV (its pyramid step); "
                        "%.0f in the clean-up\n",
                        600 + calls.size(), median(calls), *std::max_element(calls.begin(), calls.end()),
                        median(inside_opencv), median(cleanups));
    }
    for (const vocabulary_files* v : {&voc, &mega_voc}) {
        std::remove(v->tree.c_str());
        std::remove(v->clusters.c_str());
    }
    return 0;
}
