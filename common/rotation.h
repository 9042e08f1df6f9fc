// Turning a whole channel set (Furse-Malham order, X to the front, Y to the
// left, Z up), by yaw, pitch and roll in turns, and gliding from one turn to
// the next.
//
// The axes, and the one way they compose, for the scene rotator and the
// binaural decoder's head alike:
//   yaw Y    about Z, counter-clockwise seen from above: the front goes left;
//   pitch P  about the left-right axis: the front rises;
//   roll R   about the front-back axis: the right side goes down.
// A direction d becomes Rz(Y) Ry(P) Rx(R) d: roll first, then pitch, then
// yaw, in the scene's fixed axes; which is yaw about the vertical, then
// pitch about the turned left-right axis, then roll about the turned
// front-back axis, as a head turns and as trackers report it (intrinsic
// z-y'-x'' angles, the aircraft convention).
//
// First order carries the direction itself in X, Y and Z (W has none), so
// those three turn by the 3x3 matrix. The horizontal sets carry the
// harmonics (cos m az, sin m az) of degree m = 1, 2, 3 in pairs, which a yaw
// by A turns by m A, a 2x2 turn; they hold no height, so they can take no
// pitch or roll.

#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Angles wrap to [0, 1) turn, in double, so a huge float (a whole number of
// turns) comes to 0 and 2.25 turns is a quarter turn.
inline double wrapped_turns(double t) {
    const double w = t - std::floor(t);
    return w < 1.0 ? w : 0.0; // (-1e-20 - floor(-1e-20) rounds to 1)
}

// One axis's angle from a message: kept, wrapped, when finite; a NaN or an
// infinity changes nothing (false).
inline bool take_angle(double &axis, double value) {
    if (!std::isfinite(value)) return false;
    axis = wrapped_turns(value);
    return true;
}

struct CosSin {
    double c, s;
};

// cos and sin of t turns, exact at the quarter turns: a yaw of 0.25 is the
// swap of X and Y, not a turn that leaks 4e-8 of each into the other.
inline CosSin cos_sin_turns(double t) {
    constexpr double quarter = 1.5707963267948966;
    const double q4 = 4.0 * wrapped_turns(t); // exact
    const int q = (int)q4 & 3;
    const double r = (q4 - std::floor(q4)) * quarter; // in [0, pi/2)
    const double c = std::cos(r), s = std::sin(r);
    switch (q) {
    case 0: return {c, s};
    case 1: return {0.0 - s, c};
    case 2: return {0.0 - c, 0.0 - s};
    default: return {s, 0.0 - c};
    }
}

// What turns a channel set: the 3x3 matrix for first order's X Y Z
// (row-major, out = m in), and the 2x2 turns of the horizontal pairs of
// degree 1, 2, 3 (out X = c X - s Y, out Y = s X + c Y). All floats, as the
// samples they multiply; a glide goes linearly through each of them.
struct Rotation {
    float m[9];
    float c[3], s[3];
};

constexpr int rotation_floats = 15;

inline float *floats_of(Rotation &r) { return r.m; }
inline const float *floats_of(const Rotation &r) { return r.m; }

constexpr Rotation identity_rotation() { return {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 1, 1}, {0, 0, 0}}; }

inline bool is_identity(const Rotation &r) {
    const Rotation i = identity_rotation();
    for (int k = 0; k < rotation_floats; ++k)
        if (floats_of(r)[k] != floats_of(i)[k]) return false;
    return true;
}

// The matrix Rz(yaw) Ry(pitch) Rx(roll) in double, row-major; angles in turns.
struct Matrix3 {
    double a[3][3];
};

inline Matrix3 ypr_matrix(double yaw, double pitch, double roll) {
    const CosSin y = cos_sin_turns(yaw), p = cos_sin_turns(pitch), r = cos_sin_turns(roll);
    // Columns are the images of the axes. Rz: x -> (cy, sy, 0). Ry lifts the
    // front: x -> (cp, 0, sp), z -> (-sp, 0, cp). Rx lowers the right side
    // (-y): y -> (0, cr, sr), z -> (0, -sr, cr).
    const Matrix3 Rz = {{{y.c, -y.s, 0}, {y.s, y.c, 0}, {0, 0, 1}}};
    const Matrix3 Ry = {{{p.c, 0, -p.s}, {0, 1, 0}, {p.s, 0, p.c}}};
    const Matrix3 Rx = {{{1, 0, 0}, {0, r.c, -r.s}, {0, r.s, r.c}}};
    auto mul = [](const Matrix3 &A, const Matrix3 &B) {
        Matrix3 C{};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 3; ++k) C.a[i][j] += A.a[i][k] * B.a[k][j];
        return C;
    };
    return mul(Rz, mul(Ry, Rx));
}

