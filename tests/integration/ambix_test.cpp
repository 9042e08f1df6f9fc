// ovel2ambix~ and ambix2ovel~ inside the real Pd: loading and the inlets and
// outlets of every order; an AmbiX set made here (S times SN3D harmonics)
// through [ambix2ovel~ 1] into [oveldec~ quad] against [ovelpan~ 1] into
// [oveldec~ quad]; the panner's sets through ovel2ambix~ and back; all of it
// at several block sizes ([block~]), with the same bits at each, and the
// same bits as the host layer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common.h"

namespace {

using integration::plugins;
using integration::scratch;

TEST(PdAmbix, LoadOnceEachWithTheirCountsAndAWordIsRefused) {
    struct Variant {
        std::string text;
        int inlets, outlets;
    };
    const std::vector<Variant> variants = {
        {"ovel2ambix~", 4, 4},      {"ovel2ambix~ 1", 4, 4},   {"ovel2ambix~ 2", 5, 9},
        {"ovel2ambix~ 2.9", 5, 9},  {"ovel2ambix~ 3", 7, 16},  {"ovel2ambix~ 4", 4, 4},
        {"ovel2ambix~ -3", 4, 4},   {"ovel2ambix~ 1e+30", 4, 4},
        {"ambix2ovel~", 4, 4},      {"ambix2ovel~ 2", 9, 5},   {"ambix2ovel~ 3", 16, 7},
        {"ambix2ovel~ 3.5", 16, 7}, {"ambix2ovel~ 0", 4, 4},   {"ambix2ovel~ -1e+30", 4, 4},
    };
    const std::string dir = scratch("ambix_counts");
    pd::Patch p;
    std::vector<std::string> expected;
    for (const Variant &v : variants) {
        const std::string cls = v.text.substr(0, v.text.find(' '));
        const int x = p.obj(v.text), src = p.obj("sig~ 1"), sink = p.obj("*~");
        p.connect(src, 0, x, v.inlets - 1);
        p.connect(src, 0, x, v.inlets);
        p.connect(x, v.outlets - 1, sink, 0);
        p.connect(x, v.outlets, sink, 0);
        auto n = [](int k) { return std::to_string(k); };
        expected.push_back("counts.pd " + n(src) + " 0 " + n(x) + " " + n(v.inlets) + " (sig~->" + cls +
                           ") connection failed");
        expected.push_back("counts.pd " + n(x) + " " + n(v.outlets) + " " + n(sink) + " 0 (" + cls +
                           "->*~) connection failed");
    }
    p.obj("ovel2ambix~ three");
    p.connect(p.obj("loadbang"), 0, p.msg("; pd quit"), 0);
    p.save(dir + "/counts.pd");

    const pd::Run r = pd::run({plugins()}, {dir + "/counts.pd"});
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    EXPECT_EQ(r.count_starting("[ovel2ambix~] v. 1 for Pd"), 1) << r.console;
    EXPECT_EQ(r.count_starting("[ambix2ovel~] v. 1 for Pd"), 1) << r.console;
    std::vector<std::string> failed;
    for (const std::string &line : r.problems())
        if (line.find("connection failed") != std::string::npos) failed.push_back(line);
    std::sort(failed.begin(), failed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(failed, expected) << r.console;
    EXPECT_EQ(r.count_starting("error: ovel2ambix~: bad arguments: the order is a number (1, 2 or 3), not 'three'"), 1)
        << r.console;
    EXPECT_EQ(r.count_couldnt_create(), 1)
        << r.console;
}

// ---------------------------------------------------------------- chains

constexpr int L = 2048; // samples: whole blocks of every size below
constexpr double pi = 3.14159265358979323846;

// S at a direction (az in turns, el as the panner reads it), and its
// first-order AmbiX set computed here in double: 1, sin az cos el, sin el,
// cos az cos el, each times S, rounded to float.
struct Scene {
    float az = 0.3f, el = 0.62f;
    std::vector<float> S;
    std::vector<std::vector<float>> acn;
    Scene() : S(L), acn(4, std::vector<float>(L)) {
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-1, 1);
        const double a = (float)((double)(az + az) * pi), e = (float)((el - 0.5) * pi);
        const double y[4] = {1, std::sin(a) * std::cos(e), std::sin(e), std::cos(a) * std::cos(e)};
        for (int k = 0; k < L; ++k) {
            S[k] = u(rng);
            for (int c = 0; c < 4; ++c) acn[c][k] = (float)(S[k] * y[c]);
        }
    }
};

// The channels each render records, by name, in this order.
const std::vector<std::pair<std::string, int>> recorded = {
    {"quad", 4},      // [ovelpan~ 1] into [oveldec~ quad]
    {"file_quad", 4}, // the AmbiX set made here, through [ambix2ovel~ 1], into [oveldec~ quad]
    {"ambix1", 4},    // [ovelpan~ 1] through [ovel2ambix~ 1]
    {"trip_quad", 4}, // ... and back through [ambix2ovel~ 1], into [oveldec~ quad]
    {"oct", 8},       // [ovelpan~ 3] into [oveldec~ oct]
    {"ambix3", 16},   // [ovelpan~ 3] through [ovel2ambix~ 3]
    {"trip_oct", 8},  // ... and back through [ambix2ovel~ 3], into [oveldec~ oct]
};

using Channels = std::map<std::string, std::vector<std::vector<float>>>;

Channels render(const Scene &s, int block, const std::string &dir, pd::Run &run) {
    std::vector<std::vector<float>> in = {s.S};
    for (const auto &c : s.acn) in.push_back(c);
    pd::write_wav(dir + "/input.wav", {44100, in});

    pd::Patch main;
    const char *inputs[] = {"in", "a0", "a1", "a2", "a3"};
    for (const char *a : inputs) main.obj("array define " + std::string(a) + " " + std::to_string(L));
    std::string arrays;
    int count = 0;
    for (const auto &[name, n] : recorded)
        for (int k = 0; k < n; ++k, ++count) {
            main.obj("array define o" + std::to_string(count) + " " + std::to_string(L));
            arrays += " o" + std::to_string(count);
        }
    main.connect(main.obj("r io"), 0, main.obj("soundfiler"), 0);

    pd::Patch &g = main.sub("chain");
    g.obj("block~ " + std::to_string(block));
    const int start = g.obj("r start");
    int play[5];
    for (int i = 0; i < 5; ++i) {
        play[i] = g.obj(std::string("tabplay~ ") + inputs[i]);
        g.connect(start, 0, play[i], 0);
    }
    int channel = 0;
    auto record = [&](int from, int outlets) {
        for (int o = 0; o < outlets; ++o) {
            const int w = g.obj("tabwrite~ o" + std::to_string(channel++));
            g.connect(start, 0, w, 0);
            g.connect(from, o, w, 0);
        }
    };
    auto wire = [&](int from, int to, int n) {
        for (int k = 0; k < n; ++k) g.connect(from, k, to, k);
    };
    const int pan1 = g.obj("ovelpan~ 1"), pan3 = g.obj("ovelpan~ 3");
    g.connect(g.obj("r pan"), 0, pan1, 0);
    g.connect(g.obj("r pan"), 0, pan3, 0);
    g.connect(play[0], 0, pan1, 0);
    g.connect(play[0], 0, pan3, 0);

    const int quad = g.obj("oveldec~ quad");
    wire(pan1, quad, 4);
    record(quad, 4);
    const int file_in = g.obj("ambix2ovel~ 1"), file_quad = g.obj("oveldec~ quad");
    for (int c = 0; c < 4; ++c) g.connect(play[1 + c], 0, file_in, c);
    wire(file_in, file_quad, 4);
    record(file_quad, 4);
    const int to1 = g.obj("ovel2ambix~ 1"), back1 = g.obj("ambix2ovel~ 1"), trip_quad = g.obj("oveldec~ quad");
    wire(pan1, to1, 4);
    record(to1, 4);
    wire(to1, back1, 4);
    wire(back1, trip_quad, 4);
    record(trip_quad, 4);
    const int oct = g.obj("oveldec~ oct");
    wire(pan3, oct, 7);
    record(oct, 8);
    const int to3 = g.obj("ovel2ambix~ 3"), back3 = g.obj("ambix2ovel~ 3"), trip_oct = g.obj("oveldec~ oct");
    wire(pan3, to3, 7);
    record(to3, 16);
    wire(to3, back3, 16);
    wire(back3, trip_oct, 7);
    record(trip_oct, 8);

    auto num = [](float v) {
        char b[32];
        std::snprintf(b, sizeof b, "%.9g", v);
        return std::string(b);
    };
    const int lb = main.obj("loadbang");
    main.connect(lb, 0,
                 main.msg("; io read " + dir + "/input.wav in a0 a1 a2 a3; pan az " + num(s.az) + "; pan el " +
                          num(s.el) + "; start bang; pd dsp 1"),
                 0);
    const int end = L / 64 + block / 64 + 4;
    const int d = main.obj("delay " + std::to_string(end * 64 * 1000.0 / 44100));
    main.connect(lb, 0, d, 0);
    main.connect(d, 0, main.msg("; io write -bytes 4 " + dir + "/output.wav" + arrays + "; pd quit"), 0);
    main.save(dir + "/chain.pd");

    run = pd::run({plugins()}, {dir + "/chain.pd"});
    Channels out;
    if (!run.quit_cleanly()) return out;
    const auto wav = pd::read_wav(dir + "/output.wav").channels;
    int k = 0;
    for (const auto &[name, n] : recorded)
        for (int c = 0; c < n; ++c) out[name].push_back(wav.at(k++));
    return out;
}

double sn3d_horizontal(int acn, double az) { // the sectoral harmonics on the horizon, el = 0
    switch (acn) {
    case 0: return 1;
    case 1: return std::sin(az);
    case 3: return std::cos(az);
    case 4: return std::sqrt(3.0) / 2 * std::sin(2 * az);
    case 8: return std::sqrt(3.0) / 2 * std::cos(2 * az);
    case 9: return std::sqrt(5.0 / 8) * std::sin(3 * az);
    case 15: return std::sqrt(5.0 / 8) * std::cos(3 * az);
    default: return 0; // not carried by the horizontal third-order set
    }
}

// From the second sample on: a new panner steers its first sample straight
// down (its steering memory against the unconnected elevation inlet).
void expect_near(const std::vector<std::vector<float>> &a, const std::vector<std::vector<float>> &b,
                 const std::vector<float> &S, const std::string &what) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t c = 0; c < a.size(); ++c)
        for (int k = 1; k < L; ++k)
            ASSERT_NEAR(a[c][k], b[c][k], 1e-6 * std::fabs(S[k]) + 1e-30) << what << " channel " << c << " sample " << k;
}

