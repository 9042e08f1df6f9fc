// The -m form of every object in the real Pd: fed the same signals through
// [snake~ in] as the separate cords get, its multichannel outlet split by
// [snake~ out], it renders the same bits as the object with separate cords,
// in every order and layout; a channel count that does not fit reads the
// missing channels as 0 and ignores extra ones, with one error line; a Pd
// without multichannel signals (0.53) refuses -m and creates no object.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chain.h"
#include "common.h"

namespace {

using integration::Channels;
using integration::plugins;
using integration::scratch;

constexpr int T = 4096; // samples: 64 blocks

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

int pd_minor() { return pd::minor_version(); }

// Repeatable input: phases of three incommensurate sines and a little
// uneven noise, different on every channel.
Channels input(int channels, unsigned seed) {
    Channels c(channels, std::vector<float>(T));
    uint32_t s = seed * 2654435761u + 1;
    for (int k = 0; k < channels; ++k)
        for (int t = 0; t < T; ++t) {
            s = s * 1664525u + 1013904223u;
            const float noise = (float)((s >> 8) & 0xffff) / 65536.0f - 0.5f;
            c[k][t] = 0.6f * std::sin(0.0123f * (float)(t * (k + 1))) + 0.3f * noise;
        }
    return c;
}

struct Case {
    std::string object; // class and argument, without -m
    int in_groups;      // the -m form's multichannel inlets: 1 group, or the panner's 3 singles
    int inlets, outlets;
    const char *name;
};

// The patch: the inputs from a WAV file into arrays, played into the object
// with separate cords and, through [snake~ in], into its -m form (fed
// `given` channels: more or fewer than it takes, for the count rule); both
// recorded, separate cords first, the -m form through [snake~ out]. DSP is
// started twice, so an error line said once shows as once.
pd::Run render(const Case &c, int given, const std::string &dir, Channels &out, int block = 0) {
    const bool grouped = c.in_groups == 1;
    const int in_channels = grouped ? given : c.inlets;
    pd::write_wav(dir + "/input.wav", {44100, input(in_channels, (unsigned)c.outlets * 7 + c.inlets)});
    pd::Patch p;
    std::string inputs, outputs;
    for (int k = 0; k < in_channels; ++k) {
        p.obj("array define i" + std::to_string(k) + " " + std::to_string(T));
        inputs += " i" + std::to_string(k);
    }
    for (int k = 0; k < 2 * c.outlets; ++k) {
        p.obj("array define o" + std::to_string(k) + " " + std::to_string(T));
        outputs += " o" + std::to_string(k);
    }
    p.connect(p.obj("r io"), 0, p.obj("soundfiler"), 0);
    // The signal part in a subpatch of its own, reblocked with `block`.
    pd::Patch &main = p;
    pd::Patch &g = block ? main.sub("chain") : main;
    if (block) g.obj("block~ " + std::to_string(block));
    const int start = g.obj("r start");
    const int separate = g.obj(c.object);
    const int multi = g.obj(c.object + " -m");
    const int snake_in = grouped ? g.obj("snake~ in " + std::to_string(given)) : -1;
    const int snake_out = g.obj("snake~ out " + std::to_string(c.outlets));
    for (int k = 0; k < in_channels; ++k) {
        const int play = g.obj("tabplay~ i" + std::to_string(k));
        g.connect(start, 0, play, 0);
        if (k < c.inlets) g.connect(play, 0, separate, k);
        g.connect(play, 0, grouped ? snake_in : multi, k);
    }
    if (grouped) g.connect(snake_in, 0, multi, 0);
    g.connect(multi, 0, snake_out, 0);
    for (int k = 0; k < 2 * c.outlets; ++k) {
        const int w = g.obj("tabwrite~ o" + std::to_string(k));
        g.connect(start, 0, w, 0);
        if (k < c.outlets)
            g.connect(separate, k, w, 0);
        else
            g.connect(snake_out, k - c.outlets, w, 0);
    }
    const int lb = main.obj("loadbang");
    main.connect(lb, 0, main.msg("; io read " + dir + "/input.wav" + inputs + "; pd dsp 1; pd dsp 0; pd dsp 1; start bang"), 0);
    const int d = main.obj("delay " + std::to_string((T + 512) * 1000.0 / 44100));
    main.connect(lb, 0, d, 0);
    main.connect(d, 0, main.msg("; io write -bytes 4 " + dir + "/output.wav" + outputs + "; pd quit"), 0);
    p.save(dir + "/multichannel.pd");
    pd::Run r = pd::run({plugins()}, {dir + "/multichannel.pd"});
    if (r.quit_cleanly()) out = pd::read_wav(dir + "/output.wav").channels;
    return r;
}

void PrintTo(const Case &c, std::ostream *os) { *os << c.object; }

const std::vector<Case> cases = {
    {"ovelpan~ 1", 3, 3, 4, "ovelpan_1"},         {"ovelpan~ 2", 3, 3, 5, "ovelpan_2"},
    {"ovelpan~ 3", 3, 3, 7, "ovelpan_3"},         {"oveldec~ mono", 1, 4, 1, "oveldec_mono"},
    {"oveldec~ stereo", 1, 4, 2, "oveldec_stereo"}, {"oveldec~ quad", 1, 4, 4, "oveldec_quad"},
    {"oveldec~ pent", 1, 5, 5, "oveldec_pent"},   {"oveldec~ hex", 1, 5, 6, "oveldec_hex"},
    {"oveldec~ oct", 1, 7, 8, "oveldec_oct"},     {"oveldec~ cube", 1, 4, 8, "oveldec_cube"},
    {"ovelbin~ 1", 1, 4, 2, "ovelbin_1"},         {"ovelbin~ 2", 1, 5, 2, "ovelbin_2"},
    {"ovelbin~ 3", 1, 7, 2, "ovelbin_3"},         {"ovel2ambix~ 1", 1, 4, 4, "ovel2ambix_1"},
    {"ovel2ambix~ 2", 1, 5, 9, "ovel2ambix_2"},   {"ovel2ambix~ 3", 1, 7, 16, "ovel2ambix_3"},
    {"ambix2ovel~ 1", 1, 4, 4, "ambix2ovel_1"},   {"ambix2ovel~ 2", 1, 9, 5, "ambix2ovel_2"},
    {"ambix2ovel~ 3", 1, 16, 7, "ambix2ovel_3"},
};

class MultichannelInPd : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (pd_minor() < 54) GTEST_SKIP() << "Pd 0." << pd_minor() << " has no multichannel signals";
    }
};

