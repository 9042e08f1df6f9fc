/*
 * Convolves each channel with its taps directly in the time domain and adds the results per ear;
 * the constructor fixes taps, block length and a zeroed history that every run then shifts on.
 */
#include "fir.h"

#include <cstring>

StraightFir::StraightFir(const float *left, int C, int L, const bool *sin, int n)
    : channels(C), length(L), history((size_t)C * (L - 1 + n), 0.0f), block(n) {
    for (int e = 0; e < 2; ++e) {
        taps[e].resize((size_t)C * L);
        for (int c = 0; c < C; ++c)
            for (int k = 0; k < L; ++k)
                taps[e][(size_t)c * L + k] = (e == 1 && sin[c]) ? -left[(size_t)c * L + k] : left[(size_t)c * L + k];
    }
}

void StraightFir::run(const float *const *in, float *left, float *right) {
    const int C = channels, L = length, n = block, H = L - 1 + n;
    // Every input is copied before an output is written, so the two may share memory, as Pd's
    // signal vectors can.
    for (int c = 0; c < C; ++c) {
        float *h = history.data() + (size_t)c * H;
        // Keeps the newest L - 1 samples for x[t - k] to reach back to; memmove, as the ranges
        // overlap when n < L - 1.
        std::memmove(h, h + n, (L - 1) * sizeof(float));
        std::memcpy(h + L - 1, in[c], n * sizeof(float));
    }
    float *out[2] = {left, right};
    for (int e = 0; e < 2; ++e) {
        float *__restrict y = out[e];
        for (int t = 0; t < n; ++t) y[t] = 0.0f;
        for (int c = 0; c < C; ++c) {
            const float *__restrict x = history.data() + (size_t)c * H + L - 1;
            const float *h = taps[e].data() + (size_t)c * L;
            for (int k = 0; k < L; ++k) {
                const float hk = h[k];
                for (int t = 0; t < n; ++t) y[t] += hk * x[t - k];
            }
        }
    }
}