TEST(PdAmbix, AmbixSetThroughAmbix2ovelDecodesAsThePannerAtEveryBlockSize) {
    const Scene s;
    Channels at64;
    for (int block : {64, 1, 2, 8, 1024}) {
        SCOPED_TRACE("block " + std::to_string(block));
        pd::Run run;
        const Channels out = render(s, block, scratch("ambix_chain_" + std::to_string(block)), run);
        ASSERT_TRUE(run.quit_cleanly()) << run.console;
        ASSERT_EQ(run.problems(), std::vector<std::string>{}) << run.console;
        if (block == 64) {
            at64 = out;
            // The AmbiX set decodes as the panner's set: W to the bit (0.707
            // times S, as the panner forms it), X Y Z within their rounding.
            expect_near(out.at("file_quad"), out.at("quad"), s.S, "AmbiX set made here, decoded");
            expect_near(out.at("trip_quad"), out.at("quad"), s.S, "round trip, first order, decoded");
            expect_near(out.at("trip_oct"), out.at("oct"), s.S, "round trip, third order, decoded");
            // ovel2ambix~ in Pd, first order: the set made here (third order:
            // below).
            expect_near(out.at("ambix1"), s.acn, s.S, "ovel2ambix~ 1");
            // The host layer gives the same bits for the AmbiX set made here.
            host::Object a("ambix2ovel~", {1.0f}), q("oveldec~", {"quad"});
            std::vector<std::vector<float>> buf(12, std::vector<float>(L));
            for (int c = 0; c < 4; ++c) buf[c] = s.acn[c];
            std::vector<t_sample *> pa, pq;
            for (int c = 0; c < 8; ++c) pa.push_back(buf[c].data());
            for (int c = 4; c < 12; ++c) pq.push_back(buf[c].data());
            a.dsp(pa, L).at(0).run();
            q.dsp(pq, L).at(0).run();
            for (int c = 0; c < 4; ++c)
                for (int k = 0; k < L; ++k)
                    ASSERT_EQ(buf[8 + c][k], out.at("file_quad")[c][k]) << "host and Pd, outlet " << c;
        } else {
            for (const auto &[name, n] : recorded)
                for (int c = 0; c < n; ++c)
                    ASSERT_EQ(out.at(name)[c], at64.at(name)[c]) << name << " channel " << c;
        }
    }
    // The third-order set in Pd, elevation in use: its sectoral channels are
    // S times the harmonics at that elevation (cos^n el), the rest 0.
    const double az = (float)((double)(s.az + s.az) * pi), ce = std::cos((float)((s.el - 0.5) * pi));
    for (int acn = 0; acn < 16; ++acn) {
        const int n = acn == 0 ? 0 : acn < 4 ? 1 : acn < 9 ? 2 : 3;
        for (int k = 1; k < L; ++k) {
            const double y = s.S[k] * sn3d_horizontal(acn, az) * std::pow(ce, n);
            ASSERT_NEAR(at64.at("ambix3")[acn][k], y, 1e-6 * std::fabs(s.S[k]) + 1e-30) << "ACN " << acn;
        }
    }
}

