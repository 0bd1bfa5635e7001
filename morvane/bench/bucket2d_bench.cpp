// Nearest keypoint within a radius: the bucket grid against OpenCV's FLANN
// kd-tree radius search, on 800 points of a 640x480 frame (the matcher's load).
#include "morvane/bucket2d.h"
#include "morvane/point2d.h"

#include <benchmark/benchmark.h>
#include <opencv2/flann.hpp>

#include <cstdlib>
#include <vector>

namespace {

// Times nearest-point lookups and index construction for a bucket grid and for FLANN on random
// points. The lookup benchmarks fill their index before the timed loop, so they measure queries
// alone; the fill and build benchmarks put that setup inside the loop. Every benchmark reports its
// items as points or queries, so the rates compare directly.
struct pt : point2d {
    mlist_elem<pt> bucket_link;
};

const int n_points = 800;
const float radius = 10;

// drand48 is never seeded here, so a process starts from the same sequence, but each call
// continues it and returns different points.
std::vector<pt> make_points()
{
    std::vector<pt> pts(n_points);
    for (pt& p : pts) {
        p.u = float(drand48() * 640);
        p.v = float(drand48() * 480);
    }
    return pts;
}

// Each coordinate moves by at most 4, so a query lies within about 5.7 pixels of its source point,
// and a radius of 10 has a point to find.
std::vector<point2d> make_queries(const std::vector<pt>& pts)
{
    std::vector<point2d> q;
    for (const pt& p : pts)
        q.emplace_back(p.u + float(drand48() * 8 - 4), p.v + float(drand48() * 8 - 4));
    return q;
}

void BM_bucket2d_closest_point(benchmark::State& state)
{
    std::vector<pt> pts = make_points();
    std::vector<point2d> queries = make_queries(pts);
    bucket2d<pt> grid(640, 480, 4);
    for (pt& p : pts)
        grid.add_pt(&p);
    for (auto _ : state)
        for (const point2d& q : queries)
            benchmark::DoNotOptimize(grid.closest_point(q.u, q.v, radius));
    state.SetItemsProcessed(state.iterations() * queries.size());
}
BENCHMARK(BM_bucket2d_closest_point);

void BM_bucket2d_fill(benchmark::State& state)
{
    std::vector<pt> pts = make_points();
    bucket2d<pt> grid(640, 480, 4);
    for (auto _ : state) {
        for (pt& p : pts)
            grid.add_pt(&p);
        // Emptying the grid lets the next iteration add the same points again through their single
        // link; an item is therefore one add plus one removal.
        for (pt& p : pts)
            grid.rm_pt(&p);
    }
    state.SetItemsProcessed(state.iterations() * pts.size());
}
BENCHMARK(BM_bucket2d_fill);

void BM_flann_radius_search(benchmark::State& state)
{
    std::vector<pt> pts = make_points();
    std::vector<point2d> queries = make_queries(pts);
    cv::Mat data(n_points, 2, CV_32F);
    for (int i = 0; i < n_points; ++i) {
        data.at<float>(i, 0) = pts[i].u;
        data.at<float>(i, 1) = pts[i].v;
    }
    cv::flann::Index index(data, cv::flann::KDTreeIndexParams(1));
    std::vector<float> q(2);
    std::vector<int> idx(1);
    std::vector<float> dist(1);
    for (auto _ : state)
        for (const point2d& p : queries) {
            q[0] = p.u;
            q[1] = p.v;
            // FLANN's default L2 distance is squared, so the radius of 10 is passed as 100. At
            // most one result is asked for, which is why idx and dist hold one element.
            benchmark::DoNotOptimize(index.radiusSearch(q, idx, dist, radius * radius, 1,
                                                        cv::flann::SearchParams(32, 0, true)));
        }
    state.SetItemsProcessed(state.iterations() * queries.size());
}
BENCHMARK(BM_flann_radius_search);

void BM_flann_build(benchmark::State& state)
{
    std::vector<pt> pts = make_points();
    cv::Mat data(n_points, 2, CV_32F);
    for (int i = 0; i < n_points; ++i) {
        data.at<float>(i, 0) = pts[i].u;
        data.at<float>(i, 1) = pts[i].v;
    }
    for (auto _ : state) {
        // The index is local to the iteration, so its destruction is timed along with the build.
        cv::flann::Index index(data, cv::flann::KDTreeIndexParams(1));
        benchmark::DoNotOptimize(&index);
    }
    state.SetItemsProcessed(state.iterations() * n_points);
}
BENCHMARK(BM_flann_build);

}

BENCHMARK_MAIN();
