// Helpers shared by the unit tests: buffers, bit comparison, test signals.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

#include "host.h"

namespace test {

// The class flags of a class that takes multichannel signals where the host
// has them (common/multichannel.h).
inline int multichannel_flags() {
#ifdef CLASS_MULTICHANNEL
    return host::has_multichannel() ? CLASS_MULTICHANNEL : 0;
#else
    return 0;
#endif
}

inline uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

inline float from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// The message is formed in one stream: an AssertionResult takes each << into
// a stream of its own, so std::hex there would be lost by the next value.
inline ::testing::AssertionResult same_bits(float expected, float actual) {
    if (bits(expected) == bits(actual)) return ::testing::AssertionSuccess();
    std::ostringstream m;
    m << std::setprecision(9) << "expected " << expected << " (0x" << std::hex << std::setw(8)
      << std::setfill('0') << bits(expected) << "), got " << actual << " (0x" << std::setw(8) << bits(actual)
      << ")";
    return ::testing::AssertionFailure() << m.str();
}

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

// A set of sample buffers with a guard sample on each side, to catch writes
// past the block.
class Buffers {
public:
    static constexpr float guard = -12345.678f;
    Buffers(int count, int n) : n_(n), data_(count, std::vector<float>(n + 2, guard)) {}
    float *operator[](int k) { return data_[k].data() + 1; }
    std::vector<t_sample *> ptrs() {
        std::vector<t_sample *> p;
        for (size_t k = 0; k < data_.size(); ++k) p.push_back((*this)[(int)k]);
        return p;
    }
    bool guards_intact() const {
        for (const auto &d : data_)
            if (bits(d.front()) != bits(guard) || bits(d.back()) != bits(guard)) return false;
        return true;
    }
    int n() const { return n_; }

private:
    int n_;
    std::vector<std::vector<float>> data_;
};

// Samples of every kind: ordinary, tiny, huge, signed zeros, denormals,
// infinities and NaN, in a repeatable order.
inline std::vector<float> mixed_samples(int n, unsigned seed, bool specials = true) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uni(-1.5f, 1.5f);
    const float special[] = {0.0f, -0.0f, 1.0f, -1.0f, 7.0f, 1e-40f, -3e-39f, 3.0e38f,
                             -3.0e38f, inf_f, -inf_f, nan_f, 1e-20f, 65536.5f};
    std::vector<float> v(n);
    for (int k = 0; k < n; ++k) {
        if (specials && rng() % 5 == 0)
            v[k] = special[rng() % (sizeof special / sizeof *special)];
        else
            v[k] = uni(rng) * (rng() % 7 == 0 ? 1000.0f : 1.0f);
    }
    return v;
}

}  // namespace test
