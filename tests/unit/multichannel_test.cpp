// common/multichannel.h on the test host, through a probe class of its own:
// the -m flag, the channel records the dsp method hands on (with the host
// reusing the inputs' records for the outlets, as Pd may), the channel-count
// rule and its error lines, and the form without -m.

#include <string>
#include <vector>

#include "common.h"
#include "../../common/multichannel.h"

using host::Arg;
using host::Object;

namespace {

// Inlets: a group of 2 channels, then a single one; outlets: a group of 3.
struct Probe {
    t_object header;
    t_float scalar_in;
    Multichannel mc;
};

t_class *probe_class;
std::vector<t_sample *> handed; // the buffers the probe's routine got, in order
int handed_n;

t_int *probe_perform(t_int *w) {
    handed.assign((t_sample **)(w + 2), (t_sample **)(w + 8));
    handed_n = (int)w[8];
    return w + 9;
}

void *probe_new(t_symbol *, int argc, t_atom *argv) {
    const bool m = take_multichannel_flag(argc, argv);
    if (!multichannel_allowed(m, "probe~")) return nullptr;
    auto *x = (Probe *)pd_new(probe_class);
    x->mc.on = m;
    const int inlets = x->mc.on ? 2 : 3, outlets = x->mc.on ? 1 : 3;
    for (int k = 1; k < inlets; ++k) inlet_new(&x->header, &x->header.ob_pd, &s_signal, &s_signal);
    for (int k = 0; k < outlets; ++k) outlet_new(&x->header, gensym("signal"));
    return x;
}

void probe_free(Probe *x) { x->mc.release(); }

void probe_dsp(Probe *x, t_signal **sp) {
    Channels ch;
    t_signal **s = ch.of(x->mc, x, "probe~", sp, {2, 1}, {3});
    if (!s) return;
    dsp_add(probe_perform, 8, x, s[0]->s_vec, s[1]->s_vec, s[2]->s_vec, s[3]->s_vec, s[4]->s_vec,
            s[5]->s_vec, (t_int)s[0]->s_n);
}

void register_probe() {
    if (probe_class) return;
    probe_class = class_new(gensym("probe~"), (t_newmethod)probe_new, (t_method)probe_free, sizeof(Probe),
                            multichannel_class_flags(), A_GIMME, A_NULL);
    class_addmethod(probe_class, (t_method)probe_dsp, gensym("dsp"), A_CANT, A_NULL);
    class_domainsignalin(probe_class, offsetof(Probe, scalar_in));
}

class MultichannelProbe : public ::testing::Test {
protected:
    void SetUp() override {
        if (!host::has_multichannel()) GTEST_SKIP() << "built against an m_pd.h without multichannel signals";
        register_probe();
        mark = host::console().size();
        handed.clear();
    }
    static constexpr int n = 8;
    std::vector<t_sample> a = std::vector<t_sample>(4 * n, 1.f), b = std::vector<t_sample>(2 * n, 2.f);
    std::vector<t_sample> out = std::vector<t_sample>(3 * n);

