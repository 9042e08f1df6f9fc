// common/fft.h against a direct DFT in double, at every size it is used
// at: the forward transform, the round trip, and the packed product.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "../../common/fft.h"

namespace {

constexpr double pi = 3.141592653589793;

struct Fft {
    std::vector<float> tables, w1, w2;
    RealFft f;
    explicit Fft(int n) : tables(fft_table_floats(n)), w1(2 * n), w2(2 * n) { f = fft_init(n, tables.data()); }
};

std::vector<float> noise(int size, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> v(size);
    for (float &x : v) x = u(rng);
    return v;
}

// Bin k of the DFT of x, in double.
std::complex<double> dft(const std::vector<float> &x, int k) {
    std::complex<double> s = 0;
    const int N = (int)x.size();
    for (int t = 0; t < N; ++t) s += (double)x[t] * std::polar(1.0, -2 * pi * (double)k * t / N);
    return s;
}

class FftSizes : public ::testing::TestWithParam<int> {};

// Forward: every bin, in the packed split form (DC in re[0], Nyquist in
// im[0]); errors within float rounding of the transform's scale, sqrt(N).
TEST_P(FftSizes, ForwardMatchesDirectTransform) {
    const int n = GetParam(), N = 2 * n;
    Fft t(n);
    const std::vector<float> x = noise(N, n);
    std::vector<float> X(N);
    fft_forward(t.f, x.data(), X.data(), t.w1.data(), t.w2.data());
    const double tol = 2e-6 * std::sqrt((double)N) * std::log2((double)N + 1);
    EXPECT_NEAR(X[0], dft(x, 0).real(), tol);
    EXPECT_NEAR(X[n], dft(x, n).real(), tol);
    // every bin of the smaller sizes, a spread of bins of the larger ones
    for (int k = 1; k < n; k += n <= 512 ? 1 : 37) {
        const std::complex<double> e = dft(x, k);
        ASSERT_NEAR(X[k], e.real(), tol) << "bin " << k;
        ASSERT_NEAR(X[n + k], e.imag(), tol) << "bin " << k;
    }
}

// Inverse of forward is N x; the spectrum is left as it was.
TEST_P(FftSizes, RoundTripGivesNTimesInput) {
    const int n = GetParam(), N = 2 * n;
    Fft t(n);
    const std::vector<float> x = noise(N, 7 * n);
    std::vector<float> X(N), y(N);
    fft_forward(t.f, x.data(), X.data(), t.w1.data(), t.w2.data());
    const std::vector<float> kept = X;
    fft_inverse(t.f, X.data(), y.data(), t.w1.data(), t.w2.data());
    EXPECT_EQ(X, kept);
    for (int k = 0; k < N; ++k) ASSERT_NEAR(y[k] / N, x[k], 2e-6 * std::log2((double)N + 1)) << k;
}

// The packed product, accumulated twice: the circular convolution of the
// signals, in double.
TEST_P(FftSizes, MultiplyAddGivesCircularConvolution) {
    const int n = GetParam(), N = 2 * n;
    Fft t(n);
    const std::vector<float> a = noise(N, 3), b = noise(N, 4), c = noise(N, 5), d = noise(N, 6);
    std::vector<float> A(N), B(N), C(N), D(N), acc(N, 0.0f), y(N);
    fft_forward(t.f, a.data(), A.data(), t.w1.data(), t.w2.data());
    fft_forward(t.f, b.data(), B.data(), t.w1.data(), t.w2.data());
    fft_forward(t.f, c.data(), C.data(), t.w1.data(), t.w2.data());
    fft_forward(t.f, d.data(), D.data(), t.w1.data(), t.w2.data());
    fft_multiply_add(n, A.data(), B.data(), acc.data());
    fft_multiply_add(n, C.data(), D.data(), acc.data());
    fft_inverse(t.f, acc.data(), y.data(), t.w1.data(), t.w2.data());
    for (int k = 0; k < N; k += N <= 1024 ? 1 : 37) {
        double e = 0;
        for (int j = 0; j < N; ++j) e += (double)a[j] * b[(k - j + N) % N] + (double)c[j] * d[(k - j + N) % N];
        ASSERT_NEAR(y[k] / N, e, 4e-6 * std::sqrt((double)N) * std::log2((double)N + 1)) << k;
    }
}

// The sum of many products in registers gives the bits of the products
// added one after another into zeros.
TEST_P(FftSizes, MultiplySumEqualsMultiplyAddsBitForBit) {
    const int n = GetParam(), N = 2 * n, count = 9;
    std::vector<std::vector<float>> X, H;
    std::vector<const float *> xs, hs;
    for (int i = 0; i < count; ++i) {
        X.push_back(noise(N, 100 + i)), H.push_back(noise(N, 200 + i));
        xs.push_back(X.back().data()), hs.push_back(H.back().data());
    }
    std::vector<float> one_by_one(N, 0.0f), summed(N, 1.0f);
    for (int i = 0; i < count; ++i) fft_multiply_add(n, xs[i], hs[i], one_by_one.data());
    fft_multiply_sum(n, count, xs.data(), hs.data(), summed.data());
    for (int k = 0; k < N; ++k) ASSERT_EQ(summed[k], one_by_one[k]) << k;
}

// Silence transforms to exact zeros both ways.
TEST_P(FftSizes, ZerosStayExactZeros) {
    const int n = GetParam(), N = 2 * n;
    Fft t(n);
    std::vector<float> x(N, 0.0f), X(N, 1.0f), y(N, 1.0f);
    fft_forward(t.f, x.data(), X.data(), t.w1.data(), t.w2.data());
    fft_inverse(t.f, X.data(), y.data(), t.w1.data(), t.w2.data());
    for (int k = 0; k < N; ++k) ASSERT_TRUE(X[k] == 0 && y[k] == 0) << k;
}

INSTANTIATE_TEST_SUITE_P(Sizes, FftSizes, ::testing::Values(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096),
                         [](const auto &info) { return "N" + std::to_string(2 * info.param); });

}  // namespace
