// Panners feeding decoders inside the real Pd, compared bit for bit with the
// same built files run by the host layer on the same inputs, block by block:
// every order and layout, floats for signals, messages and DSP switched while
// audio runs, other block sizes, and objects created and deleted meanwhile.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "chain.h"
#include "common.h"

namespace {

using integration::Chain;
using integration::Channels;
using integration::Event;
using integration::scratch;

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Every channel the same, sample by sample, to the bit.
::testing::AssertionResult same_bits(const Channels &expected, const Channels &actual) {
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure() << expected.size() << " channels expected, got " << actual.size();
    for (size_t c = 0; c < expected.size(); ++c) {
        if (expected[c].size() != actual[c].size())
            return ::testing::AssertionFailure() << "channel " << c << ": " << expected[c].size()
                                                 << " samples expected, got " << actual[c].size();
        for (size_t k = 0; k < expected[c].size(); ++k)
            if (bits(expected[c][k]) != bits(actual[c][k])) {
                // One stream: an AssertionResult takes each << into a stream
                // of its own, where std::hex would not reach the next value.
                std::ostringstream m;
                m << std::setprecision(9) << "channel " << c << " sample " << k << ": expected " << expected[c][k]
                  << " (0x" << std::hex << std::setw(8) << std::setfill('0') << bits(expected[c][k]) << "), got "
                  << actual[c][k] << " (0x" << std::setw(8) << bits(actual[c][k]) << ")";
                return ::testing::AssertionFailure() << m.str();
            }
    }
    return ::testing::AssertionSuccess();
}

// The first sample index at which any channel differs, or -1.
long first_difference(const Channels &a, const Channels &b) {
    long first = -1;
    for (size_t c = 0; c < a.size(); ++c)
        for (size_t k = 0; k < a[c].size(); ++k)
            if (bits(a[c][k]) != bits(b[c][k])) {
                if (first < 0 || (long)k < first) first = (long)k;
                break;
            }
    return first;
}

constexpr int segment = 256;

// Test signals of L samples. The input is noise with a few exact values. The
// steering signals run in 256-sample segments: the azimuth moves in two of
// every three (with a few NaN samples) and holds in the third; the elevation
// moves in one of every four and holds otherwise. So both steering ways, and
// every switch between them, occur on block boundaries and inside blocks.
Chain signals(int order, std::vector<std::string> layouts, int L, unsigned seed = 7) {
    Chain c;
    c.order = order;
    c.layouts = std::move(layouts);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    const float exact[] = {0.0f, -0.0f, 1.0f, -1.0f, 1000.0f};
    float a = 0.0f, e = 0.5f;
    for (int k = 0; k < L; ++k) {
        c.input.push_back(rng() % 17 == 0 ? exact[rng() % 5] : uni(rng));
        const int s = k / segment, i = k % segment;
        if (s % 3 != 2) a = 0.37f * (float)s + 0.0021f * (float)i;
        if (s % 4 == 1) e = 0.1f + (float)i / 300.0f;
        c.az.push_back(s % 3 != 2 && k % 97 == 50 ? std::numeric_limits<float>::quiet_NaN() : a);
        c.el.push_back(e);
    }
    c.az0 = 0.1f;
    c.el0 = 0.7f;
    return c;
}

// Renders in Pd and on the host; Pd must quit by itself and print no problem.
struct Both {
    Channels pd, host;
};
Both render(const Chain &c, const std::string &name) {
    const integration::PdRender r = integration::render_in_pd(c, scratch(name));
    EXPECT_TRUE(r.run.quit_cleanly()) << r.run.console;
    EXPECT_EQ(r.run.problems(), std::vector<std::string>{}) << r.run.console;
    return {r.out, integration::as_recorded(integration::render_on_host(c))};
}

// ---------------------------------------------------------------- every order and layout

struct OrderCase {
    int order;
    std::vector<std::string> layouts;
};

class ChainInPd : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ChainInPd, IsBitIdenticalToTheHostLayerAtBlockLength64) {
    const Chain c = signals(GetParam().order, GetParam().layouts, 64 * 60);
    const Both b = render(c, "chain-order" + std::to_string(c.order));
    EXPECT_TRUE(same_bits(b.host, b.pd));
}

INSTANTIATE_TEST_SUITE_P(Orders, ChainInPd,
                         ::testing::Values(OrderCase{1, {"mono", "stereo", "quad", "cube"}},
                                           OrderCase{2, {"pent", "hex"}}, OrderCase{3, {"oct"}}),
                         [](const auto &info) { return "Order" + std::to_string(info.param.order); });

// ---------------------------------------------------------------- what a user would check

// A unit source swept once round the horizon, one sample per 1/1536 turn.
constexpr int sweep = 1536;

struct LayoutCase {
    std::string layout;
    int order;
    std::vector<double> azimuths;            // in turns, per outlet; empty: not checked
    std::vector<std::pair<int, int>> mirrors; // outlets that mirror each other left to right
};

class SweepInPd : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(SweepInPd, LoudestAtOwnDirectionAndMirroredLeftRight) {
    const LayoutCase &lc = GetParam();
    Chain c;
    c.order = lc.order;
    c.layouts = {lc.layout};
    c.float_input = 1.0f;
    for (int k = 0; k < sweep; ++k) {
        c.az.push_back((float)k / sweep);
        c.el.push_back(0.5f);
    }
    const Both b = render(c, "sweep-" + lc.layout);
    ASSERT_TRUE(same_bits(b.host, b.pd));
    const int first = integration::panner_outlets(lc.order);
    auto gain = [&](int outlet, int k) { return b.pd.at(first + outlet).at((k + sweep) % sweep); };

