// Fuzz target of the scene rotator: drives ovelrot~ through the unit host
// layer from arbitrary bytes (the little program of harness.h;
// make_seeds_rotator.py writes seeds for it), of any order argument, with
// yaw, pitch, roll and ypr of any value among the blocks, and outlets on
// inlets' buffers. Besides what harness.h checks on every block (guard
// zones, only the outlets written, the record's order and angles kept by
// the block), it checks that W is its inlet bit for bit; that before any
// turn every outlet is its inlet bit for bit; and that no turn or glide
// makes a pair (X Y Z at first order) longer than it came in, as neither a
// rotation nor a straight path between two can. A failed check aborts, as a
// sanitizer finding does, so libFuzzer keeps the input as a crash
// reproducer.

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace fuzz;

const char *const class_names[] = {"ovelrot~"};

// The order for a creation number, as for the panner.
int expected_order(float f) { return f >= 2 && f < 4 ? (int)f : 1; }
int channels(int order) { return order == 1 ? 4 : 2 * order + 1; }

struct Subject {
    std::unique_ptr<host::Object> obj;
    int order = 1;
    bool mc = false;     // made with -m: one multichannel signal in, one out
    bool turned = false; // a turn was ever asked for
    Chain chain;
};

void create(Input &in, std::vector<Subject> &subjects) {
    Subject s;
    // (with -m where the count byte's top bit is set, then a byte for where)
    const std::vector<host::Arg> args = read_args(in, 2, s.mc);
    s.obj = std::make_unique<host::Object>(class_names[0], s.mc ? with_m(args, in.byte()) : args);
    if (tracing()) std::fprintf(stderr, "create ovelrot~%s%s\n", s.mc ? " -m" : "", describe(args).c_str());
    if (s.mc && !host::has_multichannel()) {
        CHECK(!s.obj->created());
        return;
    }
    if (!s.obj->created()) return;
    s.order = expected_order(number_first(args));
    CHECK(s.obj->inlets() == (s.mc ? 1 : channels(s.order)));
    CHECK(s.obj->outlets() == (s.mc ? 1 : channels(s.order)));
    subjects.push_back(std::move(s));
}

// Its own messages (ypr with up to two numbers given, the rest 0), others
// it must refuse.
void message(Input &in, Subject &s) {
    static const char *const selectors[] = {"yaw", "pitch", "roll", "ypr", "az", "dsp", "foo", ""};
    const Message m = send_message(in, *s.obj, selectors);
    const std::string &sel = m.selector;
    const std::vector<host::Arg> &args = m.args;
    const bool accepted = m.accepted;
    const bool own = sel == "yaw" || sel == "pitch" || sel == "roll" || sel == "ypr";
    // the arguments the method takes (one, ypr three) numbers; Pd ignores any beyond
    bool numbers = true;
    for (size_t k = 0; k < args.size() && k < (sel == "ypr" ? 3u : 1u); ++k)
        numbers &= std::holds_alternative<float>(args[k]);
    CHECK(accepted == (own && numbers));
    if (accepted) s.turned = true;
}

void dsp(Input &in, Subject &s) {
    const int C = channels(s.order);
    if (s.mc) {
        multichannel_dsp(in, s.chain, *s.obj, {C}, {C}, class_names[0]);
        return;
    }
    const std::vector<t_sample *> ptrs = wire(in, s.chain, C, C);
    take_chain(s.chain, s.obj->dsp(ptrs, s.chain.n, 44100), *s.obj, ptrs);
}

// |v|^2 of channels [first, first + count) at sample j, in double; false
// where a sample is not finite or not below `limit`.
bool length2(const float *const *ch, int first, int count, int j, double &out, double limit) {
    out = 0;
    for (int c = first; c < first + count; ++c) {
        const double v = ch[c][j];
        if (!(std::fabs(v) < limit)) return false;
        out += v * v;
    }
    return true;
}

void run(Input &in, Subject &s) {
    // The record's header, scalar inlet, order and angles: no block changes them.
    const size_t kept = sizeof(t_object) + 32;
    if (!run_block(in, s.chain, *s.obj, kept, class_names[0])) return;
    const int C = channels(s.order), n = s.chain.n;
    const float *x[7], *y[7];
    for (int c = 0; c < C; ++c) x[c] = inlet_before(c), y[c] = s.chain.out(c);
    for (int j = 0; j < n; ++j) CHECK(bits(y[0][j]) == bits(x[0][j]));
    if (!s.turned) {
        for (int c = 1; c < C; ++c)
            for (int j = 0; j < n; ++j) CHECK(bits(y[c][j]) == bits(x[c][j]));
        return;
    }
    // the groups that turn together: X Y Z, or each pair
    const int groups = s.order == 1 ? 1 : s.order, size = s.order == 1 ? 3 : 2;
    for (int g = 0; g < groups; ++g)
        for (int j = 0; j < n; ++j) {
            double a, b;
            // inputs well within range, so that no output can overflow
            if (!length2(x, 1 + size * g, size, j, a, 1e18)) continue;
            CHECK(length2(y, 1 + size * g, size, j, b, 1e19));
            CHECK(b <= a * (1 + 4e-6) + 1e-80);
        }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    load(class_names);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return program<Subject>(data, size, create, message, dsp, run);
}
