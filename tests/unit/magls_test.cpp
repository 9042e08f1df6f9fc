// The run-time filter design (common/magls.h) against the committed KEMAR
// filters (ovelbin/kemar_filters.h, written by ovelbin/design_filters.py
// from the same file by the same algorithm), at every rate and order; then
// the parts that KEMAR does not reach: a head that is not mirror-symmetric,
// grids without a ring on the horizon, and sets the design must refuse.
//
// The KEMAR responses come from a fixture that tests/sofa/kemar_fixture.py
// writes from Debian's SOFA file at test time (OVEL_KEMAR_FIXTURE).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../../common/magls.h"
#include "../../ovelbin/kemar_filters.h"
#include "../sofa/kemar_fixture.h"

namespace {

magls::Responses load_kemar() {
    magls::Responses r;
    if (!kemar_fixture::read(std::getenv("OVEL_KEMAR_FIXTURE"), r)) return {};
    return r;
}

const magls::Responses &kemar() {
    static const magls::Responses r = load_kemar();
    return r;
}

// The largest tap difference of two sets of the same shape, over the
// largest tap of the expected one.
double relative_difference(const float *expected, const std::vector<float> &actual) {
    double peak = 0, worst = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        peak = std::max(peak, std::abs((double)expected[i]));
        worst = std::max(worst, std::abs((double)expected[i] - actual[i]));
    }
    return worst / peak;
}

// Rounding each tap to float moves it by up to 2^-24 of itself, 6e-8; the
// design in double differs from numpy's only in the FFT's and the solver's
// summation order (a few 1e-16). The 30 refinement passes are a nonlinear
// iteration (each direction's phase is renormalised) and carry such
// differences along, but do not grow them beyond a few units of float
// rounding of the largest tap. 1e-6 of the peak is 16 such units and 120 dB
// below the filter: far below anything audible, and far below what any real
// change to the design moves (one refinement pass less: 1.2e-3 to 3.6e-3).
constexpr double tolerance = 1e-6;

TEST(MagLS, KemarDesignMatchesTheCommittedFiltersAtEveryRateAndOrder) {
    const magls::Responses &r = kemar();
    ASSERT_GT(r.count(), 0) << "no KEMAR fixture (OVEL_KEMAR_FIXTURE)";
    int prepared_rate = 0;
    magls::AtRate at;
    for (const kemar_filter_set &committed : kemar_filter_sets) {
        std::string error;
        if (committed.rate != prepared_rate) {
            ASSERT_TRUE(magls::prepare(r, committed.rate, at, error)) << error;
            ASSERT_TRUE(at.symmetric) << "KEMAR's set is mirror-symmetric";
            prepared_rate = committed.rate;
        }
        magls::FilterSet designed;
        ASSERT_TRUE(magls::design(r, at, committed.order, designed, error)) << error;
        ASSERT_EQ(designed.length, committed.length) << committed.rate << " Hz, order " << committed.order;
        ASSERT_TRUE(designed.symmetric());
        const double difference = relative_difference(committed.left, designed.left);
        std::size_t differing = 0;
        for (std::size_t i = 0; i < designed.left.size(); ++i) differing += designed.left[i] != committed.left[i];
        std::printf("magls: %6d Hz order %d: largest difference %.2e of the peak tap, %zu of %zu taps differ\n",
                    committed.rate, committed.order, difference, differing, designed.left.size());
        EXPECT_LT(difference, tolerance) << committed.rate << " Hz, order " << committed.order;
    }
}

// A head that is not symmetric gets each ear's own filters. KEMAR with one
// sample of one response nudged by 1e-9 is no longer symmetric to the
// detection, but nearly so to the design: its right ear's filters must be
// the left ear's with the sine-type channels negated (the ears paired
// rightly, the channels in order).
TEST(MagLS, AsymmetricHeadGetsEachEarsOwnFilters) {
    magls::Responses r = kemar();
    ASSERT_GT(r.count(), 0);
    r.right[100] += 1e-9;
    magls::AtRate at;
    std::string error;
    ASSERT_TRUE(magls::prepare(r, 48000, at, error)) << error;
    EXPECT_FALSE(at.symmetric);
    for (int order : {1, 3}) {
        magls::FilterSet f;
        ASSERT_TRUE(magls::design(r, at, order, f, error)) << error;
        ASSERT_EQ(f.right.size(), f.left.size());
        const int C = order == 1 ? 4 : 7;
        std::vector<float> mirrored(f.left);
        for (int c = 0; c < C; ++c)
            if (c == 2 || c == 4 || c == 6)
                for (int t = 0; t < f.length; ++t) mirrored[(std::size_t)c * f.length + t] *= -1.0f;
        EXPECT_LT(relative_difference(mirrored.data(), f.right), 1e-5) << "order " << order;
    }
}

magls::Responses thinned(const magls::Responses &full, bool (*keep)(double az, double el)) {
    magls::Responses r;
    r.rate = full.rate;
    r.taps = full.taps;
    for (int m = 0; m < full.count(); ++m) {
        if (!keep(full.azimuth_deg[m], full.elevation_deg[m])) continue;
        r.azimuth_deg.push_back(full.azimuth_deg[m]);
        r.elevation_deg.push_back(full.elevation_deg[m]);
        const auto from = (std::ptrdiff_t)m * full.taps, to = from + full.taps;
        r.left.insert(r.left.end(), full.left.begin() + from, full.left.begin() + to);
        r.right.insert(r.right.end(), full.right.begin() + from, full.right.begin() + to);
    }
    return r;
}