    for (size_t i = 0; i < lc.azimuths.size(); ++i) {
        const int k = (int)std::lround(lc.azimuths[i] * sweep);
        for (size_t j = 0; j < lc.azimuths.size(); ++j) {
            if (lc.azimuths[j] == lc.azimuths[i])
                EXPECT_EQ(gain((int)j, k), gain((int)i, k)) << "outlets " << i << ", " << j << " share a direction";
            else
                EXPECT_GT(gain((int)i, k), gain((int)j, k)) << "at outlet " << i << "'s direction, outlet " << j;
        }
    }
    for (auto [l, r] : lc.mirrors)
        for (int k = 0; k < sweep; ++k)
            ASSERT_NEAR(gain(l, k), gain(r, -k), 1e-5) << "outlets " << l << " and " << r << " at sample " << k;
}

std::vector<double> turns(std::vector<double> degrees) {
    for (double &d : degrees) d /= 360;
    return degrees;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SweepInPd,
    ::testing::Values(
        LayoutCase{"stereo", 1, turns({90, 270}), {{0, 1}}},
        LayoutCase{"quad", 1, turns({45, 135, 225, 315}), {{0, 3}, {1, 2}}},
        LayoutCase{"cube", 1, turns({45, 45, 135, 135, 225, 225, 315, 315}), {{0, 6}, {1, 7}, {2, 4}, {3, 5}}},
        // pent gives no loudspeaker angles, and only its front pair is symmetric.
        LayoutCase{"pent", 2, {}, {{0, 1}}},
        LayoutCase{"hex", 2, turns({30, 90, 150, 210, 270, 330}), {{0, 5}, {1, 4}, {2, 3}}},
        // oct's P and Q weights swap magnitudes between mirrored loudspeakers
        // (0.0048 and 0.0115, stored so), so it is not exactly symmetric.
        LayoutCase{"oct", 3, turns({22.5, 67.5, 112.5, 157.5, 202.5, 247.5, 292.5, 337.5}), {}}),
    [](const auto &info) { return info.param.layout; });

// ---------------------------------------------------------------- floats, messages, DSP

TEST(FloatInPd, FloatOnALeftInletWithNoSignalIsAConstantSignal) {
    Chain c = signals(2, {"hex"}, 64 * 20);
    c.input.clear();
    c.float_input = 0.625f;
    c.float_decoders = {{"quad", -0.375f}, {"oct", 3.0f}};
    const Both b = render(c, "float-input");
    EXPECT_TRUE(same_bits(b.host, b.pd));
    // Not silence: W is the float times 0.707, the decoders' outputs their W weights times theirs.
    ASSERT_FALSE(b.pd.empty());
    EXPECT_EQ(b.pd[0][100], (float)(0.625 * 0.707));
    EXPECT_EQ(b.pd[5 + 6][100], (float)(-0.375 * 0.3536));
}

// Messages and DSP switching while audio runs: the host applies each event
// just before the block of its tick, as Pd's scheduler does; a render without
// the events shows that each one changed the output from that block on.
struct EventCase {
    std::string name;
    std::vector<Event> events;
    long changes_at; // first sample that differs from the render without the events; -1: none
};

class EventsInPd : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventsInPd, TakeEffectFromTheNextBlockAsOnTheHost) {
    Chain c = signals(1, {"cube"}, 64 * 40);
    c.events = GetParam().events;
    const Both b = render(c, "events-" + GetParam().name);
    EXPECT_TRUE(same_bits(b.host, b.pd));
    Chain quiet = c;
    quiet.events.clear();
    EXPECT_EQ(first_difference(integration::as_recorded(integration::render_on_host(quiet)), b.pd), GetParam().changes_at);
}

INSTANTIATE_TEST_SUITE_P(
    Events, EventsInPd,
    ::testing::Values(
        // Ticks 10, 11 and 33 fall where both steering signals hold (segments
        // 2 and 8): messages steer there.
        EventCase{"az_el", {{10, Event::Az, 0.3f}, {11, Event::El, 0.9f}, {33, Event::El, 0.0f}}, 640},
        // Held signals across the pause: had the steering memory been reset,
        // the first sample after it would count as a moving signal.
        EventCase{"dsp_off_on", {{10, Event::DspOff}, {14, Event::DspOn}}, -1},
        EventCase{"dynamic_patching",
                  {{3, Event::Create}, {9, Event::Clear}, {12, Event::Create}, {20, Event::Clear},
                   {22, Event::Create}}, -1}),
    [](const auto &info) { return info.param.name; });

// ---------------------------------------------------------------- block sizes

struct BlockCase {
    int block, order;
    std::vector<std::string> layouts;
};

class BlockInPd : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockInPd, SubpatchWithOtherBlockLengthMatchesTheHost) {
    const BlockCase &bc = GetParam();
    const Chain base = signals(bc.order, bc.layouts, 8192);
    Chain c = base;
    c.block = bc.block;
    const Both b = render(c, "block" + std::to_string(bc.block));
    EXPECT_TRUE(same_bits(b.host, b.pd));
    // Without messages in between, the block length changes nothing.
    EXPECT_TRUE(same_bits(integration::as_recorded(integration::render_on_host(base)), b.pd));
}

INSTANTIATE_TEST_SUITE_P(Blocks, BlockInPd,
                         ::testing::Values(BlockCase{1, 3, {"oct"}}, BlockCase{4096, 1, {"quad", "cube"}}),
                         [](const auto &info) { return "Block" + std::to_string(info.param.block); });

}  // namespace
