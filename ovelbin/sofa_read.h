// Reads a SOFA file (AES69) of head-related impulse responses for the
// run-time filter design (common/magls.h), with libmysofa (linked
// statically, its symbols hidden), and checks everything the design relies
// on, so that a bad file gives one clear line and nothing else:
//
// - the file exists and is HDF5 that libmysofa can read (not truncated);
// - the convention is SimpleFreeFieldHRIR, the data type FIR;
// - Data.IR holds M x 2 x N finite values, N > 0: two receivers (one ear
//   only is refused), receiver 0 the left ear or else the two swapped (by
//   ReceiverPosition's y, which points left);
// - one sampling rate, a whole number of Hz from 8 to 768 kHz;
// - M, N within the limits below, and finite source positions;
// - Data.Delay, if any, is whole samples of at most max_delay, added to
//   the responses.
//
// Limits: max_directions 12000 (the largest measured sets have about 11950),
// max_taps 16384 (0.34 s at 48 kHz; head-related responses are 5 to 50 ms);
// files over max_file_bytes, 1 GiB (read whole into memory); libmysofa
// itself refuses datasets over 256 MB or dimensions over 10^6.

#pragma once

#define MYSOFA_STATIC_DEFINE
#include <mysofa.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../common/magls.h"

namespace {
namespace sofa {

constexpr unsigned max_directions = 12000;
constexpr unsigned max_taps = 16384;
constexpr unsigned long max_file_bytes = 1ul << 30;
constexpr double min_rate = 8000;
constexpr double max_rate = 768000;
constexpr double max_delay = 4096;

// A number as text (std::to_string would add exported template code).
inline std::string text(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.10g", v);
    return b;
}

inline std::string library_error(int err) {
    switch (err) {
    case MYSOFA_INVALID_FORMAT:
        return "not a SOFA file: not HDF5, truncated or damaged";
    case MYSOFA_UNSUPPORTED_FORMAT:
        return "an HDF5 layout or size that the reader does not support";
    case MYSOFA_NO_MEMORY:
        return "out of memory";
    case MYSOFA_READ_ERROR:
        return "cannot be read";
    default:
        return "cannot be read (libmysofa error " + text(err) + ")";
    }
}

struct Hrtf { // owns what libmysofa returns
    MYSOFA_HRTF *p = nullptr;
    ~Hrtf() {
        if (p) mysofa_free(p);
    }
};

inline std::string attribute(MYSOFA_ATTRIBUTE *list, const char *name) {
    const char *v = mysofa_getAttribute(list, (char *)name);
    return v ? v : "";
}

// The checks and the copy into the design's form, on a loaded file.
inline bool take(MYSOFA_HRTF *h, magls::Responses &out, std::string &error) {
    const std::string convention = attribute(h->attributes, "SOFAConventions");
    if (convention != "SimpleFreeFieldHRIR") {
        error = convention.empty() ? "no SOFAConventions: not a SOFA file of head-related responses"
                                   : "the convention is " + convention + ", not SimpleFreeFieldHRIR";
        return false;
    }
    const std::string type = attribute(h->attributes, "DataType");
    if (type != "FIR") {
        error = "the data type is " + (type.empty() ? std::string("missing") : type) + ", not FIR";
        return false;
    }
    const unsigned M = h->M, R = h->R, N = h->N;
    if (R == 1) {
        error = "one ear only: Data.IR has one receiver, the design needs two";
        return false;
    }
    if (R != 2) {
        error = "Data.IR has " + text(R) + " receivers, not two";
        return false;
    }
    if (M == 0 || N == 0) {
        error = M == 0 ? "no directions" : "the responses have zero length";
        return false;
    }
    if (!h->DataIR.values || h->DataIR.elements == 0) {
        error = "no Data.IR";
        return false;
    }
    if (M > max_directions) {
        error = text(M) + " directions: at most " + text(max_directions);
        return false;
    }
    if (N > max_taps) {
        error = "responses of " + text(N) + " taps: at most " + text(max_taps);
        return false;
    }
    if ((unsigned long long)h->DataIR.elements != (unsigned long long)M * R * N) {
        error = "Data.IR's size is not directions x 2 x taps";
        return false;
    }
    if (!h->DataSamplingRate.values || h->DataSamplingRate.elements != 1) {
        error = "not one Data.SamplingRate";
        return false;
    }
    const double rate = h->DataSamplingRate.values[0];
    if (!(rate >= min_rate) || !(rate <= max_rate) || rate != std::floor(rate)) {
        error = "the sampling rate is " + text(rate) + " Hz: it must be a whole number of Hz from " +
                text(min_rate) + " to " + text(max_rate);
        return false;
    }
    for (unsigned i = 0; i < h->DataIR.elements; ++i)
        if (!std::isfinite(h->DataIR.values[i])) {
            error = "Data.IR holds NaN or infinite values";
            return false;
        }
    if (!h->SourcePosition.values || h->SourcePosition.elements != 3ull * M) {
        error = "SourcePosition is not directions x 3";
        return false;
    }
    // Receiver 0 is the left ear unless ReceiverPosition says otherwise:
    // the receiver further along y (which points left) is the left ear.
    bool swap = false;
    if (h->ReceiverPosition.values && h->ReceiverPosition.elements >= 6) {
        const float *p = h->ReceiverPosition.values;
        auto y = [&](int r) {
            if (attribute(h->ReceiverPosition.attributes, "Type") != "spherical") return (double)p[3 * r + 1];
            return p[3 * r + 2] * std::sin(magls::radians(p[3 * r])) * std::cos(magls::radians(p[3 * r + 1]));
        };
        swap = y(0) < y(1);
    }
    // (This converts the receivers too: read them first.)
    mysofa_tospherical(h);
    for (unsigned i = 0; i < h->SourcePosition.elements; ++i)
        if (!std::isfinite(h->SourcePosition.values[i])) {
            error = "SourcePosition holds NaN or infinite values";
            return false;
        }
    // Data.Delay: one per receiver (I x R) or per direction and receiver (M x R).
    std::vector<int> delay((std::size_t)M * 2, 0);
    if (h->DataDelay.values && h->DataDelay.elements > 0) {
        const unsigned n = h->DataDelay.elements;
        if (n != 2 && n != 2 * M) {
            error = "Data.Delay is neither 1 x 2 nor directions x 2";
            return false;
        }
        for (unsigned i = 0; i < 2 * M; ++i) {
            const double d = h->DataDelay.values[n == 2 ? i % 2 : i];
            if (!(d >= 0 && d <= max_delay) || d != std::floor(d)) {
                error = "Data.Delay must be whole samples from 0 to " + text((int)max_delay);
                return false;
            }
            delay[i] = (int)d;
        }
    }
    int longest = 0;
    for (int d : delay) longest = std::max(longest, d);
    const int taps = (int)N + longest;
    out = magls::Responses();
    out.rate = rate;
    out.taps = taps;
    out.azimuth_deg.resize(M);
    out.elevation_deg.resize(M);
    out.left.assign((std::size_t)M * taps, 0.0);
    out.right.assign((std::size_t)M * taps, 0.0);
    for (unsigned m = 0; m < M; ++m) {
        out.azimuth_deg[m] = h->SourcePosition.values[3 * m];
        out.elevation_deg[m] = h->SourcePosition.values[3 * m + 1];
        for (unsigned e = 0; e < 2; ++e) {
            const float *x = h->DataIR.values + ((std::size_t)m * 2 + e) * N;
            std::vector<double> &ear = (e == 0) != swap ? out.left : out.right;
            double *y = ear.data() + (std::size_t)m * taps + delay[2 * m + e];
            for (unsigned t = 0; t < N; ++t) y[t] = x[t];
        }
    }
    return true;
}

// Reads FILE into `out`; false with the reason in `error` (a phrase to
// follow the file's name). The file is read whole into memory first and
// parsed from there, by the same path the fuzz target drives: libmysofa's
// own file reader takes a short read for a good one.
inline bool read_memory(const char *data, std::size_t size, magls::Responses &out, std::string &error);
inline bool read_file(const char *path, magls::Responses &out, std::string &error) {
    FILE *f = std::fopen(path, "rb");
    if (!f) {
        error = "cannot open it: " + std::string(std::strerror(errno));
        return false;
    }
    std::vector<char> bytes;
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (size >= 0 && (unsigned long)size <= max_file_bytes && std::fseek(f, 0, SEEK_SET) == 0) {
        bytes.resize((std::size_t)size);
        if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) size = -1;
    }
    std::fclose(f);
    if (size < 0) {
        error = "cannot be read";
        return false;
    }
    if ((unsigned long)size > max_file_bytes) {
        error = text((size >> 20) + 1) + " MB: at most " + text(max_file_bytes >> 20) + " MB";
        return false;
    }
    return read_memory(bytes.data(), bytes.size(), out, error);
}

// The same from a file's bytes in memory.
inline bool read_memory(const char *data, std::size_t size, magls::Responses &out, std::string &error) {
    int err = 0;
    Hrtf h;
    h.p = mysofa_load_data(data, size, &err);
    if (!h.p || err != MYSOFA_OK) {
        error = library_error(err);
        return false;
    }
    return take(h.p, out, error);
}

} // namespace sofa
} // namespace
