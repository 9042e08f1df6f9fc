// oveldec~ on the test host: messages, the main inlet, and every layout's
// sums against an independent expectation, bit for bit. (Setup and creation:
// objects_test.cpp.)

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "common.h"
#include "records.h"
#include "reference.h"

using host::Arg;
using host::Object;
using test::Buffers;
using test::same_bits;

namespace {

// A [dsp( message that Pd took would call the dsp method without signals:
// ASSERT, so that such a call is never made.
TEST(DecoderSetup, DspMessageIsRefused) {
    Object x("oveldec~", {"quad"});
    ASSERT_FALSE(x.accepts("dsp"));
    ASSERT_FALSE(x.accepts("dsp", {1.0f}));
    EXPECT_FALSE(x.send("dsp"));
    EXPECT_FALSE(x.send("dsp", {1.0f}));
}

// A float to the left inlet lands in scalar_in as the record lays it out,
// and the layout stays: read through the record's own layout, not the offset
// the class declared.
TEST(DecoderSetup, FloatToLeftInletLandsInScalarIn) {
    Object d("oveldec~", {"hex"});
    d.send_float(-2.0f);
    EXPECT_EQ(d.as<DecoderRecord>().scalar_in, -2.0f);
    EXPECT_EQ(d.scalar_in(), -2.0f);
    EXPECT_EQ(d.as<DecoderRecord>().layout, (float)ref::layout("hex").code);
}

// Runs a layout's routine on the given inlet samples, in buffers of its own.
std::vector<std::vector<float>> decode(const ref::Layout &l, const std::vector<std::vector<float>> &in,
                                       int n) {
    Object x("oveldec~", {l.name});
    Buffers b(l.inlets + l.outlets, n);
    for (int i = 0; i < l.inlets; ++i) std::copy(in[i].begin(), in[i].begin() + n, b[i]);
    auto chain = x.dsp(b.ptrs(), n);
    EXPECT_EQ(chain.at(0).run(), chain.at(0).end());
    EXPECT_TRUE(b.guards_intact());
    std::vector<std::vector<float>> out;
    for (int o = 0; o < l.outlets; ++o) out.emplace_back(b[l.inlets + o], b[l.inlets + o] + n);
    return out;
}

std::vector<std::vector<float>> expected(const ref::Layout &l, std::vector<std::vector<float>> in,
                                         int n) {
    std::vector<std::vector<float>> out(l.outlets, std::vector<float>(n));
    std::vector<float *> ip, op;
    for (auto &v : in) ip.push_back(v.data());
    for (auto &v : out) op.push_back(v.data());
    ref::decode(l, ip.data(), op.data(), n);
    return out;
}

class DecoderLayout : public ::testing::TestWithParam<ref::Layout> {};

TEST_P(DecoderLayout, MatchesIndependentSumsBitForBit) {
    const ref::Layout &l = GetParam();
    for (int n : {1, 2, 3, 7, 8, 17, 64, 1023}) {
        std::vector<std::vector<float>> in;
        for (int i = 0; i < l.inlets; ++i) in.push_back(test::mixed_samples(n, 100 * n + i));
        auto want = expected(l, in, n), got = decode(l, in, n);
        for (int o = 0; o < l.outlets; ++o)
            for (int k = 0; k < n; ++k)
                ASSERT_TRUE(same_bits(want[o][k], got[o][k]))
                    << l.name << " n=" << n << " outlet " << o + 1 << " sample " << k;
    }
}

// A sum that meets two NaNs keeps the first: each inlet has NaNs of its own
// sign and payload (one of them signalling), often on several inlets of the
// same sample, among infinities of both signs, whose sums give the default NaN.
TEST_P(DecoderLayout, SumsMeetingTwoNansKeepTheFirstBitForBit) {
    const ref::Layout &l = GetParam();
    auto inlet_nan = [](int i) {
        const uint32_t bits = i == 2 ? 0x7f800123u : (i % 2 ? 0xffc00000u : 0x7fc00000u) | (0x1111u * (i + 1));
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    };
    std::mt19937 rng(5);
    for (int n : {6, 64}) {
        std::vector<std::vector<float>> in(l.inlets, std::vector<float>(n));
        for (int i = 0; i < l.inlets; ++i)
            for (float &v : in[i]) {
                const unsigned r = rng() % 4;
                v = r == 0 ? inlet_nan(i) : r == 1 ? (rng() % 2 ? test::inf_f : -test::inf_f) : 0.5f;
            }
        auto want = expected(l, in, n), got = decode(l, in, n);
        for (int o = 0; o < l.outlets; ++o)
            for (int k = 0; k < n; ++k)
                ASSERT_TRUE(same_bits(want[o][k], got[o][k]))
                    << l.name << " n=" << n << " outlet " << o + 1 << " sample " << k;
    }
}

TEST_P(DecoderLayout, BlockOfZeroTouchesNothing) {
    const ref::Layout &l = GetParam();
    Object x("oveldec~", {l.name});
    Buffers b(l.inlets + l.outlets, 0);
    auto chain = x.dsp(b.ptrs(), 0);
    EXPECT_EQ(chain.at(0).run(), chain.at(0).end());
    EXPECT_TRUE(b.guards_intact());
}

// Each inlet's NaN reaches exactly the outlets that take a term from it: a
// dash is no term at all, and an unread inlet reaches nothing.
TEST_P(DecoderLayout, NanReachesOnlyOutletsWithATermFromThatInlet) {
    const ref::Layout &l = GetParam();
    for (int i = 0; i < l.inlets; ++i) {
        std::vector<std::vector<float>> in(l.inlets, std::vector<float>(3, 0.25f));
        in[i] = {test::nan_f, test::inf_f, -test::inf_f};
        auto got = decode(l, in, 3);
        for (int o = 0; o < l.outlets; ++o) {
            bool has_term = false;
            for (const ref::Term &t : l.outlet_terms[o]) has_term |= t.inlet == i;
            EXPECT_EQ(std::isnan(got[o][0]), has_term) << l.name << " inlet " << i + 1 << " outlet " << o + 1;
            EXPECT_EQ(std::isfinite(got[o][1]), !has_term) << l.name << " inlet " << i + 1 << " outlet " << o + 1;
        }
    }
}

// One inlet at 1.0, the others at 0: each outlet shows that inlet's weight,
// narrowed once.
TEST_P(DecoderLayout, UnitImpulsePerInletGivesTheWeightNarrowed) {
    const ref::Layout &l = GetParam();
    for (int i = 0; i < l.inlets; ++i) {
        std::vector<std::vector<float>> in(l.inlets, std::vector<float>(1, 0.0f));
        in[i][0] = 1.0f;
        auto got = decode(l, in, 1);
        for (int o = 0; o < l.outlets; ++o) {
            double w = 0;
            for (const ref::Term &t : l.outlet_terms[o])
                if (t.inlet == i) w = t.weight;
            EXPECT_EQ(got[o][0], (float)w) << l.name << " inlet " << i + 1 << " outlet " << o + 1;
        }
    }
}

// The host may hand an outlet the buffer of any inlet.
TEST_P(DecoderLayout, InPlaceBuffersGiveTheSameResults) {
    const ref::Layout &l = GetParam();
    const int n = 37;
    std::vector<std::vector<float>> in;
    for (int i = 0; i < l.inlets; ++i) in.push_back(test::mixed_samples(n, 7 + i));
    auto want = decode(l, in, n);
    for (int i = 0; i < l.inlets; ++i)
        for (int o = 0; o < l.outlets; ++o) {
            Object x("oveldec~", {l.name});
            Buffers b(l.inlets + l.outlets, n);
            for (int j = 0; j < l.inlets; ++j) std::copy(in[j].begin(), in[j].end(), b[j]);
            auto ptrs = b.ptrs();
            ptrs[l.inlets + o] = ptrs[i];
            auto chain = x.dsp(ptrs, n);
            chain.at(0).run();
            for (int k = 0; k < n; ++k)
                ASSERT_TRUE(same_bits(want[o][k], ptrs[l.inlets + o][k]))
                    << l.name << " inlet " << i + 1 << " shared with outlet " << o + 1;
        }
}

// Long blocks with the buffers a little more or a little less than 4096
// bytes apart, as hosts often place them, so that the routine takes a block
// from either end: the same bits either way, also with an outlet sharing an
// inlet's buffer, and nothing written outside the block.
TEST_P(DecoderLayout, LongBlocksMatchWhateverTheBuffersSpacing) {
    const ref::Layout &l = GetParam();
    const int n = 301, count = l.inlets + l.outlets;
    std::vector<std::vector<float>> in;
    for (int i = 0; i < l.inlets; ++i) in.push_back(test::mixed_samples(n, 40 + i));
    const auto want = expected(l, in, n);
    for (int spacing : {1024 + 4, 1024 - 4, 1024 + 64})  // in floats
        for (int shared = -1; shared < l.inlets; ++shared) {
            std::vector<float> block((size_t)spacing * (count + 1), Buffers::guard);
            std::vector<t_sample *> ptrs;
            for (int b = 0; b < count; ++b) ptrs.push_back(block.data() + (size_t)spacing * b + 4);
            for (int i = 0; i < l.inlets; ++i) std::copy(in[i].begin(), in[i].end(), ptrs[i]);
            if (shared >= 0) ptrs[l.inlets] = ptrs[shared]; // outlet 1 writes over that inlet
            Object x("oveldec~", {l.name});
            auto chain = x.dsp(ptrs, n);
            chain.at(0).run();
            for (int o = 0; o < l.outlets; ++o)
                for (int k = 0; k < n; ++k)
                    ASSERT_TRUE(same_bits(want[o][k], ptrs[l.inlets + o][k]))
                        << l.name << " spacing " << spacing << " shared " << shared << " outlet " << o + 1
                        << " sample " << k;
            for (int b = 0; b < count; ++b) {
                ASSERT_TRUE(same_bits(Buffers::guard, ptrs[b][-1])) << "buffer " << b;
                ASSERT_TRUE(same_bits(Buffers::guard, ptrs[b][n])) << "buffer " << b;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(All, DecoderLayout, ::testing::ValuesIn(ref::layouts()),
                         [](const auto &info) { return info.param.name; });

// The sums are double with one narrowing: 7.0 through mono gives the float
// nearest 7.0 * 0.707, not 7.0f times the float nearest 0.707.
TEST(DecoderArithmetic, MonoNarrowsOnceFromDouble) {
    auto got = decode(ref::layout("mono"), {{7.0f}, {0.0f}, {0.0f}, {0.0f}}, 1);
    const float narrowed_once = (float)(7.0 * 0.707);
    const float in_float = 7.0f * (float)0.707;
    ASSERT_NE(test::bits(narrowed_once), test::bits(in_float));
    EXPECT_TRUE(same_bits(narrowed_once, got[0][0]));
}

// U and V are linear terms: doubling both doubles the outlet, and either
// alone contributes. A product of U and V would give 0 with V at 0.
TEST(DecoderArithmetic, UAndVAreLinearTermsInPentHexOct) {
    for (const char *name : {"pent", "hex", "oct"}) {
        const ref::Layout &l = ref::layout(name);
        std::vector<std::vector<float>> in(l.inlets, std::vector<float>(2, 0.0f));
        in[3] = {0.5f, 1.0f}; // U alone, then doubled
        auto got = decode(l, in, 2);
        for (int o = 0; o < l.outlets; ++o) EXPECT_EQ(got[o][1], 2 * got[o][0]) << name << " " << o + 1;
        EXPECT_NE(got[0][0], 0.0f) << name;
    }
}

// A second-order source at each hex loudspeaker's own direction is equally
// loud in that loudspeaker (the U term of the side loudspeakers included).
TEST(DecoderArithmetic, HexLoudspeakersAreEquallyLoudAtTheirOwnDirection) {
    const ref::Layout &l = ref::layout("hex");
    std::vector<float> gains;
    for (int o = 0; o < 6; ++o) {
        const double az = (30.0 + 60.0 * o) * ref::pi / 180;
        std::vector<std::vector<float>> in = {{0.707f}, {(float)std::cos(az)}, {(float)std::sin(az)},
                                              {(float)std::cos(2 * az)}, {(float)std::sin(2 * az)}};
        gains.push_back(decode(l, in, 1)[o][0]);
    }
    for (int o = 1; o < 6; ++o) EXPECT_NEAR(gains[o], gains[0], 1e-3) << "outlet " << o + 1;
}

}  // namespace

namespace ref {
void PrintTo(const Layout &l, std::ostream *os) { *os << '"' << l.name << '"'; }
}  // namespace ref
