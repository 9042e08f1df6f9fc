// ovelbin~ loading SOFA files in the real Pd, on the system's clock (the
// design runs in a thread of its own, in real time): files found beside the
// patch and on the search path, the thinned KEMAR set near the built-in
// filters, an asymmetric head's own ears, the last of two requests winning,
// a crossfade without a click, and each bad file's error with the output
// bit for bit unchanged. The files are written by tests/sofa/make_files.py.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common.h"
#include "../sofa/bad_files.h"

namespace {

using integration::scratch;
using Channels = std::vector<std::vector<float>>;

// The test files, written for each test (which ctest may run side by side).
std::string sofa_files() {
    std::string dir;
    {
        dir = scratch(std::string("sofa_files_") + testing::UnitTest::GetInstance()->current_test_info()->name());
        const std::string cmd = "/usr/bin/python3 " OVEL_SOFA_MAKER " " + dir;
        if (std::system(cmd.c_str()) != 0) dir = "";
    }
    return dir;
}

#define NEED_SOFA()                                                                 \
    if (!OVEL_TEST_HAVE_SOFA) GTEST_SKIP() << "ovelbin~ built without libmysofa"; \
    const std::string files = sofa_files();                                         \
    ASSERT_FALSE(files.empty()) << "make_files.py failed"

std::string ms(double v) { return std::to_string((long)std::lround(v)); }

// Records the arrays from the start for `seconds`, then writes them to
// out.wav and quits.
void record_and_quit(pd::Patch &main, int lb, const std::vector<std::string> &arrays, int rate, double seconds,
                     const std::string &dir) {
    std::string names;
    for (const std::string &a : arrays) {
        main.obj("array define " + a + " " + std::to_string((long)(seconds * rate)));
        names += " " + a;
    }
    main.connect(main.obj("r io"), 0, main.obj("soundfiler"), 0);
    main.connect(lb, 0, main.msg("; pd dsp 1; start bang"), 0);
    const int d = main.obj("delay " + ms(seconds * 1000 + 300));
    main.connect(lb, 0, d, 0);
    main.connect(d, 0, main.msg("; io write -bytes 4 " + dir + "/out.wav" + names + "; pd quit"), 0);
}

// [ovelbin~ args] with `inputs` (objects) into its inlets and its ears into
// two arrays, recorded from "start".
int binaural(pd::Patch &p, const std::string &args, const std::vector<int> &inputs, const std::string &left,
             const std::string &right) {
    const int x = p.obj("ovelbin~ " + args);
    for (size_t c = 0; c < inputs.size(); ++c) p.connect(inputs[c], 0, x, (int)c);
    const int start = p.obj("r start");
    for (int e = 0; e < 2; ++e) {
        const int w = p.obj("tabwrite~ " + (e ? right : left));
        p.connect(start, 0, w, 0);
        p.connect(x, e, w, 0);
    }
    return x;
}

// A message to `to` at `at_ms` after loading.
void at(pd::Patch &p, int lb, double at_ms, const std::string &message, int to) {
    const int d = p.obj("delay " + ms(at_ms));
    p.connect(lb, 0, d, 0);
    const int m = p.msg(message);
    p.connect(d, 0, m, 0);
    p.connect(m, 0, to, 0);
}

double energy(const std::vector<float> &v, size_t from, size_t to) {
    double s = 0;
    for (size_t t = from; t < to; ++t) s += v[t] * (double)v[t];
    return s;
}

TEST(SofaInPd, EachBadFileGivesItsErrorAndTheOutputStaysBitForBit) {
    NEED_SOFA();
    const auto &cases = sofa_files::bad;
    const std::string dir = scratch("sofa_bad");
    pd::Patch main;
    const int lb = main.obj("loadbang");
    std::vector<int> in;
    for (int c = 0; c < 7; ++c) in.push_back(main.obj("noise~"));
    binaural(main, "3", in, "a0", "a1");
    const int b = binaural(main, "3", in, "b0", "b1");
    double t = 300;
    for (const sofa_files::BadFile &c : cases) at(main, lb, t += 250, std::string("sofa ") + c.file, b);
    record_and_quit(main, lb, {"a0", "a1", "b0", "b1"}, 44100, t / 1000 + 1, dir);
    main.save(dir + "/bad.pd");
    // (the bad files on the search path; "missing.sofa" nowhere)
    const pd::Run r = pd::run({integration::plugins(), files}, {dir + "/bad.pd"}, std::chrono::seconds(60),
                              pd::Clock::real_time);
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    const std::vector<std::string> problems = r.problems();
    ASSERT_EQ(problems.size(), std::size(cases)) << r.console;
    for (size_t k = 0; k < std::size(cases); ++k) {
        const std::string head = std::string("error: ovelbin~: ") + cases[k].file + ": ";
        EXPECT_EQ(problems[k].rfind(head, 0), 0u) << problems[k];
        EXPECT_NE(problems[k].find(cases[k].reason), std::string::npos) << problems[k];
        std::printf("in Pd: %s\n", problems[k].c_str());
    }
    const Channels out = pd::read_wav(dir + "/out.wav").channels;
    for (int e = 0; e < 2; ++e)
        for (size_t s = 0; s < out[e].size(); ++s) ASSERT_EQ(out[e][s], out[2 + e][s]) << "ear " << e << " at " << s;
    EXPECT_GT(energy(out[0], 0, out[0].size()), 0);
}

// At 48 kHz: the built-in set, the thinned KEMAR file beside the patch and
// the asymmetric one, all loaded at creation; a fourth object gets two
// requests at once while a tone plays through W.
TEST(SofaInPd, GoodFilesLastRequestWinsAndTheCrossfadeHasNoClick) {
    NEED_SOFA();
    const std::string dir = scratch("sofa_good");
    for (const char *f : {"kemar_44k_thinned.sofa", "kemar_48k_asymmetric.sofa"})
        std::filesystem::copy_file(files + "/" + f, dir + "/" + f);
    const int rate = 48000;
    pd::Patch main;
    const int lb = main.obj("loadbang");
    std::vector<int> in, w_only;
    for (int c = 0; c < 4; ++c) in.push_back(main.obj("noise~"));
    const int zero = main.obj("sig~ 0");
    w_only = {main.obj("noise~"), zero, zero, zero};
    binaural(main, "1", in, "p0", "p1");
    binaural(main, "1 -sofa kemar_44k_thinned.sofa", in, "q0", "q1");
    binaural(main, "1 -sofa kemar_48k_asymmetric.sofa", w_only, "s0", "s1");
    const int tone = main.obj("osc~ 100");
    const int l = binaural(main, "1", {tone, zero, zero, zero}, "l0", "l1");
    at(main, lb, 1000, "sofa kemar_48k_asymmetric.sofa, sofa kemar_44k_thinned.sofa", l);
    record_and_quit(main, lb, {"p0", "p1", "q0", "q1", "s0", "s1", "l0", "l1"}, rate, 3, dir);
    main.save(dir + "/good.pd");
    const pd::Run r = pd::run({integration::plugins()}, {"-r", std::to_string(rate), dir + "/good.pd"},
                              std::chrono::seconds(60), pd::Clock::real_time);
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    EXPECT_TRUE(r.problems().empty()) << r.console;
    EXPECT_EQ(r.count_starting("ovelbin~ 1: kemar_44k_thinned.sofa, 282 directions at 44100 Hz, designed for 48000 Hz"),
              2)
        << r.console;
    EXPECT_EQ(r.count_starting("ovelbin~ 1: kemar_48k_asymmetric.sofa, 146 directions at 48000 Hz"), 1) << r.console;
    const Channels out = pd::read_wav(dir + "/out.wav").channels;
    const size_t from = rate * 3 / 2, to = out[0].size();
    // the thinned set near the built-in one
    double diff = 0;
    for (int e = 0; e < 2; ++e)
        for (size_t s = from; s < to; ++s) diff += (out[2 + e][s] - out[e][s]) * (double)(out[2 + e][s] - out[e][s]);
    const double ratio = std::sqrt(diff / (energy(out[0], from, to) + energy(out[1], from, to)));
    std::printf("in Pd: thinned KEMAR set against the built-in one, rms difference %.4f\n", ratio);
    EXPECT_LT(ratio, 0.25);
    // the asymmetric head: W's right ear about 3 dB down
    const double db = 10 * std::log10(energy(out[5], from, to) / energy(out[4], from, to));
    EXPECT_NEAR(db, -3.0, 1.0);
    // the crossfade (after 1 s) steps no further than the tone does
    auto largest_step = [&](const std::vector<float> &v, size_t a, size_t b) {
        double m = 0;
        for (size_t s = a + 1; s < b; ++s) m = std::max(m, (double)std::fabs(v[s] - v[s - 1]));
        return m;
    };
    for (int e = 6; e < 8; ++e) {
        const double steady = largest_step(out[e], rate / 4, rate * 9 / 10), fade = largest_step(out[e], rate * 9 / 10, to);
        EXPECT_LT(fade, 1.2 * steady) << "ear " << e - 6;
    }
}

}  // namespace