// The rotation that turns a scene by yaw, pitch and roll (turns). The pairs
// take the yaw only: with pitch and roll 0 they turn the first-order pair
// exactly as the matrix does.
inline Rotation scene_rotation(double yaw, double pitch, double roll) {
    Rotation r;
    const Matrix3 M = ypr_matrix(yaw, pitch, roll);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[3 * i + j] = (float)M.a[i][j];
    for (int m = 0; m < 3; ++m) {
        const CosSin t = cos_sin_turns((m + 1) * wrapped_turns(yaw));
        r.c[m] = (float)t.c, r.s[m] = (float)t.s;
    }
    return r;
}

// The inverse: what a head turned by yaw, pitch and roll hears is the
// scene turned back, R^-1 = R^T, and each pair turned by the opposite angle.
inline Rotation inverse(const Rotation &r) {
    Rotation v;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) v.m[3 * i + j] = r.m[3 * j + i];
    for (int m = 0; m < 3; ++m) v.c[m] = r.c[m], v.s[m] = 0.0f - r.s[m];
    return v;
}

// A change of rotation glides over this long, so that a tracker's steps do
// not click: linearly in every entry, sample by sample.
constexpr double glide_seconds = 0.005;

// From `from` to `to` over `len` samples, `pos` of them done. The rotation
// at sample t of a glide is from + (to - from) u with u = (pos + t + 1) / len;
// at its end, `to` itself.
struct Glide {
    Rotation from, to;
    int32_t pos, len;

    bool gliding() const { return pos < len; }

    // Where the glide is now.
    Rotation now() const {
        if (!gliding()) return to;
        const float u = (float)pos / (float)len;
        Rotation r;
        for (int k = 0; k < rotation_floats; ++k) {
            const float a = floats_of(from)[k];
            floats_of(r)[k] = a + (floats_of(to)[k] - a) * u;
        }
        return r;
    }

    // A new end; gliding from where it is now, or there at once.
    void set(const Rotation &end, bool at_once) {
        from = at_once ? end : now();
        to = end;
        pos = at_once ? len : 0;
    }

    // A new length (a new rate), the part done kept in proportion.
    void set_length(int32_t samples) {
        if (samples < 1) samples = 1;
        pos = len > 0 && pos < len ? (int32_t)((int64_t)pos * samples / len) : samples;
        len = samples;
    }
};

inline Glide glide_at_rest() {
    const Rotation i = identity_rotation();
    return {i, i, 1, 1};
}

// The glide's length at a sample rate.
inline int32_t glide_samples(double rate) {
    const double n = std::round(glide_seconds * rate);
    return n >= 1 && n < 1e9 ? (int32_t)n : 1;
}

