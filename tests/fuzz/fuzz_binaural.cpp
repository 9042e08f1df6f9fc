// Fuzz target of the binaural decoder: drives ovelbin~ through the unit host
// layer from arbitrary bytes (the little program of harness.h;
// make_seeds.py writes seeds for it), at sample rates with and without
// filters, turned by `yaw` or not. Besides what harness.h checks on every
// block (guard zones, only the outlets written), it checks that the ears are
// silent at a rate without filters (and one error line is posted), finite
// once no huge sample is within reach, and, while the head was never
// turned, close to a direct convolution in double at a few samples of each
// block. A failed check aborts, as a sanitizer finding does, so libFuzzer
// keeps the input as a crash reproducer.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "binaural.h"
#include "harness.h"

namespace {

using namespace fuzz;

const char *const class_names[] = {"ovelbin~"};

// The expected state: the filters (none: silence), the chain they were made
// for, and the cleaned input of each inlet over the reach of the arithmetic
// (the filter and two of its longest chunks).
struct BinauralModel {
    static constexpr int reach_extra = 2 * 4096;
    const kemar_filter_set *set = nullptr;
    int n = -1;
    float rate = 0;
    bool turned = false;       // a yaw message turned the head: no direct oracle
    long since_huge = 1 << 30; // samples since a huge input (which may overflow a transform)
    std::vector<std::vector<float>> history;
};

struct Subject {
    std::unique_ptr<host::Object> obj;
    int order = 1;
    bool mc = false; // made with -m: one multichannel signal in, the ears out
    BinauralModel bin;
    Chain chain;

