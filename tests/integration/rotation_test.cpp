// Turning scenes and heads inside the real Pd: [ovelrot~] after
// [ovelpan~] against the panner at the turned direction (yaw at orders 1
// to 3; yaw, pitch and roll at first order, gimbal cases among them);
// [ovelbin~ 1] with its head turned against the unturned head with the
// source where it lies relative to the head; [ovelhead] fed OSC packets by
// [netsend -u -b] on the loopback, every accepted form, recenter, the
// switches, and packets of the wrong shape.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "../../common/rotation.h"
#include "common.h"

namespace {

using integration::scratch;
using Channels = std::vector<std::vector<float>>;

constexpr double pi = 3.141592653589793;

std::string num(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

int channels_of(int order) { return order == 1 ? 4 : 2 * order + 1; }

// A direction as the panner takes it: azimuth in turns, "el" as a fraction
// of a half turn from straight down (0.5 the horizon).
struct Dir {
    double az, el;
};

Dir dir_of(double x, double y, double z) {
    const double n = std::sqrt(x * x + y * y + z * z);
    const double el = std::asin(std::max(-1.0, std::min(1.0, z / n)));
    // (the panner takes an "el" of exactly 0, straight down, for none)
    return {std::atan2(y, x) / (2 * pi), std::max(1e-9, el / pi + 0.5)};
}

void unit(Dir d, double v[3]) {
    const double a = 2 * pi * d.az, e = (d.el - 0.5) * pi;
    v[0] = std::cos(a) * std::cos(e), v[1] = std::sin(a) * std::cos(e), v[2] = std::sin(e);
}

// Pairs of chains from one [noise~], each pair written to arrays and, at
// the end, to one WAV file per group: the first chain of a pair a panner
// and then `second` (its messages given at load), the other a plain panner
// (or the same object with other messages).
struct Pair {
    int order;
    Dir source;
    std::string turn; // messages to the turning object, e.g. "yaw 0.1"
    Dir reference;    // the plain panner's direction
    std::string reference_turn = "";
};

std::string pan_messages(Dir d) { return "az " + num(d.az) + ", el " + num(d.el); }

// Renders the pairs through `object` (e.g. "ovelrot~ 3", "ovelbin~ 1"),
// `outs` outlets each; returns, per pair, the turned chain's outputs and
// the reference's.
std::vector<std::pair<Channels, Channels>> render(const std::string &name, const std::vector<Pair> &pairs,
                                                  const std::string &object_kind, int outs_of_binaural) {
    const std::string dir = scratch(name);
    const int T = 4096;
    pd::Patch main;
    const int noise = main.obj("noise~");
    // The elevation inlet held at the horizon: with no signal there, the
    // steering rule takes the panner's very first sample for straight
    // down (the signal's 0 against the record's horizon).
    const int horizon = main.obj("sig~ 0.5");
    const int lb = main.obj("loadbang");
    std::vector<std::string> files;
    int chained = 0;
    for (size_t k = 0; k < pairs.size(); ++k) {
        const Pair &p = pairs[k];
        const std::string ord = std::to_string(p.order);
        const std::string obj = object_kind + " " + ord;
        const int outs = outs_of_binaural ? 2 : channels_of(p.order);
        std::string arrays;
        for (int side = 0; side < 2; ++side) {
            const int pan = main.obj("ovelpan~ " + ord);
            main.connect(noise, 0, pan, 0);
            main.connect(horizon, 0, pan, 2);
            const int set = main.msg(pan_messages(side == 0 ? p.source : p.reference));
            main.connect(lb, 0, set, 0);
            main.connect(set, 0, pan, 0);
            const int turner = main.obj(obj);
            for (int c = 0; c < channels_of(p.order); ++c) main.connect(pan, c, turner, c);
            const std::string msgs = side == 0 ? p.turn : p.reference_turn;
            if (!msgs.empty()) {
                const int m = main.msg(msgs);
                main.connect(lb, 0, m, 0);
                main.connect(m, 0, turner, 0);
            }
            for (int c = 0; c < outs; ++c) {
                const std::string a = "a" + std::to_string(k) + "_" + std::to_string(side) + "_" + std::to_string(c);
                main.obj("array define " + a + " " + std::to_string(T));
                const int w = main.obj("tabwrite~ " + a);
                main.connect(turner, c, w, 0);
                const int start = main.obj("r start");
                main.connect(start, 0, w, 0);
                arrays += " " + a;
            }
        }
        files.push_back(dir + "/pair" + std::to_string(k) + ".wav");
        const int wr = main.msg("; io write -bytes 4 " + files.back() + arrays);
        const int r = main.obj("r written");
        main.connect(r, 0, wr, 0);
        ++chained;
    }
    main.connect(main.obj("r io"), 0, main.obj("soundfiler"), 0);
    main.connect(lb, 0, main.msg("; pd dsp 1; start bang"), 0);
    const int d = main.obj("delay " + num((T + 512) * 1000.0 / 44100));
    main.connect(lb, 0, d, 0);
    main.connect(d, 0, main.msg("; written bang; pd quit"), 0);
    main.save(dir + "/turns.pd");
    const pd::Run run = pd::run({integration::plugins()}, {dir + "/turns.pd"});
    EXPECT_TRUE(run.quit_cleanly()) << run.console;
    EXPECT_TRUE(run.problems().empty()) << run.console;
    std::vector<std::pair<Channels, Channels>> out;
    for (size_t k = 0; k < pairs.size(); ++k) {
        const Channels all = pd::read_wav(files[k]).channels;
        const size_t half = all.size() / 2;
        out.push_back({Channels(all.begin(), all.begin() + half), Channels(all.begin() + half, all.end())});
    }
    return out;
}

double relative_error(const Channels &want, const Channels &got) {
    double peak = 0, err = 0;
    for (size_t c = 0; c < want.size(); ++c)
        for (size_t t = 0; t < want[c].size(); ++t) {
            peak = std::max(peak, (double)std::fabs(want[c][t]));
            err = std::max(err, (double)std::fabs(want[c][t] - got[c][t]));
        }
    return peak > 0 ? err / peak : 1.0;
}

// A source at theta turned by yaw A is the source at theta + A, at every
// order, to float rounding.
TEST(RotationInPd, YawAddsToTheAzimuthAtEveryOrder) {
    std::vector<Pair> pairs;
    for (int order : {1, 2, 3})
        for (auto [theta, A] : {std::pair{0.1, 0.25}, {0.3, -0.45}, {0.8, 1.6}})
            pairs.push_back({order, {theta, order == 1 ? 0.6 : 0.5}, "yaw " + num(A),
                             {theta + A, order == 1 ? 0.6 : 0.5}});
    const auto out = render("rotation_yaw", pairs, "ovelrot~", 0);
    for (size_t k = 0; k < pairs.size(); ++k)
        EXPECT_LT(relative_error(out[k].second, out[k].first), 2e-6)
            << "order " << pairs[k].order << " " << pairs[k].turn;
}

// At first order, ypr turns the source at d to Rz Ry Rx d, the panner's
// direction there; with pitch +-90 degrees (gimbal lock) too.
TEST(RotationInPd, YawPitchRollTurnTheSourceToTheRotatedDirection) {
    const double angles[][3] = {{0, 0.25, 0},  {0, 0, 0.25},     {0.25, 0.125, 0},  {0.1, 0.25, 0.3},
                                {0.4, -0.25, -0.2}, {0.3, -0.1, 0.2}, {-0.7, 0.6, 1.9}};
    const Dir sources[] = {{0, 0.5}, {0.2, 0.6}, {-0.35, 0.3}};
    std::vector<Pair> pairs;
    for (const auto &a : angles)
        for (Dir s : sources) {
            double v[3];
            unit(s, v);
            const Matrix3 R = ypr_matrix(a[0], a[1], a[2]);
            double r[3];
            for (int i = 0; i < 3; ++i) r[i] = R.a[i][0] * v[0] + R.a[i][1] * v[1] + R.a[i][2] * v[2];
            pairs.push_back({1, s, "ypr " + num(a[0]) + " " + num(a[1]) + " " + num(a[2]), dir_of(r[0], r[1], r[2])});
        }
    const auto out = render("rotation_ypr", pairs, "ovelrot~", 0);
    for (size_t k = 0; k < pairs.size(); ++k)
        EXPECT_LT(relative_error(out[k].second, out[k].first), 4e-6) << pairs[k].turn << " source "
                                                                      << pairs[k].source.az << " "
                                                                      << pairs[k].source.el;
}

// [ovelbin~ 1] with its head turned by R renders a source at d as the
// unturned head renders it at R^-1 d.
TEST(RotationInPd, TurnedHeadHearsTheSourceWhereItIsRelativeToTheHead) {
    const double angles[][3] = {{0.25, 0, 0}, {0, 0.25, 0}, {0, 0, 0.25}, {0.1, -0.25, 0.3}, {0.3, -0.1, 0.2}};
    const Dir sources[] = {{0, 0.5}, {0.2, 0.6}};
    std::vector<Pair> pairs;
    for (const auto &a : angles)
        for (Dir s : sources) {
            double v[3];
            unit(s, v);
            const Matrix3 R = ypr_matrix(a[0], a[1], a[2]);
            double r[3];
            for (int i = 0; i < 3; ++i) r[i] = R.a[0][i] * v[0] + R.a[1][i] * v[1] + R.a[2][i] * v[2];
            pairs.push_back({1, s, "ypr " + num(a[0]) + " " + num(a[1]) + " " + num(a[2]), dir_of(r[0], r[1], r[2])});
        }
    const auto out = render("rotation_head", pairs, "ovelbin~", 2);
    for (size_t k = 0; k < pairs.size(); ++k)
        EXPECT_LT(relative_error(out[k].second, out[k].first), 1e-5) << pairs[k].turn;
}

// ---------------------------------------------------------------- ovelhead

// What [ovelhead] put out, in order: each "ypr Y P R" it printed.
std::vector<std::vector<double>> printed_yprs(const std::string &console) {
    std::vector<std::vector<double>> out;
    std::istringstream in(console);
    std::string line;
    while (std::getline(in, line)) {
        const auto at = line.find("HEAD: ypr ");
        if (at == std::string::npos) continue;
        std::istringstream f(line.substr(at + 10));
        std::vector<double> v(3);
        f >> v[0] >> v[1] >> v[2];
        out.push_back(v);
    }
    return out;
}

// Sends OSC packets to [ovelhead PORT] by [netsend -u -b] on 127.0.0.1,
// one every 20 ms of Pd's own clock; each step is an OSC message ("/ypr 90
// 0 0", made by [oscformat]), a message to ovelhead's inlet ("> recenter"),
// or raw bytes ("bytes 1 2 3").
pd::Run drive_head(const std::string &name, const std::vector<std::string> &steps, int &port) {
    const std::string dir = scratch(name);
    port = 20000 + (int)(getpid() % 20000);
    pd::Patch main;
    const int head = main.obj("ovelhead " + std::to_string(port));
    main.connect(head, 0, main.obj("print HEAD"), 0);
    const int send = main.obj("netsend -u -b");
    const int lb = main.obj("loadbang");
    const int connect = main.msg("connect 127.0.0.1 " + std::to_string(port));
    main.connect(lb, 0, connect, 0);
    main.connect(connect, 0, send, 0);
    int k = 0;
    for (const std::string &s : steps) {
        const int d = main.obj("delay " + std::to_string(100 + 20 * k++));
        main.connect(lb, 0, d, 0);
        if (s.rfind("> ", 0) == 0) {
            const int m = main.msg(s.substr(2));
            main.connect(d, 0, m, 0);
            main.connect(m, 0, head, 0);
        } else if (s.rfind("bytes ", 0) == 0) {
            const int m = main.msg("list " + s.substr(6));
            main.connect(d, 0, m, 0);
            main.connect(m, 0, send, 0);
        } else {
            std::istringstream in(s);
            std::string address, rest, a;
            in >> address;
            while (in >> a) rest += " " + a;
            for (char &ch : address) ch = ch == '/' ? ' ' : ch;
            const int m = main.msg("list" + rest);
            const int f = main.obj("oscformat" + address);
            main.connect(d, 0, m, 0);
            main.connect(m, 0, f, 0);
            main.connect(f, 0, send, 0);
        }
    }
    const int q = main.obj("delay " + std::to_string(200 + 20 * k));
    main.connect(lb, 0, q, 0);
    main.connect(q, 0, main.msg("; pd quit"), 0);
    main.save(dir + "/head.pd");
    return pd::run({integration::plugins()}, {dir + "/head.pd"}, std::chrono::seconds(30), pd::Clock::real_time);
}

// Every accepted form gives the right ypr in turns: /ypr in degrees (yaw
// to the left positive), each axis alone, quaternions w first and w last,
// ZIG SIM's quaternion; recenter makes the current yaw the front; the
// switches invert an axis and take radians.
TEST(HeadTrackerInPd, EveryFormComesOutAsTheRightYpr) {
    const double s45 = std::sqrt(0.5);
    // a quaternion for yaw 90 degrees, then pitch 30 degrees up
    const double cy = std::cos(pi / 4), sy = std::sin(pi / 4), cp = std::cos(-pi / 12), sp = std::sin(-pi / 12);
    const double qw = cy * cp, qx = -sy * sp, qy = cy * sp, qz = sy * cp; // Rz(90) Ry_std(-30)
    const struct {
        std::string step;
        std::vector<double> want; // empty: nothing comes out
    } cases[] = {
        {"/ypr 90 10 -20", {0.25, 10 / 360.0, -20 / 360.0}},
        {"/yaw -45", {-0.125, 10 / 360.0, -20 / 360.0}},
        {"/pitch 30", {-0.125, 30 / 360.0, -20 / 360.0}},
        {"/roll 0", {-0.125, 30 / 360.0, 0}},
        {"/quat " + num(s45) + " 0 0 " + num(s45), {0.25, 0, 0}},
        {"/quat " + num(qw) + " " + num(qx) + " " + num(qy) + " " + num(qz), {0.25, 30 / 360.0, 0}},
        {"> wlast 1", {}},
        {"/quat 0 0 " + num(s45) + " " + num(s45), {0.25, 0, 0}},
        {"/ZIGSIM/my-phone/quaternion 0 0 " + num(s45) + " " + num(s45), {0.25, 0, 0}},
        {"/ZIGSIM/my-phone/quaternion " + num(-0.5) + " 0 0 " + num(std::sqrt(0.75)), {0, -60 / 360.0, 0}},
        {"/ypr 30 0 0", {30 / 360.0, 0, 0}},
        {"> recenter", {0, 0, 0}},
        {"/ypr 40 5 6", {10 / 360.0, 5 / 360.0, 6 / 360.0}},
        {"> invert yaw 1", {}},
        {"/ypr 40 5 6", {-70 / 360.0, 5 / 360.0, 6 / 360.0}},
        {"> recenter", {0, 5 / 360.0, 6 / 360.0}},
        {"> invert yaw 0", {}},
        {"> invert roll 1", {}},
        {"> radians 1", {}},
        {"/ypr " + num(pi / 2) + " " + num(pi / 4) + " " + num(pi / 8), {0.25 + 40 / 360.0, 0.125, -1 / 16.0}},
    };
    std::vector<std::string> steps;
    std::vector<std::vector<double>> want;
    for (const auto &c : cases) {
        steps.push_back(c.step);
        if (!c.want.empty()) want.push_back(c.want);
    }
    int port = 0;
    const pd::Run r = drive_head("head_forms", steps, port);
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    EXPECT_TRUE(r.problems().empty()) << r.console;
    const auto got = printed_yprs(r.console);
    ASSERT_EQ(got.size(), want.size()) << r.console;
    for (size_t k = 0; k < want.size(); ++k)
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[k][a], want[k][a], 2e-5) << "output " << k << " axis " << a;
}

// Packets of the wrong shape are dropped, and [ovelhead] goes on: another
// address, too few or too many arguments, a string among them, a
// quaternion of length 0, NaN, bytes that are no OSC at all.
TEST(HeadTrackerInPd, WrongPacketsAreIgnoredWithNoCrash) {
    const std::vector<std::string> steps = {
        "/ypr 10 0 0",        "/foo 1 2 3",        "/ypr 1 2",          "/ypr 1 2 3 4",
        "/yaw",               "/yaw 1 2",          "/ypr 1 symbol 3",   "/quat 0 0 0 0",
        "/quat 1 0 0",        "/ZIGSIM/x/gyro 1 2 3", "/ZIGSIM",        "bytes 47 121 112 114 0 0 0 0 44 102 0 0",
        "bytes 1 2 3",
        // /ypr ,fff with NaN, then an infinity, for the yaw
        "bytes 47 121 112 114 0 0 0 0 44 102 102 102 0 0 0 0 127 192 0 0 0 0 0 0 0 0 0 0",
        "bytes 47 121 112 114 0 0 0 0 44 102 102 102 0 0 0 0 127 128 0 0 0 0 0 0 0 0 0 0",
        "/ypr 20 0 0",
    };
    int port = 0;
    const pd::Run r = drive_head("head_wrong", steps, port);
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    const auto got = printed_yprs(r.console);
    ASSERT_EQ(got.size(), 2u) << r.console;
    EXPECT_NEAR(got[0][0], 10 / 360.0, 1e-6);
    EXPECT_NEAR(got[1][0], 20 / 360.0, 1e-6);
}

} // namespace

