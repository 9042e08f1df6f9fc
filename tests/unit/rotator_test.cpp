// ovelrot~ on the test host: inlets and outlets per order, exact copies at
// rest (shared buffers too), the turn against the rotation in double, the
// glide sample by sample, changes heard at once while no sound runs, the
// refusal of pitch and roll at orders 2 and 3, and bad angles.

#include <cmath>
#include <string>
#include <vector>

#include "../../common/rotation.h"
#include "common.h"

using host::Arg;
using host::Object;
using test::Buffers;
using test::same_bits;

namespace {

constexpr double pi = 3.141592653589793;

int channels_of(int order) { return order == 1 ? 4 : 2 * order + 1; }

using Signals = std::vector<std::vector<float>>;
using Message = std::pair<std::string, std::vector<Arg>>;

// Runs [ovelrot~ order] over the inputs in blocks of n, the logical clock
// moving on by a block each block; messages[k] go before block k.
struct Runner {
    int order, n = 64;
    Object x;
    Buffers b;
    std::vector<host::Perform> chain;
    explicit Runner(int order_, int n_ = 64, float rate = 44100)
        : order(order_), n(n_), x("ovelrot~", {(float)order_}), b(2 * channels_of(order_), n_) {
        chain = x.dsp(b.ptrs(), n, rate);
    }
    int C() const { return channels_of(order); }
    // One block of the given inputs (C channels of n samples); its outputs.
    Signals block(const Signals &in) {
        for (int c = 0; c < C(); ++c)
            for (int t = 0; t < n; ++t) b[c][t] = in[c][t];
        EXPECT_EQ(chain.at(0).run(), chain.at(0).end());
        host::advance_time(n * 1000.0 / 44100);
        Signals out(C(), std::vector<float>(n));
        for (int c = 0; c < C(); ++c)
            for (int t = 0; t < n; ++t) out[c][t] = b[C() + c][t];
        EXPECT_TRUE(b.guards_intact());
        return out;
    }
};

Signals mixed(int C, int n, unsigned seed, bool specials = true) {
    Signals s(C);
    for (int c = 0; c < C; ++c) s[c] = test::mixed_samples(n, seed + c, specials);
    return s;
}

// The set turned by ypr in double, from the floats of the rotation the
// object uses: what a float computation may differ from by rounding only.
Signals turned(const Signals &in, int order, double yaw, double pitch, double roll) {
    Signals out = in;
    const Matrix3 M = ypr_matrix(yaw, pitch, roll);
    for (size_t t = 0; t < in[0].size(); ++t) {
        if (order == 1) {
            for (int i = 0; i < 3; ++i)
                out[1 + i][t] = (float)(M.a[i][0] * in[1][t] + M.a[i][1] * in[2][t] + M.a[i][2] * in[3][t]);
        } else {
            for (int m = 1; m <= order; ++m) {
                const double c = std::cos(2 * pi * m * yaw), s = std::sin(2 * pi * m * yaw);
                const double X = in[2 * m - 1][t], Y = in[2 * m][t];
                out[2 * m - 1][t] = (float)(c * X - s * Y);
                out[2 * m][t] = (float)(s * X + c * Y);
            }
        }
    }
    return out;
}

// Within float rounding: a few units of the last place of the largest
// sample.
void expect_close(const Signals &want, const Signals &got) {
    double peak = 0;
    for (const auto &ch : want)
        for (float v : ch) peak = std::max(peak, (double)std::fabs(v));
    const double tol = 4e-7 * peak;
    for (size_t c = 0; c < want.size(); ++c)
        for (size_t t = 0; t < want[c].size(); ++t)
            ASSERT_NEAR(want[c][t], got[c][t], tol) << "channel " << c << " sample " << t;
}

void expect_same(const Signals &want, const Signals &got) {
    for (size_t c = 0; c < want.size(); ++c)
        for (size_t t = 0; t < want[c].size(); ++t)
            ASSERT_TRUE(same_bits(want[c][t], got[c][t])) << "channel " << c << " sample " << t;
}

TEST(RotatorSetup, RegistersMethodsAndGivesChannelsPerOrder) {
    host::load(host::plugin_dir(), "ovelrot~");
    const std::vector<std::string> &con = host::console();
    EXPECT_EQ(std::count(con.begin(), con.end(), "[ovelrot~] v. 1 for Pd, by the ovel developers"), 1);
    struct {
        float arg;
        int channels;
    } cases[] = {{1, 4}, {2, 5}, {3, 7}, {0, 4}, {4, 4}, {-2, 4}, {2.9f, 5}, {test::nan_f, 4}};
    for (auto c : cases) {
        Object x("ovelrot~", {c.arg});
        EXPECT_EQ(x.inlets(), c.channels) << c.arg;
        EXPECT_EQ(x.outlets(), c.channels) << c.arg;
        EXPECT_FALSE(x.accepts("dsp"));
        for (const char *m : {"yaw", "pitch", "roll"}) EXPECT_TRUE(x.accepts(m, {0.1f}));
        EXPECT_TRUE(x.accepts("ypr", {0.1f, 0.2f, 0.3f}));
    }
}

// At rest, and after a turn that comes back to none, every outlet is its
// inlet bit for bit: NaN payloads, signed zeros, subnormals and all.
TEST(Rotator, AtRestOutletsAreTheInletsBitForBit) {
    for (int order : {1, 2, 3}) {
        Runner r(order);
        expect_same(mixed(r.C(), 64, 1), r.block(mixed(r.C(), 64, 1)));
        r.x.send("yaw", {1.0f}); // a whole turn: none
        r.x.send("ypr", {-3.0f, 0.0f, 0.0f});
        expect_same(mixed(r.C(), 64, 2), r.block(mixed(r.C(), 64, 2)));
        r.x.send("yaw", {0.3f});
        for (int k = 0; k < 8; ++k) r.block(mixed(r.C(), 64, 3, false));
        r.x.send("yaw", {0.0f});
        for (int k = 0; k < 8; ++k) r.block(mixed(r.C(), 64, 3, false));
        expect_same(mixed(r.C(), 64, 4), r.block(mixed(r.C(), 64, 4)));
    }
}

// A turn given before the first block is there from the first sample; it
// turns the set as the rotation in double does, to float rounding; yaw at
// every order, pitch and roll at first order.
TEST(Rotator, TurnsAsTheRotationInDouble) {
    struct Case {
        int order;
        double yaw, pitch, roll;
    } cases[] = {{1, 0.25, 0, 0},    {1, 0.1, 0, 0},    {1, 0, 0.25, 0},   {1, 0, 0, 0.25},
                 {1, 0.3, -0.1, 0.2}, {1, 0.7, 0.25, 0.4}, {1, 0.2, -0.25, 0.1}, {2, 0.1, 0, 0},
                 {2, -0.375, 0, 0},  {3, 0.1, 0, 0},    {3, 0.6, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "order " << c.order << " ypr " << c.yaw << " " << c.pitch << " "
                                        << c.roll);
        Runner r(c.order);
        if (c.order == 1)
            r.x.send("ypr", {(float)c.yaw, (float)c.pitch, (float)c.roll});
        else
            r.x.send("yaw", {(float)c.yaw});
        for (int k = 0; k < 3; ++k) {
            const Signals in = mixed(r.C(), 64, 10 + k, false);
            expect_close(turned(in, c.order, (float)c.yaw, (float)c.pitch, (float)c.roll), r.block(in));
        }
    }
}

// The senses on one source: straight ahead turned by yaw goes left, by
// pitch up; on the right, by roll, down.
TEST(Rotator, YawPitchAndRollMoveTheSourceTheWayTheySay) {
    struct Case {
        const char *sel;
        float x, y, z; // the source's X Y Z
        int channel;   // where it lands, with its sign
        float sign;
    } cases[] = {{"yaw", 1, 0, 0, 2, 1}, {"pitch", 1, 0, 0, 3, 1}, {"roll", 0, -1, 0, 3, -1}};
    for (const Case &c : cases) {
        Runner r(1);
        r.x.send(c.sel, {0.25f});
        const Signals out = r.block({std::vector<float>(64, 0.707f), std::vector<float>(64, c.x),
                                     std::vector<float>(64, c.y), std::vector<float>(64, c.z)});
        for (int ch = 1; ch < 4; ++ch) EXPECT_EQ(out[ch][10], ch == c.channel ? c.sign : 0.0f) << c.sel << ch;
        EXPECT_EQ(out[0][10], 0.707f);
    }
}

// While sound runs, a change glides over 5 ms (221 samples at 44.1 kHz),
// every entry linearly, from where a glide under way has got to, the same
// at every block length.
TEST(Rotator, GlidesSampleBySampleWhileSoundRuns) {
    for (int n : {1, 32, 160}) {
        SCOPED_TRACE(n);
        Runner r(3, n);
        const int T = 1600, len = glide_samples(44100);
        std::vector<float> xs; // the X outlet for a source at X = 1
        for (int k = 0; k * n < T; ++k) {
            if (k * n == 320) r.x.send("yaw", {0.25f});
            if (k * n == 480) r.x.send("yaw", {0.5f}); // before the first glide is over
            Signals in(7, std::vector<float>(n, 0.0f));
            in[1].assign(n, 1.0f);
            const Signals out = r.block(in);
            xs.insert(xs.end(), out[1].begin(), out[1].end());
        }
        Glide g = glide_at_rest();
        g.set_length(len);
        for (int t = 0; t < T; ++t) {
            if (t == 320) g.set(scene_rotation(0.25, 0, 0), false);
            if (t == 480) g.set(scene_rotation(0.5, 0, 0), false);
            float want;
            if (g.gliding()) {
                const float a = g.from.c[0], u = (float)++g.pos / (float)g.len;
                want = a + (g.to.c[0] - a) * u;
            } else {
                want = g.to.c[0];
            }
            ASSERT_TRUE(same_bits(want, xs[t])) << "sample " << t;
        }
        EXPECT_EQ(xs[T - 1], -1.0f);
    }
}

// No sound runs before the first block, nor over a pause (DSP off, the
// subpatch switched off): what was given meanwhile is there at the next
// block's first sample.
TEST(Rotator, ChangeWhileNoSoundRunsIsThereAtOnce) {
    Runner r(1);
    Signals in(4, std::vector<float>(64, 0.0f));
    in[1].assign(64, 1.0f);
    r.block(in);
    host::advance_time(1000); // a pause
    r.x.send("yaw", {0.25f});
    Signals out = r.block(in);
    EXPECT_EQ(out[1][0], 0.0f);
    EXPECT_EQ(out[2][0], 1.0f);
    r.x.send("yaw", {0.5f}); // while it runs: a glide
    out = r.block(in);
    EXPECT_GT(out[2][0], 0.9f);
    EXPECT_LT(out[2][0], 1.0f);
}

// Orders 2 and 3 hold no height: pitch and roll are refused with one line,
// the first time; yaw, and the yaw of ypr, still turn.
TEST(Rotator, PitchAndRollRefusedOnceAtOrders2And3) {
    for (int order : {2, 3}) {
        Runner r(order);
        const size_t before = host::console().size();
        r.x.send("pitch", {0.1f});
        r.x.send("roll", {0.1f});
        r.x.send("ypr", {0.25f, 0.1f, 0.0f});
        const std::vector<std::string> lines(host::console().begin() + before, host::console().end());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("error: ovelrot~ " + std::to_string(order) + ": pitch and roll need height"),
                  std::string::npos)
            << lines[0];
        const Signals in = mixed(r.C(), 64, 30, false);
        expect_close(turned(in, order, 0.25, 0, 0), r.block(in));
    }
    Runner r(3);
    const size_t before = host::console().size();
    r.x.send("ypr", {0.25f, 0.0f, 1.0f}); // no pitch or roll: nothing to refuse
    EXPECT_EQ(host::console().size(), before);
}

