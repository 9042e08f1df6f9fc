// A decoder for any loudspeaker layout, designed once in double precision:
// the gains from the channel set (Furse-Malham order and weighting, W at
// 0.707, X front, Y left, Z up, azimuth counter-clockwise) to one feed per
// loudspeaker, and the energy-vector figures by which designs are judged.
//
// Methods, all published:
//  - AllRAD, all-round Ambisonic decoding (F. Zotter, M. Frank, "All-Round
//    Ambisonic Panning and Decoding", J. Audio Eng. Soc. 60(10), 2012): a
//    sampling decoder onto a regular set of virtual loudspeakers, each of
//    them panned onto the real ones.
//  - The panning there is VBAP (V. Pulkki, "Virtual Sound Source Positioning
//    Using Vector Base Amplitude Panning", J. Audio Eng. Soc. 45(6), 1997),
//    pairwise on the horizon and on the triangles of the loudspeakers' convex
//    hull in 3D, its gains normalised to unit energy (energy-preserving).
//  - For first order in 3D also EPAD, the energy-preserving decoder
//    (F. Zotter, H. Pomberger, M. Noisternig, "Energy-Preserving Ambisonic
//    Decoding", Acta Acustica united with Acustica 98(1), 2012), and mode
//    matching regularised as by Tikhonov.
//  - Max-rE weights per degree m (the same paper of 2012 and J. Daniel's
//    thesis, 2001): cos(m*pi/(2N+2)) on the horizon, 1/sqrt(3) for first
//    order in 3D; or in-phase weights, which leave no negative gain
//    (horizon: N!^2/((N+m)!(N-m)!); 3D: N!(N+1)!/((N+m+1)!(N-m)!)).
// Several designs are computed and the best by the figures is kept.
//
// The figures, over the directions that the set can hold (the horizon for
// the horizontal sets of orders 2 and 3 and for layouts on the horizon; for
// first order in 3D the sphere above the lowest loudspeaker; for a layout on
// part of the circle the arc it spans): the angle between the energy vector
// rE = sum(g_l^2 u_l) / sum(g_l^2) and the source direction (mean, worst),
// |rE| (mean), and the spread of the energy E = sum(g_l^2) (max/min, in dB).
//
// Normalisation: E averaged over those directions is 1 for a source of unit
// amplitude, whatever the layout, so a source keeps its loudness when the
// layout changes.
//
// Gaps: where the loudspeakers leave a region uncovered (a gap of the circle
// wider than the panning can span, the bottom of a dome) imaginary
// loudspeakers fill it and their share is dropped: a source there comes from
// the nearest real loudspeakers, quieter. A flat face of the hull (a square
// of four, a flat ring) gets an imaginary loudspeaker at its centre instead
// of being cut along an arbitrary diagonal, and its share is spread over the
// face's corners, in equal parts of energy.
//
// Header only, internal linkage, no Pd: the unit suite tests it directly.

#pragma once

// Eigen's own vector code (and its fused multiply-adds, where the target has
// them) would round the design's sums differently from build to build, and
// the choice among designs and the refinement would follow: scalar code,
// with the build's -ffp-contract=off, rounds the same everywhere.
#ifndef EIGEN_DONT_VECTORIZE
#define EIGEN_DONT_VECTORIZE
#endif