namespace {

// [ovelrot~ -m 1] in a Pd with multichannel signals (0.55, when it is
// built into the cache): four channels through [snake~ in] and one cord,
// a quarter turn of yaw, the front comes out on the left, exactly.
TEST(RotationInPd, MultichannelCordTurnsTheSet) {
    const std::string pd055 = OVEL_PD055_PROGRAM;
    if (access(pd055.c_str(), X_OK) != 0) GTEST_SKIP() << "no Pd 0.55 at " << pd055;
    const std::string dir = scratch("rotation_multichannel");
    pd::Patch main;
    const int lb = main.obj("loadbang");
    const int in = main.obj("snake~ in 4");
    const char *values[] = {"0.707", "1", "0", "0"};
    for (int c = 0; c < 4; ++c) main.connect(main.obj(std::string("sig~ ") + values[c]), 0, in, c);
    const int rot = main.obj("ovelrot~ -m 1");
    main.connect(in, 0, rot, 0);
    const int out = main.obj("snake~ out 4");
    main.connect(rot, 0, out, 0);
    const int later = main.obj("delay 100");
    main.connect(lb, 0, main.msg("; pd dsp 1"), 0);
    main.connect(lb, 0, later, 0);
    const int yaw = main.msg("yaw 0.25");
    main.connect(lb, 0, yaw, 0);
    main.connect(yaw, 0, rot, 0);
    for (int c = 0; c < 4; ++c) {
        const int snap = main.obj("snapshot~");
        main.connect(out, c, snap, 0);
        main.connect(later, 0, snap, 0);
        main.connect(snap, 0, main.obj("print C" + std::to_string(c)), 0);
    }
    main.connect(later, 0, main.msg("; pd quit"), 0);
    main.save(dir + "/mc.pd");
    setenv("OVEL_PD", pd055.c_str(), 1);
    const pd::Run r = pd::run({integration::plugins()}, {dir + "/mc.pd"});
    unsetenv("OVEL_PD");
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    EXPECT_TRUE(r.problems().empty()) << r.console;
    for (const char *want : {"C0: 0.707", "C1: 0", "C2: 1", "C3: 0"})
        EXPECT_NE(r.console.find(want), std::string::npos) << want << "\n" << r.console;
}

} // namespace

