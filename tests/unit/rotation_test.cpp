// The rotation kernel (common/rotation.h) on its own: the axes' senses and
// their order of composition on a table of directions, the gimbal cases,
// wrapping and bad angles, the pairs of the horizontal sets, the inverse,
// and the glide.

#include "../../common/rotation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

constexpr double pi = 3.141592653589793;
constexpr double nan_d = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_d = std::numeric_limits<double>::infinity();

struct V3 {
    double x, y, z;
};

V3 apply(const Matrix3 &M, V3 d) {
    const double v[3] = {d.x, d.y, d.z};
    double o[3];
    for (int i = 0; i < 3; ++i) o[i] = M.a[i][0] * v[0] + M.a[i][1] * v[1] + M.a[i][2] * v[2];
    return {o[0], o[1], o[2]};
}

// The direction at azimuth az and elevation el, both in turns.
V3 at(double az, double el) {
    const double a = 2 * pi * az, e = 2 * pi * el;
    return {std::cos(a) * std::cos(e), std::sin(a) * std::cos(e), std::sin(e)};
}

void expect_near(V3 want, V3 got, double tol = 1e-12) {
    EXPECT_NEAR(want.x, got.x, tol);
    EXPECT_NEAR(want.y, got.y, tol);
    EXPECT_NEAR(want.z, got.z, tol);
}

constexpr V3 front{1, 0, 0}, back{-1, 0, 0}, left{0, 1, 0}, right{0, -1, 0}, up{0, 0, 1}, down{0, 0, -1};

// Each axis alone and in the order they compose: yaw turns the front left,
// pitch lifts it, roll lowers the right side; pitch about the left-right
// axis as yaw left it, roll about the front-back axis as both left it.
TEST(Rotation, AxesAndTheirOrderOnATableOfDirections) {
    struct Case {
        double yaw, pitch, roll;
        V3 d, want;
    } cases[] = {
        {0.25, 0, 0, front, left},   {0.25, 0, 0, left, back},     {-0.25, 0, 0, front, right},
        {0, 0.25, 0, front, up},     {0, 0.25, 0, up, back},       {0, 0.25, 0, left, left},
        {0, -0.25, 0, front, down},  {0, 0, 0.25, right, down},    {0, 0, 0.25, left, up},
        {0, 0, 0.25, front, front},  {0, 0, -0.25, right, up},     {0.25, 0.25, 0, front, up},
        {0.25, 0.25, 0, left, back}, {0.25, 0, 0.25, left, up},    {0.25, 0.25, 0.25, left, right},
        {0.25, 0.25, 0.25, right, left}, {0.5, 0.125, 0, front, at(0.5, 0.125)},
        {0.125, 0.0625, 0, front, at(0.125, 0.0625)}, {0.3, -0.1, 0.2, front, at(0.3, -0.1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "ypr " << c.yaw << " " << c.pitch << " " << c.roll);
        expect_near(c.want, apply(ypr_matrix(c.yaw, c.pitch, c.roll), c.d));
    }
}

// Every matrix a rotation (orthonormal, determinant 1); a yaw adds to the
// azimuth of every direction, keeping its elevation.
TEST(Rotation, MatricesAreRotationsAndYawAddsToTheAzimuth) {
    std::mt19937 rng(26);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int k = 0; k < 200; ++k) {
        const Matrix3 M = ypr_matrix(u(rng), u(rng), u(rng));
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                double dot = 0;
                for (int r = 0; r < 3; ++r) dot += M.a[r][i] * M.a[r][j];
                EXPECT_NEAR(dot, i == j, 1e-12);
            }
        const auto &a = M.a;
        const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
        EXPECT_NEAR(det, 1.0, 1e-12);
        const double az = u(rng), el = u(rng) / 4, yaw = u(rng);
        expect_near(at(az + yaw, el), apply(ypr_matrix(yaw, 0, 0), at(az, el)));
    }
}

// Pitch +-90 degrees: the front goes straight up (down) whatever yaw and
// roll are, and yaw and roll then turn about the same axis, so only their
// sum (pitch up) or difference (pitch down) counts.
TEST(Rotation, GimbalCasesAtPitchPlusMinus90) {
    for (double yaw : {0.0, 0.1, 0.37, -0.2})
        for (double roll : {0.0, 0.05, -0.3}) {
            SCOPED_TRACE(testing::Message() << "yaw " << yaw << " roll " << roll);
            expect_near(up, apply(ypr_matrix(yaw, 0.25, roll), front));
            expect_near(down, apply(ypr_matrix(yaw, -0.25, roll), front));
            for (double shift : {0.125, -0.4}) {
                const Matrix3 A = ypr_matrix(yaw, 0.25, roll), B = ypr_matrix(yaw + shift, 0.25, roll - shift);
                const Matrix3 C = ypr_matrix(yaw, -0.25, roll), D = ypr_matrix(yaw + shift, -0.25, roll + shift);
                for (int i = 0; i < 3; ++i)
                    for (int j = 0; j < 3; ++j) {
                        EXPECT_NEAR(A.a[i][j], B.a[i][j], 1e-12);
                        EXPECT_NEAR(C.a[i][j], D.a[i][j], 1e-12);
                    }
            }
        }
}

