// Fuzz target of the panner and the decoder: drives ovelpan~ and oveldec~
// through the unit host layer from arbitrary bytes (the little program of
// harness.h; make_seeds.py writes seeds for it) and checks every input
// against what a patch may rely on. Up to three objects with creation
// arguments of every kind, then messages, dsp rebuilds with random buffer
// sharing, placement and block lengths 0 to 8192, and blocks of hostile
// samples. Besides what harness.h checks on every block (guard zones, only
// the outlets written, the record kept: the panner's up to its steering
// memory), it checks:
//   - the decoder's outlets equal a double-precision computation of the
//     weighted sums from a table of our own, to the bit;
//   - the panner's record never holds NaN, its steering memory follows the
//     steering rule, W is 0.707·S to the bit, and finite input at a finite
//     direction gives finite outputs close to the encoding equations.
// A failed check aborts, as a sanitizer finding does, so libFuzzer keeps the
// input as a crash reproducer.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "records.h"

namespace {

using namespace fuzz;

constexpr double pi = 3.141592653589793;

// ---------------------------------------------------------------- decoder oracle

// Each layout's weights, written out again here independently of the
// external: rows are outlets, columns the inlets W X Y Z or W X Y U V P Q;
// 0 means "no term" (no layout has a weight of 0).
struct Weights {
    const char *name;
    int inlets, outlets;
    double w[8][7];
};
const Weights decoder_layouts[] = {
    {"mono", 4, 1, {{0.707}}},
    {"stereo", 4, 2, {{0.707, 0, 0.5}, {0.707, 0, -0.5}}},
    {"quad", 4, 4,
     {{0.3536, 0.1768, 0.1768}, {0.3536, -0.1768, 0.1768}, {0.3536, -0.1768, -0.1768},
      {0.3536, 0.1768, -0.1768}}},
    {"pent", 5, 5,
     {{0.405, 0.32, 0.31, 0.085, 0.125}, {0.405, 0.32, -0.31, 0.085, -0.125}, {0.085, 0.04},
      {0.635, -0.335, 0.38, -0.08, 0.08}, {0.635, -0.335, -0.28, -0.08, -0.08}}},
    {"hex", 5, 6,
     {{0.2357, 0.1987, 0.1147, 0.0321, 0.0556}, {0.2357, 0, 0.2294, -0.0642},
      {0.2357, -0.1987, 0.1147, 0.0321, -0.0556}, {0.2357, -0.1987, -0.1147, 0.0321, 0.0556},
      {0.2357, 0, -0.2294, -0.0642}, {0.2357, 0.1987, -0.1147, 0.0321, -0.0556}}},
    {"oct", 7, 8,
     {{0.1768, 0.1732, 0.0718, 0.053, 0.053, 0.0048, 0.0115},
      {0.1768, 0.0718, 0.1732, -0.053, 0.053, -0.0115, -0.0048},
      {0.1768, -0.0718, 0.1732, -0.053, -0.053, 0.0048, -0.0115},
      {0.1768, -0.1732, 0.0718, 0.053, -0.053, -0.0115, 0.0048},
      {0.1768, -0.1732, -0.0718, 0.053, 0.053, -0.0048, -0.0115},
      {0.1768, -0.0718, -0.1732, -0.053, 0.053, 0.0115, 0.0048},
      {0.1768, 0.0718, -0.1732, -0.053, -0.053, -0.0048, 0.0115},
      {0.1768, 0.1732, -0.0718, 0.053, -0.053, 0.0115, -0.0048}}},
    {"cube", 4, 8,
     {{0.1768, 0.0722, 0.0722, -0.0722}, {0.1768, 0.0722, 0.0722, 0.0722},
      {0.1768, -0.0722, 0.0722, -0.0722}, {0.1768, -0.0722, 0.0722, 0.0722},
      {0.1768, -0.0722, -0.0722, -0.0722}, {0.1768, -0.0722, -0.0722, 0.0722},
      {0.1768, 0.0722, -0.0722, -0.0722}, {0.1768, 0.0722, -0.0722, 0.0722}}},
};

// The layout a patch gets from these creation arguments: the first one's
// text, if it is exactly a layout name; otherwise (numbers, other words, no
// argument) mono.
const Weights &expected_layout(const std::vector<host::Arg> &args) {
    if (!args.empty())
        if (auto s = std::get_if<std::string>(&args[0]))
            for (const Weights &l : decoder_layouts)
                if (*s == l.name) return l;
    return decoder_layouts[0];
}

// One outlet's terms: the inlets it sums, with their weights, in order.
struct Terms {
    int count = 0;
    int inlet[7];
    double weight[7];
};
Terms terms_of(const Weights &l, int o) {
    Terms t;
    for (int i = 0; i < l.inlets; ++i)
        if (l.w[o][i] != 0) t.inlet[t.count] = i, t.weight[t.count++] = l.w[o][i];
    return t;
}

// ---------------------------------------------------------------- panner oracle

// The number of outlets for a creation number: truncation toward zero gives
// the order; 2 and 3 are themselves, anything else (NaN, huge) first order.
int expected_panner_outlets(float f) {
    if (f >= 2 && f < 3) return 5;
    if (f >= 3 && f < 4) return 7;
    return 4;
}

// The message state as the messages define it, tracked here to check the
// record against.
struct PannerModel {
    double el_value = 0, az_rad = 0, el_rad = 0;
    float prev_az = 0, prev_el = 0;
};

// ---------------------------------------------------------------- objects

const char *const class_names[] = {"oveldec~", "ovelpan~"};

struct Subject {
    bool panner;
    bool mc = false; // made with -m: one multichannel signal per channel set
    std::unique_ptr<host::Object> obj;
    const Weights *layout = nullptr; // decoder
    int order = 1;                   // panner: 1, 2 or 3
    PannerModel model;
    Chain chain;