    int inlets() const { return ref::binaural_inlets(order); }
};

// The order for a creation number: 2 and 3 are themselves after
// truncation, anything else (NaN, huge) is 1.
int expected_order(float f) { return f >= 2 && f < 4 ? (int)f : 1; }

// An object: its creation arguments, with -m where their count byte's top
// bit is set (then a byte for where among them).
void create(Input &in, std::vector<Subject> &subjects) {
    Subject s;
    const std::vector<host::Arg> args = read_args(in, 3, s.mc);
    s.obj = std::make_unique<host::Object>(class_names[0], s.mc ? with_m(args, in.byte()) : args);
    if (tracing()) std::fprintf(stderr, "create %s%s%s\n", class_names[0], s.mc ? " -m" : "", describe(args).c_str());
    if (s.mc && !host::has_multichannel()) {
        CHECK(!s.obj->created());
        return;
    }
    CHECK(s.obj->created() == !word_first(args));
    if (word_first(args)) return;
    s.order = expected_order(number_first(args));
    CHECK(s.obj->inlets() == (s.mc ? 1 : s.inlets()));
    CHECK(s.obj->outlets() == (s.mc ? 1 : 2));
    subjects.push_back(std::move(s));
}

// "yaw" with no, one or more arguments of any kind, and selectors the class
// does not have; only "yaw" with no argument or a number first is accepted.
void message(Input &in, Subject &s) {
    static const char *const selectors[] = {"yaw", "az", "dsp", "foo", "float", ""};
    const Message m = send_message(in, *s.obj, selectors);
    CHECK(m.accepted == (m.selector == "yaw" && !word_first(m.args)));
    // A whole number of turns (or NaN, or an infinity) leaves the head as it is.
    const float v = m.accepted ? number_first(m.args) : 0.0f;
    if (std::isfinite(v) && v != std::floor(v)) s.bin.turned = true;
}

// A new chain, then a byte for the sample rate (with -m, the byte first).
void dsp(Input &in, Subject &s) {
    static const float rates[] = {44100, 48000, 22050, 96000, 12345, 192000, 32000, 176400, 88200, 44100.5f};
    const int ri = s.mc ? in.byte() : -1;
    std::vector<t_sample *> ptrs;
    if (!s.mc) ptrs = wire(in, s.chain, s.inlets(), 2);
    const float rate = rates[(ri >= 0 ? ri : in.byte()) % (sizeof rates / sizeof *rates)];
    const kemar_filter_set *set = nullptr;
    for (const kemar_filter_set &f : kemar_filter_sets)
        if ((float)f.rate == rate && f.order == s.order) set = &f;
    if (s.mc) {
        multichannel_dsp(in, s.chain, *s.obj, {s.inlets()}, {2}, class_names[0], rate, set ? 0 : 1);
    } else {
        const size_t posted = host::console().size();
        std::vector<host::Perform> chain = s.obj->dsp(ptrs, s.chain.n, rate);
        CHECK(host::console().size() == posted + (set ? 0 : 1));
        host::console().resize(posted); // over millions of inputs the lines would pile up
        take_chain(s.chain, std::move(chain), *s.obj, ptrs);
    }
    BinauralModel &m = s.bin;
    if (!set || set != m.set || s.chain.n != m.n) {
        // new filters start from silence
        m.history.assign(s.inlets(), std::vector<float>(set ? set->length + BinauralModel::reach_extra : 0));
        m.since_huge = 1 << 30;
    }
    m.set = set, m.n = set ? s.chain.n : -1, m.rate = rate;
    if (tracing()) std::fprintf(stderr, "  rate %g: %s\n", rate, set ? "filters" : "none");
}

// Checks one block (see the top); `pick` chooses the samples compared with
// the direct convolution.
void check_block(Subject &s, uint32_t pick) {
    BinauralModel &m = s.bin;
    const int C = s.inlets(), n = s.chain.n;
    const float *left = s.chain.out(0), *right = s.chain.out(1);
    if (!m.set) {
        for (int k = 0; k < n; ++k) CHECK(bits(left[k]) == 0 && bits(right[k]) == 0);
        return;
    }
    const int L = m.set->length, H = L + BinauralModel::reach_extra;
    bool huge = false;
    for (int c = 0; c < C; ++c) {
        std::vector<float> &h = m.history[c];
        const float *x = inlet_before(c);
        for (int k = 0; k < n; ++k) {
            const float v = ref::binaural_cleaned(x[k]);
            huge |= std::fabs(v) > 1e30f;
            h.push_back(v);
        }
        if ((int)h.size() > H + n) h.erase(h.begin(), h.end() - (H + n));
    }
    m.since_huge = huge ? 0 : m.since_huge + n;
    if (m.since_huge <= H) return;
    for (int k = 0; k < n; ++k) CHECK(std::isfinite(left[k]) && std::isfinite(right[k]));
    if (m.turned || n == 0) return;
    // A few samples against the direct convolution, within float rounding of
    // the largest input in reach (which the transforms spread).
    const int at[] = {0, n - 1, (int)(pick % n), (int)((pick >> 16) % n)};
    double tol = 1e-35;
    for (int c = 0; c < C; ++c) {
        double taps = 0, peak = 0;
        for (int j = 0; j < L; ++j) taps += std::fabs(m.set->left[(size_t)c * L + j]);
        for (float v : m.history[c]) peak = std::max(peak, (double)std::fabs(v));
        tol += 1e-4 * taps * peak;
    }
    for (int k : at) {
        double a = 0, b = 0;
        for (int c = 0; c < C; ++c) {
            const std::vector<float> &h = m.history[c];
            const int now = (int)h.size() - n + k;
            double sum = 0;
            for (int j = 0; j < L; ++j) sum += (double)m.set->left[(size_t)c * L + j] * h[now - j];
            (ref::sin_type(s.order, c) ? b : a) += sum;
        }
        CHECK(std::fabs(left[k] - (a + b)) <= tol);
        CHECK(std::fabs(right[k] - (a - b)) <= tol);
    }
}

// A block (its record changes as the engine runs: none of it is kept),
// then 4 bytes that pick the samples checked.
void run(Input &in, Subject &s) {
    if (run_block(in, s.chain, *s.obj, 0, class_names[0])) check_block(s, in.u32());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    load(class_names);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return program<Subject>(data, size, create, message, dsp, run);
}
