// Fuzz target of the AmbiX converters: drives ovel2ambix~ and ambix2ovel~
// through the unit host layer from arbitrary bytes (the little program of
// harness.h; make_seeds.py writes seeds for it), of any order argument, up
// to 23 signals of which outlets share inlets' buffers. Besides what
// harness.h checks on every block (guard zones, only the outlets written,
// the record kept), it checks that each outlet is its one inlet times its
// factor, computed here from a table of our own in double and rounded once,
// to the bit: a copy's bits for factor 1, +0.0 for a channel with no
// counterpart. A failed check aborts, as a sanitizer finding does, so
// libFuzzer keeps the input as a crash reproducer.

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "records.h"

namespace {

using namespace fuzz;

const char *const class_names[] = {"ovel2ambix~", "ambix2ovel~"};

// The order for a creation number, as for the panner: 2 and 3 are
// themselves after truncation, anything else (NaN, huge) is 1.
int expected_order(float f) { return f >= 2 && f < 4 ? (int)f : 1; }

// Our channel set of each order (W X Y Z / W X Y U V / W X Y U V P Q) and
// the ACN channel each of its channels goes to, with the factor there
// (SN3D: sqrt(3)/2 at degree 2, sqrt(5/8) at degree 3; W undoes 0.707).
const int acn_of[3][7] = {{0, 3, 1, 2}, {0, 3, 1, 8, 4}, {0, 3, 1, 8, 4, 15, 9}};
double to_ambix(int acn) {
    return acn == 0 ? 1 / 0.707 : acn == 4 || acn == 8 ? std::sqrt(3.0) / 2 : acn == 9 || acn == 15 ? std::sqrt(0.625) : 1;
}
double to_ovel(int acn) {
    return acn == 0 ? 0.707 : acn == 4 || acn == 8 ? std::sqrt(4.0 / 3) : acn == 9 || acn == 15 ? std::sqrt(1.6) : 1;
}
int ours(int order) { return order == 1 ? 4 : 2 * order + 1; }
int acns(int order) { return (order + 1) * (order + 1); }

struct Subject {
    bool into_ambix; // ovel2ambix~, else ambix2ovel~
    std::unique_ptr<host::Object> obj;
    int order = 1;
    bool mc = false; // made with -m: one multichannel signal in, one out
    Chain chain;

    int inlets() const { return into_ambix ? ours(order) : acns(order); }
    int outlets() const { return into_ambix ? acns(order) : ours(order); }
};

// Byte 0 of an object: bit 0 clear, ovel2ambix~, set, ambix2ovel~; bit 1
// set, with -m (then a byte for where among the arguments); then its
// creation arguments.
void create(Input &in, std::vector<Subject> &subjects) {
    Subject s;
    const uint8_t b = in.byte();
    const int kind = b & 1;
    s.into_ambix = kind == 0;
    s.mc = b & 2;
    const std::vector<host::Arg> args = read_args(in, 3);
    s.obj = std::make_unique<host::Object>(class_names[kind], s.mc ? with_m(args, in.byte()) : args);
    if (tracing())
        std::fprintf(stderr, "create %s%s%s\n", class_names[kind], s.mc ? " -m" : "", describe(args).c_str());
    if (s.mc && !host::has_multichannel()) {
        CHECK(!s.obj->created());
        return;
    }
    CHECK(s.obj->created() == !word_first(args));
    if (word_first(args)) return;
    s.order = expected_order(number_first(args));
    CHECK(s.obj->inlets() == (s.mc ? 1 : s.inlets()));
    CHECK(s.obj->outlets() == (s.mc ? 1 : s.outlets()));
    CHECK(s.obj->as<ConverterRecord>().order == s.order);
    subjects.push_back(std::move(s));
}

// The converters take no message at all.
void message(Input &in, Subject &s) {
    static const char *const selectors[] = {"az", "el", "yaw", "dsp", "foo", "float", ""};
    CHECK(!send_message(in, *s.obj, selectors).accepted);
}

void dsp(Input &in, Subject &s) {
    if (s.mc) {
        multichannel_dsp(in, s.chain, *s.obj, {s.inlets()}, {s.outlets()}, class_names[!s.into_ambix]);
        return;
    }
    const std::vector<t_sample *> ptrs = wire(in, s.chain, s.inlets(), s.outlets());
    take_chain(s.chain, s.obj->dsp(ptrs, s.chain.n, 44100), *s.obj, ptrs);
}

// A block: the record stays as it is, and each outlet comes from its one
// inlet.
void run(Input &in, Subject &s) {
    if (!run_block(in, s.chain, *s.obj, sizeof(ConverterRecord), class_names[!s.into_ambix])) return;
    const int N = s.order;
    for (int o = 0; o < s.outlets(); ++o) {
        int from = -1; // the inlet
        double k = 1;
        if (s.into_ambix) {
            for (int i = 0; i < ours(N); ++i)
                if (acn_of[N - 1][i] == o) from = i, k = to_ambix(o);
        } else {
            from = acn_of[N - 1][o], k = to_ovel(from);
        }
        const float *out = s.chain.out(o), *x = from < 0 ? nullptr : inlet_before(from);
        for (int j = 0; j < s.chain.n; ++j) {
            if (from < 0)
                CHECK(bits(out[j]) == 0);
            else if (k == 1)
                CHECK(bits(out[j]) == bits(x[j]));
            else
                CHECK(same(out[j], (float)((double)x[j] * k)));
        }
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
