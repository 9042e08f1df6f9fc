// ovelbin~ inside the real Pd: in subpatches with [block~] of every kind
// (block of 1, short and long blocks, upsampled), against the direct
// convolution with its filters (no latency) and, bit for bit, against the
// same built file on the host layer; a rate without filters; objects made
// and deleted while DSP runs.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "binaural.h"
#include "chain.h"
#include "common.h"

namespace {

using integration::Channels;
using integration::scratch;

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

Channels noise(int C, int T, unsigned seed) { return ref::binaural_noise(C, T, seed); }

struct Case {
    int order, rate; // Pd's rate
    int block, up;   // [block~ block 1 up]
    const char *name;
};

// Plays the channels through [ovelbin~ order] inside [pd chain] with
// [block~ block 1 up], players and recorders in the subpatch itself so
// that nothing is reblocked on the way; returns the ears as recorded.
pd::Run render_in_pd(const Case &c, const Channels &in, Channels &out, const std::string &dir) {
    const int C = (int)in.size(), T = (int)in[0].size();
    pd::write_wav(dir + "/input.wav", {c.rate, in});
    pd::Patch main;
    std::string inputs;
    for (int k = 0; k < C; ++k) {
        main.obj("array define i" + std::to_string(k) + " " + std::to_string(T));
        inputs += " i" + std::to_string(k);
    }
    main.obj("array define left " + std::to_string(T));
    main.obj("array define right " + std::to_string(T));
    main.connect(main.obj("r io"), 0, main.obj("soundfiler"), 0);
    pd::Patch &g = main.sub("chain");
    g.obj("block~ " + std::to_string(c.block) + " 1 " + std::to_string(c.up));
    const int start = g.obj("r start");
    const int bin = g.obj("ovelbin~ " + std::to_string(c.order));
    for (int k = 0; k < C; ++k) {
        const int play = g.obj("tabplay~ i" + std::to_string(k));
        g.connect(start, 0, play, 0);
        g.connect(play, 0, bin, k);
    }
    for (int e = 0; e < 2; ++e) {
        const int w = g.obj(e == 0 ? "tabwrite~ left" : "tabwrite~ right");
        g.connect(start, 0, w, 0);
        g.connect(bin, e, w, 0);
    }
    const int lb = main.obj("loadbang");
    main.connect(lb, 0, main.msg("; io read " + dir + "/input.wav" + inputs + "; start bang; pd dsp 1"), 0);
    const double ms = (T / (double)c.up + 4.0 * std::max(64, c.block)) * 1000.0 / c.rate;
    const int d = main.obj("delay " + num(ms));
    main.connect(lb, 0, d, 0);
    main.connect(d, 0, main.msg("; io write -bytes 4 " + dir + "/output.wav left right; pd quit"), 0);
    main.save(dir + "/binaural.pd");
    pd::Run r = pd::run({host::plugin_dir()}, {"-r", std::to_string(c.rate), dir + "/binaural.pd"});
    if (r.quit_cleanly()) out = pd::read_wav(dir + "/output.wav").channels;
    return r;
}

// The same on the host layer, block by block, at the subpatch's rate.
Channels render_on_host(const Case &c, const Channels &in) {
    const int C = (int)in.size(), T = (int)in[0].size(), n = c.block;
    host::Object x("ovelbin~", {(float)c.order});
    std::vector<std::vector<float>> b(C + 2, std::vector<float>(n));
    std::vector<t_sample *> p;
    for (auto &v : b) p.push_back(v.data());
    auto chain = x.dsp(p, n, (float)c.rate * c.up);
    Channels out(2, std::vector<float>(T));
    for (int k = 0; k * n < T; ++k) {
        for (int i = 0; i < C; ++i)
            for (int t = 0; t < n; ++t) b[i][t] = in[i][k * n + t];
        chain.at(0).run();
        for (int e = 0; e < 2; ++e)
            for (int t = 0; t < n; ++t) out[e][k * n + t] = b[C + e][t];
    }
    return out;
}

class BinauralInPd : public ::testing::TestWithParam<Case> {};

TEST_P(BinauralInPd, EqualsDirectConvolutionAndHostBitForBit) {
    const Case &c = GetParam();
    const std::string dir = scratch(std::string("binaural_") + c.name);
    const Channels in = noise(ref::binaural_inlets(c.order), 8192, c.block + c.order);
    Channels out;
    const pd::Run r = render_in_pd(c, in, out, dir);
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    EXPECT_TRUE(r.problems().empty()) << r.console;
    ASSERT_EQ(out.size(), 2u);
    const Channels host = integration::as_recorded(render_on_host(c, in));
    const Channels direct = ref::binaural(ref::kemar(c.rate * c.up, c.order), in);
    double peak = 0, err = 0;
    for (int e = 0; e < 2; ++e)
        for (size_t t = 0; t < direct[e].size(); ++t) {
            ASSERT_EQ(out[e][t], host[e][t]) << "ear " << e << " sample " << t;
            peak = std::max(peak, (double)std::fabs(direct[e][t]));
            err = std::max(err, (double)std::fabs(direct[e][t] - out[e][t]));
        }
    EXPECT_LT(err / peak, 2e-6);
}

INSTANTIATE_TEST_SUITE_P(Blocks, BinauralInPd,
                         ::testing::Values(Case{1, 44100, 64, 1, "order1_64"}, Case{3, 44100, 1, 1, "order3_block1"},
                                           Case{2, 48000, 8, 1, "order2_block8"},
                                           Case{3, 48000, 1024, 1, "order3_block1024"},
                                           Case{1, 44100, 128, 2, "order1_upsampled"},
                                           Case{2, 96000, 4096, 1, "order2_block4096"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- yaw

// A horizontal source at azimuth theta (turns), as [ovelpan~ order]
// encodes it.
Channels encoded(int order, double theta, const std::vector<float> &s) {
    const int C = ref::binaural_inlets(order);
    const double a = 2 * 3.141592653589793 * theta;
    const double w[7] = {0.707, std::cos(a), std::sin(a), order == 1 ? 0.0 : std::cos(2 * a),
                         std::sin(2 * a), std::cos(3 * a), std::sin(3 * a)};
    Channels in(C, std::vector<float>(s.size()));
    for (int c = 0; c < C; ++c)
        for (size_t t = 0; t < s.size(); ++t) in[c][t] = (float)(w[c] * s[t]);
    return in;
}

struct YawCase {
    int order, rate;
    const char *at_load; // sent at load, with "pd dsp 1" as written in it
    int later_block = -1; // a "yaw 0.25" sent before this block of 64, -1: none
    const char *name = "";
};

// Plays the channels through [ovelbin~ order] at the top level (blocks of
// 64), with the messages of `at_load` from [loadbang] and the later yaw
// from a [delay] in samples; returns the ears as recorded.
pd::Run yaw_in_pd(const YawCase &c, const Channels &in, Channels &out, const std::string &dir) {
    const int C = (int)in.size(), T = (int)in[0].size();
    pd::write_wav(dir + "/input.wav", {c.rate, in});
    pd::Patch main;
    std::string inputs;
    for (int k = 0; k < C; ++k) {
        main.obj("array define i" + std::to_string(k) + " " + std::to_string(T));
        inputs += " i" + std::to_string(k);
    }
    main.obj("array define left " + std::to_string(T));
    main.obj("array define right " + std::to_string(T));
    main.connect(main.obj("r io"), 0, main.obj("soundfiler"), 0);
    const int start = main.obj("r start");
    const int bin = main.obj("ovelbin~ " + std::to_string(c.order));
    main.connect(main.obj("r turn"), 0, bin, 0);
    for (int k = 0; k < C; ++k) {
        const int play = main.obj("tabplay~ i" + std::to_string(k));
        main.connect(start, 0, play, 0);
        main.connect(play, 0, bin, k);
    }
    for (int e = 0; e < 2; ++e) {
        const int w = main.obj(e == 0 ? "tabwrite~ left" : "tabwrite~ right");
        main.connect(start, 0, w, 0);
        main.connect(bin, e, w, 0);
    }
    const int lb = main.obj("loadbang");
    main.connect(lb, 0, main.msg("; io read " + dir + "/input.wav" + inputs + "; start bang; " + c.at_load), 0);
    if (c.later_block >= 0) {
        const int d = main.obj("delay " + std::to_string(64 * c.later_block) + " 1 samp");
        main.connect(lb, 0, d, 0);
        main.connect(d, 0, main.msg("; turn yaw 0.25"), 0);
    }
    const int d = main.obj("delay " + std::to_string(T + 256) + " 1 samp");
    main.connect(lb, 0, d, 0);
    main.connect(d, 0, main.msg("; io write -bytes 4 " + dir + "/output.wav left right; pd quit"), 0);
    main.save(dir + "/yaw.pd");
    pd::Run r = pd::run({host::plugin_dir()}, {"-r", std::to_string(c.rate), dir + "/yaw.pd"});
    if (r.quit_cleanly()) out = pd::read_wav(dir + "/output.wav").channels;
    return r;
}

// The same on the host layer in blocks of 64, the clock moving on by one
// block each; `yaws` (block, yaw) sent before their blocks.
Channels yaw_on_host(int order, int rate, const Channels &in, const std::vector<std::pair<int, float>> &yaws) {
    const int C = (int)in.size(), T = (int)in[0].size(), n = 64;
    host::Object x("ovelbin~", {(float)order});
    std::vector<std::vector<float>> b(C + 2, std::vector<float>(n));
    std::vector<t_sample *> p;
    for (auto &v : b) p.push_back(v.data());
    auto chain = x.dsp(p, n, (float)rate);
    Channels out(2, std::vector<float>(T));
    for (int k = 0; k * n < T; ++k) {
        for (auto [block, yaw] : yaws)
            if (block == k) x.send("yaw", {yaw});
        for (int i = 0; i < C; ++i)
            for (int t = 0; t < n; ++t) b[i][t] = in[i][k * n + t];
        chain.at(0).run();
        host::advance_time(n * 1000.0 / rate);
        for (int e = 0; e < 2; ++e)
            for (int t = 0; t < n; ++t) out[e][k * n + t] = b[C + e][t];
    }
    return out;
}

double relative_error(const Channels &expected, const Channels &actual) {
    double peak = 0, err = 0;
    for (int e = 0; e < 2; ++e)
        for (size_t t = 0; t < expected[e].size(); ++t) {
            peak = std::max(peak, (double)std::fabs(expected[e][t]));
            err = std::max(err, (double)std::fabs(expected[e][t] - actual[e][t]));
        }
    return err / peak;
}

class BinauralYawInPd : public ::testing::TestWithParam<YawCase> {};

// A yaw given at load, before or after "pd dsp 1": the ears of an impulse
// at the left (azimuth 0.25) with the head turned left by a quarter are,
// from the first sample, those of the unturned head with the impulse in
// front; bit for bit those of the host layer with the yaw before the first
// block.
TEST_P(BinauralYawInPd, YawAtLoadIsHeardFromTheFirstSample) {
    const YawCase &c = GetParam();
    std::vector<float> impulse(2048, 0.0f);
    impulse[0] = 1.0f;
    Channels out;
    const std::string dir = scratch(std::string("binaural_yaw_") + c.name);
    const pd::Run r = yaw_in_pd(c, encoded(c.order, 0.25, impulse), out, dir);
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    EXPECT_TRUE(r.problems().empty()) << r.console;
    ASSERT_EQ(out.size(), 2u);
    const Channels front = ref::binaural(ref::kemar(c.rate, c.order), encoded(c.order, 0.0, impulse));
    EXPECT_LT(relative_error(front, out), 2e-6);
    const Channels host = integration::as_recorded(yaw_on_host(c.order, c.rate, encoded(c.order, 0.25, impulse), {{0, 0.25f}}));
    for (int e = 0; e < 2; ++e)
        for (size_t t = 0; t < out[e].size(); ++t) ASSERT_EQ(out[e][t], host[e][t]) << "ear " << e << " sample " << t;
}

INSTANTIATE_TEST_SUITE_P(
    Orders, BinauralYawInPd,
    ::testing::Values(YawCase{1, 44100, "turn yaw 0.25; pd dsp 1", -1, "order1_before_dsp"},
                      YawCase{2, 48000, "turn yaw 0.25; pd dsp 1", -1, "order2_before_dsp"},
                      YawCase{3, 44100, "pd dsp 1; turn yaw 0.25", -1, "order3_after_dsp"},
                      YawCase{3, 48000, "turn yaw 0.25; pd dsp 1", -1, "order3_48000"}),
    [](const auto &info) { return std::string(info.param.name); });

// A subpatch switched off after running, a yaw meanwhile, then switched on
// with an impulse at the left: heard at once, from the first sample, as
// the unturned head hears it in front.
TEST(BinauralYawInPdRunning, YawWhileSwitchedOffIsHeardAtOnce) {
    const int order = 2, rate = 48000, T = 2048;
    std::vector<float> impulse(T, 0.0f);
    impulse[0] = 1.0f;
    const Channels in = encoded(order, 0.25, impulse);
    const std::string dir = scratch("binaural_yaw_switched");
    pd::write_wav(dir + "/input.wav", {rate, in});
    pd::Patch main;
    std::string inputs;
    for (int k = 0; k < (int)in.size(); ++k) {
        main.obj("array define i" + std::to_string(k) + " " + std::to_string(T));
        inputs += " i" + std::to_string(k);
    }
    main.obj("array define left " + std::to_string(T));
    main.obj("array define right " + std::to_string(T));
    main.connect(main.obj("r io"), 0, main.obj("soundfiler"), 0);
    pd::Patch &g = main.sub("switched");
    g.connect(g.obj("r sw"), 0, g.obj("switch~"), 0);
    const int start = g.obj("r start");
    const int bin = g.obj("ovelbin~ " + std::to_string(order));
    g.connect(g.obj("r turn"), 0, bin, 0);
    for (int k = 0; k < (int)in.size(); ++k) {
        const int play = g.obj("tabplay~ i" + std::to_string(k));
        g.connect(start, 0, play, 0);
        g.connect(play, 0, bin, k);
    }
    for (int e = 0; e < 2; ++e) {
        const int w = g.obj(e == 0 ? "tabwrite~ left" : "tabwrite~ right");
        g.connect(start, 0, w, 0);
        g.connect(bin, e, w, 0);
    }
    const int lb = main.obj("loadbang");
    main.connect(lb, 0, main.msg("; io read " + dir + "/input.wav" + inputs + "; sw 1; pd dsp 1"), 0);
    const std::pair<int, std::string> later[] = {{640, "; sw 0"},
                                                 {6400, "; turn yaw 0.25; sw 1; start bang"},
                                                 {6400 + T + 256, "; io write -bytes 4 " + dir + "/output.wav left right; pd quit"}};
    for (const auto &[samples, text] : later) {
        const int d = main.obj("delay " + std::to_string(samples) + " 1 samp");
        main.connect(lb, 0, d, 0);
        main.connect(d, 0, main.msg(text), 0);
    }
    main.save(dir + "/switched.pd");
    const pd::Run r = pd::run({host::plugin_dir()}, {"-r", std::to_string(rate), dir + "/switched.pd"});
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    EXPECT_TRUE(r.problems().empty()) << r.console;
    const Channels out = pd::read_wav(dir + "/output.wav").channels;
    ASSERT_EQ(out.size(), 2u);
    EXPECT_LT(relative_error(ref::binaural(ref::kemar(rate, order), encoded(order, 0.0, impulse)), out), 2e-6);
}

// A yaw while a tone plays glides, as on the host layer bit for bit, and
// with no click: no step between samples larger than the tone's own.
TEST(BinauralYawInPdRunning, YawWhileRunningGlidesWithoutClick) {
    const int rate = 48000, T = 8192, block = 40;
    std::vector<float> tone(T);
    for (int t = 0; t < T; ++t) tone[t] = (float)std::sin(2 * 3.141592653589793 * 300 * t / rate);
    const Channels in = encoded(3, 0.25, tone);
    Channels out;
    const pd::Run r = yaw_in_pd({3, rate, "pd dsp 1", block}, in, out, scratch("binaural_yaw_running"));
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    EXPECT_TRUE(r.problems().empty()) << r.console;
    ASSERT_EQ(out.size(), 2u);
    const Channels glide = integration::as_recorded(yaw_on_host(3, rate, in, {{block, 0.25f}}));
    for (int e = 0; e < 2; ++e)
        for (int t = 0; t < T; ++t) ASSERT_EQ(out[e][t], glide[e][t]) << "ear " << e << " sample " << t;
    const Channels before = yaw_on_host(3, rate, in, {}), after = yaw_on_host(3, rate, in, {{0, 0.25f}});
    double largest_step = 0, tone_step = 0;
    for (int e = 0; e < 2; ++e)
        for (int t = 64 * block - 200; t < 64 * block + 800; ++t) {
            largest_step = std::max(largest_step, (double)std::fabs(out[e][t] - out[e][t - 1]));
            tone_step = std::max(tone_step, (double)std::fabs(before[e][t] - before[e][t - 1]));
            tone_step = std::max(tone_step, (double)std::fabs(after[e][t] - after[e][t - 1]));
        }
    EXPECT_LT(largest_step, 1.5 * tone_step);
    EXPECT_GT(relative_error(after, glide), 0.01); // it did not jump
}

// At a rate without filters: one error line at DSP start, silence out.
TEST(BinauralInPdRates, RateWithoutFiltersPostsOneErrorAndIsSilent) {
    const std::string dir = scratch("binaural_8000");
    Channels out;
    const pd::Run r = render_in_pd({1, 8000, 64, 1, "8000"}, noise(4, 2048, 1), out, dir);
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    int errors = 0;
    for (const std::string &line : r.lines()) errors += line.find("ovelbin~: no filters for 8000 Hz") != std::string::npos;
    EXPECT_EQ(errors, 1) << r.console;
    ASSERT_EQ(out.size(), 2u);
    for (const auto &ear : out)
        for (float v : ear) ASSERT_EQ(v, 0.0f);
}

// Objects created, fed, heard and deleted while DSP runs, again and again,
// with block lengths of their own: Pd runs on and quits cleanly.
TEST(BinauralInPdRates, ObjectsComeAndGoWhileDspRuns) {
    const std::string dir = scratch("binaural_dynamic");
    pd::Patch main;
    main.sub("dyn");
    const int lb = main.obj("loadbang");
    main.connect(lb, 0, main.msg("; pd dsp 1"), 0);
    for (int round = 0; round < 12; ++round) {
        const int order = 1 + round % 3;
        std::string make = "; pd-dyn clear; pd-dyn obj 10 10 block~ " + std::to_string(1 << (round % 8)) +
                           "; pd-dyn obj 10 40 noise~; pd-dyn obj 10 70 ovelbin~ " + std::to_string(order) +
                           "; pd-dyn obj 10 100 env~; pd-dyn connect 1 0 2 0; pd-dyn connect 1 0 2 1" +
                           "; pd-dyn connect 2 0 3 0; pd-dyn obj 10 130 ovelbin~ " + std::to_string(order);
        const int d = main.obj("delay " + std::to_string(10 + 15 * round));
        main.connect(lb, 0, d, 0);
        main.connect(d, 0, main.msg(make), 0);
    }
    const int d = main.obj("delay 250");
    main.connect(lb, 0, d, 0);
    main.connect(d, 0, main.msg("; pd-dyn clear; pd quit"), 0);
    main.save(dir + "/dynamic.pd");
    const pd::Run r = pd::run({host::plugin_dir()}, {dir + "/dynamic.pd"});
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    EXPECT_TRUE(r.problems().empty()) << r.console;
}

}  // namespace
