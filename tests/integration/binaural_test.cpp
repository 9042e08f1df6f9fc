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
