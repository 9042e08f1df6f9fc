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

struct Layout {
    std::string name;
    int code, inlets, outlets;
    std::vector<std::vector<Term>> outlet_terms; // per outlet, in ascending inlet order
};

// Inlets: 0 W, 1 X, 2 Y, 3 Z (first order) or U, 4 V, 5 P, 6 Q.
inline const std::vector<Layout> &layouts() {
    static const std::vector<Layout> all = {
        {"mono", 1, 4, 1, {{{0, 0.707}}}},
        {"stereo", 2, 4, 2, {{{0, 0.707}, {2, 0.5}}, {{0, 0.707}, {2, -0.5}}}},
        {"quad", 4, 4, 4,
         {{{0, 0.3536}, {1, 0.1768}, {2, 0.1768}},
          {{0, 0.3536}, {1, -0.1768}, {2, 0.1768}},
          {{0, 0.3536}, {1, -0.1768}, {2, -0.1768}},
          {{0, 0.3536}, {1, 0.1768}, {2, -0.1768}}}},
        {"pent", 5, 5, 5,
         {{{0, 0.405}, {1, 0.32}, {2, 0.31}, {3, 0.085}, {4, 0.125}},
          {{0, 0.405}, {1, 0.32}, {2, -0.31}, {3, 0.085}, {4, -0.125}},
          {{0, 0.085}, {1, 0.04}},
          {{0, 0.635}, {1, -0.335}, {2, 0.38}, {3, -0.08}, {4, 0.08}},
          {{0, 0.635}, {1, -0.335}, {2, -0.28}, {3, -0.08}, {4, -0.08}}}},
        {"hex", 6, 5, 6,
         {{{0, 0.2357}, {1, 0.1987}, {2, 0.1147}, {3, 0.0321}, {4, 0.0556}},
          {{0, 0.2357}, {2, 0.2294}, {3, -0.0642}},
          {{0, 0.2357}, {1, -0.1987}, {2, 0.1147}, {3, 0.0321}, {4, -0.0556}},
          {{0, 0.2357}, {1, -0.1987}, {2, -0.1147}, {3, 0.0321}, {4, 0.0556}},
          {{0, 0.2357}, {2, -0.2294}, {3, -0.0642}},
          {{0, 0.2357}, {1, 0.1987}, {2, -0.1147}, {3, 0.0321}, {4, -0.0556}}}},
        {"oct", 7, 7, 8, {}},
        {"cube", 8, 4, 8, {}},
    };
    static bool filled = false;
    if (!filled) {
        auto &oct = const_cast<Layout &>(all[5]);
        const double x[8] = {0.1732, 0.0718, -0.0718, -0.1732, -0.1732, -0.0718, 0.0718, 0.1732};
        const double y[8] = {0.0718, 0.1732, 0.1732, 0.0718, -0.0718, -0.1732, -0.1732, -0.0718};
        const int us[8] = {+1, -1, -1, +1, +1, -1, -1, +1}, vs[8] = {+1, +1, -1, -1, +1, +1, -1, -1};
        const double p[8] = {0.0048, -0.0115, 0.0048, -0.0115, -0.0048, 0.0115, -0.0048, 0.0115};
        const double q[8] = {0.0115, -0.0048, -0.0115, 0.0048, -0.0115, 0.0048, 0.0115, -0.0048};
        for (int o = 0; o < 8; ++o)
            oct.outlet_terms.push_back({{0, 0.1768}, {1, x[o]}, {2, y[o]}, {3, us[o] * 0.053},
                                        {4, vs[o] * 0.053}, {5, p[o]}, {6, q[o]}});
        auto &cube = const_cast<Layout &>(all[6]);
        for (int o = 0; o < 8; ++o) {
            const double sx = (o < 2 || o >= 6) ? 1 : -1, sy = o < 4 ? 1 : -1, sz = o % 2 ? 1 : -1;
            cube.outlet_terms.push_back(
                {{0, 0.1768}, {1, sx * 0.0722}, {2, sy * 0.0722}, {3, sz * 0.0722}});
        }
        filled = true;
    }
    return all;
}

inline const Layout &layout(const std::string &name) {
    for (const Layout &l : layouts())
        if (l.name == name) return l;
    return layouts()[0];
}

// Decodes n samples; every inlet sample of an index is read before any
// outlet sample of it is written, so buffers may be shared.
inline void decode(const Layout &l, float *const *in, float *const *out, int n) {
    for (int k = 0; k < n; ++k) {
        double x[7];
        for (int i = 0; i < l.inlets; ++i) x[i] = in[i][k];
        float y[8];
        int o = 0;
        for (const auto &terms : l.outlet_terms) {
            double sum = x[terms[0].inlet] * terms[0].weight;
            for (size_t t = 1; t < terms.size(); ++t) sum = sum + x[terms[t].inlet] * terms[t].weight;
            y[o++] = (float)sum;
        }
        for (o = 0; o < l.outlets; ++o) out[o][k] = y[o];
    }
}

// ---------------------------------------------------------------- panner

constexpr double pi = 3.141592653589793;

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
};

inline int outlets_of_order(int order) { return order == 3 ? 7 : order == 2 ? 5 : 4; }

// Encodes n samples at the given order (2 and 3, anything else first order).
inline void pan(int order, Panner &p, const float *in, const float *azs, const float *els,
                float *const *out, int n) {
    for (int k = 0; k < n; ++k) {
        const float S = in[k], a = azs[k], e = els[k];
        float twice = a * 2.0f;
        float A = (float)((double)twice * pi);
        float E = (float)(((double)e - 0.5) * pi);
        if (std::isnan(A)) A = p.prev_az_sig;
        if (std::isnan(E)) E = p.prev_el_sig;

        float az, el;
        bool az_same = A == p.prev_az_sig, el_same = E == p.prev_el_sig;
        if (az_same && el_same) {
            az = (float)p.az_rad;
            el = p.el_value != 0.0 ? (float)p.el_rad : 0.0f; // horizontal: el = 0
        } else if (!el_same) {
            az = A;
            el = E;
        } else {
            az = A;
            el = 0.0f;
        }

        const float ce = (float)std::cos((double)el);
        const float c1 = (float)std::cos((double)az), s1 = (float)std::sin((double)az);
        float W = (float)((double)S * 0.707);
        float X = c1 * S;
        X = X * ce;
        float Y = s1 * S;
        Y = Y * ce;
        float y[7] = {W, X, Y};
        int c = 3;
        if (order == 2 || order == 3) {
            const float c2 = (float)std::cos(2.0 * (double)az), s2 = (float)std::sin(2.0 * (double)az);
            float U = c2 * S;
            U = U * ce;
            U = U * ce;
            float V = s2 * S;
            V = V * ce;
            V = V * ce;
            y[c++] = U;
            y[c++] = V;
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
                y[c++] = P;
                y[c++] = Q;
            }
        } else {
            const float Z = (float)std::sin((double)el) * S;
            y[c++] = Z;
        }
        p.prev_az_sig = A;
        p.prev_el_sig = E;
        for (int j = 0; j < c; ++j) out[j][k] = y[j];
    }
}

}  // namespace ref
