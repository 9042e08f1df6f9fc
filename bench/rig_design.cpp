// The time ovelrig~ takes to design its decoder at creation (the whole
// object's creation is this and a few allocations): a 5.0 at order 3, a
// 7.0.4 at first order, and 64 loudspeakers on the sphere at first order
// (a Fibonacci lattice), the size the object promises to create quickly.

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "../common/rig_design.h"

namespace {

rig::Request layout(int order, const std::vector<double> &az, const std::vector<double> &el) {
    rig::Request q;
    q.order = order;
    q.with_elevation = !el.empty();
    for (size_t k = 0; k < az.size(); ++k) q.speakers.push_back({az[k] * rig::deg, el.empty() ? 0 : el[k] * rig::deg});
    return q;
}

rig::Request sphere(int n) {
    rig::Request q;
    q.order = 1;
    q.with_elevation = true;
    for (int k = 0; k < n; ++k)
        q.speakers.push_back({std::remainder(k * 137.50776405 * rig::deg, 2 * rig::pi), std::asin(1.0 - (2.0 * k + 1.0) / n)});
    return q;
}

void run(benchmark::State &state, const rig::Request &q) {
    std::string error;
    for (auto _ : state) {
        rig::Design d = rig::design(q, error);
        benchmark::DoNotOptimize(d.gains.data());
    }
    if (!error.empty()) state.SkipWithError(error.c_str());
}

void BM_RigDesign_50_order3(benchmark::State &s) { run(s, layout(3, {0, 30, -30, 110, -110}, {})); }
void BM_RigDesign_704_order1(benchmark::State &s) {
    run(s, layout(1, {0, 30, -30, 90, -90, 135, -135, 45, -45, 135, -135}, {0, 0, 0, 0, 0, 0, 0, 45, 45, 45, 45}));
}
void BM_RigDesign_sphere64_order1(benchmark::State &s) { run(s, sphere(64)); }

BENCHMARK(BM_RigDesign_50_order3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RigDesign_704_order1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RigDesign_sphere64_order1)->Unit(benchmark::kMillisecond);

} // namespace
