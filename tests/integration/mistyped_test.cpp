// What a patch author can mistype, inside the real Pd: a word for the
// panner's order, extra or overlong creation arguments, words or extra
// numbers in "az" and "el". Each ends in an error message (Pd's own, or the
// panner's for a word where its order goes) or in the documented default, Pd keeps running, and the rest of the patch renders
// exactly as it does without the mistakes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"

namespace {

using integration::plugins;
using integration::scratch;

constexpr int length = 8192; // samples recorded: 128 blocks

const std::string long_word(5000, 'q');

// Two objects that must render alike: the mistyped one and what it should
// amount to. Both get the same signals and messages; `mistyped_messages` go
// to the first only, before and while audio runs.
struct Twin {
    std::string mistyped, correct;
    std::string messages;          // to both, before audio starts
    std::string mistyped_messages; // to the mistyped one only
};

// Panner twins are fed [osc~ 300] with [phasor~ 0.7] on the azimuth inlet
// for the first half only (so message steering takes over); decoder twins
// are fed a first-order panner steered by [phasor~ 0.3]. Each twin's
// outlets are recorded.
const std::vector<Twin> twins = {
    {"oveldec~ 1 2 3", "oveldec~ mono", "", ""},
    {"oveldec~ " + long_word, "oveldec~ mono", "", ""},
    {"oveldec~ quad " + long_word, "oveldec~ quad", "", ""},
    {"ovelpan~ 2", "ovelpan~ 2", "el 0.8; az 0.1", "el 0.8 2; az foo; el foo"},
    {"ovelpan~ 3", "ovelpan~ 3", "el 1; az 0.1", "el 1 2 3; az 0.1 bar"},
};

bool is_panner(const std::string &text) { return text.rfind("ovelpan~", 0) == 0; }
int outlets(const std::string &text) {
    if (text == "ovelpan~ 2") return 5;
    if (text == "ovelpan~ 3") return 7;
    if (text.rfind("oveldec~ quad", 0) == 0) return 4;
    return 1; // the mono decoders
}

// The patch: a chain that must not notice anything, the twins and, with
// `mistakes`, objects Pd cannot create, fed and sent messages all the same.
// Recorded in this order: the chain's 8 outlets, then each twin's outlets,
// mistyped one first.
std::string build(const std::string &dir, bool mistakes, int &channels) {
    pd::Patch p;
    channels = 8;
    for (const Twin &t : twins) channels += 2 * outlets(t.correct);
    std::string arrays;
    for (int k = 0; k < channels; ++k) {
        p.obj("array define o" + std::to_string(k) + " " + std::to_string(length));
        arrays += " o" + std::to_string(k);
    }
    const int io = p.obj("soundfiler");
    p.connect(p.obj("r io"), 0, io, 0);
    const int start = p.obj("r start");
    int channel = 0;
    auto record = [&](int from, int outlet) {
        const int w = p.obj("tabwrite~ o" + std::to_string(channel++));
        p.connect(start, 0, w, 0);
        p.connect(from, outlet, w, 0);
    };

    // The chain.
    const int pan = p.obj("ovelpan~ 3"), dec = p.obj("oveldec~ oct");
    p.connect(p.obj("osc~ 440"), 0, pan, 0);
    p.connect(p.obj("phasor~ 0.5"), 0, pan, 1);
    for (int c = 0; c < 7; ++c) p.connect(pan, c, dec, c);
    for (int o = 0; o < 8; ++o) record(dec, o);

    // Panner twins' signals: the azimuth ramp stops half way (a [line~]
    // would do too; [phasor~] times a gate keeps it simple).
    const int src = p.obj("osc~ 300"), ramp = p.obj("phasor~ 0.7"), gate = p.obj("*~");
    p.connect(ramp, 0, gate, 0);
    p.connect(p.obj("r gate"), 0, gate, 1);
    const int steer = p.obj("ovelpan~ 1");
    p.connect(p.obj("osc~ 200"), 0, steer, 0);
    p.connect(p.obj("phasor~ 0.3"), 0, steer, 1);

    std::string before = "; gate 1", during;
    for (size_t k = 0; k < twins.size(); ++k) {
        const Twin &t = twins[k];
        for (int which = 0; which < 2; ++which) {
            const std::string text = which == 0 && mistakes ? t.mistyped : t.correct;
            const int x = p.obj(text);
            const std::string name = "t" + std::to_string(k) + (which ? "b" : "a");
            p.connect(p.obj("r " + name), 0, x, 0);
            if (is_panner(t.correct)) {
                p.connect(src, 0, x, 0);
                p.connect(gate, 0, x, 1);
            } else {
                for (int c = 0; c < 4; ++c) p.connect(steer, c, x, c);
            }
            for (int o = 0; o < outlets(t.correct); ++o) record(x, o);
            // Messages separated by ';' go to the same receiver.
            auto to = [&](const std::string &msgs) {
                std::string out;
                size_t from = 0;
                while (from < msgs.size()) {
                    size_t end = msgs.find(';', from);
                    if (end == std::string::npos) end = msgs.size();
                    out += "; " + name + " " + msgs.substr(from, end - from);
                    from = end + 1;
                }
                return out;
            };
            if (!t.messages.empty()) before += to(t.messages);
            if (which == 0 && mistakes && !t.mistyped_messages.empty()) {
                before += to(t.mistyped_messages);
                during += to(t.mistyped_messages);
            }
        }
    }

    // Objects Pd cannot create, connected and sent messages anyway.
    if (mistakes) {
        for (const std::string &text : {std::string("ovelpan~ three"), "ovelpan~ " + long_word}) {
            const int x = p.obj(text);
            p.connect(src, 0, x, 0);
            p.connect(p.obj("r broken"), 0, x, 0);
        }
        before += "; broken az foo; broken el 1 2";
    }

    const int lb = p.obj("loadbang");
    p.connect(lb, 0, p.msg(before + "; start bang; pd dsp 1"), 0);
    // Half way: the azimuth ramp stops, and the mistyped messages come again.
    const int half = p.obj("delay 90");
    p.connect(lb, 0, half, 0);
    p.connect(half, 0, p.msg("; gate 0" + during), 0);
    const int end = p.obj("delay 250");
    p.connect(lb, 0, end, 0);
    p.connect(end, 0, p.msg("; io write -bytes 4 " + dir + "/output.wav" + arrays + "; pd quit"), 0);
    p.save(dir + "/patch.pd");
    return dir + "/patch.pd";
}

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](float x, float y) { return bits(x) == bits(y); });
}

