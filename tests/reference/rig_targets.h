// The layouts ovelrig~ is held to, with the energy-vector figures each
// must reach at each order: the unit suite checks the design itself, the
// integration suite the feeds measured in Pd. 5.0 and 7.0 at least as good
// as the best published designs; regular rings at the max-rE optimum of
// the order the ring can hold (min(N, (L - 2) / 2): six loudspeakers hold
// order 2).
#pragma once

#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

#include "rig_design.h"

namespace rig_targets {

struct Case {
    const char *name;
    int order;
    std::vector<double> az, el;
    double mean, worst, re, spread; // at most, at most, at least, at most
};
inline void PrintTo(const Case &c, std::ostream *os) { *os << c.name << " order " << c.order; }

const std::vector<double> l50 = {0, 30, -30, 110, -110}, l70 = {0, 30, -30, 90, -90, 135, -135};
inline std::vector<double> ring(int n, double from = 0) {
    std::vector<double> a;
    for (int k = 0; k < n; ++k) a.push_back(from + 360.0 * k / n);
    return a;
}
inline double optimum(int n, int N) { return std::cos(rig::pi / (2 * std::min(N, (n - 2) / 2) + 2)); }
const std::vector<double> a704 = {0, 30, -30, 90, -90, 135, -135, 45, -45, 135, -135},
                          e704 = {0, 0, 0, 0, 0, 0, 0, 45, 45, 45, 45};
const std::vector<double> cube_az = {45, 135, -135, -45, 45, 135, -135, -45},
                          cube_el = {-35.26, -35.26, -35.26, -35.26, 35.26, 35.26, 35.26, 35.26},
                          dome_az = {0, 60, 120, 180, 240, 300, 30, 150, 270, 90, 210, 330},
                          dome_el = {0, 0, 0, 0, 0, 0, 45, 45, 45, 45, 45, 45};
const Case cases[] = {
    {"5.0", 1, l50, {}, 8.1, 21, 0.61, 3.8},
    {"5.0", 2, l50, {}, 5.9, 20, 0.69, 3.4},
    {"5.0", 3, l50, {}, 4.5, 13, 0.71, 3.2},
    {"7.0", 1, l70, {}, 3.2, 7, 0.675, 2.2},
    {"7.0", 2, l70, {}, 2.4, 9, 0.84, 1.5},
    {"7.0", 3, l70, {}, 1.9, 8, 0.86, 2.7},
    {"ring6", 1, ring(6), {}, 0.5, 1.5, optimum(6, 1) - 0.01, 0.3},
    {"ring6", 2, ring(6), {}, 0.5, 1.5, optimum(6, 2) - 0.01, 0.3},
    {"ring6", 3, ring(6), {}, 0.5, 1.5, optimum(6, 3) - 0.01, 0.3},
    {"ring8", 1, ring(8, 22.5), {}, 0.5, 1.5, optimum(8, 1) - 0.01, 0.3},
    {"ring8", 2, ring(8, 22.5), {}, 0.5, 1.5, optimum(8, 2) - 0.01, 0.3},
    {"ring8", 3, ring(8, 22.5), {}, 0.5, 1.5, optimum(8, 3) - 0.01, 0.3},
    {"ring12", 1, ring(12), {}, 0.5, 1.5, optimum(12, 1) - 0.01, 0.3},
    {"ring12", 2, ring(12), {}, 0.5, 1.5, optimum(12, 2) - 0.01, 0.3},
    {"ring12", 3, ring(12), {}, 0.5, 1.5, optimum(12, 3) - 0.01, 0.3},
    // layouts without a published figure, held to what the design reaches
    // with a margin
    {"7.0.4", 1, a704, e704, 3.5, 10, 0.63, 1.2},
    {"7.0.4", 2, a704, e704, 1.0, 3.5, 0.83, 1.2},
    {"7.0.4", 3, a704, e704, 1.0, 3.5, 0.85, 1.0},
    {"arc", 1, {-60, -30, 0, 30, 60}, {}, 1.5, 5.5, 0.88, 1.0},
    {"arc", 2, {-60, -30, 0, 30, 60}, {}, 0.6, 3.0, 0.92, 0.6},
    {"arc", 3, {-60, -30, 0, 30, 60}, {}, 0.5, 2.5, 0.94, 0.5},
    {"cube", 1, cube_az, cube_el, 0.5, 1.5, 0.567, 0.3},
    {"cube", 2, cube_az, cube_el, 4.0, 6.0, 0.62, 0.3},
    {"cube", 3, cube_az, cube_el, 2.5, 3.5, 0.63, 1.2},
    {"dome", 1, dome_az, dome_el, 3.5, 10, 0.63, 1.0},
    {"dome", 2, dome_az, dome_el, 0.5, 1.5, 0.856, 0.3},
    {"dome", 3, dome_az, dome_el, 1.6, 2.5, 0.88, 0.3},
};

} // namespace rig_targets
