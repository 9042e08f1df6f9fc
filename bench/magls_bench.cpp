// The run-time filter design's time (common/magls.h) on Debian's KEMAR
// file: per rate, the resampling of the 1420 responses; per rate and order,
// one ear's design (a mirror-symmetric head) and both ears' (any other
// head). The median of `rounds` runs, one thread.
// Usage: magls_bench FIXTURE [rounds]   (FIXTURE: tests/sofa/kemar_fixture.py's file)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../common/magls.h"
#include "../tests/sofa/kemar_fixture.h"

namespace {

template <class F> double median_ms(int rounds, F &&f) {
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        const auto a = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    magls::Responses r;
    if (argc < 2 || !kemar_fixture::read(argv[1], r)) {
        std::fprintf(stderr, "usage: magls_bench FIXTURE [rounds]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    magls::Responses asymmetric = r;
    asymmetric.right[0] += 1e-9; // no longer mirror-symmetric: both ears designed
    std::printf("| rate, Hz | resampling, ms | order 1, ms | order 2, ms | order 3, ms | all three, both ears, ms |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (int rate : {22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000}) {
        magls::AtRate at, both;
        std::string error;
        const double resample = median_ms(rounds, [&] { magls::prepare(r, rate, at, error); });
        magls::prepare(asymmetric, rate, both, error);
        double order_ms[3];
        for (int order = 1; order <= 3; ++order) {
            magls::FilterSet f;
            order_ms[order - 1] = median_ms(rounds, [&] { magls::design(r, at, order, f, error); });
        }
        const double two_ears = median_ms(rounds, [&] {
            magls::FilterSet f;
            for (int order = 1; order <= 3; ++order) magls::design(asymmetric, both, order, f, error);
        });
        std::printf("| %d | %.1f | %.1f | %.1f | %.1f | %.1f |\n", rate, resample, order_ms[0], order_ms[1],
                    order_ms[2], two_ears);
    }
    return 0;
}
