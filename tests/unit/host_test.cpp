// The test host and helpers themselves. The host must call or refuse a
// message as Pd does, by the method's argument codes, or the plug-ins' tests
// of refused messages prove nothing: a class of its own, registered here,
// records each call. A mismatch must show the floats' bits as they are.

#include <string>

#include "common.h"

using host::Arg;
using host::Object;

namespace {

struct Probe {
    t_object header;
};

t_class *probe_class;
std::string last_call;

void *probe_new(t_floatarg) { return pd_new(probe_class); }
void probe_bare(Probe *) { last_call = "bare"; }
void probe_number(Probe *, t_floatarg f) { last_call = "number " + std::to_string((int)f); }
void probe_word(Probe *, t_symbol *s) { last_call = std::string("word ") + s->s_name; }
void probe_cant(Probe *, t_signal **) { last_call = "cant"; }

t_class *register_probe() {
    if (!probe_class) {
        probe_class = class_new(gensym("probe"), (t_newmethod)probe_new, 0, sizeof(Probe), 0, A_DEFFLOAT, A_NULL);
        class_addmethod(probe_class, (t_method)probe_bare, gensym("bare"), A_NULL);
        class_addmethod(probe_class, (t_method)probe_number, gensym("deffloat"), A_DEFFLOAT, A_NULL);
        class_addmethod(probe_class, (t_method)probe_number, gensym("float_needed"), A_FLOAT, A_NULL);
        class_addmethod(probe_class, (t_method)probe_word, gensym("defsym"), A_DEFSYM, A_NULL);
        class_addmethod(probe_class, (t_method)probe_word, gensym("symbol_needed"), A_SYMBOL, A_NULL);
        class_addmethod(probe_class, (t_method)probe_cant, gensym("cant"), A_CANT, A_NULL);
    }
    return probe_class;
}

struct MessageCase {
    const char *selector;
    std::vector<Arg> args;
    const char *call; // what the method records; nullptr: Pd refuses the message
};

class HostMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(HostMessages, CallOrRefuseByTheArgumentCodesAsPdDoes) {
    const MessageCase &c = GetParam();
    register_probe();
    Object x("probe");
    ASSERT_TRUE(x.created());
    EXPECT_EQ(x.accepts(c.selector, c.args), c.call != nullptr);
    last_call = "none";
    EXPECT_EQ(x.send(c.selector, c.args), c.call != nullptr);
    EXPECT_EQ(last_call, c.call ? c.call : "none");
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostMessages,
    ::testing::Values(
        // no codes: a bare message, and further arguments ignored
        MessageCase{"bare", {}, "bare"}, MessageCase{"bare", {1.0f}, "bare"},
        MessageCase{"bare", {"x"}, "bare"},
        MessageCase{"deffloat", {}, "number 0"}, MessageCase{"deffloat", {3.0f}, "number 3"},
        MessageCase{"deffloat", {3.0f, "x"}, "number 3"}, MessageCase{"deffloat", {"x"}, nullptr},
        MessageCase{"float_needed", {}, nullptr}, MessageCase{"float_needed", {4.0f}, "number 4"},
        MessageCase{"float_needed", {"x"}, nullptr},
        MessageCase{"defsym", {}, "word "}, MessageCase{"defsym", {"x"}, "word x"},
        MessageCase{"defsym", {1.0f}, nullptr},
        MessageCase{"symbol_needed", {}, nullptr}, MessageCase{"symbol_needed", {"y"}, "word y"},
        // A_CANT: no message may call it, with or without arguments
        MessageCase{"cant", {}, nullptr}, MessageCase{"cant", {1.0f}, nullptr},
        MessageCase{"cant", {"x"}, nullptr},
        MessageCase{"missing", {}, nullptr}),
    [](const auto &info) { return info.param.selector + std::to_string(info.index); });

TEST(TestHelpers, MismatchShowsBothFloatsAndTheirBitsInHex) {
    EXPECT_TRUE(test::same_bits(test::nan_f, test::nan_f));
    EXPECT_FALSE(test::same_bits(0.0f, -0.0f));
    EXPECT_EQ(std::string(test::same_bits(1.0f, test::from_bits(0x3f800001)).message()),
              "expected 1 (0x3f800000), got 1.00000012 (0x3f800001)");
    EXPECT_EQ(std::string(test::same_bits(1e-45f, -0.0f).message()),
              "expected 1.40129846e-45 (0x00000001), got -0 (0x80000000)");
}

}  // namespace
