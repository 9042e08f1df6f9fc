// The built externals inside the real Pd: loading, the inlets and outlets of
// every variant, and what Pd does with a message it must refuse.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common.h"

namespace {

using integration::plugins;
using integration::scratch;

TEST(PdLoading, BothLibrariesLoadOnceEachAndPdPrintsNoError) {
    const std::string dir = scratch("loading");
    pd::Patch p;
    // Several objects of each class: the library is loaded, and its banner
    // posted, only for the first.
    for (const char *o : {"ovelpan~", "oveldec~ quad", "ovelpan~ 3", "oveldec~ oct", "ovelpan~ 2"})
        p.obj(o);
    const int lb = p.obj("loadbang");
    p.connect(lb, 0, p.msg("; pd quit"), 0);
    p.save(dir + "/load.pd");

    const pd::Run r = pd::run({plugins()}, {dir + "/load.pd"});
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    EXPECT_EQ(r.count_starting("[ovelpan~] v. 1 (2015) for Pd"), 1) << r.console;
    EXPECT_EQ(r.count_starting("[oveldec~] v. 1 (2015) for Pd"), 1) << r.console;
    EXPECT_EQ(r.problems(), std::vector<std::string>{}) << r.console;
}

// ---------------------------------------------------------------- inlets and outlets

struct Variant {
    std::string text; // the object box
    int inlets, outlets;
};

// A connection to the last inlet and from the last outlet succeeds, one past
// either fails: Pd says which, and nothing else.
TEST(PdInletsOutlets, EveryLayoutAndOrderHasItsCounts) {
    const std::vector<Variant> variants = {
        {"oveldec~", 4, 1},       {"oveldec~ mono", 4, 1}, {"oveldec~ stereo", 4, 2},
        {"oveldec~ quad", 4, 4},  {"oveldec~ pent", 5, 5}, {"oveldec~ hex", 5, 6},
        {"oveldec~ oct", 7, 8},   {"oveldec~ cube", 4, 8}, {"oveldec~ Mono", 4, 1},
        {"oveldec~ 8", 4, 1},     {"oveldec~ oct quad", 7, 8},
        {"ovelpan~", 3, 4},       {"ovelpan~ 1", 3, 4},    {"ovelpan~ 2", 3, 5},
        {"ovelpan~ 2.9", 3, 5},   {"ovelpan~ 3", 3, 7},    {"ovelpan~ 0", 3, 4},
        {"ovelpan~ -1", 3, 4},    {"ovelpan~ 4", 3, 4},    {"ovelpan~ 1e+10", 3, 4},
    };
    const std::string dir = scratch("counts");
    pd::Patch p;
    std::vector<std::string> expected;
    for (const Variant &v : variants) {
        const std::string cls = v.text.substr(0, v.text.find(' '));
        const int x = p.obj(v.text), src = p.obj("sig~ 1"), sink = p.obj("*~");
        p.connect(src, 0, x, v.inlets - 1);
        p.connect(src, 0, x, v.inlets);
        p.connect(x, v.outlets - 1, sink, 0);
        p.connect(x, v.outlets, sink, 0);
        auto n = [](int k) { return std::to_string(k); };
        expected.push_back("counts.pd " + n(src) + " 0 " + n(x) + " " + n(v.inlets) + " (sig~->" + cls +
                           ") connection failed");
        expected.push_back("counts.pd " + n(x) + " " + n(v.outlets) + " " + n(sink) + " 0 (" + cls +
                           "->*~) connection failed");
    }
    p.connect(p.obj("loadbang"), 0, p.msg("; pd quit"), 0);
    p.save(dir + "/counts.pd");

    const pd::Run r = pd::run({plugins()}, {dir + "/counts.pd"});
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    std::vector<std::string> failed = r.problems();
    std::sort(failed.begin(), failed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(failed, expected) << r.console;
}

// ---------------------------------------------------------------- refused messages

TEST(PdRefusedMessages, DspMessageBoxIsRefusedWithAnErrorAndNoCrash) {
    const std::string dir = scratch("dsp-box");
    pd::Patch p;
    const int pan = p.obj("ovelpan~ 3"), dec = p.obj("oveldec~ oct"), dac = p.obj("dac~");
    p.connect(p.obj("osc~ 440"), 0, pan, 0);
    for (int c = 0; c < 7; ++c) p.connect(pan, c, dec, c);
    p.connect(dec, 0, dac, 0);
    // The box is clicked while audio runs, and audio keeps running after it.
    const int box = p.msg("dsp");
    p.connect(box, 0, pan, 0);
    p.connect(box, 0, dec, 0);
    const int lb = p.obj("loadbang");
    p.connect(lb, 0, p.msg("; pd dsp 1"), 0);
    const int click = p.obj("delay 20"), end = p.obj("delay 40");
    p.connect(lb, 0, click, 0);
    p.connect(click, 0, box, 0);
    p.connect(lb, 0, end, 0);
    p.connect(end, 0, p.msg("; pd quit"), 0);
    p.save(dir + "/dsp.pd");

    const pd::Run r = pd::run({plugins()}, {dir + "/dsp.pd"});
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    std::vector<std::string> problems = r.problems();
    std::sort(problems.begin(), problems.end());
    EXPECT_EQ(problems, (std::vector<std::string>{"error: bad arguments for message 'dsp' to object 'oveldec~'",
                                                  "error: bad arguments for message 'dsp' to object 'ovelpan~'"}))
        << r.console;
}

}  // namespace
