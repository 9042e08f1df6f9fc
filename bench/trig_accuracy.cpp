// Accuracy of vectorised double sine and cosine against libm, on float
// angles and on the exact doubles and triples of float angles (the panner's
// k·az), ordinary and large: how often the result rounded to float differs
// from libm's double rounded to float, the largest difference in float ulps,
// and the largest error of the double itself in double ulps. Measures the
// panner's own routine (before and after its libm check), glibc's libmvec
// and SLEEF, and the speed of each on four lanes.
//
// Built into the benchmark folder; the routine's header is included here, so
// that it can be called directly.

#include "../common/sincos.h"

#include <immintrin.h>
#include <sleef.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

// Declared by hand, under the vector ABI's names: d for AVX2, N for unmasked, 4 lanes, v for a
// vector argument.
extern "C" __m256d _ZGVdN4v_sin(__m256d);
extern "C" __m256d _ZGVdN4v_cos(__m256d);
// sleef.h declares its AVX2 routines only when built with -mavx2.
struct Sleef_m256d_pair {
    // x holds the sines, y the cosines.
    __m256d x, y;
};
extern "C" Sleef_m256d_pair Sleef_sincosd4_u10avx2(__m256d);
extern "C" Sleef_m256d_pair Sleef_sincosd4_u35avx2(__m256d);

namespace {

constexpr double pi = 3.141592653589793; // as the panner forms its angles

// Distance counted in representable floats. Negative floats are remapped so that the integers rise
// with the value: -0 becomes 0 and the smallest negative subnormal -1, which puts it 2 away from
// the smallest positive one. The subtraction is in 64 bits because it can overflow 32.
int64_t float_ulps(float a, float b) {
    int32_t ia, ib;
    std::memcpy(&ia, &a, 4);
    std::memcpy(&ib, &b, 4);
    if (ia < 0) ia = INT32_MIN - ia;
    if (ib < 0) ib = INT32_MIN - ib;
    return std::llabs((int64_t)ia - ib);
}

// The same in 64 bits with no wider type to subtract in, which suffices for sines and cosines:
// from -1 to 1 the distance is 2 x 0x3FF0000000000000 = 0x7FE0000000000000, still below INT64_MAX.
int64_t double_ulps(double a, double b) {
    int64_t ia, ib;
    std::memcpy(&ia, &a, 8);
    std::memcpy(&ib, &b, 8);
    if (ia < 0) ia = INT64_MIN - ia;
    if (ib < 0) ib = INT64_MIN - ib;
    return ia > ib ? ia - ib : ib - ia;
}

// One row of the table. `values` and `redone` count sines and cosines separately, so an angle adds
// two to one or the other.
struct Tally {
    const char *name;
    uint64_t values = 0, mismatches = 0, redone = 0;
    int64_t max_float_ulps = 0, max_double_ulps = 0;
    double ns_per_angle = 0;
    void add(double got, double libm, bool is_double = true) {
        ++values;
        const float g = (float)got, l = (float)libm;
        // Compares bits, so +0 against -0 counts as a mismatch although it is 0 ulps apart.
        if (std::memcmp(&g, &l, 4) != 0) ++mismatches;
        // A NaN fails g == g and is left out of the ulp maxima, where its bit pattern would give a
        // meaningless distance.
        if (g == g && l == l) max_float_ulps = std::max(max_float_ulps, float_ulps(g, l));
        if (is_double && got == got && libm == libm)
            max_double_ulps = std::max(max_double_ulps, double_ulps(got, libm));
    }
    void print() const {
        // Redone values are not in `values`, so the share is taken over the sum of both.
        std::printf("%-32s %12" PRIu64 " %10" PRIu64 " %12.3g %9" PRId64 " %10" PRId64 " %9.3g %8.2f\n", name,
                    values, mismatches, (double)mismatches / (double)values, max_float_ulps, max_double_ulps,
                    (double)redone / (double)(values + redone), ns_per_angle);
    }
};

// Angles: float angles from every range the panner meets, as the panner
// forms them from steering values (turns times 2π, and (e - 0.5)·π), then
// each also doubled and tripled exactly.
std::vector<double> angles(size_t count, unsigned seed, bool ordinary) {
    std::mt19937_64 rng(seed);
    std::vector<double> v;
    v.reserve(count);
    while (v.size() < count) {
        // The mixed set is half ordinary turns, a quarter random binades, an eighth huge values
        // and an eighth random bit patterns.
        const int kind = ordinary ? 0 : (int)(rng() % 8);
        float f;
        if (kind < 4) { // ordinary turns
            f = std::uniform_real_distribution<float>(-4.0f, 4.0f)(rng);
        } else if (kind < 6) { // any float of a random binade up to 2^40
            const int e = (int)(rng() % 60) - 20;
            f = std::ldexp(std::uniform_real_distribution<float>(0.5f, 1.0f)(rng), e) * (rng() % 2 ? 1 : -1);
        } else if (kind == 6) { // huge
            f = std::ldexp(std::uniform_real_distribution<float>(0.5f, 1.0f)(rng), 40 + (int)(rng() % 88));
        } else { // random bit patterns, finite
            uint32_t u = (uint32_t)rng();
            std::memcpy(&f, &u, 4);
            if (!std::isfinite(f)) continue;
        }
        const float A = (float)((double)(f + f) * pi);
        // Large turns overflow in radians: 2^126 turns give 2^127 x π, about 5.3e38, beyond the
        // largest float (3.4e38). Such a draw is dropped and another made.
        if (!std::isfinite(A)) continue;
        // Exact, as 3 times a 24-bit significand needs at most 26 of a double's 53 bits. The
        // harmonics routines rely on this order: every index divisible by 3 holds a float angle,
        // followed by its double and triple.
        for (int k = 1; k <= 3 && v.size() < count; ++k) v.push_back(k * (double)A);
    }
    return v;
}

// Best of five runs, since interruptions only add time. Each f computes sine and cosine of all of
// x, so the result is the cost of the pair.
template <class F> double time_ns(const std::vector<double> &x, F f) {
    double best = 1e30;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / (double)x.size());
    }
    return best;
}

