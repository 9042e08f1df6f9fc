// ovelrig~ inside the real Pd: a source from [ovelpan~ N] steered by signal
// through a dense grid of directions (one direction per sample), the feeds
// recorded from the object's own outlets, and the energy-vector figures of
// those feeds against what each layout must reach; and bad layouts' console
// lines.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common.h"
#include "rig_design.h"
#include "../reference/rig_targets.h"

namespace {

using integration::scratch;
using rig::deg;

using rig_targets::Case;
using rig_targets::cases;

std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.9g", v);
    return b;
}

class RigInPd : public ::testing::TestWithParam<Case> {};

TEST_P(RigInPd, FeedsMeetTheFigures) {
    const Case &c = GetParam();
    const bool horizontal = c.el.empty();
    std::string args = std::to_string(c.order) + (horizontal ? "" : " -el");
    std::vector<rig::Speaker> spk;
    for (size_t k = 0; k < c.az.size(); ++k) {
        args += " " + num(c.az[k]) + (horizontal ? "" : " " + num(c.el[k]));
        spk.push_back({c.az[k] * deg, horizontal ? 0.0 : c.el[k] * deg});
    }
    // The directions, as the design judges them: the horizon (or the arc a
    // partial layout spans) for the horizontal sets and layouts, else the
    // sphere above the lowest loudspeaker.
    rig::Request q;
    q.order = c.order;
    q.speakers = spk;
    const rig::Region region = rig::region_of(q, horizontal);
    // The panner takes a sample whose elevation signal holds still for a
    // horizontal one: on the sphere, the lattice's mirrored pairs share an
    // elevation, and so do the points of its lower edge; so the pairs are
    // played one half after the other, with the edge's points between them.
    std::vector<rig::Speaker> dirs;
    const std::vector<rig::Speaker> all = rig::region_directions(region);
    if (region.horizon) {
        dirs = all;
    } else {
        std::vector<rig::Speaker> lattice, edge;
        for (const rig::Speaker &d : all) (d.el == region.el_min ? edge : lattice).push_back(d);
        std::vector<rig::Speaker> halves;
        for (int half = 0; half < 2; ++half)
            for (size_t k = half; k < lattice.size(); k += 2) halves.push_back(lattice[k]);
        const size_t every = halves.size() / (edge.size() + 1);
        for (size_t k = 0, e = 0; k < halves.size(); ++k) {
            dirs.push_back(halves[k]);
            if (e < edge.size() && k % every == every - 1) dirs.push_back(edge[e++]);
        }
    }
    const int T = (int)dirs.size(), L = (int)spk.size();
    // The panner's steering signals: azimuth in turns, elevation from 0
    // (below) through 0.5 (the horizon) to 1 (above).
    pd::Wav steer;
    steer.channels.assign(2, std::vector<float>(T));
    for (int k = 0; k < T; ++k) {
        steer.channels[0][k] = (float)(dirs[k].az / (2 * rig::pi));
        steer.channels[1][k] = (float)(dirs[k].el / rig::pi + 0.5);
    }
    const std::string dir = scratch(std::string("rig_") + c.name + "_" + std::to_string(c.order));
    pd::write_wav(dir + "/steer.wav", steer);
    pd::Patch main;
    main.obj("array define a " + std::to_string(T));
    main.obj("array define e " + std::to_string(T));
    std::string feeds;
    for (int l = 0; l < L; ++l) {
        main.obj("array define f" + std::to_string(l) + " " + std::to_string(T));
        feeds += " f" + std::to_string(l);
    }
    main.connect(main.obj("r io"), 0, main.obj("soundfiler"), 0);
    const int start = main.obj("r start");
    const int one = main.obj("sig~ 1");
    const int pa = main.obj("tabplay~ a"), pe = main.obj("tabplay~ e");
    const int pan = main.obj("ovelpan~ " + std::to_string(c.order));
    const int dec = main.obj("ovelrig~ " + args);
    main.connect(start, 0, pa, 0);
    main.connect(start, 0, pe, 0);
    main.connect(one, 0, pan, 0);
    main.connect(pa, 0, pan, 1);
    main.connect(pe, 0, pan, 2);
    for (int ch = 0; ch < rig::channels_of(c.order); ++ch) main.connect(pan, ch, dec, ch);
    for (int l = 0; l < L; ++l) {
        const int w = main.obj("tabwrite~ f" + std::to_string(l));
        main.connect(start, 0, w, 0);
        main.connect(dec, l, w, 0);
    }
    const int lb = main.obj("loadbang");
    main.connect(lb, 0, main.msg("; io read " + dir + "/steer.wav a e; start bang; pd dsp 1"), 0);
    const int d = main.obj("delay " + num((T + 256) * 1000.0 / 44100));
    main.connect(lb, 0, d, 0);
    main.connect(d, 0, main.msg("; io write -bytes 4 " + dir + "/feeds.wav" + feeds + "; pd quit"), 0);
    main.save(dir + "/rig.pd");
    const pd::Run r = pd::run({integration::plugins()}, {dir + "/rig.pd"}, std::chrono::seconds(60));
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    EXPECT_TRUE(r.problems().empty()) << r.console;
    const pd::Wav out = pd::read_wav(dir + "/feeds.wav");
    ASSERT_EQ((int)out.channels.size(), L);
    rig::Tally t(spk);
    std::vector<float> g(L);
    for (int k = 0; k < T; ++k) {
        for (int l = 0; l < L; ++l) g[l] = out.channels[l][k];
        t.add(dirs[k], g);
    }
    const rig::Figures f = t.figures();
    std::printf("%s order %d in Pd: %.2f / %.2f deg, |rE| %.3f, spread %.2f dB\n", c.name, c.order, f.mean_error,
                f.worst_error, f.mean_re, f.spread_db);
    EXPECT_LE(f.mean_error, c.mean);
    EXPECT_LE(f.worst_error, c.worst);
    EXPECT_GE(f.mean_re, c.re);
    EXPECT_LE(f.spread_db, c.spread);
}
INSTANTIATE_TEST_SUITE_P(Layouts, RigInPd, ::testing::ValuesIn(cases));

// Bad layouts: one console line each, and the box is not created.
TEST(RigInPdErrors, BadLayoutSaysWhyAndMakesNoObject) {
    const std::string dir = scratch("rig_bad");
    pd::Patch main;
    main.obj("ovelrig~ 2 0 30 30");
    main.obj("ovelrig~ 1 -el 0 0 0 90 180 0");
    main.connect(main.obj("loadbang"), 0, main.msg("; pd quit"), 0);
    main.save(dir + "/bad.pd");
    const pd::Run r = pd::run({integration::plugins()}, {dir + "/bad.pd"});
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    EXPECT_EQ(r.count_starting("error: ovelrig~: loudspeakers 2 and 3 point the same way: no object"), 1) << r.console;
    EXPECT_EQ(r.count_starting("error: ovelrig~: all loudspeakers lie in one plane through the listener"), 1)
        << r.console;
}

} // namespace
