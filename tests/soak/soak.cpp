// Soak: a large generated patch rendered by the real Pd in batch mode.
//
// 64 panners of all three orders feed 16 decoders of all seven layouts, and
// three groups of them a binaural decoder of each order as well; three other
// groups reach their decoder through a round trip to AmbiX and back
// (ovel2ambix~ into ambix2ovel~), one of each order, and three others
// through a scene rotator (ovelrot~) of each order, turned at random by
// yaw (and at first order by ypr) every few blocks; three feed a decoder
// for loudspeakers of our own too (ovelrig~: an octahedron, a square whose
// layout changes twice a second, a 5.0 at its distances); some
// panners are steered by signals, the rest by "az" and "el" messages sent to
// one of them at random every few blocks. DSP is switched off and on every
// two seconds, and two subpatches are cleared and refilled with a panner and
// a decoder (and a binaural decoder) in turn, by dynamic patching, while
// audio runs. The binaural decoders load SOFA files while audio runs: every
// 1.1 s Debian's KEMAR file, a broken file (its error lines expected), two
// requests at once (the last wins), or "sofa" alone (back to the built-in
// set); the dynamically made ones load the KEMAR file at creation, and are
// often deleted while its design runs. Every decoder's
// output is watched in Pd itself: a count of samples that are NaN or beyond
// 1e30, and the energy of all of them, printed at the end.
//
//   soak SECONDS DIR [--valgrind]
//
// writes the patch into DIR, renders SECONDS of logical time and prints the
// audio rendered and the real-time factor (audio seconds per CPU second of
// the Pd process). With --valgrind, Pd runs under valgrind's memcheck (log
// DIR/valgrind.log, suppressions for Pd's own reports from
// OVEL_SOAK_SUPPRESSIONS); any error fails the run. The exit status is 0
// when the run is clean.

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pd_runner.h"