// The target attribute lets this function use AVX2 whatever flags the rest is built with; call it
// only once the CPU is known to have it. A remainder below four angles is not written.
__attribute__((target("avx2"))) void libmvec(const double *x, double *s, double *c, size_t n) {
    for (size_t i = 0; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(x + i);
        _mm256_storeu_pd(s + i, _ZGVdN4v_sin(v));
        _mm256_storeu_pd(c + i, _ZGVdN4v_cos(v));
    }
}

// u10 chooses SLEEF's variant with a 1.0 ulp error bound, otherwise the faster one with 3.5 ulp.
template <bool u10> __attribute__((target("avx2"))) void sleef(const double *x, double *s, double *c, size_t n) {
    for (size_t i = 0; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(x + i);
        const Sleef_m256d_pair r = u10 ? Sleef_sincosd4_u10avx2(v) : Sleef_sincosd4_u35avx2(v);
        _mm256_storeu_pd(s + i, r.x);
        _mm256_storeu_pd(c + i, r.y);
    }
}

// Inlined by force so that it is compiled for its caller's instruction set. A nonzero `redo` lane
// marks an angle whose results the check does not accept; they are stored all the same, and the
// tally skips them.
template <int L> [[gnu::always_inline]] inline void own_raw_at(const double *x, double *s, double *c, int64_t *redo) {
    typename Lanes<L>::doubles vx, vs, vc;
    typename Lanes<L>::longs vu, vr;
    std::memcpy(&vx, x, sizeof vx);
    sincos_lanes<L>(vx, vs, vc, vu, vr);
    std::memcpy(s, &vs, sizeof vs);
    std::memcpy(c, &vc, sizeof vc);
    std::memcpy(redo, &vr, sizeof vr);
}

template <int L> __attribute__((target("avx2"))) void own_raw(const double *x, double *s, double *c, int64_t *redo, size_t n) {
    for (size_t i = 0; i + L <= n; i += L) own_raw_at<L>(x + i, s + i, c + i, redo + i);
}

#if OVEL_AVX512
__attribute__((target(OVEL_AVX512_TARGET))) void own_raw_avx512(const double *x, double *s, double *c, int64_t *redo,
                                                                 size_t n) {
    for (size_t i = 0; i + 8 <= n; i += 8) own_raw_at<8>(x + i, s + i, c + i, redo + i);
}
#endif

