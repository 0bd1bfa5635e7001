// Cost of id cluster reduction and scoring on synthetic clusters whose words
// follow a Zipf law, as visual words do: a few words occur in most clusters.
//
// Each cluster is what the crawler gathers for one physical point: the words
// of 20 views, drawn for one of N/4 points (so about 4 clusters per point).
// A point's descriptor falls mostly on one word: a draw gives the point's
// dominant word with probability 0.85, one of its 2 secondary words with 0.04
// each, and any word of the vocabulary with 0.07. Every word, dominant,
// secondary or not, follows a Zipf law (s = 1) over 65536 words, so the common
// words sit in most clusters. reduce runs at build_clusters' default threshold
// 0.7, each size in its own child process so that its peak memory is its own.
//
// OpenCV offers no sparse-histogram similarity search to compare with; the
// index's get_scores is set beside the scan a caller would write without it
// (a sorted-merge dot product against every cluster).

#include "morvane/id_cluster.h"
#include "morvane/incremental_query.h"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

const unsigned vocabulary = 65536;
const unsigned draws_per_cluster = 20;
const double p_dominant = 0.85, p_secondary = 0.04;
const float threshold = 0.7f;

class zipf {
public:
    explicit zipf(unsigned n) : cdf(n)
    {
        double sum = 0;
        for (unsigned r = 0; r < n; ++r)
            cdf[r] = (sum += 1.0 / (r + 1));
        for (double& c : cdf)
            c /= sum;
    }
    uint32_t operator()(std::mt19937_64& rng)
    {
        double u = std::uniform_real_distribution<double>(0, 1)(rng);
        return uint32_t(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin()) + 1;
    }

private:
    std::vector<double> cdf;
};

void fill(id_cluster_collection& col, unsigned n, std::mt19937_64& rng)
{
    zipf words(vocabulary);
    struct point {
        uint32_t dominant, secondary[2];
    };
    std::vector<point> points(std::max(1u, n / 4));
    for (point& p : points)
        p = {words(rng), {words(rng), words(rng)}};
    std::uniform_real_distribution<double> coin(0, 1);
    for (unsigned i = 0; i < n; ++i) {
        const point& p = points[rng() % points.size()];
        id_cluster* c = new id_cluster();
        for (unsigned d = 0; d < draws_per_cluster; ++d) {
            double u = coin(rng);
            uint32_t w = u < p_dominant                       ? p.dominant
                         : u < p_dominant + p_secondary       ? p.secondary[0]
                         : u < p_dominant + 2 * p_secondary   ? p.secondary[1]
                                                              : words(rng);
            c->add(w, 1);
        }
        col.add_cluster(c);
    }
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long rss_kib(const char* field)
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long v = -1;
    size_t len = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, len) == 0)
            v = std::atol(line + len + 1);
    std::fclose(f);
    return v;
}

// Runs reduce on n clusters; its progress goes to /dev/null.
void reduce_run(unsigned n)
{
    std::mt19937_64 rng(n);
    id_cluster_collection col(id_cluster_collection::QUERY_NORMALIZE);
    fill(col, n, rng);
    long before = rss_kib("VmRSS:");
    size_t entries = 0;
    for (const auto& row : col.index)
        entries += row.second.size();
    size_t longest = 0;
    for (const auto& row : col.index)
        longest = std::max(longest, row.second.size());

    std::fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    auto t0 = std::chrono::steady_clock::now();
    col.reduce(threshold);
    std::fflush(stdout);
    double t = seconds_since(t0);
    dup2(saved, 1);
    close(null);
    close(saved);

    std::printf("reduce %6u clusters: %8.2f s, %6zu clusters left, index %zu entries (longest row %zu), "
                "RSS before %ld MiB, peak RSS %ld MiB\n",
                n, t, col.clusters.size(), entries, longest, before / 1024, rss_kib("VmHWM:") / 1024);
}

float scan_score(const id_cluster& q, const id_cluster& c)
{
    double s = 0;
    auto a = q.histo.begin();
    auto b = c.histo.begin();
    while (a != q.histo.end() && b != c.histo.end()) {
        if (a->first < b->first)
            ++a;
        else if (b->first < a->first)
            ++b;
        else {
            s += (double(a->second) / q.total) * (double(b->second) / c.total);
            ++a;
            ++b;
        }
    }
    return float(s);
}

void query_run(unsigned n)
{
    std::mt19937_64 rng(n + 1);
    id_cluster_collection col(id_cluster_collection::QUERY_NORMALIZE);
    fill(col, n, rng);
    std::vector<id_cluster*> queries(col.clusters.begin(), col.clusters.end());
    std::shuffle(queries.begin(), queries.end(), rng);
    queries.resize(2000);

    size_t scored = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (id_cluster* q : queries) {
        id_cluster_collection::score_map scores;
        id_cluster* best;
        float best_score;
        col.get_scores(q, scores, &best, &best_score);
        scored += scores.size();
    }
    double t_index = seconds_since(t0) / queries.size();

    t0 = std::chrono::steady_clock::now();
    const size_t scan_queries = 100;
    float sink = 0;
    for (size_t i = 0; i < scan_queries; ++i)
        for (id_cluster* c : col.clusters)
            if (c != queries[i])
                sink += scan_score(*queries[i], *c);
    double t_scan = seconds_since(t0) / scan_queries;

    // A track's query gaining and losing words one at a time.
    incremental_query iq(&col);
    std::vector<uint32_t> track_words;
    for (size_t i = 0; i < 20; ++i)
        for (auto& wc : queries[i]->histo)
            track_words.push_back(wc.first);
    const int rounds = 200;
    t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (uint32_t w : track_words)
            iq.modify(w, 1);
        for (uint32_t w : track_words)
            iq.modify(w, -1);
    }
    double t_modify = seconds_since(t0) / (rounds * 2.0 * track_words.size());

    benchmark::DoNotOptimize(sink);
    std::printf("get_scores %6u clusters: %9.1f us per query (%zu clusters scored on average); "
                "scan without index %9.1f us per query\n",
                n, t_index * 1e6, scored / queries.size(), t_scan * 1e6);
    std::printf("incremental_query::modify %6u clusters: %9.2f us per change\n", n, t_modify * 1e6);
}

void in_child(void (*run)(unsigned), unsigned n)
{
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        run(n);
        std::fflush(stdout);
        _exit(0);
    }
    int status;
    waitpid(pid, &status, 0);
}

}

// With arguments "reduce N" or "query N", runs that one measurement only.
int main(int argc, char** argv)
{
    if (argc == 3) {
        unsigned n = unsigned(std::atoi(argv[2]));
        (std::strcmp(argv[1], "reduce") == 0 ? reduce_run : query_run)(n);
        return 0;
    }
    for (unsigned n : {10000u, 50000u})
        in_child(query_run, n);
    for (unsigned n : {10000u, 50000u})
        in_child(reduce_run, n);
    return 0;
}