// NaN and infinities change nothing, in any message; huge angles wrap.
TEST(Rotator, BadAnglesChangeNothingAndHugeOnesWrap) {
    const float bad[] = {test::nan_f, test::inf_f, -test::inf_f};
    Runner r(1);
    r.x.send("ypr", {0.1f, 0.2f, 0.3f});
    const Signals in = mixed(4, 64, 40, false);
    const Signals want = r.block(in);
    for (float v : bad) {
        r.x.send("yaw", {v});
        r.x.send("pitch", {v});
        r.x.send("roll", {v});
        r.x.send("ypr", {0.5f, v, 0.0f});
        r.x.send("ypr", {v, 0.0f, 0.0f});
        expect_same(want, r.block(in));
    }
    Runner a(3), b(3);
    a.x.send("yaw", {0.25f});
    b.x.send("yaw", {-1e6f + 0.25f});
    const Signals in3 = mixed(7, 64, 41, false);
    expect_same(a.block(in3), b.block(in3));
    Runner c(2);
    c.x.send("yaw", {3.0e38f});
    expect_same(mixed(5, 64, 42), c.block(mixed(5, 64, 42)));
}

// Pd may give an outlet any inlet's buffer: each outlet on its own inlet,
// or on another channel's, gives what separate buffers give, at rest,
// turning and gliding.
TEST(Rotator, OutletsMayShareInletBuffers) {
    for (int order : {1, 3})
        for (float yaw : {0.0f, 0.2f})
            for (bool reversed : {false, true}) {
            const int C = channels_of(order), n = 100;
            const Signals in = mixed(C, n, 50, false);
            Runner sep(order, n);
            Object x("ovelrot~", {(float)order});
            Buffers b(C, n);
            std::vector<t_sample *> p = b.ptrs();
            for (int c = 0; c < C; ++c) p.push_back(b[reversed ? C - 1 - c : c]); // outlet c on that inlet
            auto chain = x.dsp(p, n);
            for (int k = 0; k < 3; ++k) {
                if (k == 1) {
                    sep.x.send("ypr", {yaw, order == 1 ? 0.1f : 0.0f, 0.0f});
                    x.send("ypr", {yaw, order == 1 ? 0.1f : 0.0f, 0.0f});
                }
                const Signals want = sep.block(in);
                for (int c = 0; c < C; ++c)
                    for (int t = 0; t < n; ++t) b[c][t] = in[c][t];
                chain.at(0).run();
                for (int c = 0; c < C; ++c)
                    for (int t = 0; t < n; ++t)
                        ASSERT_TRUE(same_bits(want[c][t], b[reversed ? C - 1 - c : c][t])) << c << " " << t;
            }
        }
}

} // namespace

