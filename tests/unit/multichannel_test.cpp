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

// Inlets: a group of 3 channels, then a single one; outlets: a group of 3.
struct Probe {
    t_object header;
    t_float scalar_in;
    Multichannel mc;
};

t_class *probe_class;
std::vector<t_sample *> handed; // the buffers the probe's routine got, in order
int handed_n;

t_int *probe_perform(t_int *w) {
    handed.assign((t_sample **)(w + 2), (t_sample **)(w + 9));
    handed_n = (int)w[9];
    return w + 10;
}

void *probe_new(t_symbol *, int argc, t_atom *argv) {
    const bool m = take_multichannel_flag(argc, argv);
    if (!multichannel_allowed(m, "probe~")) return nullptr;
    auto *x = (Probe *)pd_new(probe_class);
    x->mc.on = m;
    const int inlets = x->mc.on ? 2 : 4, outlets = x->mc.on ? 1 : 3;
    for (int k = 1; k < inlets; ++k) inlet_new(&x->header, &x->header.ob_pd, &s_signal, &s_signal);
    for (int k = 0; k < outlets; ++k) outlet_new(&x->header, gensym("signal"));
    return x;
}

void probe_free(Probe *x) { x->mc.release(); }

void probe_dsp(Probe *x, t_signal **sp) {
    Channels ch;
    t_signal **s = ch.of(x->mc, x, "probe~", sp, {3, 1}, {3});
    if (!s) return;
    dsp_add(probe_perform, 9, x, s[0]->s_vec, s[1]->s_vec, s[2]->s_vec, s[3]->s_vec, s[4]->s_vec,
            s[5]->s_vec, s[6]->s_vec, (t_int)s[0]->s_n);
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
    size_t run(Object &o, int channels) {
        return go(o.dsp({{a.data(), channels}, {b.data(), 1}}, {{out.data(), 3}}, n));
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
    ASSERT_EQ(run(o, 3), 1u);
    // (The host hands outlet 0 the first input's record: the channels of
    // `a` are right only if the input was read before the outlet was sized.)
    const std::vector<t_sample *> want = {a.data(), a.data() + n, a.data() + 2 * n, b.data(),
                                          out.data(), out.data() + n, out.data() + 2 * n};
    EXPECT_EQ(handed, want);
    EXPECT_EQ(handed_n, n);
    EXPECT_EQ(host::multiout_counts(), std::vector<int>{3});
    EXPECT_EQ(errors(), 0);
}

TEST_F(MultichannelProbe, WrongCountsReadMissingChannelsAsZeroIgnoreExtrasAndSayItOnce) {
    Object o("probe~", {"-m"});
    run(o, 2);
    ASSERT_EQ(handed.size(), 7u);
    EXPECT_EQ(handed[0], a.data());
    EXPECT_EQ(handed[1], a.data() + n);
    for (int k = 0; k < n; ++k) EXPECT_EQ(test::bits(handed[2][k]), 0u);
    EXPECT_EQ(host::console().back(),
              "error: probe~: inlet 1 carries 2 channels where 3 are expected: the missing ones read as 0");
    run(o, 2); // the same mismatch again: no new line
    EXPECT_EQ(errors(), 1);
    run(o, 4); // another: its own line
    EXPECT_EQ(handed[2], a.data() + 2 * n);
    EXPECT_EQ(handed[3], b.data());
    EXPECT_EQ(host::console().back(),
              "error: probe~: inlet 1 carries 4 channels where 3 are expected: the extra ones are ignored");
    run(o, 3); // right, then wrong again: said again
    run(o, 4);
    EXPECT_EQ(errors(), 3);
    // One channel (a one-channel cord, or Pd's stand-in for an unconnected
    // inlet) is the first, the others 0, and no mismatch.
    run(o, 1);
    EXPECT_EQ(errors(), 3);
    EXPECT_EQ(handed[0], a.data());
    for (int c = 1; c < 3; ++c)
        for (int k = 0; k < n; ++k) EXPECT_EQ(test::bits(handed[c][k]), 0u);
}

TEST_F(MultichannelProbe, WithoutTheFlagEachChannelIsASignalOfItsOwn) {
    Object o("probe~");
    ASSERT_TRUE(o.created());
    EXPECT_EQ(o.inlets(), 4);
    EXPECT_EQ(o.outlets(), 3);
    std::vector<t_sample> c(n), d(n), o1(n), o2(n), o3(n);
    const std::vector<Object::Output> outs = {{o1.data(), 1}, {o2.data(), 1}, {o3.data(), 1}};
    go(o.dsp({{a.data(), 1}, {b.data(), 1}, {c.data(), 1}, {d.data(), 1}}, outs, n));
    EXPECT_EQ(handed, (std::vector<t_sample *>{a.data(), b.data(), c.data(), d.data(), o1.data(), o2.data(),
                                               o3.data()}));
    EXPECT_EQ(host::multiout_counts(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(errors(), 0);
    // A multichannel cord into a single inlet: its first channel, and an error.
    go(o.dsp({{a.data(), 3}, {b.data(), 1}, {c.data(), 1}, {d.data(), 1}}, outs, n));
    EXPECT_EQ(handed[0], a.data());
    EXPECT_EQ(host::console().back(),
              "error: probe~: inlet 1 carries 3 channels where 1 is expected: the extra ones are ignored");
}

} // namespace

namespace {

// Every object and variant on the host: the -m form, its channels one after
// another in one buffer per group, gives the separate cords' bits, with the
// host handing the outlets the inputs' records as Pd may.
struct ObjectCase {
    const char *name;
    std::vector<Arg> args;
    std::vector<int> inlets; // the -m form's inlet groups
    int outlets;             // channels of its one outlet
};

void PrintTo(const ObjectCase &c, std::ostream *os) { *os << c.name; }

class MultichannelObjects : public ::testing::TestWithParam<ObjectCase> {};

TEST_P(MultichannelObjects, TheMFormGivesTheSeparateCordsBits) {
    if (!host::has_multichannel()) GTEST_SKIP() << "built against an m_pd.h without multichannel signals";
    const ObjectCase &c = GetParam();
    constexpr int n = 64, blocks = 4;
    int in_channels = 0;
    for (int g : c.inlets) in_channels += g;
    Object separate(c.name, c.args);
    std::vector<Arg> margs = c.args;
    margs.insert(margs.begin(), std::string("-m"));
    Object multi(c.name, margs);
    ASSERT_TRUE(separate.created() && multi.created());
    EXPECT_EQ(multi.inlets(), (int)c.inlets.size());
    EXPECT_EQ(multi.outlets(), 1);
    ASSERT_EQ(separate.inlets() + separate.outlets(), in_channels + c.outlets);

    test::Buffers sb(in_channels + c.outlets, n);
    std::vector<t_sample> min((size_t)in_channels * n), mout((size_t)c.outlets * n);
    std::vector<Object::Input> inputs;
    for (int g = 0, at = 0; g < (int)c.inlets.size(); at += c.inlets[g++]) inputs.push_back({min.data() + at * n, c.inlets[g]});
    auto s_chain = separate.dsp(sb.ptrs(), n);
    auto m_chain = multi.dsp(inputs, {{mout.data(), c.outlets}}, n);
    ASSERT_EQ(s_chain.size(), 1u);
    ASSERT_EQ(m_chain.size(), 1u);
    EXPECT_EQ(host::multiout_counts(), std::vector<int>{c.outlets});
    for (int b = 0; b < blocks; ++b) {
        for (int k = 0; k < in_channels; ++k) {
            const std::vector<float> v = test::mixed_samples(n, 100u * b + k, b > 1);
            std::copy(v.begin(), v.end(), sb[k]);
            std::copy(v.begin(), v.end(), min.begin() + (size_t)k * n);
        }
        s_chain[0].run();
        m_chain[0].run();
        for (int o = 0; o < c.outlets; ++o)
            for (int t = 0; t < n; ++t)
                ASSERT_TRUE(test::same_bits(sb[in_channels + o][t], mout[(size_t)o * n + t]))
                    << c.name << " block " << b << " outlet " << o << " sample " << t;
    }
    EXPECT_TRUE(sb.guards_intact());
}

INSTANTIATE_TEST_SUITE_P(
    EveryObject, MultichannelObjects,
    ::testing::Values(ObjectCase{"ovelpan~", {1.f}, {1, 1, 1}, 4}, ObjectCase{"ovelpan~", {2.f}, {1, 1, 1}, 5},
                      ObjectCase{"ovelpan~", {3.f}, {1, 1, 1}, 7}, ObjectCase{"oveldec~", {"mono"}, {4}, 1},
                      ObjectCase{"oveldec~", {"stereo"}, {4}, 2}, ObjectCase{"oveldec~", {"quad"}, {4}, 4},
                      ObjectCase{"oveldec~", {"pent"}, {5}, 5}, ObjectCase{"oveldec~", {"hex"}, {5}, 6},
                      ObjectCase{"oveldec~", {"oct"}, {7}, 8}, ObjectCase{"oveldec~", {"cube"}, {4}, 8},
                      ObjectCase{"ovelbin~", {1.f}, {4}, 2}, ObjectCase{"ovelbin~", {2.f}, {5}, 2},
                      ObjectCase{"ovelbin~", {3.f}, {7}, 2}, ObjectCase{"ovel2ambix~", {1.f}, {4}, 4},
                      ObjectCase{"ovel2ambix~", {2.f}, {5}, 9}, ObjectCase{"ovel2ambix~", {3.f}, {7}, 16},
                      ObjectCase{"ambix2ovel~", {1.f}, {4}, 4}, ObjectCase{"ambix2ovel~", {2.f}, {9}, 5},
                      ObjectCase{"ambix2ovel~", {3.f}, {16}, 7}),
    [](const auto &info) {
        std::string s = std::string(info.param.name).substr(0, std::string(info.param.name).size() - 1);
        const Arg &a = info.param.args[0];
        return s + "_" + (std::holds_alternative<float>(a) ? std::to_string((int)std::get<float>(a)) : std::get<std::string>(a));
    });

} // namespace
