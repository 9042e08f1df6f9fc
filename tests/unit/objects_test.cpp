// Both classes on the test host, from one table each: what setup registers,
// and what creation stores and builds (the record's settings, the inlets and
// outlets, the argument vector of the dsp chain).

#include <cstddef>
#include <string>
#include <utility>

#include "common.h"
#include "records.h"
#include "reference.h"

using host::Arg;
using host::Object;
using test::Buffers;
using test::inf_f;
using test::nan_f;

namespace {

struct SetupCase {
    const char *name;
    size_t size;
    std::vector<t_atomtype> creation_codes;
    std::vector<std::pair<const char *, std::vector<t_atomtype>>> methods; // in any order
    int signal_onset;
    const char *banner; // the start of the line setup posts
};

void PrintTo(const SetupCase &c, std::ostream *os) { *os << c.name; }

class ObjectSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(ObjectSetup, RegistersClassMethodsAndSignalInletAndPostsBannerOnce) {
    const SetupCase &c = GetParam();
    t_class *cls = host::load(host::plugin_dir(), c.name);
    EXPECT_EQ(cls->size, c.size);
    EXPECT_EQ(cls->flags, test::multichannel_flags());
    EXPECT_NE(cls->destructor, nullptr); // it frees the -m form's buffer of zeros
    EXPECT_EQ(cls->args, c.creation_codes);
    EXPECT_EQ(cls->methods.size(), c.methods.size());
    for (const auto &[selector, codes] : c.methods) {
        const host::Method *m = host::find_method(cls, selector);
        ASSERT_NE(m, nullptr) << selector;
        EXPECT_EQ(m->args, codes) << selector;
    }
    EXPECT_EQ(cls->signal_onset, c.signal_onset);