namespace {

// [ovelrot~ -m N]: the set in one multichannel cord in and one out, where
// Pd has multichannel signals; the same bits as the separate cords, at rest
// and turned, an outlet on the input's own record included. Elsewhere -m is
// refused with one error line and no object.
TEST(RotatorMultichannel, OneCordGivesTheSeparateCordsBits) {
    if (!host::has_multichannel()) {
        const size_t before = host::console().size();
        Object x("ovelrot~", {std::string("-m"), 3.0f});
        EXPECT_FALSE(x.created());
        EXPECT_EQ(host::console().size(), before + 1);
        return;
    }
    for (int order : {1, 2, 3})
        for (float yaw : {0.0f, 0.3f}) {
            const int C = channels_of(order), n = 64;
            const Signals in = mixed(C, n, 60 + order, false);
            Runner sep(order, n);
            sep.x.send("ypr", {yaw, order == 1 ? 0.1f : 0.0f, 0.0f});
            const Signals want = sep.block(in);
            Object x("ovelrot~", {std::string("-m"), (float)order});
            ASSERT_TRUE(x.created());
            EXPECT_EQ(x.inlets(), 1);
            EXPECT_EQ(x.outlets(), 1);
            x.send("ypr", {yaw, order == 1 ? 0.1f : 0.0f, 0.0f});
            std::vector<float> vin((size_t)C * n), vout((size_t)C * n);
            for (int c = 0; c < C; ++c)
                for (int t = 0; t < n; ++t) vin[(size_t)c * n + t] = in[c][t];
            auto chain = x.dsp({{vin.data(), C}}, {{vout.data(), C}}, n);
            ASSERT_EQ(chain.size(), 1u);
            chain[0].run();
            for (int c = 0; c < C; ++c)
                for (int t = 0; t < n; ++t) ASSERT_TRUE(same_bits(want[c][t], vout[(size_t)c * n + t])) << c << " " << t;
        }
}

} // namespace