// Turning samples: four at once where there are four, one at a time for the rest:
// the same operations in the same order on a float or on four, so every
// sample comes out the same either way.
typedef float floats4 __attribute__((vector_size(4 * sizeof(float)))); // as common/lanes.h has it
template <class V> inline V get(const float *p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class V> inline void put(float *p, V v) { std::memcpy(p, &v, sizeof v); }

// ---------------------------------------------------------------- turning samples

// Sample t (and the lanes after it) of every channel but W, at in[c][t],
// turned into out[c][t] by the entries e (first order: the matrix, row by
// row; else cos of each degree, then sin), each a float or a lane apiece.
// The inputs are read before the outputs are written, so an outlet may be
// its own inlet. W, which has no direction, is left to the caller.
template <int N, class V, class E> inline void turn_at(const E *e, const float *const *in, float *const *out, int t) {
    if constexpr (N == 1) {
        const V X = get<V>(in[1] + t), Y = get<V>(in[2] + t), Z = get<V>(in[3] + t);
        put(out[1] + t, V((e[0] * X + e[1] * Y) + e[2] * Z));
        put(out[2] + t, V((e[3] * X + e[4] * Y) + e[5] * Z));
        put(out[3] + t, V((e[6] * X + e[7] * Y) + e[8] * Z));
    } else {
        V X[N], Y[N];
        for (int m = 0; m < N; ++m) X[m] = get<V>(in[2 * m + 1] + t), Y[m] = get<V>(in[2 * m + 2] + t);
        for (int m = 0; m < N; ++m) {
            put(out[2 * m + 1] + t, V(e[m] * X[m] - e[3 + m] * Y[m]));
            put(out[2 * m + 2] + t, V(e[3 + m] * X[m] + e[m] * Y[m]));
        }
    }
}

// The entries an order uses: the matrix, or the pairs' cos and sin.
template <int N> constexpr int first_entry = N == 1 ? 0 : 9;
template <int N> constexpr int entries = N == 1 ? 9 : 6;

// Samples [t0, t1) turned by R throughout.
template <int N> inline void turn(const Rotation &R, const float *const *in, float *const *out, int t0, int t1) {
    const float *e = floats_of(R) + first_entry<N>;
    floats4 ev[entries<N>];
    for (int k = 0; k < entries<N>; ++k) ev[k] = floats4{} + e[k];
    int t = t0;
    for (; t + 4 <= t1; t += 4) turn_at<N, floats4>(ev, in, out, t);
    for (; t < t1; ++t) turn_at<N, float>(e, in, out, t);
}

// Samples [0, r) inside the glide, each turned by its own rotation as
// Glide says: from + (to - from) u, u = (pos + t + 1) / len; the glide
// moves on by r.
template <int N> inline void glide_turn(Glide &g, const float *const *in, float *const *out, int r) {
    constexpr int E = entries<N>;
    const float *a = floats_of(g.from) + first_entry<N>, *b = floats_of(g.to) + first_entry<N>;
    float d[E];
    for (int k = 0; k < E; ++k) d[k] = b[k] - a[k];
    const float len = (float)g.len;
    int t = 0;
    for (; t + 4 <= r; t += 4) {
        // (pos + t + 1 + lane) in float, exactly: below 2^24
        const floats4 u = ((float)(g.pos + t) + floats4{1, 2, 3, 4}) / len;
        floats4 e[E];
        for (int k = 0; k < E; ++k) e[k] = a[k] + d[k] * u;
        turn_at<N, floats4>(e, in, out, t);
    }
    for (; t < r; ++t) {
        const float u = (float)(g.pos + t + 1) / len;
        float e[E];
        for (int k = 0; k < E; ++k) e[k] = a[k] + d[k] * u;
        turn_at<N, float>(e, in, out, t);
    }
    g.pos += r;
}

// A glide is only for a sound that runs: a change given while none does
// (before the object's first block, while DSP is off or its subpatch is
// switched off) must be heard at once, from the first sample. Pd tells an
// object neither when DSP stops nor when a subpatch is switched off, so the
// perform routine tells it from Pd's logical time: each block notes when it
// ran, and a block that finds no block of its own within the last two block
// periods (or none ever) starts a sound anew, so any change given meanwhile
// is complete. Two periods, not one, so that a chain rebuilt while the sound
// runs keeps its glide; the period is the longer of the object's block and
// the scheduler's tick, as blocks shorter than a tick run several times in
// one tick and then wait for the next.
struct Pauses {
    bool ran;          // a block has run since the object was made
    double last_block; // Pd's logical time of that block
    double pause_ms;   // a longer gap since then is a pause

    // By the dsp method: blocks of n samples at the rate.
    void set_period(int n, double rate, int tick_samples, double system_rate) {
        const double tick = tick_samples / std::max(system_rate, 1.0);
        pause_ms = 2 * 1000 * std::max(rate > 0 ? n / rate : 0.0, tick);
    }

    // By each block, with Pd's logical time now and the time since the last
    // block: whether this block starts a sound anew.
    bool starts_anew(double now, double since_last) {
        const bool anew = !ran || since_last > pause_ms;
        ran = true;
        last_block = now;
        return anew;
    }
};

} // namespace
