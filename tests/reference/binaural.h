// ovelbin~'s arithmetic written plainly, for the tests and the benchmark:
// its filters by rate and order, and the ears by direct convolution in
// double.
#pragma once

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../ovelbin/kemar_filters.h"

namespace ref {

inline int binaural_inlets(int order) { return order == 3 ? 7 : order == 2 ? 5 : 4; }

// Y, V and Q: the right ear's filter is the left's negated.
inline bool sin_type(int order, int c) { return c == 2 || (order > 1 && (c == 4 || c == 6)); }

inline const kemar_filter_set &kemar(int rate, int order) {
    for (const kemar_filter_set &s : kemar_filter_sets)
        if (s.rate == rate && s.order == order) return s;
    throw std::runtime_error("no filters for " + std::to_string(rate) + " Hz");
}

// The input as ovelbin~ takes it: infinities, NaN and magnitudes below
// 1e-15 count as 0.
inline float binaural_cleaned(float v) { return std::isfinite(v) && std::fabs(v) >= 1e-15f ? v : 0.0f; }

// Left and right ear of the channels `in` (one vector per inlet), each the
// sum of the channels convolved with their filters, in double.
inline std::vector<std::vector<float>> binaural(const kemar_filter_set &f,
                                                const std::vector<std::vector<float>> &in) {
    const int T = (int)in[0].size(), L = f.length;
    std::vector<std::vector<float>> out(2, std::vector<float>(T));
    for (int t = 0; t < T; ++t) {
        double a = 0, b = 0;
        for (int c = 0; c < (int)in.size(); ++c) {
            const float *h = f.left + (size_t)c * L;
            double s = 0;
            for (int k = 0; k < L && k <= t; ++k) s += (double)h[k] * binaural_cleaned(in[c][t - k]);
            (sin_type(f.order, c) ? b : a) += s;
        }
        out[0][t] = (float)(a + b);
        out[1][t] = (float)(a - b);
    }
    return out;
}

// C channels of T samples of noise in [-1, 1), the same for a seed.
inline std::vector<std::vector<float>> binaural_noise(int C, int T, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<std::vector<float>> s(C, std::vector<float>(T));
    for (auto &ch : s)
        for (float &v : ch) v = u(rng);
    return s;
}

}  // namespace ref