void expect_same(const Case &c, const Channels &out) {
    ASSERT_EQ((int)out.size(), 2 * c.outlets);
    float peak = 0;
    for (int k = 0; k < c.outlets; ++k) {
        int differ = 0;
        for (int t = 0; t < T; ++t) differ += bits(out[k][t]) != bits(out[c.outlets + k][t]);
        EXPECT_EQ(differ, 0) << c.object << ": outlet " << k << ", samples that differ";
        for (float v : out[k]) peak = std::max(peak, std::fabs(v));
    }
    EXPECT_GT(peak, 0.f) << c.object << ": all silent, so the comparison proves nothing";
}

TEST_P(MultichannelInPd, TheMFormRendersTheSeparateCordsBitForBit) {
    const Case &c = GetParam();
    Channels out;
    const pd::Run r = render(c, c.inlets, scratch(std::string("multichannel_") + c.name), out);
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    EXPECT_EQ(r.problems(), std::vector<std::string>{}) << r.console;
    expect_same(c, out);
}

INSTANTIATE_TEST_SUITE_P(EveryObject, MultichannelInPd, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A count that does not fit: fewer channels are the separate cords with the
// last inlets unconnected (0), more are the separate cords with the extra
// ones left out; one error line, though DSP starts twice.
TEST(MultichannelCountInPd, MissingChannelsReadAsZeroExtraOnesAreIgnoredOneErrorLine) {
    if (pd_minor() < 54) GTEST_SKIP() << "Pd 0." << pd_minor() << " has no multichannel signals";
    struct Wrong {
        Case c;
        int given;
        const char *line;
    } wrongs[] = {
        {{"oveldec~ quad", 1, 3, 4, "short"}, 3,
         "error: oveldec~: inlet 1 carries 3 channels where 4 are expected: the missing ones read as 0"},
        {{"ovel2ambix~ 1", 1, 4, 4, "long"}, 6,
         "error: ovel2ambix~: inlet 1 carries 6 channels where 4 are expected: the extra ones are ignored"},
    };
    for (const Wrong &w : wrongs) {
        Channels out;
        const pd::Run r = render(w.c, w.given, scratch(std::string("multichannel_count_") + w.c.name), out);
        ASSERT_TRUE(r.quit_cleanly()) << r.console;
        EXPECT_EQ(r.problems(), std::vector<std::string>{w.line}) << r.console;
        expect_same(w.c, out);
    }
}

// In a subpatch of 17-sample blocks (a length that is no power of two:
// Pd 0.54 and later run such blocks in their own rhythm and share their
// buffers too), the same.
TEST(MultichannelInPdReblocked, TheMFormRendersTheSeparateCordsInBlocksOf17) {
    if (pd_minor() < 54) GTEST_SKIP() << "Pd 0." << pd_minor() << " has no multichannel signals";
    for (const char *name : {"ovelpan_3", "oveldec_oct", "ovelbin_2", "ovel2ambix_3", "ambix2ovel_3"})
        for (const Case &c : cases) {
            if (std::string(c.name) != name) continue;
            Channels out;
            const pd::Run r = render(c, c.inlets, scratch(std::string("multichannel_block17_") + c.name), out, 17);
            ASSERT_TRUE(r.quit_cleanly()) << r.console;
            EXPECT_EQ(r.problems(), std::vector<std::string>{}) << r.console;
            expect_same(c, out);
        }
}

// In a Pd without multichannel signals, -m is refused with an error line
// and the object is not created; without -m it is, and loads as ever.
TEST(MultichannelRefusedInPd, OlderPdRefusesTheMFlagAndCreatesNoObject) {
    if (pd_minor() >= 54) GTEST_SKIP() << "Pd 0." << pd_minor() << " has multichannel signals";
    const std::string dir = scratch("multichannel_refused");
    pd::Patch p;
    const char *objects[] = {"ovelpan~ 2", "oveldec~ quad", "ovelbin~ 1", "ovel2ambix~ 3", "ambix2ovel~ 1"};
    for (const char *o : objects) {
        p.obj(std::string(o) + " -m");
        p.obj(o);
    }
    p.connect(p.obj("loadbang"), 0, p.msg("; pd dsp 1; pd quit"), 0);
    p.save(dir + "/refused.pd");
    const pd::Run r = pd::run({plugins()}, {dir + "/refused.pd"});
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    EXPECT_EQ(r.count_couldnt_create(), 5) << r.console;
    for (const char *o : objects) {
        const std::string cls(o, std::string(o).find(' '));
        EXPECT_EQ(r.count_starting("error: " + cls +
                                   ": -m (one multichannel cord per channel set) needs Pd 0.54 or later; this is Pd 0." +
                                   std::to_string(pd_minor()) + ": not created"),
                  1)
            << r.console;
    }
}

} // namespace