    auto banners = [&] {
        int count = 0;
        for (const std::string &line : host::console()) count += line.rfind(c.banner, 0) == 0;
        return count;
    };
    EXPECT_EQ(banners(), 1);
    host::load(host::plugin_dir(), c.name); // loaded once, as Pd does
    EXPECT_EQ(banners(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, ObjectSetup,
    ::testing::Values(
        // A_CANT: no message may call the dsp method.
        SetupCase{"ovelpan~", sizeof(PannerRecord), {A_GIMME},
                  {{"dsp", {A_CANT}}, {"az", {A_DEFFLOAT}}, {"el", {A_DEFFLOAT}}},
                  (int)offsetof(PannerRecord, scalar_in), "[ovelpan~] v. 1 (2015) for Pd"},
        SetupCase{"oveldec~", sizeof(DecoderRecord), {A_GIMME}, {{"dsp", {A_CANT}}},
                  (int)offsetof(DecoderRecord, scalar_in), "[oveldec~] v. 1 (2015) for Pd"}),
    [](const auto &info) { return std::string(info.param.name).substr(0, 7); });

// A creation: for a panner the order it stores (outlets by that order), for
// a decoder the layout it gives.
struct CreationCase {
    const char *name;
    std::vector<Arg> args;
    int32_t order;      // ovelpan~
    const char *layout; // oveldec~
};

void PrintTo(const CreationCase &c, std::ostream *os) {
    *os << c.name;
    for (const Arg &a : c.args) {
        if (auto f = std::get_if<float>(&a))
            *os << ' ' << *f;
        else
            *os << " \"" << std::get<std::string>(a).substr(0, 20) << '"';
    }
}

class ObjectCreation : public ::testing::TestWithParam<CreationCase> {};

TEST_P(ObjectCreation, StoresItsSettingsAndBuildsInletsOutletsAndArgumentVector) {
    const CreationCase &c = GetParam();
    const bool panner = c.name == std::string("ovelpan~");
    Object x(c.name, c.args);
    ASSERT_TRUE(x.created());
    int inlets, outlets;
    if (panner) {
        const PannerRecord &r = x.as<PannerRecord>();
        EXPECT_EQ(r.order, c.order);
        EXPECT_EQ(r.scalar_in, 0.0f);
        EXPECT_EQ(r.el_value, 0.0);
        EXPECT_EQ(r.az_rad, 0.0);
        EXPECT_EQ(r.el_rad, 0.0);
        EXPECT_EQ(r.prev_az_sig, 0.0f);
        EXPECT_EQ(r.prev_el_sig, 0.0f);
        inlets = 3, outlets = ref::outlets_of_order(c.order);
    } else {
        const ref::Layout &l = ref::layout(c.layout);
        EXPECT_EQ(x.as<DecoderRecord>().layout, (float)l.code);
        EXPECT_EQ(x.as<DecoderRecord>().scalar_in, 0.0f);
        inlets = l.inlets, outlets = l.outlets;
    }
    // The buffers below are as many as these counts say.
    ASSERT_EQ(x.inlets(), inlets);
    ASSERT_EQ(x.outlets(), outlets);
    for (const host::InletCall &in : host::inlet_calls(x.record())) {
        EXPECT_EQ(in.dest, &x.record()->ob_pd);
        EXPECT_EQ(in.s1, &s_signal);
        EXPECT_EQ(in.s2, &s_signal);
    }
    for (t_symbol *s : host::outlet_calls(x.record())) EXPECT_EQ(s, gensym("signal"));

    // The argument vector: record, inlet buffers, outlet buffers, block length.
    const int n = 5;
    Buffers b(inlets + outlets, n);
    auto chain = x.dsp(b.ptrs(), n);
    ASSERT_EQ(chain.size(), 1u);
    host::Perform &p = chain[0];
    ASSERT_EQ(p.count, inlets + outlets + 2);
    EXPECT_EQ(p.word(1), (t_int)x.record());
    for (int s = 0; s < inlets + outlets; ++s) EXPECT_EQ(p.word(2 + s), (t_int)b[s]);
    EXPECT_EQ(p.word(p.count), n);
    EXPECT_EQ(p.run(), p.end());
    EXPECT_TRUE(b.guards_intact());
}

CreationCase pan(std::vector<Arg> args, int32_t order) { return {"ovelpan~", std::move(args), 0 + order, nullptr}; }
CreationCase dec(std::vector<Arg> args, const char *layout) { return {"oveldec~", std::move(args), 0, layout}; }

const std::string long_name = "quad" + std::string(3000, 'd');

INSTANTIATE_TEST_SUITE_P(
    Table, ObjectCreation,
    ::testing::Values(
        // the order, truncated toward zero, saturated, NaN as 0; only the
        // first argument counts
        pan({}, 0), pan({1.0f}, 1), pan({0.0f}, 0), pan({-1.0f}, -1), pan({4.0f}, 4), pan({10.0f}, 10),
        pan({2.0f}, 2), pan({2.9f}, 2), pan({3.0f}, 3), pan({3.999f}, 3), pan({-0.5f}, 0), pan({-2.5f}, -2),
        pan({1e10f}, INT32_MAX), pan({-1e10f}, INT32_MIN), pan({inf_f}, INT32_MAX), pan({nan_f}, 0),
        pan({2147483648.0f}, INT32_MAX), pan({-2147483648.0f}, INT32_MIN), pan({3.0f, 2.0f}, 3),
        // each layout by its name
        dec({}, "mono"), dec({"mono"}, "mono"), dec({"stereo"}, "stereo"), dec({"quad"}, "quad"),
        dec({"pent"}, "pent"), dec({"hex"}, "hex"), dec({"oct"}, "oct"), dec({"cube"}, "cube"),
        // other letter case, other words, numbers: mono
        dec({"Mono"}, "mono"), dec({"QUAD"}, "mono"), dec({"quadraphonic"}, "mono"), dec({"octagon"}, "mono"),
        dec({""}, "mono"), dec({8.0f}, "mono"), dec({4.0f}, "mono"), dec({long_name}, "mono"),
        dec({nan_f}, "mono"),
        // only the first argument counts
        dec({"oct", "quad"}, "oct"), dec({3.0f, "cube"}, "mono"), dec({"hex", 2.0f, "x"}, "hex")),
    [](const auto &info) { return std::string(info.param.name).substr(4, 3) + std::to_string(info.index); });

}  // namespace