    int inlets() const { return panner ? 3 : layout->inlets; }
    int outlets() const { return panner ? (order == 1 ? 4 : 2 * order + 1) : layout->outlets; }
};

// Byte 0 of an object: bit 0 set, a panner, else a decoder; bit 1 set, with
// -m (then a byte for where among the arguments); then its creation
// arguments.
void create(Input &in, std::vector<Subject> &subjects) {
    Subject s;
    const uint8_t kind = in.byte();
    s.panner = kind & 1;
    s.mc = kind & 2;
    const std::vector<host::Arg> args = read_args(in, 3);
    s.obj = std::make_unique<host::Object>(class_names[s.panner], s.mc ? with_m(args, in.byte()) : args);
    if (tracing())
        std::fprintf(stderr, "create %s%s%s\n", class_names[s.panner], s.mc ? " -m" : "", describe(args).c_str());
    if (s.mc && !host::has_multichannel()) {
        CHECK(!s.obj->created());
        return;
    }
    if (s.panner) {
        CHECK(s.obj->created() == !word_first(args));
        if (word_first(args)) return;
        const int outs = expected_panner_outlets(number_first(args));
        CHECK(s.obj->outlets() == (s.mc ? 1 : outs));
        CHECK(s.obj->inlets() == 3);
        s.order = outs == 4 ? 1 : (outs - 1) / 2;
        const PannerRecord &r = s.obj->as<PannerRecord>();
        CHECK(r.el_value == 0 && r.az_rad == 0 && r.el_rad == 0);
        CHECK(bits(r.prev_az_sig) == 0 && bits(r.prev_el_sig) == 0);
    } else {
        CHECK(s.obj->created());
        s.layout = &expected_layout(args);
        CHECK(s.obj->inlets() == (s.mc ? 1 : s.layout->inlets));
        CHECK(s.obj->outlets() == (s.mc ? 1 : s.layout->outlets));
    }
    subjects.push_back(std::move(s));
}

void check_panner_record(const Subject &s) {
    const PannerRecord &r = s.obj->as<PannerRecord>();
    CHECK(!std::isnan(r.el_value) && !std::isnan(r.az_rad) && !std::isnan(r.el_rad));
    CHECK(!std::isnan(r.prev_az_sig) && !std::isnan(r.prev_el_sig));
    CHECK(std::memcmp(&r.el_value, &s.model.el_value, sizeof(double)) == 0);
    CHECK(std::memcmp(&r.az_rad, &s.model.az_rad, sizeof(double)) == 0);
    CHECK(std::memcmp(&r.el_rad, &s.model.el_rad, sizeof(double)) == 0);
    CHECK(bits(r.prev_az_sig) == bits(s.model.prev_az));
    CHECK(bits(r.prev_el_sig) == bits(s.model.prev_el));
}

// "az" and "el" with no, one or more arguments of any kind, and selectors
// the classes do not have. Only a panner's "az"/"el" with no argument or a
// number first is accepted; a NaN argument changes nothing.
void message(Input &in, Subject &s) {
    static const char *const selectors[] = {"az", "el", "dsp", "foo", "float", ""};
    const Message m = send_message(in, *s.obj, selectors);
    CHECK(m.accepted == (s.panner && (m.selector == "az" || m.selector == "el") && !word_first(m.args)));
    if (!m.accepted) return;
    const float v = number_first(m.args);
    if (!std::isnan(v)) {
        if (m.selector == "az") {
            s.model.az_rad = (double)(v * 2.0f) * pi;
        } else {
            s.model.el_value = v;
            s.model.el_rad = ((double)v - 0.5) * pi;
        }
    }
    check_panner_record(s);
}

// With -m the panner's input and steering stay single signals.
void dsp(Input &in, Subject &s) {
    if (s.mc) {
        if (s.panner)
            multichannel_dsp(in, s.chain, *s.obj, {1, 1, 1}, {s.outlets()}, class_names[1]);
        else
            multichannel_dsp(in, s.chain, *s.obj, {s.inlets()}, {s.outlets()}, class_names[0]);
        return;
    }
    const std::vector<t_sample *> ptrs = wire(in, s.chain, s.inlets(), s.outlets());
    take_chain(s.chain, s.obj->dsp(ptrs, s.chain.n, 44100), *s.obj, ptrs);
}

// Checks one block of a decoder against the weighted sums: an outlet at a
// time, each term over the whole block, in the order of the sum.
void check_decoder_block(const Subject &s) {
    static std::vector<double> sums(max_block);
    double *sum = sums.data();
    const Weights &l = *s.layout;
    const int n = s.chain.n;
    for (int o = 0; o < l.outlets; ++o) {
        const Terms t = terms_of(l, o);
        const float *x = inlet_before(t.inlet[0]);
        for (int k = 0; k < n; ++k) sum[k] = x[k] * t.weight[0];
        for (int j = 1; j < t.count; ++j) {
            const float *x = inlet_before(t.inlet[j]);
            const double w = t.weight[j];
            for (int k = 0; k < n; ++k) sum[k] = sum[k] + x[k] * w;
        }
        const float *out = s.chain.out(o);
        for (int k = 0; k < n; ++k) CHECK(same(out[k], (float)sum[k]));
    }
}

// Checks one block of a panner: the steering memory, W to the bit, and the
// other channels where input and direction are finite.
void check_panner_block(Subject &s) {
    const int O = s.outlets(), N = s.order;
    const float *sig = inlet_before(0), *azi = inlet_before(1), *ele = inlet_before(2);
    const float *out[7];
    for (int c = 0; c < O; ++c) out[c] = s.chain.out(c);
    PannerModel &m = s.model;
    // The direction's factors, kept while the direction stays (as it does
    // under message steering and constant signals).
    float last_az = nan_f, last_el = nan_f;
    double cos_h[4], sin_h[4], ce_h[4], sin_el = 0;
    for (int k = 0; k < s.chain.n; ++k) {
        const float S = sig[k], a = azi[k], e = ele[k];
        float A = (float)((double)(a * 2.0f) * pi), E = (float)(((double)e - 0.5) * pi);
        if (std::isnan(A)) A = m.prev_az;
        if (std::isnan(E)) E = m.prev_el;
        float az, el; // el = 0 for a horizontal source
        if (E != m.prev_el) {
            az = A, el = E;
        } else if (A != m.prev_az) {
            az = A, el = 0;
        } else {
            az = (float)m.az_rad, el = m.el_value != 0 ? (float)m.el_rad : 0.0f;
        }
        m.prev_az = A;
        m.prev_el = E;

        float y[7];
        for (int c = 0; c < O; ++c) y[c] = out[c][k];
        CHECK(same(y[0], (float)((double)S * 0.707)));
        if (!std::isfinite(S) || !std::isfinite(az) || !std::isfinite(el)) continue;
        // Each float rounding costs at most half an ulp of |S|; a few of them
        // stay far below this bound, which any wrong angle or channel exceeds.
        const double tol = std::fabs((double)S) * 1e-6 + 1e-44;
        if (bits(az) != bits(last_az) || bits(el) != bits(last_el)) {
            last_az = az, last_el = el;
            double ce;
            sincos((double)el, &sin_el, &ce); // as sin() and cos(), in one call
            ce_h[0] = 1;
            for (int h = 1; h <= N; ++h) {
                ce_h[h] = ce_h[h - 1] * ce;
                sincos(h * (double)az, &sin_h[h], &cos_h[h]);
            }
        }
        double want[7];
        for (int h = 1; h <= N; ++h) {
            want[2 * h - 1] = cos_h[h] * S * ce_h[h];
            want[2 * h] = sin_h[h] * S * ce_h[h];
        }
        if (N == 1) want[3] = sin_el * S;
        for (int c = 1; c < O; ++c) {
            CHECK(std::isfinite(y[c]));
            CHECK(std::fabs(y[c] - want[c]) <= tol);
        }
    }
    check_panner_record(s);
}

// A block: the decoder's record must stay as it is, the panner's up to its
// steering memory.
void run(Input &in, Subject &s) {
    const size_t kept = s.panner ? offsetof(PannerRecord, prev_az_sig) : sizeof(DecoderRecord);
    if (!run_block(in, s.chain, *s.obj, kept, class_names[s.panner])) return;
    if (s.panner)
        check_panner_block(s);
    else
        check_decoder_block(s);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    load(class_names);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return program<Subject>(data, size, create, message, dsp, run);
}