namespace {

// While sound runs a turn glides: half a turn of yaw given mid-tone moves
// X from the source's signal to its negative with no sample jumping
// further than the tone itself does, and the glide is over within 5 ms.
TEST(RotationInPd, TurnWhileSoundRunsGlidesWithoutAClick) {
    const std::string dir = scratch("rotation_glide");
    const int T = 8192;
    pd::Patch main;
    const int lb = main.obj("loadbang");
    const int tone = main.obj("osc~ 300");
    const int pan = main.obj("ovelpan~ 3");
    main.connect(tone, 0, pan, 0);
    const int rot = main.obj("ovelrot~ 3");
    for (int c = 0; c < 7; ++c) main.connect(pan, c, rot, c);
    main.obj("array define x " + std::to_string(T));
    const int w = main.obj("tabwrite~ x");
    main.connect(rot, 1, w, 0);
    main.connect(lb, 0, main.msg("; pd dsp 1"), 0);
    main.connect(lb, 0, w, 0);
    const int later = main.obj("delay 50"); // mid-run, between two blocks
    main.connect(lb, 0, later, 0);
    const int yaw = main.msg("yaw 0.5");
    main.connect(later, 0, yaw, 0);
    main.connect(yaw, 0, rot, 0);
    main.connect(main.obj("r io"), 0, main.obj("soundfiler"), 0);
    const int end = main.obj("delay " + num((T + 256) * 1000.0 / 44100));
    main.connect(lb, 0, end, 0);
    main.connect(end, 0, main.msg("; io write -bytes 4 " + dir + "/x.wav x; pd quit"), 0);
    main.save(dir + "/glide.pd");
    const pd::Run r = pd::run({integration::plugins()}, {dir + "/glide.pd"});
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    const std::vector<float> x = pd::read_wav(dir + "/x.wav").channels.at(0);
    const double tone_step = 2 * pi * 300 / 44100; // the tone's own largest step
    double largest = 0;
    // (from sample 2: the panner takes its very first sample for straight
    // down, with no signal on its elevation inlet)
    for (size_t t = 2; t < x.size(); ++t) largest = std::max(largest, (double)std::fabs(x[t] - x[t - 1]));
    EXPECT_LT(largest, 1.1 * tone_step + 2.0 / 221);
    // 50 ms in: the block of sample 2205 begins at 2240 (blocks of 64); the
    // glide's 221 samples after it, X is the tone negated
    const int after = 2240 + 221 + 64;
    double before_err = 0, after_err = 0;
    for (int t = 64; t < 2176; ++t) before_err = std::max(before_err, (double)std::fabs(x[t] - std::cos(2 * pi * 300 * t / 44100.0)));
    for (int t = after; t < T; ++t) after_err = std::max(after_err, (double)std::fabs(x[t] + std::cos(2 * pi * 300 * t / 44100.0)));
    EXPECT_LT(before_err, 2e-3);
    EXPECT_LT(after_err, 2e-3);
}

} // namespace