// No target attribute: this is the same kernel built with the file's own flags, for the portable
// rows.
template <int L> void own_raw_generic(const double *x, double *s, double *c, int64_t *redo, size_t n) {
    for (size_t i = 0; i + L <= n; i += L) own_raw_at<L>(x + i, s + i, c + i, redo + i);
}

// Takes four angles per call for either V, 4 in the AVX2 rows and 2 in the portable ones, and
// yields results already rounded to float.
template <int V> [[gnu::always_inline]] inline void own_checked_at(const double *x, float *s, float *c) {
    doubles4 vx;
    floats4 vs, vc;
    std::memcpy(&vx, x, sizeof vx);
    sincos32_4<V>(vx, vs, vc);
    std::memcpy(s, &vs, sizeof vs);
    std::memcpy(c, &vc, sizeof vc);
}

template <int V> __attribute__((target("avx2"))) void own_checked(const double *x, float *s, float *c, size_t n) {
    for (size_t i = 0; i + 4 <= n; i += 4) own_checked_at<V>(x + i, s + i, c + i);
}

template <int V> void own_checked_generic(const double *x, float *s, float *c, size_t n) {
    for (size_t i = 0; i + 4 <= n; i += 4) own_checked_at<V>(x + i, s + i, c + i);
}

// The panner's three harmonics of float angles, as its third order computes
// them: x holds each angle followed by its double and triple.
template <int V> [[gnu::always_inline]] inline void own_harmonics_at(const double *x, float *s, float *c) {
    floats4 hs[3], hc[3];
    longs4 inexact = {};
    harmonics_4<3, V>(doubles4{(double)(float)x[0], (double)(float)x[3], (double)(float)x[6], (double)(float)x[9]}, hs, hc,
                      inexact);
    // Turns the results from harmonic-by-lane into the order of x, so they line up with libm's:
    // angle l = 2, harmonic k = 1 goes to s[7], the sine of x[7] = 2 x x[6]. One flagged lane
    // sends all three harmonics of its angle to sin32 and cos32.
    for (int l = 0; l < 4; ++l)
        for (int k = 0; k < 3; ++k) {
            // the lanes the panner would hand to its per-sample path, libm's
            const double kx = (k + 1) * (double)(float)x[3 * l];
            s[3 * l + k] = inexact[l] ? sin32(kx) : hs[k][l];
            c[3 * l + k] = inexact[l] ? cos32(kx) : hc[k][l];
        }
}

template <int V> __attribute__((target("avx2"))) void own_harmonics(const double *x, float *s, float *c, size_t n) {
    // Twelve entries are four angles with three harmonics each; up to 11 entries at the end may
    // stay unwritten.
    for (size_t i = 0; i + 12 <= n; i += 12) own_harmonics_at<V>(x + i, s + i, c + i);
}

template <int V> void own_harmonics_generic(const double *x, float *s, float *c, size_t n) {
    for (size_t i = 0; i + 12 <= n; i += 12) own_harmonics_at<V>(x + i, s + i, c + i);
}