// Which directions orders 2 and 3 fit, and how the sphere is shared out.
TEST(MagLS, DesignDirectionsOnGridsWithAndWithoutAHorizon) {
    ASSERT_GT(kemar().count(), 0);
    struct Case {
        const char *name;
        bool (*keep)(double, double);
        std::vector<double> horizon_rings; // expected elevations of the horizontal fit
    };
    const Case cases[] = {
        {"KEMAR", [](double, double) { return true; }, {0.0}},
        {"no 0-degree ring: +10 and -10 together", [](double, double el) { return el != 0.0; }, {-10.0, 10.0}},
        {"only above: the ring at +10", [](double, double el) { return el >= 10.0; }, {10.0}},
        {"every other direction at 0", [](double az, double el) { return el != 0.0 || std::fmod(az, 10.0) == 0; }, {0.0}},
    };
    for (const Case &c : cases) {
        const magls::Responses r = thinned(kemar(), c.keep);
        std::vector<int> chosen;
        std::vector<double> weights;
        std::string error;
        ASSERT_TRUE(magls::design_directions(r, false, chosen, weights, error)) << c.name << ": " << error;
        std::vector<int> per_ring(c.horizon_rings.size(), 0);
        double total = 0;
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            const double el = r.elevation_deg[chosen[i]];
            for (std::size_t k = 0; k < c.horizon_rings.size(); ++k) per_ring[k] += el == c.horizon_rings[k];
            total += weights[i];
            // Each ring's directions are 5 or 10 degrees apart, evenly: equal weights.
            EXPECT_NEAR(weights[i], weights[0], 1e-12) << c.name;
        }
        EXPECT_NEAR(total, 1.0, 1e-12) << c.name;
        for (std::size_t k = 0; k < c.horizon_rings.size(); ++k)
            EXPECT_GT(per_ring[k], 0) << c.name << ": ring " << c.horizon_rings[k];
        EXPECT_EQ((std::size_t)std::accumulate(per_ring.begin(), per_ring.end(), 0), chosen.size()) << c.name;
        // and the design itself runs on it (order 3 at the file's rate).
        magls::AtRate at;
        magls::FilterSet f;
        ASSERT_TRUE(magls::prepare(r, 44100, at, error)) << c.name << ": " << error;
        ASSERT_TRUE(magls::design(r, at, 3, f, error)) << c.name << ": " << error;
    }
    // The sphere's shares on KEMAR's rings, 10 degrees apart: each ring the
    // band 5 degrees either side of it (to the pole at +90), split evenly.
    std::vector<int> chosen;
    std::vector<double> weights;
    std::string error;
    ASSERT_TRUE(magls::design_directions(kemar(), true, chosen, weights, error)) << error;
    ASSERT_EQ(chosen.size(), (std::size_t)kemar().count());
    std::vector<double> expected(chosen.size());
    double total = 0;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const double el = kemar().elevation_deg[chosen[i]];
        int on_ring = 0;
        for (double e : kemar().elevation_deg) on_ring += e == el;
        expected[i] = (std::sin(magls::radians(std::min(el + 5, 90.0))) - std::sin(magls::radians(el - 5))) / on_ring;
        total += expected[i];
    }
    for (std::size_t i = 0; i < chosen.size(); ++i) EXPECT_NEAR(weights[i], expected[i] / total, 1e-15);
}

// Sets the design must refuse, each with its reason.
TEST(MagLS, RefusesWhatItCannotDesign) {
    ASSERT_GT(kemar().count(), 0);
    struct Case {
        const char *name;
        magls::Responses r;
        int rate, order;
        const char *reason;
    };
    magls::Responses nan = kemar();
    nan.left[5000] = std::nan("");
    magls::Responses zero_rate = kemar();
    zero_rate.rate = 0;
    magls::Responses one_ear = thinned(kemar(), [](double az, double) { return az != 90.0; });
    one_ear.right.clear();
    const Case cases[] = {
        {"order 1 on the horizon only", thinned(kemar(), [](double, double el) { return el == 0.0; }), 48000, 1,
         "do not cover"},
        {"orders 2 and 3 with nothing near the horizon", thinned(kemar(), [](double, double el) { return el > 30.0; }),
         48000, 2, "horizon"},
        {"a NaN in a response", nan, 48000, 1, "finite"},
        {"a rate of 0", zero_rate, 48000, 1, "rate"},
        {"one ear only, not symmetric", one_ear, 48000, 1, "one ear"},
        {"a rate that cannot be reached", kemar(), 48001, 1, "resample"},
    };
    for (const Case &c : cases) {
        magls::AtRate at;
        magls::FilterSet f;
        std::string error;
        const bool ok = magls::prepare(c.r, c.rate, at, error) && magls::design(c.r, at, c.order, f, error);
        EXPECT_FALSE(ok) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
}

} // namespace
