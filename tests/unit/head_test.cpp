// ovelbin~'s head turned by pitch, roll and ypr on the test host: a head
// turned by R hears a source at d as the unturned head hears one at R^-1 d
// (the direction relative to the head); pitch and roll refused once at
// orders 2 and 3, where yaw still turns; bad angles change nothing.

#include <cmath>
#include <string>
#include <vector>

#include "../../common/rotation.h"
#include "binaural.h"
#include "common.h"

using host::Arg;
using host::Object;

namespace {

using Signals = std::vector<std::vector<float>>;

struct V3 {
    double x, y, z;
};

// A first-order source at direction d (a unit vector), as the panner puts it.
Signals at(V3 d, const std::vector<float> &s) {
    Signals in(4, std::vector<float>(s.size()));
    for (size_t t = 0; t < s.size(); ++t) {
        in[0][t] = (float)(0.707 * s[t]);
        in[1][t] = (float)(d.x * s[t]), in[2][t] = (float)(d.y * s[t]), in[3][t] = (float)(d.z * s[t]);
    }
    return in;
}

// The ears of [ovelbin~ order] over the input, in blocks of 64 at 48 kHz,
// with the messages given before the first block.
Signals ears(int order, const Signals &in, const std::vector<std::pair<std::string, std::vector<Arg>>> &msgs) {
    Object x("ovelbin~", {(float)order});
    for (const auto &[sel, args] : msgs) x.send(sel, args);
    const int C = (int)in.size(), T = (int)in[0].size(), n = 64;
    std::vector<std::vector<float>> b(C + 2, std::vector<float>(n));
    std::vector<t_sample *> p;
    for (auto &v : b) p.push_back(v.data());
    auto chain = x.dsp(p, n, 48000);
    Signals out(2, std::vector<float>(T));
    for (int k = 0; k * n < T; ++k) {
        for (int c = 0; c < C; ++c)
            for (int t = 0; t < n; ++t) b[c][t] = in[c][k * n + t];
        chain.at(0).run();
        host::advance_time(n / 48.0);
        for (int e = 0; e < 2; ++e)
            for (int t = 0; t < n; ++t) out[e][k * n + t] = b[C + e][t];
    }
    return out;
}

double relative_error(const Signals &want, const Signals &got) {
    double peak = 0, err = 0;
    for (int e = 0; e < 2; ++e)
        for (size_t t = 0; t < want[e].size(); ++t) {
            peak = std::max(peak, (double)std::fabs(want[e][t]));
            err = std::max(err, (double)std::fabs(want[e][t] - got[e][t]));
        }
    return err / peak;
}

constexpr V3 front{1, 0, 0}, left{0, 1, 0}, right{0, -1, 0}, up{0, 0, 1}, down{0, 0, -1}, back{-1, 0, 0};

// Where a source is relative to a turned head: by hand for each axis (a
// head turned left hears the front on its right; one looking up hears the
// front below; one with its right side down hears the right above), and
// R^T d for the rest, gimbal cases (pitch +-90 degrees) among them.
TEST(Head, TurnedHeadHearsTheSourceAtTheDirectionRelativeToIt) {
    const std::vector<float> s = ref::binaural_noise(1, 2048, 26)[0];
    struct Case {
        float yaw, pitch, roll;
        V3 source, heard;
    } cases[] = {
        {0.25f, 0, 0, front, right}, {0, 0.25f, 0, front, down}, {0, 0, 0.25f, right, up},
        {0, -0.25f, 0, up, back},    {0.25f, 0.25f, 0, left, down}, {0, 0, -0.25f, left, up},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "ypr " << c.yaw << " " << c.pitch << " " << c.roll);
        const Signals turned = ears(1, at(c.source, s), {{"ypr", {c.yaw, c.pitch, c.roll}}});
        EXPECT_LT(relative_error(ears(1, at(c.heard, s), {}), turned), 2e-6);
    }
    const float angles[][3] = {{0.1f, 0.25f, 0.3f}, {0.4f, -0.25f, -0.2f}, {0.3f, -0.1f, 0.2f}, {-0.7f, 0.6f, 1.9f}};
    const V3 sources[] = {front, {0.48, -0.6, 0.64}, {-0.6, 0.0, -0.8}};
    for (const auto &a : angles)
        for (V3 d : sources) {
            SCOPED_TRACE(testing::Message() << "ypr " << a[0] << " " << a[1] << " " << a[2]);
            const double norm = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
            d = {d.x / norm, d.y / norm, d.z / norm};
            const Matrix3 R = ypr_matrix(a[0], a[1], a[2]);
            const V3 rel = {R.a[0][0] * d.x + R.a[1][0] * d.y + R.a[2][0] * d.z,
                            R.a[0][1] * d.x + R.a[1][1] * d.y + R.a[2][1] * d.z,
                            R.a[0][2] * d.x + R.a[1][2] * d.y + R.a[2][2] * d.z};
            const Signals turned = ears(1, at(d, s), {{"ypr", {a[0], a[1], a[2]}}});
            EXPECT_LT(relative_error(ears(1, at(rel, s), {}), turned), 2e-6);
            // the same by three messages
            const Signals three = ears(1, at(d, s), {{"roll", {a[2]}}, {"yaw", {a[0]}}, {"pitch", {a[1]}}});
            EXPECT_LT(relative_error(turned, three), 1e-6);
        }
}

// Orders 2 and 3: one line the first time pitch or roll comes, and yaw,
// the ypr's too, still turns the head. NaN and infinities change nothing.
TEST(Head, PitchAndRollRefusedOnceAtOrders2And3AndBadAnglesIgnored) {
    for (int order : {2, 3}) {
        const int C = ref::binaural_inlets(order);
        const Signals in = ref::binaural_noise(C, 1024, order);
        const size_t before = host::console().size();
        const Signals got = ears(order, in, {{"pitch", {0.1f}}, {"roll", {0.2f}}, {"ypr", {0.3f, 0.1f, 0.1f}},
                                             {"ypr", {test::nan_f, 0.0f, 0.0f}}, {"yaw", {test::inf_f}}});
        // (the banner, if this was the class's first object, aside)
        std::vector<std::string> lines;
        for (auto l = host::console().begin() + before; l != host::console().end(); ++l)
            if (l->rfind("[ovelbin~]", 0) != 0) lines.push_back(*l);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("error: ovelbin~ " + std::to_string(order) + ": pitch and roll need height"),
                  std::string::npos)
            << lines[0];
        EXPECT_LT(relative_error(ears(order, in, {{"yaw", {0.3f}}}), got), 1e-7);
    }
    const Signals in = ref::binaural_noise(4, 1024, 5);
    const Signals want = ears(1, in, {{"ypr", {0.1f, 0.2f, 0.3f}}});
    for (float bad : {test::nan_f, test::inf_f, -test::inf_f}) {
        const Signals got = ears(1, in, {{"ypr", {0.1f, 0.2f, 0.3f}}, {"pitch", {bad}}, {"roll", {bad}},
                                         {"ypr", {0.5f, bad, 0.0f}}});
        EXPECT_EQ(relative_error(want, got), 0.0);
    }
}

} // namespace
