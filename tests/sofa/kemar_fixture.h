// Reads the file that tests/sofa/kemar_fixture.py writes (the KEMAR
// responses of Debian's SOFA file, in the layout its docstring gives) into
// the run-time design's input. False if the file is missing or short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <vector>

#include "../../common/magls.h"

namespace kemar_fixture {

inline bool read(const char *path, magls::Responses &r) {
    std::ifstream in(path ? path : "", std::ios::binary);
    int32_t count = 0, taps = 0;
    in.read((char *)&count, 4).read((char *)&taps, 4).read((char *)&r.rate, 8);
    auto doubles = [&](std::vector<double> &v, std::size_t n) {
        v.resize(n);
        in.read((char *)v.data(), (std::streamsize)(n * 8));
    };
    r.taps = taps;
    doubles(r.azimuth_deg, (std::size_t)count);
    doubles(r.elevation_deg, (std::size_t)count);
    doubles(r.left, (std::size_t)count * taps);
    doubles(r.right, (std::size_t)count * taps);
    return (bool)in;
}

} // namespace kemar_fixture
