// ovelbin~ loading SOFA files on the test host: the worker's design comes
// back through the object's clock (host::wait_for runs it), crossfades in,
// and every bad file leaves the filters in use alone. The files are those
// of tests/sofa/make_files.py, in $OVEL_SOFA_FILES; without it (a build
// without libmysofa, or the suite run without the fixture) the tests skip,
// but for the missing file's, which needs none.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common.h"
#include "../sofa/bad_files.h"

using host::Arg;
using host::Object;
using test::Buffers;

namespace {

std::string files() {
    const char *d = std::getenv("OVEL_SOFA_FILES");
    return d ? d : "";
}
std::string file(const char *name) { return files() + "/" + name; }

#define NEED_FILES()                                                         \
    if (files().empty()) GTEST_SKIP() << "no OVEL_SOFA_FILES (no libmysofa)"

using Signals = std::vector<std::vector<float>>;

// An object with its chain at blocks of n: runs blocks of the input (a
// function of channel and sample), the logical time moving on by a block each.
struct Rig {
    Object x;
    int C, n;
    float rate;
    Buffers b;
    std::vector<host::Perform> chain;
    long t = 0;

    Rig(std::vector<Arg> args, int channels, int n_, float rate_)
        : x("ovelbin~", std::move(args)), C(channels), n(n_), rate(rate_), b(channels + 2, n_) {
        chain = x.dsp(b.ptrs(), n, rate);
    }
    template <class In> void run(int blocks, const In &in, Signals *out = nullptr) {
        for (int k = 0; k < blocks; ++k, t += n) {
            for (int c = 0; c < C; ++c)
                for (int s = 0; s < n; ++s) b[c][s] = in(c, t + s);
            EXPECT_EQ(chain[0].run(), chain[0].end());
            host::advance_time(n * 1000.0 / rate);
            if (out)
                for (int e = 0; e < 2; ++e) (*out)[e].insert((*out)[e].end(), b[C + e], b[C + e] + n);
        }
    }
};

// Waits for the next console line after `before` lines.
std::string next_line(size_t before, double seconds = 60) {
    EXPECT_TRUE(host::wait_for([&] { return host::console().size() > before; }, seconds));
    return host::console().size() > before ? host::console()[before] : "";
}

float noise(int c, long t) {
    const uint32_t h = (uint32_t)(t * 2654435761u) ^ (uint32_t)(c * 40503u + 17u);
    return (float)((h * 1103515245u + 12345u) >> 8) / 16777216.0f - 0.5f;
}

// A unit impulse on channel `which` at sample 0.
auto impulse(int which) {
    return [which](int c, long t) { return c == which && t == 0 ? 1.0f : 0.0f; };
}

// The response of a freshly made object to an impulse on each channel in
// turn (after its set is in use), `len` samples per ear.
Signals responses(std::vector<Arg> args, int order, float rate, int len, bool wait) {
    const int C = order == 1 ? 4 : order == 2 ? 5 : 7;
    Signals all(2);
    for (int c = 0; c < C; ++c) {
        const size_t before = host::console().size();
        Rig r(args, C, 64, rate);
        if (wait) next_line(before);
        r.run(40, [](int, long) { return 0.0f; }); // past the fade
        Signals out(2);
        r.t = 0;
        r.run(len / 64, impulse(c), &out);
        for (int e = 0; e < 2; ++e) all[e].insert(all[e].end(), out[e].begin(), out[e].end());
    }
    return all;
}

double rms_ratio(const Signals &a, const Signals &b) {
    double num = 0, den = 0;
    for (int e = 0; e < 2; ++e)
        for (size_t t = 0; t < a[e].size(); ++t) {
            num += (a[e][t] - b[e][t]) * (double)(a[e][t] - b[e][t]);
            den += b[e][t] * (double)b[e][t];
        }
    return std::sqrt(num / den);
}

TEST(SofaLoad, ThinnedKemarAt48kHzIsCloseToTheBuiltInFilters) {
    NEED_FILES();
    for (int order : {1, 2, 3}) {
        const Signals built_in = responses({(float)order}, order, 48000, 512, false);
        const size_t before = host::console().size();
        const Signals loaded =
            responses({(float)order, std::string("-sofa"), file("kemar_44k_thinned.sofa")}, order, 48000, 512, true);
        const std::string line = host::console()[before];
        EXPECT_NE(line.find("kemar_44k_thinned.sofa, 282 directions at 44100 Hz, designed for 48000 Hz"),
                  std::string::npos)
            << line;
        // A tenth of the directions (10-degree azimuths) gives nearly the same fit.
        const double err = rms_ratio(loaded, built_in);
        std::printf("sofa_load: order %d, thinned set against the built-in one: rms difference %.4f\n", order, err);
        EXPECT_LT(err, 0.25) << "order " << order;
    }
}

// The built-in filters use the symmetry: W gives both ears the same, Y
// opposite signs. An asymmetric head's own filters (its right ear 3 dB down
// and a sample late) break both.
TEST(SofaLoad, AsymmetricHeadGetsEachEarsOwnFilters) {
    NEED_FILES();
    for (int order : {1, 3}) {
        const Signals sym = responses({(float)order}, order, 48000, 256, false);
        const Signals asym =
            responses({(float)order, std::string("-sofa"), file("kemar_48k_asymmetric.sofa")}, order, 48000, 256, true);
        auto energy = [](const std::vector<float> &v, int from, int to) {
            double s = 0;
            for (int t = from; t < to; ++t) s += v[t] * (double)v[t];
            return s;
        };
        // W (channel 0): equal ears when symmetric; the right about 3 dB down when not.
        for (int t = 0; t < 256; ++t) ASSERT_EQ(sym[0][t], sym[1][t]);
        const double w_db = 10 * std::log10(energy(asym[1], 0, 256) / energy(asym[0], 0, 256));
        EXPECT_NEAR(w_db, -3.0, 1.0) << "order " << order;
        // Y (channel 2): right = -left when symmetric, not so when not.
        for (int t = 512; t < 768; ++t) ASSERT_EQ(sym[0][t], -sym[1][t]);
        double diff = 0;
        for (int t = 512; t < 768; ++t) diff = std::max(diff, (double)std::fabs(asym[0][t] + asym[1][t]));
        EXPECT_GT(diff, 1e-3) << "order " << order;
    }
}

// Each bad file: its error on one line, and the output bit for bit that of
// an object that never got the message, also while the file is designed.
TEST(SofaLoad, EachBadFileGivesItsErrorAndLeavesTheOutputAlone) {
    NEED_FILES();
    const auto &cases = sofa_files::bad;
    for (const sofa_files::BadFile &c : cases) {
        Rig plain({3.0f}, 7, 64, 44100), loading({3.0f}, 7, 64, 44100);
        Signals a(2), b(2);
        plain.run(10, noise, &a);
        loading.run(10, noise, &b);
        const size_t before = host::console().size();
        loading.x.send("sofa", {file(c.file)});
        const std::string line = next_line(before);
        EXPECT_EQ(line.rfind("error: ovelbin~: " + file(c.file) + ": ", 0), 0u) << line;
        EXPECT_NE(line.find(c.reason), std::string::npos) << c.file << ": " << line;
        std::printf("sofa_load: %-24s %s\n", c.file, line.c_str());
        plain.run(100, noise, &a);
        loading.run(100, noise, &b);
        EXPECT_EQ(host::console().size(), before + 1);
        for (int e = 0; e < 2; ++e)
            for (size_t t = 0; t < a[e].size(); ++t) ASSERT_EQ(test::bits(a[e][t]), test::bits(b[e][t])) << c.file;
    }
}

// With the reader or without it (the build of a platform without
// libmysofa, as the test copies are built), a file that is not there gives
// one error line, and the output stays that of an object never asked.
TEST(SofaLoad, MissingFileGivesOneLineWithOrWithoutTheReader) {
    Rig plain({1.0f}, 4, 64, 44100), loading({1.0f}, 4, 64, 44100);
    Signals a(2), b(2);
    plain.run(4, noise, &a);
    loading.run(4, noise, &b);
    const size_t before = host::console().size();
    loading.x.send("sofa", {std::string("no-such-head.sofa")});
    const std::string line = next_line(before);
    EXPECT_EQ(line.rfind("error: ovelbin~: no-such-head.sofa: ", 0), 0u) << line;
    const bool reader = line.find("cannot read SOFA files") == std::string::npos;
    EXPECT_NE(line.find(reader ? "cannot open it" : "the built-in filters stay"), std::string::npos) << line;
    plain.run(40, noise, &a);
    loading.run(40, noise, &b);
    EXPECT_EQ(host::console().size(), before + 1);
    for (int e = 0; e < 2; ++e)
        for (size_t t = 0; t < a[e].size(); ++t) ASSERT_EQ(test::bits(a[e][t]), test::bits(b[e][t]));
}

// Two requests at once: the first's design is dropped, only the second's
// set comes into use, and "sofa" alone goes back to the built-in filters,
// whose output is then the plain object's, bit for bit.
TEST(SofaLoad, LastRequestWinsAndSofaAloneGoesBack) {
    NEED_FILES();
    Rig plain({1.0f}, 4, 64, 44100), x({1.0f}, 4, 64, 44100);
    Signals a(2), b(2);
    const size_t before = host::console().size();
    x.x.send("sofa", {file("kemar_48k_asymmetric.sofa")});
    x.x.send("sofa", {file("kemar_44k_thinned.sofa")});
    const std::string line = next_line(before);
    EXPECT_NE(line.find("kemar_44k_thinned.sofa, 282 directions at 44100 Hz"), std::string::npos) << line;
    // the first one's result, had it been kept, would come within this
    x.run(200, noise);
    host::wait_for([] { return false; }, 0.5);
    EXPECT_EQ(host::console().size(), before + 1) << host::console().back();

    x.x.send("sofa");
    EXPECT_EQ(host::console().size(), before + 2);
    EXPECT_EQ(host::console().back(), "ovelbin~ 1: the built-in MIT KEMAR set, 710 directions at 44100 Hz");
    const long fade_and_filter = 882 + 256 + 128; // 20 ms, the filter, two chunks
    plain.t = x.t;
    plain.run(40, noise, &a);
    x.run(40, noise, &b);
    for (int e = 0; e < 2; ++e)
        for (size_t t = fade_and_filter; t < a[e].size(); ++t) ASSERT_EQ(test::bits(a[e][t]), test::bits(b[e][t]));
}

// A low tone through W while the set changes: the crossfade's steps from
// sample to sample stay those of the tone, where a hard switch jumps.
TEST(SofaLoad, CrossfadeHasNoClick) {
    NEED_FILES();
    auto tone = [](int c, long t) { return c == 0 ? (float)std::sin(2 * 3.141592653589793 * 100 * t / 44100.0) : 0.0f; };
    auto largest_step = [](const std::vector<float> &v, size_t from, size_t to) {
        double s = 0;
        for (size_t t = from + 1; t < to; ++t) s = std::max(s, (double)std::fabs(v[t] - v[t - 1]));
        return s;
    };
    for (int n : {64, 1, 1000}) {
        Rig x({1.0f}, 4, n, 44100);
        Signals out(2);
        x.run(44100 / 4 / n, tone, &out);
        const size_t before = host::console().size(), start = out[0].size();
        x.x.send("sofa", {file("kemar_48k_asymmetric.sofa")});
        next_line(before);
        x.run(44100 / 4 / n, tone, &out);
        for (int e = 0; e < 2; ++e) {
            const double steady = largest_step(out[e], 2000, start);
            const double fade = largest_step(out[e], start, out[e].size());
            EXPECT_LT(fade, 1.2 * steady) << "block " << n << " ear " << e;
        }
    }
}

// Objects freed while their designs run, and many requests in a row: no
// crash, no leak (the sanitizer build checks), the worker ends by itself.
TEST(SofaLoad, FreedWhileDesigning) {
    NEED_FILES();
    for (int k = 0; k < 5; ++k) {
        Rig x({3.0f}, 7, 64, 48000);
        for (int j = 0; j < 3; ++j) x.x.send("sofa", {file(j % 2 ? "kemar_44k_thinned.sofa" : "kemar_48k_asymmetric.sofa")});
        x.run(5, noise);
    }
    host::wait_for([] { return false; }, 2);
}

// A rate change designs the file's set anew; meanwhile the old one plays.
TEST(SofaLoad, RateChangeDesignsAnew) {
    NEED_FILES();
    Rig x({2.0f, std::string("-sofa"), file("kemar_48k_asymmetric.sofa")}, 5, 64, 48000);
    size_t before = host::console().size() - 0;
    std::string line = next_line(before);
    EXPECT_NE(line.find("146 directions at 48000 Hz"), std::string::npos) << line;
    before = host::console().size();
    x.rate = 96000;
    x.chain = x.x.dsp(x.b.ptrs(), 64, 96000);
    x.run(10, noise);
    line = next_line(before);
    EXPECT_NE(line.find("146 directions at 48000 Hz, designed for 96000 Hz"), std::string::npos) << line;
    // (a rate without built-in filters is no obstacle to a file's)
    before = host::console().size();
    x.chain = x.x.dsp(x.b.ptrs(), 64, 16000);
    line = next_line(before);
    EXPECT_NE(line.find("designed for 16000 Hz"), std::string::npos) << line;
}

}  // namespace