namespace {

// The SOFA files of the loading: Debian's KEMAR file, and a broken one
// written beside the patch.
const std::string kemar_sofa = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa";
std::string broken_sofa;

constexpr double sample_rate = 44100; // Pd's rate in batch mode without audio
constexpr int panners = 64;
const char *const layouts[] = {"mono", "stereo", "quad", "pent", "hex", "oct", "cube"};
constexpr int decoders = 16;
constexpr int dsp_period_ms = 2000, dsp_off_ms = 30; // DSP off for 30 ms every 2 s
constexpr int dyn_period_ms = 700;                   // one subpatch refilled every 0.7 s

int order_of(const std::string &layout) {
    return layout == "oct" ? 3 : layout == "pent" || layout == "hex" ? 2 : 1;
}
int inlets_of(int order) { return order == 3 ? 7 : order == 2 ? 5 : 4; }
int acns_of(int order) { return (order + 1) * (order + 1); }
int outlets_of(const std::string &layout) {
    static const std::map<std::string, int> n = {{"mono", 1}, {"stereo", 2}, {"quad", 4}, {"pent", 5},
                                                 {"hex", 6},  {"oct", 8},    {"cube", 8}};
    return n.at(layout);
}

// 1 for a sample that is NaN or beyond 1e30, else 0; a decoder's outlets
// fan into it, where Pd sums them, so one bad outlet sample shows. The flags
// travel to the count, not the samples: [throw~] and [send~] would turn NaN
// and infinities into 0 on the way. ("$" is escaped as in a file.)
const std::string flag_bad = "expr~ (\\$v1 != \\$v1) + (abs(\\$v1) >= 1e30)";

// Dynamic patching: clear subpatch `sub` and fill it with an oscillator and
// a moving azimuth into a panner, a decoder and a binaural decoder after it,
// and their flags and outlets sent to the count and the energy.
std::string refill(const std::string &sub, const std::string &layout, int k) {
    const std::string to = "; pd-" + sub + " ";
    const int order = order_of(layout);
    std::string m = to + "clear" + to + "obj 10 10 osc~ " + std::to_string(200 + 37 * k) + to +
                    "obj 10 40 phasor~ 0." + std::to_string(1 + k) + to + "obj 10 70 ovelpan~ " +
                    std::to_string(order) + to + "obj 10 100 oveldec~ " + layout + to +
                    "obj 10 130 throw~ mix" + to + "obj 10 160 " + flag_bad + to +
                    "obj 10 190 throw~ bad" + to + "connect 0 0 2 0" + to + "connect 1 0 2 1" + to +
                    "connect 5 0 6 0";
    for (int c = 0; c < inlets_of(order); ++c) m += to + "connect 2 " + std::to_string(c) + " 3 " + std::to_string(c);
    for (int o = 0; o < outlets_of(layout); ++o)
        m += to + "connect 3 " + std::to_string(o) + " 4 0" + to + "connect 3 " + std::to_string(o) + " 5 0";
    m += to + "obj 10 220 ovelbin~ " + std::to_string(order) + (k % 3 == 0 ? " -sofa " + kemar_sofa : "");
    for (int c = 0; c < inlets_of(order); ++c) m += to + "connect 2 " + std::to_string(c) + " 7 " + std::to_string(c);
    for (int e = 0; e < 2; ++e)
        m += to + "connect 7 " + std::to_string(e) + " 4 0" + to + "connect 7 " + std::to_string(e) + " 5 0";
    return m;
}

// With `multichannel` (Pd 0.54 and later), every other decoder's chain is
// built in the -m form: one cord per channel set, the feeds split by
// [snake~ out] on the way to the count and the mix.
pd::Patch soak_patch(int seconds, bool multichannel) {
    pd::Patch p;
    // The count of bad samples (rpole~ keeps its state while DSP is off and
    // across rebuilds).
    const int bad_sum = p.obj("rpole~ 1"), bad_snap = p.obj("snapshot~");
    p.connect(bad_sum, 0, bad_snap, 0);
    p.connect(p.obj("catch~ bad"), 0, bad_sum, 0);
    // Panners in groups of four, one group per decoder: the group's outlets
    // fan into the decoder's inlets, where Pd sums them.
    for (int d = 0; d < decoders; ++d) {
        const std::string layout = layouts[d % 7];
        const int order = order_of(layout);
        const bool mc = multichannel && d % 2 == 1;
        const std::string m = mc ? " -m" : "";
        const int cords = mc ? 1 : inlets_of(order); // per channel set
        const int dec = p.obj("oveldec~ " + layout + m);
        // mono, pent and oct: a binaural decoder of orders 1, 2 and 3 too
        const bool binaural = d == 0 || d == 3 || d == 5;
        const int bin = binaural ? p.obj("ovelbin~ " + std::to_string(order) + m) : -1;
        if (binaural) p.connect(p.obj("r soak-sofa"), 0, bin, 0);
        // stereo, hex and the second oct: through AmbiX, orders 1, 2 and 3
        const bool ambix = d == 1 || d == 4 || d == 12;
        const int to_ambix = ambix ? p.obj("ovel2ambix~ " + std::to_string(order) + m) : -1;
        if (ambix) {
            const int back = p.obj("ambix2ovel~ " + std::to_string(order) + m);
            for (int a = 0; a < (mc ? 1 : acns_of(order)); ++a) p.connect(to_ambix, a, back, a);
            for (int c = 0; c < cords; ++c) p.connect(back, c, dec, c);
        }
        // quad, pent and the first oct: turned on the way, orders 1, 2 and 3
        const bool turned = d == 2 || d == 10 || d == 5;
        const int rot = turned ? p.obj("ovelrot~ " + std::to_string(order) + m) : -1;
        if (turned) {
            p.connect(p.obj(order == 1 ? "r rot1" : "r rot23"), 0, rot, 0);
            for (int c = 0; c < cords; ++c) p.connect(rot, c, ambix ? to_ambix : dec, c);
        }
        std::vector<int> pans;
        for (int g = 0; g < 4; ++g) {
            const int k = 4 * d + g;
            const int pan = p.obj("ovelpan~ " + std::to_string(order) + m);
            pans.push_back(pan);
            p.connect(p.obj("osc~ " + std::to_string(110 + 13 * k)), 0, pan, 0);
            p.connect(p.obj("r p" + std::to_string(k)), 0, pan, 0);
            // One in four steered by azimuth and elevation signals, one in
            // four by the azimuth signal alone, the others by messages.
            if (g < 2) p.connect(p.obj("phasor~ 0." + std::to_string(k + 1)), 0, pan, 1);
            if (g == 0) {
                const int lfo = p.obj("osc~ 0.3"), scale = p.obj("*~ 0.6"), shift = p.obj("+~ 0.5");
                p.connect(lfo, 0, scale, 0);
                p.connect(scale, 0, shift, 0);
                p.connect(shift, 0, pan, 2);
            }
            for (int c = 0; c < cords; ++c) p.connect(pan, c, turned ? rot : ambix ? to_ambix : dec, c);
            if (binaural)
                for (int c = 0; c < cords; ++c) p.connect(pan, c, bin, c);
        }
        const int mix = p.obj("throw~ mix"), flag = p.obj(flag_bad);
        // (The -m forms' feeds, one signal each, from [snake~ out].)
        const int feeds = mc ? p.obj("snake~ out " + std::to_string(outlets_of(layout))) : dec;
        if (mc) p.connect(dec, 0, feeds, 0);
        for (int o = 0; o < outlets_of(layout); ++o) {
            p.connect(feeds, o, mix, 0);
            p.connect(feeds, o, flag, 0);
        }
        const int ears = mc && binaural ? p.obj("snake~ out 2") : bin;
        if (mc && binaural) p.connect(bin, 0, ears, 0);
        for (int e = 0; binaural && e < 2; ++e) {
            p.connect(ears, e, mix, 0);
            p.connect(ears, e, flag, 0);
        }
        // quad, pent and oct: a decoder for loudspeakers of our own beside
        // it (an octahedron; a square whose layout changes, crossfaded,
        // twice a second; a 5.0 at its distances)
        const char *const rig = d == 2 ? "ovelrig~ 1 -el 0 0 90 0 180 0 270 0 0 90 0 -90"
                                : d == 3 ? "ovelrig~ 2 0 90 180 270"
                                : d == 5 ? "ovelrig~ 3 0 30 -30 110 -110 -dist 2 2.5 2.5 3 3.1"
                                         : nullptr;
        if (rig) {
            const int r = p.obj(rig + m), L = d == 2 ? 6 : d == 3 ? 4 : 5;
            for (int pan : pans)
                for (int c = 0; c < cords; ++c) p.connect(pan, c, r, c);
            const int rig_feeds = mc ? p.obj("snake~ out " + std::to_string(L)) : r;
            if (mc) p.connect(r, 0, rig_feeds, 0);
            for (int o = 0; o < L; ++o) {
                p.connect(rig_feeds, o, mix, 0);
                p.connect(rig_feeds, o, flag, 0);
            }
            if (d == 3) {
                const int go = p.obj("loadbang"), a = p.obj("metro 500"), b = p.obj("metro 700");
                const int to_a = p.msg("layout 45 135 225 315"), to_b = p.msg("layout 0 90 180 270");
                p.connect(go, 0, a, 0);
                p.connect(go, 0, b, 0);
                p.connect(a, 0, to_a, 0);
                p.connect(b, 0, to_b, 0);
                p.connect(to_a, 0, r, 0);
                p.connect(to_b, 0, r, 0);
            }
        }
        p.connect(flag, 0, bad_sum, 0);
    }

    // The energy of all decoders' outlets, and the samples computed.
    const int mix = p.obj("catch~ mix");
    const int sq = p.obj("*~"), energy = p.obj("rpole~ 1"), energy_snap = p.obj("snapshot~");
    p.connect(mix, 0, sq, 0);
    p.connect(mix, 0, sq, 1);
    p.connect(sq, 0, energy, 0);
    p.connect(energy, 0, energy_snap, 0);
    const int one = p.obj("sig~ 1"), count = p.obj("rpole~ 1"), count_snap = p.obj("snapshot~");
    p.connect(one, 0, count, 0);
    p.connect(count, 0, count_snap, 0);
    p.connect(bad_snap, 0, p.obj("print soak-bad"), 0);
    p.connect(energy_snap, 0, p.obj("print soak-energy"), 0);
    p.connect(count_snap, 0, p.obj("print soak-samples"), 0);

    const int lb = p.obj("loadbang");
    p.connect(lb, 0, p.msg("; pd dsp 1"), 0);

    // Messages: every 5 ms (about 3.4 blocks) an "az" and an "el" to one
    // panner at random, in -0.5 .. 1.5 (an "el" of exactly 0 turns the
    // elevation off).
    const int metro = p.obj("metro 5"), t = p.obj("t b b b");
    p.connect(lb, 0, metro, 0);
    p.connect(metro, 0, t, 0);
    const int who = p.obj("random 64"), name = p.obj("makefilename p%d"), send = p.obj("send");
    p.connect(t, 2, who, 0);
    p.connect(who, 0, name, 0);
    p.connect(name, 0, send, 1);
    const char *sel[] = {"az", "el"};
    for (int m = 0; m < 2; ++m) {
        const int r = p.obj("random 2001"), div = p.obj("/ 1000"), sub = p.obj("- 0.5");
        const int box = p.msg(std::string(sel[m]) + " \\$1"); // $1 escaped as in a file
        p.connect(t, 1 - m, r, 0);
        p.connect(r, 0, div, 0);
        p.connect(div, 0, sub, 0);
        p.connect(sub, 0, box, 0);
        p.connect(box, 0, send, 0);
    }

    // The rotators: every 7 ms a new turn, in -2 .. 2 turns on each axis (a
    // glide under way is often cut short by the next).
    const int rot_metro = p.obj("metro 7"), rt = p.obj("t b b b");
    p.connect(lb, 0, rot_metro, 0);
    p.connect(rot_metro, 0, rt, 0);
    const int ypr = p.obj("pack f f f");
    for (int a = 2; a >= 0; --a) {
        const int r = p.obj("random 4001"), div = p.obj("/ 1000"), sub = p.obj("- 2");
        p.connect(rt, a, r, 0);
        p.connect(r, 0, div, 0);
        p.connect(div, 0, sub, 0);
        p.connect(sub, 0, ypr, a);
    }
    const int ypr_box = p.msg("; rot1 ypr \\$1 \\$2 \\$3; rot23 yaw \\$1");
    p.connect(ypr, 0, ypr_box, 0);

    // DSP off and on.
    const int dsp_metro = p.obj("metro " + std::to_string(dsp_period_ms));
    const int on_later = p.obj("delay " + std::to_string(dsp_off_ms));
    p.connect(lb, 0, dsp_metro, 0);
    const int off = p.msg("; pd dsp 0");
    p.connect(dsp_metro, 0, off, 0);
    p.connect(dsp_metro, 0, on_later, 0);
    p.connect(on_later, 0, p.msg("; pd dsp 1"), 0);

    // Loading SOFA files while audio runs.
    {
        const int metro = p.obj("metro 1100"), count = p.obj("f"), inc = p.obj("+ 1"), mod = p.obj("mod 4"),
                  pick = p.obj("sel 0 1 2 3");
        p.connect(lb, 0, metro, 0);
        p.connect(metro, 0, count, 0);
        p.connect(count, 0, inc, 0);
        p.connect(inc, 0, count, 1);
        p.connect(count, 0, mod, 0);
        p.connect(mod, 0, pick, 0);
        const std::string to = "; soak-sofa sofa";
        const std::string msgs[] = {to + " " + kemar_sofa, to + " " + broken_sofa,
                                    to + " " + broken_sofa + to + " " + kemar_sofa, to};
        for (int k = 0; k < 4; ++k) p.connect(pick, k, p.msg(msgs[k]), 0);
    }

    // Dynamic patching: the two subpatches refilled in turn, each with one of
    // three panner and decoder pairs.
    p.sub("dyn1");
    p.sub("dyn2");
    const int dyn_metro = p.obj("metro " + std::to_string(dyn_period_ms));
    const int counter = p.obj("f"), inc = p.obj("+ 1"), mod = p.obj("mod 6"), pick = p.obj("sel 0 1 2 3 4 5");
    p.connect(lb, 0, dyn_metro, 0);
    p.connect(dyn_metro, 0, counter, 0);
    p.connect(counter, 0, inc, 0);
    p.connect(inc, 0, counter, 1);
    p.connect(counter, 0, mod, 0);
    p.connect(mod, 0, pick, 0);
    const char *dyn_layouts[] = {"oct", "hex", "cube"};
    for (int k = 0; k < 6; ++k)
        p.connect(pick, k, p.msg(refill(k % 2 ? "dyn2" : "dyn1", dyn_layouts[k % 3], k)), 0);

    // The end: the figures, then quit.
    const int end = p.obj("delay " + std::to_string(seconds * 1000)), report = p.obj("t b b b b");
    p.connect(lb, 0, end, 0);
    p.connect(end, 0, report, 0);
    p.connect(report, 3, bad_snap, 0);
    p.connect(report, 2, energy_snap, 0);
    p.connect(report, 1, count_snap, 0);
    p.connect(report, 0, p.msg("; pd quit"), 0);
    return p;
}

// The number that Pd printed after "name: ", or NaN.
double printed(const pd::Run &r, const std::string &name) {
    for (const std::string &l : r.lines())
        if (l.rfind(name + ": ", 0) == 0) return std::strtod(l.c_str() + name.size() + 2, nullptr);
    return std::nan("");
}

double child_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "--valgrind")) {
        std::fprintf(stderr, "usage: soak SECONDS DIR [--valgrind]\n");
        return 2;
    }
    const int seconds = std::atoi(argv[1]);
    const bool valgrind = argc == 4;
    const std::string dir = argv[2], patch = dir + "/soak.pd", log = dir + "/valgrind.log";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const bool multichannel = pd::minor_version() >= 54;
    broken_sofa = dir + "/broken.sofa";
    std::ofstream(broken_sofa) << "not a SOFA file\n";
    soak_patch(seconds, multichannel).save(patch);

    if (valgrind) {
        // Pd under memcheck, through a wrapper that the runner starts as Pd.
        const std::string wrapper = dir + "/pd-under-valgrind";
        const char *supp = std::getenv("OVEL_SOAK_SUPPRESSIONS");
        std::ofstream w(wrapper);
        w << "#!/bin/sh\nexec " << OVEL_VALGRIND << " --tool=memcheck --error-exitcode=99"
          << " --leak-check=full --errors-for-leak-kinds=definite --log-file=" << log
          << (supp && *supp ? std::string(" --suppressions=") + supp : "") << " " << pd::program()
          << " \"$@\"\n";
        w.close();
        chmod(wrapper.c_str(), 0755);
        setenv("OVEL_PD", wrapper.c_str(), 1);
    }

    std::printf("soak: %d panners into %d decoders, %d s of logical time%s%s; patch %s\n", panners,
                decoders, seconds, multichannel ? ", every other chain with -m" : "",
                valgrind ? " under valgrind" : "", patch.c_str());
    std::fflush(stdout);
    const double cpu0 = child_cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    const pd::Run r = pd::run({OVEL_PLUGIN_DIR}, {patch}, std::chrono::seconds(valgrind ? 1800 : 900));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = child_cpu_seconds() - cpu0;

    bool ok = true;
    auto fail = [&](const std::string &why) {
        std::printf("FAILED: %s\n", why.c_str());
        ok = false;
    };
    if (!r.quit_cleanly())
        fail("Pd did not quit cleanly: exit " + std::to_string(r.exit_code) + ", signal " +
             std::to_string(r.signal) + (r.timed_out ? ", timed out" : ""));
    int broken = 0;
    for (const std::string &l : r.problems()) {
        if (l == "error: ovelbin~: " + broken_sofa + ": not a SOFA file: not HDF5, truncated or damaged")
            ++broken;
        else
            fail("Pd said: " + l);
    }
    int loaded = 0;
    for (const std::string &l : r.lines()) loaded += l.find(": " + kemar_sofa + ", 710 directions") != std::string::npos;
    std::printf("soak: SOFA loading: %d sets of the KEMAR file in use, %d errors of the broken file\n", loaded,
                broken);
    if (loaded == 0) fail("no SOFA file loaded");

    const double bad = printed(r, "soak-bad"), energy = printed(r, "soak-energy");
    const double audio = printed(r, "soak-samples") / sample_rate;
    if (bad != 0) fail("samples that are NaN or beyond 1e30 in the mix: " + std::to_string(bad));
    if (!(energy > 0) || !std::isfinite(energy)) fail("energy of the mix: " + std::to_string(energy));
    // DSP is off for 30 ms of every 2 s; the rest must have been computed.
    const double expected = seconds * (1.0 - (double)dsp_off_ms / dsp_period_ms);
    if (!(std::fabs(audio - expected) < 0.01 * seconds + 0.1))
        fail("audio rendered: " + std::to_string(audio) + " s, expected about " + std::to_string(expected));

    std::printf("soak: %.1f s of audio rendered (DSP on), %.2f s CPU of the Pd process, %.1f s wall\n",
                audio, cpu, wall);
    std::printf("soak: real-time factor %.1f (audio seconds per CPU second)%s\n", audio / cpu,
                valgrind ? ", under valgrind" : "");
    if (valgrind) {
        const std::string text = read_file(log);
        const size_t at = text.rfind("ERROR SUMMARY:");
        const std::string summary =
            at == std::string::npos ? "no summary" : text.substr(at, text.find('\n', at) - at);
        std::printf("soak: valgrind: %s (log %s)\n", summary.c_str(), log.c_str());
        if (text.find("ovelpan~.pd") != std::string::npos || text.find("oveldec~.pd") != std::string::npos ||
            text.find("ovelbin~.pd") != std::string::npos || text.find("ovel2ambix~.pd") != std::string::npos ||
            text.find("ambix2ovel~.pd") != std::string::npos || text.find("ovelrot~.pd") != std::string::npos ||
            text.find("ovelrig~.pd") != std::string::npos)
            fail("valgrind's log names our code");
        if (r.exit_code == 99) fail("valgrind reported errors");
    }
    if (!ok) std::printf("Pd's console:\n%s\n", r.console.substr(0, 20000).c_str());
    return ok ? 0 : 1;
}
