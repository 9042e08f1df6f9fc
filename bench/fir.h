// A straight time-domain FIR of ovelbin~'s filters, the baseline of its
// benchmark: both ears, each the sum of every channel convolved with its
// filter (the right ear's sin-type filters negated), tap by tap over the
// block. Built with the portable flags (bench/CMakeLists.txt: no AVX, and
// free to vectorise over the block's samples).
#pragma once

#include <vector>

struct StraightFir {
    int channels, length;
    std::vector<float> taps[2]; // [ear][c * length + k]
    std::vector<float> history; // [c][length - 1 + block]
    int block;

    // `left`: channels x length taps, channel-major; sin[c]: the right ear's
    // filter is the left's negated.
    StraightFir(const float *left, int channels, int length, const bool *sin, int block);
    void run(const float *const *in, float *left, float *right);
};
