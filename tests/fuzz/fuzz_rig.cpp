// Fuzz target of ovelrig~: drives it through the unit host layer from
// arbitrary bytes (the little program of harness.h; make_seeds_rig.py writes
// seeds for it): creation from any order, angles (pairs after -el), -inphase
// and -dist with any numbers and words, then report and layout messages, dsp
// rebuilds with outlets on inlets' buffers, and blocks of hostile samples.
// Besides what harness.h checks on every block, it checks that a refused
// layout says why in one console line and leaves no object, that a created
// one has the order's inlets and one outlet per loudspeaker, and, while no
// crossfade runs and no distances delay the feeds, that every feed is the
// float sum of the inlets times the object's own gains, in ascending inlet
// order, to the bit. A failed check aborts, as a sanitizer finding does, so
// libFuzzer keeps the input as a crash reproducer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "records.h"

namespace {

using namespace fuzz;

const char *const class_names[] = {"ovelrig~"};
constexpr int max_speakers = max_signals - 7;

int expected_order(float f) { return f >= 2 && f < 4 ? (int)f : 1; }
int channels(int order) { return order == 1 ? 4 : 2 * order + 1; }

struct Subject {
    std::unique_ptr<host::Object> obj;
    int inlets = 0, outlets = 0;
    Chain chain;
    const RigRecord &rec() const { return obj->as<RigRecord>(); }
};

// Byte 0 of an object: its flags (bit 0 -el, bit 1 -inphase, bit 2 -dist
// with numbers of its own); then the order and the angles as arguments.
void create(Input &in, std::vector<Subject> &subjects) {
    const uint8_t flags = in.byte();
    std::vector<host::Arg> args = read_args(in, 1 + 2 * max_speakers);
    if (flags & 1) args.insert(args.begin() + (args.empty() ? 0 : 1), std::string("-el"));
    if (flags & 2) args.push_back(std::string("-inphase"));
    if (flags & 4) {
        args.push_back(std::string("-dist"));
        for (const host::Arg &a : read_args(in, max_speakers)) args.push_back(a);
    }
    const size_t before = host::console().size();
    Subject s;
    s.obj = std::make_unique<host::Object>(class_names[0], args);
    if (tracing()) std::fprintf(stderr, "create ovelrig~%s: %s\n", describe(args).c_str(), s.obj->created() ? "made" : "refused");
    if (!s.obj->created()) {
        CHECK(host::console().size() == before + 1);
        CHECK(host::console().back().rfind("error: ovelrig~: ", 0) == 0);
        return;
    }
    CHECK(!word_first(args));
    s.inlets = channels(expected_order(number_first(args)));
    s.outlets = s.rec().speakers;
    CHECK(s.obj->inlets() == s.inlets);
    CHECK(s.obj->outlets() == s.outlets);
    CHECK(s.rec().channels == s.inlets && s.rec().order == expected_order(number_first(args)));
    if (s.inlets + s.outlets > max_signals) return; // (more than the harness wires)
    subjects.push_back(std::move(s));
}

// report and layout are taken (a bad layout says why and changes nothing),
// anything else is refused.
void message(Input &in, Subject &s) {
    static const char *const selectors[] = {"report", "layout", "dsp", "foo", "layout", "report"};
    const Message m = send_message(in, *s.obj, selectors);
    CHECK(m.accepted == (m.selector == "report" || m.selector == "layout"));
}

void dsp(Input &in, Subject &s) {
    const std::vector<t_sample *> ptrs = wire(in, s.chain, s.inlets, s.outlets);
    // (In a Pd with multichannel signals, as Pd calls a multichannel
    // class: every cord of one channel.)
    std::vector<host::Perform> chain;
    if (host::has_multichannel()) {
        std::vector<host::Object::Input> ins;
        std::vector<host::Object::Output> outs;
        for (int k = 0; k < s.inlets; ++k) ins.push_back({ptrs[k], 1});
        for (int k = 0; k < s.outlets; ++k) outs.push_back({ptrs[s.inlets + k], 1});
        chain = s.obj->dsp(ins, outs, s.chain.n, 44100);
    } else {
        chain = s.obj->dsp(ptrs, s.chain.n, 44100);
    }
    // One routine with the record and the block length; the buffers are
    // the record's, as the dsp call gave them.
    CHECK(chain.size() == 1);
    CHECK(chain[0].count == 2 && chain[0].word(1) == (t_int)s.obj->record() && chain[0].word(2) == s.chain.n);
    for (int k = 0; k < s.inlets + s.outlets; ++k) CHECK(s.rec().ins[k] == ptrs[k]);
    s.chain.perform = std::move(chain[0]);
    s.chain.ready = true;
}

void run(Input &in, Subject &s) {
    const bool plain = s.rec().fade_len == 0 && s.rec().distance == nullptr;
    if (!run_block(in, s.chain, *s.obj, offsetof(RigRecord, with_elevation), class_names[0]) || !plain) return;
    const float *g = s.rec().gains;
    for (int o = 0; o < s.outlets; ++o, g += s.inlets) {
        const float *out = s.chain.out(o);
        for (int j = 0; j < s.chain.n; ++j) {
            float acc = inlet_before(0)[j] * g[0];
            for (int c = 1; c < s.inlets; ++c) acc = acc + inlet_before(c)[j] * g[c];
            CHECK(same(out[j], acc));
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