// The help of ambix2ovel~ writes the file it plays (the package ships no WAV):
// the help patch as built, in a folder of its own, its writer started by a
// bang sent into [pd make-the-file] (Pd's message to the subpatch creates a
// receiver and connects it to the writer's trigger, as a click on the button
// would start it). The file must be what its play message expects: 4 float
// channels at 44.1 kHz, 4 s (to the block), and the demo's scene in AmbiX: one
// source (ACN 1 to 3 of unit length against ACN 0), at azimuth 360 t / 4 s,
// within 18 degrees of the horizon.
TEST(PdAmbix, HelpPatchWritesTheFileItPlays) {
    const std::string dir = scratch("ambix_help_writer");
    const std::string help = "ambix2ovel~-help.pd";
    std::filesystem::copy_file(plugins() + "/" + help, dir + "/" + help);

    // Where the writer's trigger sits in the subpatch, and how many boxes it holds.
    std::ifstream in(dir + "/" + help);
    ASSERT_TRUE(in) << help;
    std::string line;
    int boxes = -1, trigger = -1;
    while (std::getline(in, line)) {
        if (line.rfind("#N canvas", 0) == 0 && line.find(" make-the-file ") != std::string::npos)
            boxes = 0;
        else if (boxes >= 0 && line.rfind("#X restore", 0) == 0)
            break;
        else if (boxes >= 0 && line.rfind("#X ", 0) == 0 && line.rfind("#X connect", 0) != 0) {
            if (line.find(" t b b;") != std::string::npos) trigger = boxes;
            ++boxes;
        }
    }
    ASSERT_GT(boxes, 0) << "no [pd make-the-file] in " << help;
    ASSERT_GE(trigger, 0) << "no [t b b] in [pd make-the-file]";

    pd::Patch drive;
    const std::string sub = "; pd-make-the-file ";
    const int go = drive.msg(sub + "obj 700 520 r ovel-help-write" + sub + "connect " + std::to_string(boxes) +
                             " 0 " + std::to_string(trigger) + " 0; ovel-help-write bang");
    const int lb = drive.obj("loadbang"), later = drive.obj("delay 4500");
    drive.connect(lb, 0, go, 0);
    drive.connect(lb, 0, later, 0);
    drive.connect(later, 0, drive.msg("; pd quit"), 0);
    drive.save(dir + "/drive.pd");

    // On the system's clock, as a user's Pd runs it: writesf~ writes from a
    // thread of its own, which batch mode, racing ahead, can leave behind.
    const pd::Run r =
        pd::run({plugins()}, {dir + "/" + help, dir + "/drive.pd"}, std::chrono::seconds(30), pd::Clock::real_time);
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    EXPECT_TRUE(r.problems().empty()) << r.console;

    const pd::Wav w = pd::read_wav(dir + "/ambix-short.wav");
    EXPECT_EQ(w.rate, 44100);
    ASSERT_EQ(w.channels.size(), 4u);
    const int n = (int)w.channels[0].size();
    EXPECT_GE(n, 4 * 44100 - 64);
    EXPECT_LE(n, 4 * 44100);
    const double max_el = 18.0 * pi / 180.0 + 1e-4;
    const auto &acn = w.channels;
    int loud = 0;
    for (int k = 0; k < n; ++k) {
        const double s = acn[0][k];
        if (std::fabs(s) < 0.3) continue;
        ++loud;
        const double y = acn[1][k] / s, z = acn[2][k] / s, x = acn[3][k] / s;
        ASSERT_NEAR(x * x + y * y + z * z, 1.0, 1e-5) << "frame " << k;
        const double off = std::remainder(std::atan2(y, x) - 2.0 * pi * k / (4.0 * 44100), 2.0 * pi);
        ASSERT_NEAR(off, 0.0, 1e-3) << "azimuth at frame " << k;
        ASSERT_LE(std::fabs(std::asin(std::clamp(z, -1.0, 1.0))), max_el) << "elevation at frame " << k;
    }
    EXPECT_GT(loud, n / 10) << "ACN 0 is (nearly) silent";
}

}  // namespace