#include <Eigen/Dense>
#include <unsupported/Eigen/LevenbergMarquardt>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {
namespace rig {

constexpr double pi = 3.14159265358979323846;
constexpr double deg = pi / 180.0;
constexpr double w_weight = 0.707; // the panner's weight of W

inline int channels_of(int order) { return order == 1 ? 4 : 2 * order + 1; }

// The channel set of a unit source at (az, el), radians, as the panner
// makes it: W, X, Y, then Z (first order) or U, V (P, Q).
inline void encode(int order, double az, double el, double *y) {
    const double ce = std::cos(el);
    y[0] = w_weight;
    for (int k = 1; k <= order; ++k) {
        const double c = std::pow(ce, k);
        y[2 * k - 1] = std::cos(k * az) * c;
        y[2 * k] = std::sin(k * az) * c;
    }
    if (order == 1) y[3] = std::sin(el);
}

struct Vec3 {
    double x, y, z;
};
inline Vec3 unit(double az, double el) {
    return {std::cos(az) * std::cos(el), std::sin(az) * std::cos(el), std::sin(el)};
}
inline double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline Vec3 sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 scale(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline double norm(Vec3 a) { return std::sqrt(dot(a, a)); }
inline Vec3 normalised(Vec3 a) { return scale(a, 1.0 / norm(a)); }
// The angle between two directions, robust near 0 and pi.
inline double angle(Vec3 a, Vec3 b) { return std::atan2(norm(cross(a, b)), dot(a, b)); }

// A loudspeaker's direction, radians.
struct Speaker {
    double az, el;
};

enum class Weights { max_re, in_phase };

// The gains: rows are loudspeakers, columns the channels of the set.
typedef Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> Gains;

// ---------------------------------------------------------------- evaluating

struct Figures {
    double mean_error = 0, worst_error = 0; // degrees
    double mean_re = 0, min_re = 0;         // |rE|
    double spread_db = 0;                   // max E / min E
    double mean_energy = 0;
    Speaker worst{0, 0};   // where the direction error is largest
    Speaker quietest{0, 0}; // where E is smallest
    int directions = 0;
};

// The directions over which a design is judged.
struct Region {
    bool horizon = true;
    double el_min = -pi / 2;               // on the sphere: above this
    double arc_from = 0, arc_span = 2 * pi; // on the horizon: this arc
};

// `coarse`: fewer of them, for the refinement (below).
inline std::vector<Speaker> region_directions(const Region &r, bool coarse = false) {
    std::vector<Speaker> d;
    if (r.horizon) {
        const int n = std::max(2, (int)std::ceil(r.arc_span / ((coarse ? 4.0 : 0.5) * deg)));
        const bool full = r.arc_span >= 2 * pi - 1e-12;
        for (int k = 0; k < n + (full ? 0 : 1); ++k) d.push_back({r.arc_from + r.arc_span * k / n, 0.0});
    } else {
        // A Fibonacci lattice and its mirror image left to right: nearly
        // equal areas, so plain means are means over the surface, and a
        // layout symmetric about the front gets a symmetric design.
        const int n = coarse ? 300 : 2000;
        const double golden = pi * (3.0 - std::sqrt(5.0));
        for (int k = 0; k < n; ++k) {
            const double z = 1.0 - (2.0 * k + 1.0) / n;
            const double el = std::asin(z);
            if (el < r.el_min - 1e-9) continue;
            d.push_back({std::remainder(golden * k, 2 * pi), el});
            d.push_back({-std::remainder(golden * k, 2 * pi), el});
        }
        // and the edge itself, where a dome's horizon is
        if (r.el_min > -pi / 2)
            for (int k = 0, m = coarse ? 30 : 180; k < m; ++k) d.push_back({2 * pi * k / m, r.el_min});
    }
    return d;
}

// The figures accumulated direction by direction, from the loudspeaker
// gains for a unit source there (designed, or measured on the outlets).
struct Tally {
    std::vector<Vec3> u;
    Figures f;
    double emin = HUGE_VAL, emax = 0, sum_err = 0, sum_re = 0, sum_e = 0;

    explicit Tally(const std::vector<Speaker> &spk) {
        for (const Speaker &s : spk) u.push_back(unit(s.az, s.el));
        f.min_re = HUGE_VAL;
    }
    template <class G> void add(const Speaker &d, const G &gl) {
        double e = 0;
        Vec3 re{0, 0, 0};
        for (int l = 0; l < (int)u.size(); ++l) {
            const double p = (double)gl[l] * (double)gl[l];
            e += p;
            re = {re.x + p * u[l].x, re.y + p * u[l].y, re.z + p * u[l].z};
        }
        double err = 180, len = 0;
        if (e > 0) {
            re = scale(re, 1.0 / e);
            len = norm(re);
            err = len > 0 ? angle(re, unit(d.az, d.el)) / deg : 180;
        }
        sum_err += err;
        sum_re += len;
        sum_e += e;
        f.min_re = std::min(f.min_re, len);
        if (err > f.worst_error || f.directions == 0) {
            f.worst_error = err;
            f.worst = d;
        }
        if (e < emin) {
            emin = e;
            f.quietest = d;
        }
        emax = std::max(emax, e);
        ++f.directions;
    }
    Figures figures() const {
        Figures r = f;
        r.mean_error = sum_err / f.directions;
        r.mean_re = sum_re / f.directions;
        r.mean_energy = sum_e / f.directions;
        r.spread_db = emin > 0 ? 10 * std::log10(emax / emin) : HUGE_VAL;
        return r;
    }
};

inline Figures evaluate(const Gains &g, const std::vector<Speaker> &spk, int order, const Region &r) {
    Tally t(spk);
    double y[7];
    Eigen::VectorXd x(g.cols());
    for (const Speaker &d : region_directions(r)) {
        encode(order, d.az, d.el, y);
        for (int c = 0; c < (int)g.cols(); ++c) x[c] = y[c];
        const Eigen::VectorXd gl = g * x;
        t.add(d, gl);
    }
    return t.figures();
}

// ---------------------------------------------------------------- weights

inline double factorial(int n) { return n <= 1 ? 1.0 : n * factorial(n - 1); }

// The weight of degree m for order N.
inline double weight(Weights w, bool horizon, int N, int m) {
    if (m == 0) return 1.0;
    if (horizon)
        return w == Weights::max_re ? std::cos(m * pi / (2 * N + 2))
                                    : factorial(N) * factorial(N) / (factorial(N + m) * factorial(N - m));
    // 3D: only first order is designed with height.
    return w == Weights::max_re ? 1.0 / std::sqrt(3.0) : factorial(N) * factorial(N + 1) / (factorial(N + m + 1) * factorial(N - m));
}

// ---------------------------------------------------------------- panning

// A loudspeaker of the panning layout: a real one (its index), an imaginary
// one whose share is dropped (-1), or an imaginary one whose share is spread
// over the corners of its face (`spread`).
struct Node {
    Vec3 u;
    int real = -1;
    std::vector<int> spread; // indices of real loudspeakers
};

// Pairwise panning on the horizon, energy-preserving: the two neighbours of
// the direction, by VBAP, their gains scaled to unit energy. `ring` is
// sorted by azimuth, spans the circle with no gap of pi or more.
struct Ring {
    std::vector<double> az; // ascending, in [-pi, pi)
    std::vector<int> real;  // the real loudspeaker at each, or -1

    // Adds the gains for direction a into row (indexed by real loudspeaker).
    void pan(double a, double amp, Eigen::Ref<Eigen::VectorXd> out) const {
        const int n = (int)az.size();
        if (n == 1) {
            if (real[0] >= 0) out[real[0]] += amp;
            return;
        }
        a = std::remainder(a, 2 * pi);
        // the pair (k, k+1 mod n) whose arc holds a
        int k = n - 1;
        for (int j = 0; j < n; ++j)
            if (az[j] <= a) k = j;
        const int k2 = (k + 1) % n;
        // g1 u1 + g2 u2 = p, in the plane
        const double c1 = std::cos(az[k]), s1 = std::sin(az[k]), c2 = std::cos(az[k2]), s2 = std::sin(az[k2]);
        const double det = c1 * s2 - s1 * c2;
        const double pc = std::cos(a), ps = std::sin(a);
        double g1 = (pc * s2 - ps * c2) / det, g2 = (c1 * ps - s1 * pc) / det;
        g1 = std::max(g1, 0.0);
        g2 = std::max(g2, 0.0);
        const double e = std::sqrt(g1 * g1 + g2 * g2);
        if (real[k] >= 0) out[real[k]] += amp * g1 / e;
        if (real[k2] >= 0) out[real[k2]] += amp * g2 / e;
    }
};

// The ring of the loudspeakers' azimuths, with imaginary ones splitting
// every gap wider than max_gap into equal parts.
inline Ring make_ring(const std::vector<Speaker> &spk, double max_gap) {
    std::vector<std::pair<double, int>> a;
    for (int l = 0; l < (int)spk.size(); ++l) a.push_back({std::remainder(spk[l].az, 2 * pi), l});
    std::sort(a.begin(), a.end());
    Ring r;
    const int n = (int)a.size();
    for (int j = 0; j < n; ++j) {
        r.az.push_back(a[j].first);
        r.real.push_back(a[j].second);
        double gap = (j + 1 < n ? a[j + 1].first : a[0].first + 2 * pi) - a[j].first;
        if (n == 1) gap = 2 * pi;
        if (gap > max_gap) {
            const int parts = (int)std::ceil(gap / max_gap - 1e-9);
            for (int p = 1; p < parts; ++p) {
                r.az.push_back(std::remainder(a[j].first + gap * p / parts, 2 * pi));
                r.real.push_back(-1);
            }
        }
    }
    // keep ascending order after wrapping
    std::vector<int> idx(r.az.size());
    for (int k = 0; k < (int)idx.size(); ++k) idx[k] = k;
    std::sort(idx.begin(), idx.end(), [&](int p, int q) { return r.az[p] < r.az[q]; });
    Ring s;
    for (int k : idx) {
        s.az.push_back(r.az[k]);
        s.real.push_back(r.real[k]);
    }
    return s;
}

// A triangle of the hull: its corners (nodes) and the inverse of their base.
struct Triangle {
    int n[3];
    Eigen::Matrix3d inv;
};

struct Hull {
    std::vector<Node> nodes;
    std::vector<Triangle> tris;

    // Adds the gains for direction p into out (indexed by real loudspeaker).
    void pan(Vec3 p, double amp, Eigen::Ref<Eigen::VectorXd> out) const {
        const Eigen::Vector3d v(p.x, p.y, p.z);
        int best = -1;
        double best_min = -HUGE_VAL;
        Eigen::Vector3d gb;
        for (int t = 0; t < (int)tris.size(); ++t) {
            const Eigen::Vector3d g = tris[t].inv * v;
            const double m = g.minCoeff();
            if (m > best_min) {
                best_min = m;
                best = t;
                gb = g;
            }
            if (m >= -1e-12) break;
        }
        if (best < 0) return;
        gb = gb.cwiseMax(0.0);
        gb /= gb.norm();
        for (int c = 0; c < 3; ++c) {
            const Node &nd = nodes[tris[best].n[c]];
            if (nd.real >= 0)
                out[nd.real] += amp * gb[c];
            else if (!nd.spread.empty())
                for (int r : nd.spread) out[r] += amp * gb[c] / std::sqrt((double)nd.spread.size());
        }
    }
};

// The faces of the convex hull of the points: each a plane (outward normal,
// offset) with all the points that lie on it. Brute force over triples,
// which for a few dozen points takes a few milliseconds; flat faces of four
// or more points come out as one face.
struct Face {
    Vec3 normal;
    double offset;
    std::vector<int> corners;
};
inline std::vector<Face> hull_faces(const std::vector<Vec3> &p, double tol = 1e-6) {
    const int n = (int)p.size();
    std::vector<Face> faces;
    std::vector<std::vector<int>> seen;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            for (int k = j + 1; k < n; ++k) {
                Vec3 nn = cross(sub(p[j], p[i]), sub(p[k], p[i]));
                const double len = norm(nn);
                if (len < 1e-9) continue;
                nn = scale(nn, 1.0 / len);
                const double d = dot(nn, p[i]);
                int above = 0, below = 0;
                for (int q = 0; q < n && !(above && below); ++q) {
                    const double s = dot(nn, p[q]) - d;
                    above += s > tol;
                    below += s < -tol;
                }
                if (above && below) continue;
                if (above) {
                    nn = scale(nn, -1.0);
                }
                const double off = dot(nn, p[i]);
                std::vector<int> on;
                for (int q = 0; q < n; ++q)
                    if (std::fabs(dot(nn, p[q]) - off) <= tol) on.push_back(q);
                if (std::find(seen.begin(), seen.end(), on) != seen.end()) continue;
                if (!above && !below) continue; // all points on one plane: no solid hull
                seen.push_back(on);
                faces.push_back({nn, off, on});
            }
    return faces;
}

// The corners of a flat face in order around its centre direction c.
inline std::vector<int> around(const std::vector<Vec3> &p, const std::vector<int> &corners, Vec3 c) {
    Vec3 a = sub(p[corners[0]], scale(c, dot(c, p[corners[0]])));
    a = normalised(a);
    const Vec3 b = cross(c, a);
    std::vector<std::pair<double, int>> v;
    for (int q : corners) v.push_back({std::atan2(dot(p[q], b), dot(p[q], a)), q});
    std::sort(v.begin(), v.end());
    std::vector<int> r;
    for (auto &e : v) r.push_back(e.second);
    return r;
}

// The 3D panning layout: the loudspeakers, imaginary ones in the gaps and
// at the centres of flat faces, triangulated. A face whose points lie more
// than gap_radius from its centre direction (seen from the listener) is a
// gap. Returns false if no solid hull can be made.
inline bool make_hull(const std::vector<Speaker> &spk, double gap_radius, Hull &h) {
    std::vector<Vec3> p;
    h.nodes.clear();
    h.tris.clear();
    for (int l = 0; l < (int)spk.size(); ++l) {
        p.push_back(unit(spk[l].az, spk[l].el));
        h.nodes.push_back({p.back(), l, {}});
    }
    // All on one plane (not through the listener: the caller refuses that):
    // an imaginary loudspeaker at the pole on the far side.
    if (hull_faces(p).empty()) {
        Vec3 nn{0, 0, 0};
        for (int i = 0; i < (int)p.size() && norm(nn) == 0; ++i)
            for (int j = i + 1; j < (int)p.size() && norm(nn) == 0; ++j)
                for (int k = j + 1; k < (int)p.size(); ++k) {
                    const Vec3 c = cross(sub(p[j], p[i]), sub(p[k], p[i]));
                    if (norm(c) > 1e-9) {
                        nn = normalised(c);
                        break;
                    }
                }
        if (norm(nn) == 0) return false;
        if (dot(nn, p[0]) > 0) nn = scale(nn, -1.0);
        p.push_back(nn);
        h.nodes.push_back({nn, -1, {}});
    }
    for (int round = 0; round < 8; ++round) {
        const std::vector<Face> faces = hull_faces(p);
        if (faces.empty()) return false;
        bool added = false;
        for (const Face &f : faces)
            if (std::acos(std::clamp(f.offset, -1.0, 1.0)) > gap_radius) {
                p.push_back(f.normal);
                h.nodes.push_back({f.normal, -1, {}});
                added = true;
            }
        if (added) continue;
        // Triangles, and a fan around a centre node for each flat face.
        for (const Face &f : faces) {
            if (f.corners.size() == 3) {
                Triangle t{{f.corners[0], f.corners[1], f.corners[2]}, Eigen::Matrix3d::Zero()};
                h.tris.push_back(t);
                continue;
            }
            Vec3 c{0, 0, 0};
            std::vector<int> spread;
            for (int q : f.corners) {
                c = {c.x + p[q].x, c.y + p[q].y, c.z + p[q].z};
                if (h.nodes[q].real >= 0) spread.push_back(h.nodes[q].real);
            }
            c = normalised(c);
            const int centre = (int)h.nodes.size();
            h.nodes.push_back({c, -1, spread});
            p.push_back(c);
            const std::vector<int> ring = around(p, f.corners, f.normal);
            for (int q = 0; q < (int)ring.size(); ++q)
                h.tris.push_back({{centre, ring[q], ring[(q + 1) % ring.size()]}, Eigen::Matrix3d::Zero()});
        }
        for (Triangle &t : h.tris) {
            Eigen::Matrix3d base;
            for (int c = 0; c < 3; ++c) base.col(c) << p[t.n[c]].x, p[t.n[c]].y, p[t.n[c]].z;
            t.inv = base.inverse();
        }
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- designs

// A regular set of virtual loudspeakers on the sphere: a Fibonacci
// lattice and its mirror image (2n points), nearly uniform, enough for
// first order.
inline std::vector<Vec3> sphere_points(int n) {
    std::vector<Vec3> v;
    const double golden = pi * (3.0 - std::sqrt(5.0));
    for (int k = 0; k < n; ++k) {
        const double z = 1.0 - (2.0 * k + 1.0) / n, r = std::sqrt(1 - z * z);
        v.push_back({std::cos(golden * k) * r, std::sin(golden * k) * r, z});
        v.push_back({std::cos(golden * k) * r, -std::sin(golden * k) * r, z}); // its mirror image
    }
    return v;
}

// The row of a sampling decoder for a virtual loudspeaker at azimuth a on
// the horizon (K of them, order N, weights w), on our channels: W enters as
// W / 0.707, the harmonics of degree m with 2 a_m.
inline void ring_row(int order, int N, double a, int K, Weights w, double *row) {
    const int C = channels_of(order);
    for (int c = 0; c < C; ++c) row[c] = 0;
    row[0] = 1.0 / w_weight / K;
    for (int m = 1; m <= N; ++m) {
        const double am = 2 * weight(w, true, N, m) / K;
        row[2 * m - 1] = am * std::cos(m * a);
        row[2 * m] = am * std::sin(m * a);
    }
}

// AllRAD on the horizon: K virtual loudspeakers from `offset`, panned
// pairwise (2D layouts) or by the hull (3D layouts).
inline Gains allrad_ring(int order, int N, int L, int K, double offset, Weights w, const Ring *ring,
                         const Hull *hull) {
    const int C = channels_of(order);
    Gains g = Gains::Zero(L, C);
    Eigen::VectorXd pan(L);
    double row[7];
    for (int k = 0; k < K; ++k) {
        const double a = offset + 2 * pi * k / K;
        pan.setZero();
        if (ring)
            ring->pan(a, 1.0, pan);
        else
            hull->pan(unit(a, 0), 1.0, pan);
        ring_row(order, N, a, K, w, row);
        for (int l = 0; l < L; ++l)
            for (int c = 0; c < C; ++c) g(l, c) += pan[l] * row[c];
    }
    return g;
}

// AllRAD in 3D, first order: K virtual loudspeakers on the sphere.
inline Gains allrad_sphere(int L, int K, Weights w, const Hull &hull) {
    Gains g = Gains::Zero(L, 4);
    Eigen::VectorXd pan(L);
    const std::vector<Vec3> points = sphere_points(K);
    const double a1 = 3 * weight(w, false, 1, 1) / points.size();
    for (const Vec3 &v : points) {
        pan.setZero();
        hull.pan(v, 1.0, pan);
        const double row[4] = {1.0 / w_weight / points.size(), a1 * v.x, a1 * v.y, a1 * v.z};
        for (int l = 0; l < L; ++l)
            for (int c = 0; c < 4; ++c) g(l, c) += pan[l] * row[c];
    }
    return g;
}

// The real harmonics of the loudspeakers, orthonormal up to a common
// factor: on the horizon 1, sqrt2 cos(m az), sqrt2 sin(m az) to degree N;
// in 3D (first order) 1, sqrt3 x, sqrt3 y, sqrt3 z. And from our channels
// to them.
inline Eigen::MatrixXd harmonics(const std::vector<Speaker> &spk, bool horizon, int N) {
    const int L = (int)spk.size(), H = horizon ? 2 * N + 1 : 4;
    Eigen::MatrixXd y(H, L);
    for (int l = 0; l < L; ++l) {
        y(0, l) = 1;
        if (horizon)
            for (int m = 1; m <= N; ++m) {
                y(2 * m - 1, l) = std::sqrt(2.0) * std::cos(m * spk[l].az);
                y(2 * m, l) = std::sqrt(2.0) * std::sin(m * spk[l].az);
            }
        else {
            const Vec3 u = unit(spk[l].az, spk[l].el);
            y(1, l) = std::sqrt(3.0) * u.x;
            y(2, l) = std::sqrt(3.0) * u.y;
            y(3, l) = std::sqrt(3.0) * u.z;
        }
    }
    return y;
}
// D (L x H, on the harmonics) weighted and put onto our channels.
inline Gains on_channels(const Eigen::MatrixXd &d, int order, bool horizon, int N, Weights w) {
    const int C = channels_of(order), L = (int)d.rows();
    Gains g = Gains::Zero(L, C);
    for (int l = 0; l < L; ++l) {
        g(l, 0) = d(l, 0) / w_weight;
        if (horizon)
            for (int m = 1; m <= N; ++m) {
                const double a = weight(w, true, N, m) * std::sqrt(2.0);
                g(l, 2 * m - 1) = d(l, 2 * m - 1) * a;
                g(l, 2 * m) = d(l, 2 * m) * a;
            }
        else
            for (int c = 1; c < 4; ++c) g(l, c) = d(l, c) * weight(w, false, 1, 1) * std::sqrt(3.0);
    }
    return g;
}
// Mode matching, regularised: D = Y^T (Y Y^T + lambda tr(Y Y^T)/H I)^-1.
inline Gains mode_matching(const std::vector<Speaker> &spk, int order, bool horizon, int N, Weights w,
                           double lambda) {
    const Eigen::MatrixXd y = harmonics(spk, horizon, N);
    const int H = (int)y.rows();
    const Eigen::MatrixXd yy = y * y.transpose();
    const Eigen::MatrixXd reg = yy + lambda * yy.trace() / H * Eigen::MatrixXd::Identity(H, H);
    const Eigen::MatrixXd d = y.transpose() * reg.ldlt().solve(Eigen::MatrixXd::Identity(H, H));
    return on_channels(d, order, horizon, N, w);
}
// EPAD: D = V U^T from the singular value decomposition Y = U S V^T.
inline Gains epad(const std::vector<Speaker> &spk, int order, bool horizon, int N, Weights w) {
    const Eigen::MatrixXd y = harmonics(spk, horizon, N);
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(y, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::MatrixXd d = svd.matrixV() * svd.matrixU().transpose();
    return on_channels(d, order, horizon, N, w);
}

// ---------------------------------------------------------------- optimising

// A design refined numerically for the energy-vector criteria, as the
// optimising decoder designers do (A. Heller, E. Benjamin, R. Lee, "A
// Toolkit for the Design of Ambisonic Decoders", Linux Audio Conference
// 2012; D. Moore, J. Wakefield, "The Design of Improved First Order
// Ambisonic Decoders by the Application of Range Removal and Importance in
// a Heuristic Search Algorithm", AES 2008): least squares over the region's
// directions of the direction error of rE (the chord between rE/|rE| and
// the source direction), the loss of |rE| and the level of E in nepers,
// started from another design and solved by Levenberg-Marquardt.
struct Refine {
    typedef double Scalar;
    typedef Eigen::VectorXd InputType, ValueType;
    typedef Eigen::MatrixXd JacobianType;
    typedef Eigen::ColPivHouseholderQR<JacobianType> QRSolver;
    enum { InputsAtCompileTime = Eigen::Dynamic, ValuesAtCompileTime = Eigen::Dynamic };
    int m_inputs = 0, m_values = 0;
    int inputs() const { return m_inputs; }
    int values() const { return m_values; }
    int L, C, order;
    std::vector<Vec3> u;
    std::vector<Eigen::VectorXd> y; // the channel set of each direction
    std::vector<Vec3> src;
    double w_dir, w_len, w_energy;

    Refine(const std::vector<Speaker> &spk, int order_, const Region &r, int L_, int C_, double wd, double wl,
           double we)
        : L(L_), C(C_), order(order_), w_dir(wd), w_len(wl), w_energy(we) {
        for (const Speaker &s : spk) u.push_back(unit(s.az, s.el));
        const std::vector<Speaker> d = region_directions(r, true);
        double yy[7];
        for (int k = 0; k < (int)d.size(); ++k) {
            encode(order, d[k].az, d[k].el, yy);
            y.push_back(Eigen::Map<Eigen::VectorXd>(yy, C)); // (C < 7: the first C channels)
            src.push_back(unit(d[k].az, d[k].el));
        }
        m_inputs = L * C;
        m_values = 5 * (int)y.size();
    }
    // The residuals f and, when J is given, their derivatives in closed
    // form: with g = M y, p_l = g_l^2, E = sum p_l and r = rE, a change of
    // M(l, c) moves p_l by a = 2 g_l y_c, E by a, and r by a (u_l - r) / E.
    int eval(const Eigen::VectorXd &x, Eigen::VectorXd *f, Eigen::MatrixXd *J) const {
        const Eigen::Map<const Gains> g(x.data(), L, C);
        if (J) J->setZero(m_values, m_inputs);
        for (int k = 0; k < (int)y.size(); ++k) {
            const Eigen::VectorXd gl = g * y[k];
            double e = 1e-30;
            Vec3 re{0, 0, 0};
            for (int l = 0; l < L; ++l) {
                const double p = gl[l] * gl[l];
                e += p;
                re = {re.x + p * u[l].x, re.y + p * u[l].y, re.z + p * u[l].z};
            }
            re = scale(re, 1.0 / e);
            const double len = norm(re) + 1e-30;
            const Vec3 n = scale(re, 1.0 / len);
            if (f) {
                const Vec3 chord = sub(n, src[k]);
                (*f)[5 * k] = w_dir * chord.x;
                (*f)[5 * k + 1] = w_dir * chord.y;
                (*f)[5 * k + 2] = w_dir * chord.z;
                (*f)[5 * k + 3] = w_len * (1.0 - len);
                (*f)[5 * k + 4] = w_energy * std::log(e);
            }
            if (J)
                for (int l = 0; l < L; ++l) {
                    const Vec3 dr1 = scale(sub(u[l], re), 2 * gl[l] / e); // dr per unit of y_c
                    const double along = dot(n, dr1);
                    const Vec3 dn1 = scale(sub(dr1, scale(n, along)), 1.0 / len);
                    for (int c = 0; c < C; ++c) {
                        const double yc = y[k][c];
                        const int col = l * C + c; // row-major, as the map
                        (*J)(5 * k, col) = w_dir * dn1.x * yc;
                        (*J)(5 * k + 1, col) = w_dir * dn1.y * yc;
                        (*J)(5 * k + 2, col) = w_dir * dn1.z * yc;
                        (*J)(5 * k + 3, col) = -w_len * along * yc;
                        (*J)(5 * k + 4, col) = w_energy * 2 * gl[l] * yc / e;
                    }
                }
        }
        return 0;
    }
    int operator()(const Eigen::VectorXd &x, Eigen::VectorXd &f) const { return eval(x, &f, nullptr); }
    int df(const Eigen::VectorXd &x, Eigen::MatrixXd &J) const { return eval(x, nullptr, &J); }
};

inline Gains refine(const Gains &start, const std::vector<Speaker> &spk, int order, const Region &r, double wd,
                    double wl, double we) {
    // On the horizon Z carries nothing: its column stays as it is (zero).
    const int C = order == 1 && r.horizon ? 3 : (int)start.cols();
    Refine fn(spk, order, r, (int)start.rows(), C, wd, wl, we);
    Eigen::LevenbergMarquardt<Refine> lm(fn);
    lm.setMaxfev(40);
    Gains g = start;
    // A loudspeaker that the start leaves silent sits where the energy has
    // no slope (the gains enter squared): it starts with a little of W.
    Gains part = start.leftCols(C);
    const double loudest = part.rowwise().norm().maxCoeff();
    for (int l = 0; l < part.rows(); ++l)
        if (part.row(l).norm() < 1e-3 * loudest) part(l, 0) = 0.05 * loudest;
    Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(part.data(), part.size());
    lm.minimize(x);
    g.leftCols(C) = Eigen::Map<const Gains>(x.data(), start.rows(), C);
    return g;
}

// ---------------------------------------------------------------- choosing

// One number per design, smaller is better: the direction errors (mean
// most), the loss of |rE| and the spread of loudness.
inline double score(const Figures &f) {
    if (!std::isfinite(f.spread_db)) return HUGE_VAL;
    return f.mean_error + 0.5 * f.worst_error + 1.0 * f.spread_db + 20.0 * (1.0 - f.mean_re);
}

// Direction, |rE|, energy.
constexpr double refine_weights[3][3] = {{1.0, 0.8, 0.3}, {1.0, 0.65, 0.3}, {1.0, 0.5, 0.3}};

struct Design {
    Gains gains;            // L x C, normalised
    std::string method;     // which design won
    Figures figures;        // over the region
    Region region;
    bool horizontal = true; // the layout lies on the horizon
};

struct Request {
    int order = 1;                 // 1, 2 or 3
    std::vector<Speaker> speakers; // radians
    bool with_elevation = false;   // given as azimuth/elevation pairs
    Weights weights = Weights::max_re;
};

// The reason a layout cannot be designed, or "" if it can.
inline std::string check(const Request &q) {
    const int L = (int)q.speakers.size();
    if (L == 0) return "no loudspeaker";
    for (const Speaker &s : q.speakers)
        if (!std::isfinite(s.az) || !std::isfinite(s.el)) return "an angle is not a finite number";
    for (const Speaker &s : q.speakers)
        if (std::fabs(s.el) > pi / 2 + 1e-12) return "an elevation beyond +-90 degrees";
    char buf[160];
    for (int i = 0; i < L; ++i)
        for (int j = i + 1; j < L; ++j)
            if (angle(unit(q.speakers[i].az, q.speakers[i].el), unit(q.speakers[j].az, q.speakers[j].el)) <
                0.01 * deg) {
                std::snprintf(buf, sizeof buf, "loudspeakers %d and %d point the same way", i + 1, j + 1);
                return buf;
            }
    bool flat = true;
    for (const Speaker &s : q.speakers) flat = flat && s.el == 0;
    if (q.with_elevation && !flat) {
        // all in one plane through the listener?
        if (L < 3) return "two loudspeakers with height lie in one plane through the listener: give three or more";
        Vec3 n{0, 0, 0};
        for (int i = 0; i < L && norm(n) == 0; ++i)
            for (int j = i + 1; j < L; ++j) {
                const Vec3 c = cross(unit(q.speakers[i].az, q.speakers[i].el), unit(q.speakers[j].az, q.speakers[j].el));
                if (norm(c) > 1e-6) {
                    n = normalised(c);
                    break;
                }
            }
        bool plane = true;
        for (const Speaker &s : q.speakers) plane = plane && std::fabs(dot(n, unit(s.az, s.el))) < 1e-6;
        if (plane) return "all loudspeakers lie in one plane through the listener";
    }
    return "";
}

inline void normalise(Design &d, const std::vector<Speaker> &spk, int order) {
    Figures f = evaluate(d.gains, spk, order, d.region);
    if (f.mean_energy > 0) d.gains /= std::sqrt(f.mean_energy);
    d.figures = evaluate(d.gains, spk, order, d.region);
}

// The region a layout is judged over (and normalised on).
inline Region region_of(const Request &q, bool horizontal) {
    Region r;
    if (q.order == 1 && !horizontal) {
        r.horizon = false;
        double lowest = pi / 2;
        for (const Speaker &s : q.speakers) lowest = std::min(lowest, s.el);
        r.el_min = lowest;
        return r;
    }
    // On the horizon: the whole circle, or, where the azimuths leave a gap
    // of half the circle or more, the arc they span.
    std::vector<double> a;
    for (const Speaker &s : q.speakers) a.push_back(std::remainder(s.az, 2 * pi));
    // (A comparator of its own: libc++ keeps the plain sort of doubles in its
    // library, which the macOS files do not link.)
    std::sort(a.begin(), a.end(), [](double p, double s) { return p < s; });
    a.erase(std::unique(a.begin(), a.end(), [](double p, double s) { return std::fabs(p - s) < 1e-9; }), a.end());
    double gap = 0, from = 0;
    for (int j = 0; j < (int)a.size(); ++j) {
        const double g = (j + 1 < (int)a.size() ? a[j + 1] : a[0] + 2 * pi) - a[j];
        if (g > gap) {
            gap = g;
            from = j + 1 < (int)a.size() ? a[j + 1] : a[0];
        }
    }
    if (a.size() == 1) gap = 2 * pi;
    if (gap >= pi - 1e-9) {
        r.arc_from = from;
        r.arc_span = 2 * pi - gap;
    }
    return r;
}

// Designs the decoder; `error` says why not, and then the result is empty.
inline Design design(const Request &q, std::string &error) {
    Design best;
    error = check(q);
    if (!error.empty()) return best;
    const int L = (int)q.speakers.size(), C = channels_of(q.order);
    bool horizontal = true;
    for (const Speaker &s : q.speakers) horizontal = horizontal && s.el == 0;
    // A layout that the horizontal set of orders 2 and 3 sees only from the
    // horizon, or a horizontal one: designed on the horizon.
    const bool on_horizon = horizontal || q.order > 1;
    const Region region = region_of(q, horizontal);
    double best_score = HUGE_VAL, re_floor = 0, max_re = 0;
    Gains longest; // the closed-form design of the largest |rE|
    std::string longest_method;
    auto consider = [&](Gains g, const std::string &method) {
        if (!g.allFinite()) return;
        Design d;
        d.gains = std::move(g);
        d.method = method;
        d.region = region;
        d.horizontal = horizontal;
        normalise(d, q.speakers, q.order);
        if (!d.gains.allFinite()) return;
        const double s = score(d.figures);
        if (d.figures.mean_re < re_floor) return;
        if (d.figures.worst_error <= 30 && std::isfinite(d.figures.spread_db) && d.figures.mean_re > max_re) {
            max_re = d.figures.mean_re;
            longest = d.gains;
            longest_method = method;
        }
        // (A clear margin, so that rounding cannot make another platform
        // choose another design.)
        if (s < best_score - 1e-3 || best.gains.size() == 0) {
            best_score = s;
            best = std::move(d);
        }
    };
    const int N = on_horizon ? q.order : 1;
    if (L == 1) {
        Gains g = Gains::Zero(1, C);
        g(0, 0) = 1.0 / w_weight;
        consider(g, "one loudspeaker: W alone");
        return best;
    }
    char name[96];
    if (on_horizon) {
        // AllRAD on the horizon with several virtual rings.
        Hull hull;
        std::vector<Ring> rings;
        if (horizontal)
            for (double gap : {pi - 1e-6, 0.5 * pi})
                rings.push_back(make_ring(q.speakers, gap));
        else if (!make_hull(q.speakers, 75 * deg, hull)) {
            error = "no solid hull of the loudspeakers";
            return best;
        }
        for (int ri = 0; ri < (horizontal ? (int)rings.size() : 1); ++ri)
            for (int K : {2 * N + 2, 2 * N + 3, 4 * N + 4, 72, 360})
                for (double off : {0.0, 0.5}) {
                    std::snprintf(name, sizeof name, "AllRAD, %d virtual loudspeakers%s%s", K,
                                  off > 0 ? " (offset)" : "", ri ? ", imaginary ones in gaps over 90 degrees" : "");
                    consider(allrad_ring(q.order, N, L, K, off * 2 * pi / K, q.weights,
                                         horizontal ? &rings[ri] : nullptr, &hull),
                             name);
                }
        // Mode matching at each order the layout can hold (a regular ring of
        // 2N+2 or more loudspeakers gets the ideal decoder); in phase it
        // would give negative gains, so only with max-rE weights.
        if (horizontal && q.weights == Weights::max_re)
            for (int n = 1; n <= N && 2 * n + 1 <= L; ++n)
                for (double lambda : {0.0, 0.01, 0.1}) {
                    std::snprintf(name, sizeof name, "mode matching of order %d (regularised %g)", n, lambda);
                    Gains g = mode_matching(q.speakers, q.order, true, n, q.weights, lambda);
                    consider(g, name);
                }
    } else {
        Hull hull;
        if (!make_hull(q.speakers, 75 * deg, hull)) {
            error = "no solid hull of the loudspeakers";
            return best;
        }
        for (int K : {120, 500}) {
            std::snprintf(name, sizeof name, "AllRAD, %d virtual loudspeakers", 2 * K);
            consider(allrad_sphere(L, K, q.weights, hull), name);
        }
        if (q.weights == Weights::max_re && L >= 4) {
            consider(epad(q.speakers, 1, false, 1, q.weights), "EPAD");
            for (double lambda : {0.01, 0.1, 0.3, 1.0}) {
                std::snprintf(name, sizeof name, "mode matching (regularised %g)", lambda);
                consider(mode_matching(q.speakers, 1, false, 1, q.weights, lambda), name);
            }
        }
    }
    // The best so far, refined, with the direction error weighted more or
    // less against |rE|: a refined design may give up at most 8% of the
    // largest |rE| that a closed-form design reaches without a direction
    // error beyond 30 degrees. Not where that one is
    // already exact (a regular ring), not in phase (the refinement knows
    // nothing of the sign of gains), and not for large layouts, whose
    // closed-form designs are near the bound already and whose refinement
    // would cost more time than a creation may.
    const bool exact = best.figures.mean_error < 0.5 && best.figures.spread_db < 0.5;
    if (best.gains.size() > 0 && !exact && L <= 16 && !(q.weights == Weights::in_phase)) {
        re_floor = 0.92 * max_re;
        // from the best design and from the one of the largest |rE|
        const Gains starts[2] = {best.gains, longest};
        const std::string froms[2] = {best.method, longest_method};
        // (no second start when no closed-form design kept its errors
        // within 30 degrees, or when it is the best one)
        for (int k = 0; k < (longest.size() == 0 || froms[1] == froms[0] ? 1 : 2); ++k)
            for (const auto &w : refine_weights) {
                std::snprintf(name, sizeof name, "%s, refined (%g %g %g)", froms[k].c_str(), w[0], w[1], w[2]);
                consider(refine(starts[k], q.speakers, q.order, region, w[0], w[1], w[2]), name);
            }
    }
    if (best.gains.size() == 0) error = "no design";
    return best;
}

} // namespace rig
} // namespace