TEST(PdMistyped, PdsOwnErrorsOrTheDefaultAndTheRestOfThePatchUnchanged) {
    int channels = 0;
    const std::string clean_dir = scratch("mistyped-clean"), dir = scratch("mistyped");
    const pd::Run clean = pd::run({plugins()}, {build(clean_dir, false, channels)});
    const pd::Run r = pd::run({plugins()}, {build(dir, true, channels)});
    ASSERT_TRUE(clean.quit_cleanly()) << clean.console;
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    EXPECT_EQ(clean.problems(), std::vector<std::string>{}) << clean.console;

    // These messages only: the two panners with a word for the order are
    // refused by the panner, and Pd says it could not create them; a word where "az" or "el" takes a number is
    // refused (before audio and while it runs); extra arguments are ignored
    // without a word, as are messages to an object that does not exist.
    // (The refusal of a word names it, shortened as Pd prints a word.)
    const std::string word_refused = "error: ovelpan~: bad arguments: the order is a number (1, 2 or 3), not '";
    std::vector<std::string> problems, expected;
    for (const std::string &l : r.problems())
        problems.push_back(l.rfind(word_refused, 0) == 0 ? word_refused : pd::Run::as_in_pd053(l));
    for (int k = 0; k < 2; ++k) expected.insert(expected.end(), {word_refused, "verbose(1): ... couldn't create"});
    for (int k = 0; k < 2; ++k)
        expected.insert(expected.end(), {"error: bad arguments for message 'az' to object 'ovelpan~'",
                                          "error: bad arguments for message 'el' to object 'ovelpan~'"});
    std::sort(problems.begin(), problems.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(problems, expected) << r.console.substr(0, 4000);
    EXPECT_EQ(r.count_starting(word_refused + "three'"), 1);
    EXPECT_EQ(r.count_object_text("ovelpan~ three"), 1);
    // (Pd shortens the long line it prints.)
    EXPECT_EQ(r.count_object_text("ovelpan~ " + long_word.substr(0, 500)), 1);

    const pd::Wav out = pd::read_wav(dir + "/output.wav"), ref = pd::read_wav(clean_dir + "/output.wav");
    ASSERT_EQ((int)out.channels.size(), channels);
    ASSERT_EQ(ref.channels.size(), out.channels.size());
    // Everything, mistakes or not, renders as in the patch without them.
    for (int c = 0; c < channels; ++c)
        EXPECT_TRUE(same_bits(out.channels[c], ref.channels[c])) << "channel " << c;
    // And each mistyped object as its twin in the same run.
    int c = 8;
    for (const Twin &t : twins) {
        const int n = outlets(t.correct);
        for (int o = 0; o < n; ++o)
            EXPECT_TRUE(same_bits(out.channels[c + o], out.channels[c + n + o]))
                << "[" << t.mistyped.substr(0, 30) << "] outlet " << o;
        c += 2 * n;
    }
    // The recordings are not silent, so the comparisons mean something.
    for (int ch : {0, 8, channels - 1}) {
        float peak = 0;
        for (float v : out.channels[ch]) peak = std::max(peak, std::fabs(v));
        EXPECT_GT(peak, 0.01f) << "channel " << ch;
    }
}

}  // namespace
