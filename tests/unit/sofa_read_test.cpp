// The SOFA reader (ovelbin/sofa_read.h) on files that tests/sofa/make_files.py
// writes from the KEMAR data at test time (OVEL_SOFA_FILES): the good ones
// read as written, and each broken one refused with its own reason.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "../../ovelbin/kemar_filters.h"
#include "../../ovelbin/sofa_read.h"
#include "../sofa/bad_files.h"

namespace {

std::string file(const char *name) {
    const char *dir = std::getenv("OVEL_SOFA_FILES");
    return std::string(dir ? dir : ".") + "/" + name;
}

TEST(SofaRead, EachBadFileIsRefusedWithItsReason) {
    const auto &cases = sofa_files::bad;
    for (const sofa_files::BadFile &c : cases) {
        magls::Responses r;
        std::string error;
        EXPECT_FALSE(sofa::read_file(file(c.file).c_str(), r, error)) << c.file;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.file << ": " << error;
        std::printf("sofa_read: %-24s %s\n", c.file, error.c_str());
    }
}

// The good files: KEMAR's directions and responses as written. The
// asymmetric one stores the right ear first, as its ReceiverPosition says:
// read back, left is left.
TEST(SofaRead, GoodFilesReadAsWritten) {
    magls::Responses sym, asym;
    std::string error;
    ASSERT_TRUE(sofa::read_file(file("kemar_44k_thinned.sofa").c_str(), sym, error)) << error;
    EXPECT_EQ(sym.rate, 44100.0);
    EXPECT_EQ(sym.taps, 512);
    EXPECT_TRUE(magls::mirror_symmetric(sym));
    ASSERT_TRUE(sofa::read_file(file("kemar_48k_asymmetric.sofa").c_str(), asym, error)) << error;
    EXPECT_EQ(asym.rate, 48000.0);
    EXPECT_EQ(asym.taps, 558);
    EXPECT_FALSE(magls::mirror_symmetric(asym));
    // At azimuth +80 (on the left) the left ear is the louder, and the right
    // ear at -80 is 3 dB below the left ear at +80.
    int side = -1, mirror = -1;
    for (int m = 0; m < asym.count(); ++m) {
        if (asym.elevation_deg[m] != 0) continue;
        if (asym.azimuth_deg[m] == 80) side = m;
        if (asym.azimuth_deg[m] == 280) mirror = m;
    }
    ASSERT_GE(side, 0);
    ASSERT_GE(mirror, 0);
    auto energy = [&](const std::vector<double> &ear, int m) {
        double e = 0;
        for (int t = 0; t < asym.taps; ++t) e += ear[(std::size_t)m * asym.taps + t] * ear[(std::size_t)m * asym.taps + t];
        return e;
    };
    EXPECT_GT(energy(asym.left, side), 4 * energy(asym.right, side));
    EXPECT_NEAR(10 * std::log10(energy(asym.right, mirror) / energy(asym.left, side)), -3.0, 0.01);
    // The asymmetric set designs each ear's filters.
    magls::AtRate at;
    magls::FilterSet f;
    ASSERT_TRUE(magls::prepare(asym, 48000, at, error)) << error;
    ASSERT_TRUE(magls::design(asym, at, 2, f, error)) << error;
    EXPECT_EQ(f.right.size(), f.left.size());
}

// Debian's KEMAR file itself (netCDF's layout, deflated), read by libmysofa
// and designed at run time: the committed filters, up to the positions,
// which libmysofa gives as float (6.42857122 degrees for 6.42857143).
TEST(SofaRead, KemarFileThroughTheReaderDesignsTheCommittedFilters) {
    magls::Responses r;
    std::string error;
    ASSERT_TRUE(sofa::read_file("/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa", r, error)) << error;
    EXPECT_EQ(r.count(), 710);
    magls::AtRate at;
    ASSERT_TRUE(magls::prepare(r, 48000, at, error)) << error;
    EXPECT_TRUE(at.symmetric);
    for (const kemar_filter_set &committed : kemar_filter_sets) {
        if (committed.rate != 48000) continue;
        magls::FilterSet f;
        ASSERT_TRUE(magls::design(r, at, committed.order, f, error)) << error;
        ASSERT_EQ(f.left.size(), (std::size_t)committed.length * (committed.order == 1 ? 4 : 2 * committed.order + 1));
        double peak = 0, worst = 0;
        for (std::size_t i = 0; i < f.left.size(); ++i) {
            peak = std::max(peak, std::abs((double)committed.left[i]));
            worst = std::max(worst, std::abs((double)committed.left[i] - f.left[i]));
        }
        std::printf("sofa_read: KEMAR through libmysofa, 48 kHz order %d: largest difference %.2e of the peak tap\n",
                    committed.order, worst / peak);
        EXPECT_LT(worst / peak, 1e-5) << "order " << committed.order;
    }
}

} // namespace
