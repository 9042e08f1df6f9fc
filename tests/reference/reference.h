// A naive implementation of both objects' arithmetic, written straight from
// the design and independent of the plug-ins' code: scalar, the steering rule
// per sample, libm's double sine and cosine of the float angle per sample,
// double sums one term at a time. The unit tests use it as their oracle and
// the benchmark as the baseline.
#pragma once

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace ref {

// ---------------------------------------------------------------- decoder

struct Term {
    int inlet; // 0-based
    double weight;
};

// A layout's weights as a fixed table: per outlet, its terms in ascending
// inlet order. Inlets: 0 W, 1 X, 2 Y, 3 Z (first order) or U, 4 V, 5 P, 6 Q.
template <int I, int O> struct Table {
    static constexpr int inlets = I, outlets = O;
    int count[O];     // terms of each outlet
    Term terms[O][I]; // the first count[o] of row o
};

constexpr Table<4, 1> mono = {{1}, {{{0, 0.707}}}};
constexpr Table<4, 2> stereo = {{2, 2}, {{{0, 0.707}, {2, 0.5}}, {{0, 0.707}, {2, -0.5}}}};
constexpr Table<4, 4> quad = {{3, 3, 3, 3},
                              {{{0, 0.3536}, {1, 0.1768}, {2, 0.1768}},
                               {{0, 0.3536}, {1, -0.1768}, {2, 0.1768}},
                               {{0, 0.3536}, {1, -0.1768}, {2, -0.1768}},
                               {{0, 0.3536}, {1, 0.1768}, {2, -0.1768}}}};
constexpr Table<5, 5> pent = {{5, 5, 2, 5, 5},
                              {{{0, 0.405}, {1, 0.32}, {2, 0.31}, {3, 0.085}, {4, 0.125}},
                               {{0, 0.405}, {1, 0.32}, {2, -0.31}, {3, 0.085}, {4, -0.125}},
                               {{0, 0.085}, {1, 0.04}},
                               {{0, 0.635}, {1, -0.335}, {2, 0.38}, {3, -0.08}, {4, 0.08}},
                               {{0, 0.635}, {1, -0.335}, {2, -0.28}, {3, -0.08}, {4, -0.08}}}};
constexpr Table<5, 6> hex = {{5, 3, 5, 5, 3, 5},
                             {{{0, 0.2357}, {1, 0.1987}, {2, 0.1147}, {3, 0.0321}, {4, 0.0556}},
                              {{0, 0.2357}, {2, 0.2294}, {3, -0.0642}},
                              {{0, 0.2357}, {1, -0.1987}, {2, 0.1147}, {3, 0.0321}, {4, -0.0556}},
                              {{0, 0.2357}, {1, -0.1987}, {2, -0.1147}, {3, 0.0321}, {4, 0.0556}},
                              {{0, 0.2357}, {2, -0.2294}, {3, -0.0642}},
                              {{0, 0.2357}, {1, 0.1987}, {2, -0.1147}, {3, 0.0321}, {4, -0.0556}}}};
constexpr Table<7, 8> oct = {
    {7, 7, 7, 7, 7, 7, 7, 7},
    {{{0, 0.1768}, {1, 0.1732}, {2, 0.0718}, {3, 0.053}, {4, 0.053}, {5, 0.0048}, {6, 0.0115}},
     {{0, 0.1768}, {1, 0.0718}, {2, 0.1732}, {3, -0.053}, {4, 0.053}, {5, -0.0115}, {6, -0.0048}},
     {{0, 0.1768}, {1, -0.0718}, {2, 0.1732}, {3, -0.053}, {4, -0.053}, {5, 0.0048}, {6, -0.0115}},
     {{0, 0.1768}, {1, -0.1732}, {2, 0.0718}, {3, 0.053}, {4, -0.053}, {5, -0.0115}, {6, 0.0048}},
     {{0, 0.1768}, {1, -0.1732}, {2, -0.0718}, {3, 0.053}, {4, 0.053}, {5, -0.0048}, {6, -0.0115}},
     {{0, 0.1768}, {1, -0.0718}, {2, -0.1732}, {3, -0.053}, {4, 0.053}, {5, 0.0115}, {6, 0.0048}},
     {{0, 0.1768}, {1, 0.0718}, {2, -0.1732}, {3, -0.053}, {4, -0.053}, {5, -0.0048}, {6, 0.0115}},
     {{0, 0.1768}, {1, 0.1732}, {2, -0.0718}, {3, 0.053}, {4, -0.053}, {5, 0.0115}, {6, -0.0048}}}};
constexpr Table<4, 8> cube = {{4, 4, 4, 4, 4, 4, 4, 4},
                              {{{0, 0.1768}, {1, 0.0722}, {2, 0.0722}, {3, -0.0722}},
                               {{0, 0.1768}, {1, 0.0722}, {2, 0.0722}, {3, 0.0722}},
                               {{0, 0.1768}, {1, -0.0722}, {2, 0.0722}, {3, -0.0722}},
                               {{0, 0.1768}, {1, -0.0722}, {2, 0.0722}, {3, 0.0722}},
                               {{0, 0.1768}, {1, -0.0722}, {2, -0.0722}, {3, -0.0722}},
                               {{0, 0.1768}, {1, -0.0722}, {2, -0.0722}, {3, 0.0722}},
                               {{0, 0.1768}, {1, 0.0722}, {2, -0.0722}, {3, -0.0722}},
                               {{0, 0.1768}, {1, 0.0722}, {2, -0.0722}, {3, 0.0722}}}};

// Decodes n samples with a fixed table: per sample, every inlet read, then
// each outlet's double sum, one term at a time, narrowed once. All inlets of
// a sample are read before its outlets are written, so buffers may be shared.
//
// The weights are used as values in memory, whose signs the compiler does not
// know: it must form each product x * weight as written, so a NaN sample
// enters a sum as the hardware's product gives it (an unknown sign would
// otherwise let it turn x * -w into -(x * w), flipping the sign of a NaN).
// With keep_nan, where a sum meets two NaNs the result is the sum's own, as
// the hardware gives its first operand's; the compiler is free to swap an
// addition's operands, so this is written out. The unit tests use that; the
// benchmark's baseline adds as written, which leaves that choice of NaN to
// the compiler and costs nothing on ordinary samples.
template <const auto &T, bool keep_nan> void decode_table(float *const *in, float *const *out, int n) {
    constexpr int I = T.inlets, O = T.outlets;
    auto terms = T.terms;
    asm volatile("" : : "g"(&terms) : "memory");
    for (int k = 0; k < n; ++k) {
        double x[I];
        for (int i = 0; i < I; ++i) x[i] = in[i][k];
        float y[O];
        for (int o = 0; o < O; ++o) {
            double sum = x[T.terms[o][0].inlet] * terms[o][0].weight;
            for (int t = 1; t < T.count[o]; ++t) {
                const double next = sum + x[T.terms[o][t].inlet] * terms[o][t].weight;
                sum = keep_nan && sum != sum ? sum : next;
            }
            y[o] = (float)sum;
        }
        for (int o = 0; o < O; ++o) out[o][k] = y[o];
    }
}

using DecodeFn = void (*)(float *const *in, float *const *out, int n);

struct Layout {
    std::string name;
    int code, inlets, outlets;
    std::vector<std::vector<Term>> outlet_terms; // per outlet, in ascending inlet order
    DecodeFn decode;   // the oracle: NaN sums keep their own NaN
    DecodeFn baseline; // the same sums as written, for the benchmark
};

template <const auto &T> Layout make_layout(const char *name, int code) {
    Layout l{name, code, T.inlets, T.outlets, {}, decode_table<T, true>, decode_table<T, false>};
    for (int o = 0; o < T.outlets; ++o) l.outlet_terms.emplace_back(T.terms[o], T.terms[o] + T.count[o]);
    return l;
}

inline const std::vector<Layout> &layouts() {
    static const std::vector<Layout> all = {
        make_layout<mono>("mono", 1), make_layout<stereo>("stereo", 2), make_layout<quad>("quad", 4),
        make_layout<pent>("pent", 5), make_layout<hex>("hex", 6),       make_layout<oct>("oct", 7),
        make_layout<cube>("cube", 8),
    };
    return all;
}

inline const Layout &layout(const std::string &name) {
    for (const Layout &l : layouts())
        if (l.name == name) return l;
    return layouts()[0];
}

// Decodes n samples; buffers may be shared between inlets and outlets.
inline void decode(const Layout &l, float *const *in, float *const *out, int n) { l.decode(in, out, n); }

// ---------------------------------------------------------------- panner

constexpr double pi = 3.141592653589793;

// The angles of the steering signals: azimuth in turns (doubled in float)
// and elevation as a fraction of a half turn from straight down, to radians
// in double, rounded to float.
inline float azimuth_angle(float a) {
    float twice = a * 2.0f;
    return (float)((double)twice * pi);
}
inline float elevation_angle(float e) { return (float)(((double)e - 0.5) * pi); }

struct Direction {
    float az, el; // el = 0: horizontal
};

struct Panner {
    double el_value = 0, az_rad = 0, el_rad = 0;
    float prev_az_sig = 0, prev_el_sig = 0;

    void az(float a) {
        if (a != a) return;
        float twice = a * 2.0f;
        az_rad = (double)twice * pi;
    }
    void el(float e) {
        if (e != e) return;
        el_value = (double)e;
        el_rad = ((double)e - 0.5) * pi;
    }
    // The direction the messages give: horizontal unless "el" was nonzero.
    Direction message_direction() const {
        return {(float)az_rad, el_value != 0.0 ? (float)el_rad : 0.0f};
    }
};

inline int outlets_of_order(int order) { return order == 3 ? 7 : order == 2 ? 5 : 4; }

// Encodes one sample S at direction d into y[0 .. outlets_of_order(order)).
inline void encode(int order, float S, Direction d, float *y) {
    const float az = d.az, el = d.el;
    const float ce = (float)std::cos((double)el);
    const float c1 = (float)std::cos((double)az), s1 = (float)std::sin((double)az);
    float W = (float)((double)S * 0.707);
    float X = c1 * S;
    X = X * ce;
    float Y = s1 * S;
    Y = Y * ce;
    y[0] = W;
    y[1] = X;
    y[2] = Y;
    if (order == 2 || order == 3) {
        const float c2 = (float)std::cos(2.0 * (double)az), s2 = (float)std::sin(2.0 * (double)az);
        float U = c2 * S;
        U = U * ce;
        U = U * ce;
        float V = s2 * S;
        V = V * ce;
        V = V * ce;
        y[3] = U;
        y[4] = V;
        if (order == 3) {
            const float c3 = (float)std::cos(3.0 * (double)az), s3 = (float)std::sin(3.0 * (double)az);
            float P = c3 * S;
            P = P * ce;
            P = P * ce;
            P = P * ce;
            float Q = s3 * S;
            Q = Q * ce;
            Q = Q * ce;
            Q = Q * ce;
            y[5] = P;
            y[6] = Q;
        }
    } else {
        y[3] = (float)std::sin((double)el) * S;
    }
}

// Encodes n samples at the given order (2 and 3, anything else first order).
inline void pan(int order, Panner &p, const float *in, const float *azs, const float *els,
                float *const *out, int n) {
    for (int k = 0; k < n; ++k) {
        float A = azimuth_angle(azs[k]);
        float E = elevation_angle(els[k]);
        if (std::isnan(A)) A = p.prev_az_sig;
        if (std::isnan(E)) E = p.prev_el_sig;

        Direction d;
        bool az_same = A == p.prev_az_sig, el_same = E == p.prev_el_sig;
        if (az_same && el_same)
            d = p.message_direction();
        else if (!el_same)
            d = {A, E};
        else
            d = {A, 0.0f};

        float y[7];
        encode(order, in[k], d, y);
        p.prev_az_sig = A;
        p.prev_el_sig = E;
        for (int j = 0; j < outlets_of_order(order); ++j) out[j][k] = y[j];
    }
}

}  // namespace ref