// Angles wrap to one turn, so huge ones and whole turns come to the same
// rotation bit for bit; quarter turns are exact; NaN and infinities are
// not taken and leave the axis as it was.
TEST(Rotation, WrappingQuarterTurnsAndBadAngles) {
    EXPECT_EQ(wrapped_turns(1e30), 0.0);
    EXPECT_EQ(wrapped_turns(2.25), 0.25);
    EXPECT_EQ(wrapped_turns(-0.25), 0.75);
    EXPECT_EQ(wrapped_turns(-1e-20), 0.0);
    EXPECT_EQ(wrapped_turns(3.0e38), 0.0);
    const Rotation a = scene_rotation(0.25, 0.125, 0.5), b = scene_rotation(7.25, -3.875, -2.5);
    for (int k = 0; k < rotation_floats; ++k) EXPECT_EQ(floats_of(a)[k], floats_of(b)[k]) << k;
    EXPECT_TRUE(is_identity(scene_rotation(0, 0, 0)));
    EXPECT_TRUE(is_identity(scene_rotation(1e30f, -4, 3)));
    const Rotation q = scene_rotation(0.25, 0, 0);
    const float want[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    for (int k = 0; k < 9; ++k) EXPECT_EQ(q.m[k], want[k]) << k;
    EXPECT_EQ(q.c[1], -1.0f);
    EXPECT_EQ(q.s[1], 0.0f);
    for (double t : {0.0, 0.25, 0.5, 0.75}) {
        const CosSin cs = cos_sin_turns(t);
        EXPECT_EQ(cs.c, std::round(std::cos(2 * pi * t)));
        EXPECT_EQ(cs.s, std::round(std::sin(2 * pi * t)));
    }
    double axis = 0.3;
    for (double bad : {nan_d, inf_d, -inf_d}) {
        EXPECT_FALSE(take_angle(axis, bad));
        EXPECT_EQ(axis, 0.3);
    }
    EXPECT_TRUE(take_angle(axis, -5.75));
    EXPECT_EQ(axis, 0.25);
}

// The pairs turn degree m by m yaw, and the first pair as the matrix does.
TEST(Rotation, PairsTurnByTheMultiplesOfTheYaw) {
    for (double yaw : {0.1, 0.3, -0.45, 0.9}) {
        const Rotation r = scene_rotation(yaw, 0, 0);
        for (int m = 0; m < 3; ++m) {
            EXPECT_NEAR(r.c[m], std::cos(2 * pi * (m + 1) * yaw), 1e-7);
            EXPECT_NEAR(r.s[m], std::sin(2 * pi * (m + 1) * yaw), 1e-7);
        }
        EXPECT_EQ(r.m[0], r.c[0]);
        EXPECT_EQ(r.m[1], -r.s[0]);
        EXPECT_EQ(r.m[3], r.s[0]);
        EXPECT_EQ(r.m[4], r.c[0]);
    }
}

// The inverse undoes the rotation, matrix and pairs.
TEST(Rotation, InverseUndoesIt) {
    const Rotation r = scene_rotation(0.3, -0.1, 0.2), v = inverse(r);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k) s += (double)v.m[3 * i + k] * r.m[3 * k + j];
            EXPECT_NEAR(s, i == j, 1e-6);
        }
    for (int m = 0; m < 3; ++m) {
        EXPECT_NEAR((double)v.c[m] * r.c[m] - (double)v.s[m] * r.s[m], 1.0, 1e-6);
        EXPECT_NEAR((double)v.s[m] * r.c[m] + (double)v.c[m] * r.s[m], 0.0, 1e-6);
    }
}

// A glide starts where the last one is, not where it was heading; at once
// it is there; a new length keeps the share done.
TEST(Rotation, GlideStartsWhereItIsAndKeepsItsShareOnANewLength) {
    Glide g = glide_at_rest();
    g.set_length(100);
    EXPECT_FALSE(g.gliding());
    const Rotation a = scene_rotation(0.25, 0, 0), b = scene_rotation(0, 0.25, 0);
    g.set(a, false);
    EXPECT_TRUE(g.gliding());
    EXPECT_TRUE(is_identity(g.now()));
    g.pos = 50;
    const Rotation half = g.now();
    EXPECT_FLOAT_EQ(half.m[0], 0.5f);
    EXPECT_FLOAT_EQ(half.m[3], 0.5f);
    g.set(b, false);
    for (int k = 0; k < rotation_floats; ++k) EXPECT_EQ(floats_of(g.from)[k], floats_of(half)[k]);
    g.pos = 25;
    g.set_length(200);
    EXPECT_EQ(g.pos, 50);
    EXPECT_EQ(g.len, 200);
    g.set(a, true);
    EXPECT_FALSE(g.gliding());
    for (int k = 0; k < rotation_floats; ++k) EXPECT_EQ(floats_of(g.now())[k], floats_of(a)[k]);
    EXPECT_EQ(glide_samples(44100), 221);
    EXPECT_EQ(glide_samples(0), 1);
    EXPECT_EQ(glide_samples(nan_d), 1);
}

} // namespace