void measure(size_t count, bool ordinary) {
    // Rounded down to a multiple of 4 so that the four-lane loops leave no remainder. The fixed
    // seed gives every run the same angles.
    const std::vector<double> x = angles(count & ~size_t(3), 20151, ordinary);
    const size_t n = x.size();
    std::vector<double> ls(n), lc(n), s(n), c(n);
    std::vector<float> fs(n), fc(n);
    std::vector<int64_t> redo(n);
    const bool avx2 = cpu_has_avx2();
    std::printf("\n%zu angles: %s, with their exact doubles and triples%s\n", n,
                ordinary ? "float angles of steering values in -4 .. 4 turns"
                         : "float angles of all sizes (a quarter beyond 2^20, up to 3e38)",
                avx2 ? "" : " (no AVX2: vector rows skipped)");

    Tally libm_t{"libm sin, cos (reference)"};
    // Must come first: this timing also fills ls and lc, which every later row is compared with.
    libm_t.ns_per_angle = time_ns(x, [&] {
        for (size_t i = 0; i < n; ++i) ls[i] = std::sin(x[i]), lc[i] = std::cos(x[i]);
    });
    std::vector<Tally> rows;
    // The panner's raw values count only where its check keeps them.
    auto tally = [&](Tally t, bool with_redo = false) {
        for (size_t i = 0; i < n; ++i) {
            if (with_redo && redo[i]) {
                // Sine and cosine are both handed back.
                t.redone += 2;
                continue;
            }
            t.add(s[i], ls[i]);
            t.add(c[i], lc[i]);
        }
        rows.push_back(t);
    };
    // `upto` keeps entries that a routine did not write out of the count. The results are floats
    // already, so their error in double ulps is not taken.
    auto tally_float = [&](Tally t, size_t upto = SIZE_MAX) {
        for (size_t i = 0; i < n && i < upto; ++i) {
            t.add(fs[i], ls[i], false);
            t.add(fc[i], lc[i], false);
        }
        rows.push_back(t);
    };
    if (avx2) {
        Tally t{"libmvec _ZGVdN4v_sin/cos"};
        // The timed call also leaves its results in s and c, which later rows overwrite, so each
        // row is tallied before the next is timed.
        t.ns_per_angle = time_ns(x, [&] { libmvec(x.data(), s.data(), c.data(), n); });
        tally(t);
        t = Tally{"SLEEF sincosd4_u10avx2"};
        t.ns_per_angle = time_ns(x, [&] { sleef<true>(x.data(), s.data(), c.data(), n); });
        tally(t);
        t = Tally{"SLEEF sincosd4_u35avx2"};
        t.ns_per_angle = time_ns(x, [&] { sleef<false>(x.data(), s.data(), c.data(), n); });
        tally(t);
        t = Tally{"ovelpan~ raw, AVX2, 4 lanes"};
        t.ns_per_angle = time_ns(x, [&] { own_raw<4>(x.data(), s.data(), c.data(), redo.data(), n); });
        tally(t, true);
#if OVEL_AVX512
        if (cpu_has_avx512()) {
            t = Tally{"ovelpan~ raw, AVX-512, 8 lanes"};
            t.ns_per_angle = time_ns(x, [&] { own_raw_avx512(x.data(), s.data(), c.data(), redo.data(), n); });
            tally(t, true);
        }
#endif
        t = Tally{"ovelpan~ checked, AVX2"};
        t.ns_per_angle = time_ns(x, [&] { own_checked<4>(x.data(), fs.data(), fc.data(), n); });
        tally_float(t);
        t = Tally{"ovelpan~ harmonics, AVX2"};
        t.ns_per_angle = time_ns(x, [&] { own_harmonics<4>(x.data(), fs.data(), fc.data(), n); });
        // Only whole groups of 12 were computed: of 100 angles, the first 96.
        tally_float(t, n / 12 * 12);
    }
    // From here on the rows need no AVX2 and run on any CPU.
    Tally t{"ovelpan~ raw, portable, 2 lanes"};
    t.ns_per_angle = time_ns(x, [&] { own_raw_generic<2>(x.data(), s.data(), c.data(), redo.data(), n); });
    tally(t, true);
    t = Tally{"ovelpan~ checked, portable"};
    t.ns_per_angle = time_ns(x, [&] { own_checked_generic<2>(x.data(), fs.data(), fc.data(), n); });
    tally_float(t);
    t = Tally{"ovelpan~ harmonics, portable"};
    t.ns_per_angle = time_ns(x, [&] { own_harmonics_generic<2>(x.data(), fs.data(), fc.data(), n); });
    tally_float(t, n / 12 * 12);

    std::printf("\n%-32s %12s %10s %12s %9s %10s %9s %8s\n", "", "values", "differ", "rate", "max f-ulp",
                "max d-ulp", "redone", "ns/angle");
    // The reference has nothing to differ from, so only its time is shown.
    std::printf("%-32s %12s %10s %12s %9s %10s %9s %8.2f\n", libm_t.name, "", "", "", "", "", "",
                libm_t.ns_per_angle);
    for (const Tally &r : rows) r.print();
}

} // namespace

int main(int argc, char **argv) {
    // Angles per set, doubles and triples included.
    const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 12000000;
    measure(count, true);
    measure(count, false);
    std::printf("\n\"differ\": the value rounded to float is not libm's double rounded to float;\n"
                "\"max d-ulp\": largest error of the double before rounding, in double ulps (raw rows:\n"
                "over the values the check keeps); \"redone\": share of values that the panner's check\n"
                "hands back to libm; ns per angle, for its sine and its cosine.\n");
    return 0;
}