    // dsp with a first input of `channels` channels (`a`), the second `b`.
    size_t run(Object &o, int channels, bool scalar = false) {
        return go(o.dsp({{a.data(), channels, scalar}, {b.data(), 1}}, {{out.data(), 3}}, n));
    }
    static size_t go(std::vector<host::Perform> chain) {
        handed.clear();
        for (host::Perform &p : chain) EXPECT_EQ(p.run(), p.end());
        return chain.size();
    }
    size_t mark = 0; // the console's lines before the test
    int errors() const {
        int e = 0;
        for (size_t k = mark; k < host::console().size(); ++k) e += host::console()[k].rfind("error: probe~", 0) == 0;
        return e;
    }
};

TEST(MultichannelFlag, RemovedWhereverItStands) {
    struct Case {
        std::vector<Arg> args;
        bool found;
        std::vector<std::string> kept;
    } cases[] = {
        {{}, false, {}},
        {{"-m"}, true, {}},
        {{"-m", 3.f}, true, {"3"}},
        {{"quad", "-m"}, true, {"quad"}},
        {{"-m", "-m", "hex"}, true, {"hex"}},
        {{"m", "-mm", 2.f}, false, {"m", "-mm", "2"}},
    };
    for (const Case &c : cases) {
        std::vector<t_atom> atoms;
        for (const Arg &a : c.args) {
            t_atom at;
            if (auto f = std::get_if<float>(&a))
                SETFLOAT(&at, *f);
            else
                SETSYMBOL(&at, gensym(std::get<std::string>(a).c_str()));
            atoms.push_back(at);
        }
        int argc = (int)atoms.size();
        EXPECT_EQ(take_multichannel_flag(argc, atoms.data()), c.found);
        std::vector<std::string> kept;
        for (int k = 0; k < argc; ++k) {
            char buf[100];
            atom_string(&atoms[k], buf, sizeof buf);
            kept.push_back(buf);
        }
        EXPECT_EQ(kept, c.kept);
    }
}

TEST_F(MultichannelProbe, GroupsBecomeChannelRecordsInTheOrderOfTheSeparateCords) {
#ifdef CLASS_MULTICHANNEL
    EXPECT_NE(probe_class->flags & CLASS_MULTICHANNEL, 0);
#endif
    Object o("probe~", {"-m"});
    ASSERT_TRUE(o.created());
    EXPECT_EQ(o.inlets(), 2);
    EXPECT_EQ(o.outlets(), 1);
    ASSERT_EQ(run(o, 2), 1u);
    // (The host hands outlet 0 the first input's record: the channels of
    // `a` are right only if the input was read before the outlet was sized.)
    const std::vector<t_sample *> want = {a.data(), a.data() + n, b.data(), out.data(), out.data() + n,
                                          out.data() + 2 * n};
    EXPECT_EQ(handed, want);
    EXPECT_EQ(handed_n, n);
    EXPECT_EQ(host::multiout_counts(), std::vector<int>{3});
    EXPECT_EQ(errors(), 0);
}

TEST_F(MultichannelProbe, WrongCountsReadMissingChannelsAsZeroIgnoreExtrasAndSayItOnce) {
    Object o("probe~", {"-m"});
    run(o, 1);
    ASSERT_EQ(handed.size(), 6u);
    EXPECT_EQ(handed[0], a.data());
    for (int k = 0; k < n; ++k) EXPECT_EQ(test::bits(handed[1][k]), 0u);
    EXPECT_EQ(host::console().back(),
              "error: probe~: inlet 1 carries 1 channel where 2 are expected: the missing ones read as 0");
    run(o, 1); // the same mismatch again: no new line
    EXPECT_EQ(errors(), 1);
    run(o, 4); // another: its own line
    EXPECT_EQ(handed[1], a.data() + n);
    EXPECT_EQ(host::console().back(),
              "error: probe~: inlet 1 carries 4 channels where 2 are expected: the extra ones are ignored");
    run(o, 2); // right, then wrong again: said again
    run(o, 4);
    EXPECT_EQ(errors(), 3);
    // An unconnected inlet (Pd's scalar, one channel) is no mismatch.
    run(o, 1, true);
    EXPECT_EQ(errors(), 3);
    EXPECT_EQ(handed[0], a.data());
}

TEST_F(MultichannelProbe, WithoutTheFlagEachChannelIsASignalOfItsOwn) {
    Object o("probe~");
    ASSERT_TRUE(o.created());
    EXPECT_EQ(o.inlets(), 3);
    EXPECT_EQ(o.outlets(), 3);
    std::vector<t_sample> c(n), o1(n), o2(n), o3(n);
    go(o.dsp({{a.data(), 1}, {b.data(), 1}, {c.data(), 1}}, {{o1.data(), 1}, {o2.data(), 1}, {o3.data(), 1}}, n));
    EXPECT_EQ(handed, (std::vector<t_sample *>{a.data(), b.data(), c.data(), o1.data(), o2.data(), o3.data()}));
    EXPECT_EQ(host::multiout_counts(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(errors(), 0);
    // A multichannel cord into a single inlet: its first channel, and an error.
    go(o.dsp({{a.data(), 3}, {b.data(), 1}, {c.data(), 1}}, {{o1.data(), 1}, {o2.data(), 1}, {o3.data(), 1}}, n));
    EXPECT_EQ(handed[0], a.data());
    EXPECT_EQ(host::console().back(),
              "error: probe~: inlet 1 carries 3 channels where 1 is expected: the extra ones are ignored");
}

} // namespace
