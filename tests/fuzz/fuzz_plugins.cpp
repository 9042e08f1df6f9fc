// Fuzz target: drives the externals (panner, decoder, binaural decoder and
// the two AmbiX converters) through the unit host layer from arbitrary bytes
// and checks every input against what a patch may rely on.
//
// The bytes are read front to back as a little program (see `Input` and
// LLVMFuzzerTestOneInput below; make_seeds.py writes seeds in this format):
// up to three objects with creation arguments of every kind, then messages,
// dsp rebuilds with random buffer sharing, placement and block lengths 0 to
// 8192 (mostly short: an input costs what its blocks cost), and blocks of
// hostile samples. On every block it checks:
//   - every buffer has guard zones on both sides, and nothing but the outlet
//     buffers (and the panner's steering memory) changes; beyond the guards
//     AddressSanitizer catches every access;
//   - the decoder's outlets equal a double-precision computation of the
//     weighted sums from a table of our own, to the bit;
//   - the panner's record never holds NaN, its steering memory follows the
//     steering rule, W is 0.707·S to the bit, and finite input at a finite
//     direction gives finite outputs close to the encoding equations;
//   - each converter outlet is its one inlet times its factor, computed here
//     in double and rounded once, to the bit (a copy for factor 1, +0.0 for
//     a channel with no counterpart);
//   - the binaural decoder's ears are silent at a rate without filters (and
//     one error line is posted), finite once no huge sample is within reach,
//     and, while the head was never turned, close to a direct convolution
//     in double at a few samples of each block.
// A failed check aborts, as a sanitizer finding does, so libFuzzer keeps the
// input as a crash reproducer.

#include <m_pd.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binaural.h"
#include "host.h"
#include "records.h"

namespace {

constexpr double pi = 3.141592653589793;
constexpr int max_block = 8192;
constexpr int max_signals = 23;          // inlets and outlets of one object
constexpr int guard_len = 16;            // samples of guard zone on each side
constexpr size_t page = 4096;            // bytes
constexpr uint32_t guard_bits = 0x7fa5a5a5; // a NaN no computation produces

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, \
                         #cond);                                                     \
            std::abort();                                                            \
        }                                                                            \
    } while (0)

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}
float from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}
bool same(float a, float b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

// With OVEL_FUZZ_TRACE set, each step is printed: to read a reproducer.
bool tracing() {
    static const bool on = std::getenv("OVEL_FUZZ_TRACE") != nullptr;
    return on;
}
std::string describe(const std::vector<host::Arg> &args) {
    std::string out;
    for (const host::Arg &a : args) {
        if (auto f = std::get_if<float>(&a)) {
            char buf[32];
            std::snprintf(buf, sizeof buf, " %g", *f);
            out += buf;
        } else {
            const std::string &t = std::get<std::string>(a);
            out += " '" + t.substr(0, 16) + (t.size() > 16 ? "...' (" + std::to_string(t.size()) + ")" : "'");
        }
    }
    return out;
}

// ---------------------------------------------------------------- input

// Reads the fuzz bytes front to back; past the end every read gives 0.
class Input {
public:
    Input(const uint8_t *p, size_t n) : p_(p), end_(p + n) {}
    bool empty() const { return p_ == end_; }
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    uint16_t u16() { return uint16_t(byte() | byte() << 8); }
    uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }

private:
    const uint8_t *p_, *end_;
};

// Numbers a patch can produce that are likely to break something.
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();
const float special_floats[] = {
    0.0f,   -0.0f,  1.0f,    2.0f,   3.0f,    4.0f,          -1.0f,          2.9f,
    3.999f, 0.25f,  0.5f,    -0.25f, 1e10f,   -1e10f,        4294967296.0f,  2147483648.0f,
    -2147483904.0f, 2147483520.0f, nan_f, -nan_f, inf_f, -inf_f, 1e-40f, -1e-45f,
    1.17549435e-38f, 3.4028235e38f, -3.4028235e38f, 1e38f, 1e30f, 16777217.0f, 1e-7f, 65536.5f,
};
constexpr int n_special = sizeof special_floats / sizeof *special_floats;

float read_float(Input &in) {
    const uint8_t tag = in.byte();
    if (tag & 1) return special_floats[(tag >> 1) % n_special];
    return from_bits(in.u32());
}

// Symbols: layout names and near misses, with long tails. Lengths come from
// a fixed list so that the host's symbol table (which, as Pd's, is never
// emptied) stays small over millions of runs.
const char *const symbol_heads[] = {"mono", "stereo", "quad", "pent", "hex", "oct", "cube",
                                    "Mono", "QUAD", "three", "", "8", "quadraphonic",
                                    "oct quad", "-", "$1"};
const int symbol_lengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 63, 997, 998, 999, 1000, 1001, 4096, 8000};
const char symbol_fill[] = {'x', 'o', ' ', '\\', '*', ';', '\xff', '0'};

std::string read_symbol(Input &in) {
    const uint8_t h = in.byte(), l = in.byte(), f = in.byte();
    std::string s = symbol_heads[h % (sizeof symbol_heads / sizeof *symbol_heads)];
    if (l & 0x80) { // a name as it is, or with a tail
        const size_t len = symbol_lengths[l % (sizeof symbol_lengths / sizeof *symbol_lengths)];
        if (len > s.size()) s.append(len - s.size(), symbol_fill[f % sizeof symbol_fill]);
    }
    return s;
}

host::Arg read_arg(Input &in) {
    if (in.byte() & 1) return read_symbol(in);
    return read_float(in);
}

std::vector<host::Arg> read_args(Input &in, int max) {
    std::vector<host::Arg> args(in.byte() % (max + 1));
    for (auto &a : args) a = read_arg(in);
    return args;
}

// ---------------------------------------------------------------- samples

// A tiny generator for filling long blocks from a few bytes.
struct Rng {
    uint32_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
};

// Fills a block in one of several shapes: constants, ramps (the steering
// rule's paths), random mixtures with specials, or raw bit patterns.
void fill(Input &in, float *x, int n) {
    const uint8_t style = in.byte();
    Rng r{in.u32() | 1};
    if (tracing()) std::fprintf(stderr, "  fill shape %d\n", (style & 0x7f) % 5);
    switch ((style & 0x7f) % 5) {
    case 0: { // one value throughout
        const float v = read_float(in);
        for (int k = 0; k < n; ++k) x[k] = v;
        break;
    }
    case 1: { // a ramp, possibly with a special value now and then
        const float start = read_float(in), step = read_float(in);
        for (int k = 0; k < n; ++k)
            x[k] = (style & 0x80) && r.next() % 16 == 0 ? special_floats[r.next() % n_special]
                                                        : start + step * (float)k;
        break;
    }
    case 2: // ordinary audio values with specials mixed in
        for (int k = 0; k < n; ++k)
            x[k] = r.next() % 4 == 0 ? special_floats[r.next() % n_special]
                                     : ((float)(r.next() % 2000001) - 1e6f) * 1e-6f;
        break;
    case 3: // any bit pattern
        for (int k = 0; k < n; ++k) x[k] = from_bits(r.next());
        break;
    default: { // 16 samples from the input itself, then zeros
        float head[16];
        for (float &h : head) h = read_float(in);
        for (int k = 0; k < n; ++k) x[k] = k < 16 ? head[k] : 0.0f;
        break;
    }
    }
}

// Room for one signal buffer, page-aligned: the longest lead before a block
// (guard included), the longest block and its back guard. Taken from and
// given back to a pool that lives as long as the process, so that buffers
// cost no allocation after the first inputs; a slab not in use is poisoned
// throughout.
constexpr int max_lead = guard_len + 4 * 255;
constexpr size_t slab_bytes = (sizeof(float) * (max_lead + max_block + guard_len) + page - 1) / page * page;

std::vector<float *> &free_slabs() {
    static auto *slabs = new std::vector<float *>; // never destroyed: still reachable at exit
    return *slabs;
}
float *take_slab() {
    std::vector<float *> &slabs = free_slabs();
    if (slabs.empty()) {
        void *p = nullptr;
        CHECK(posix_memalign(&p, page, slab_bytes) == 0);
        ASAN_POISON_MEMORY_REGION(p, slab_bytes);
        return static_cast<float *>(p);
    }
    float *slab = slabs.back();
    slabs.pop_back();
    return slab;
}

// One signal buffer of a block's length between guard zones. Its samples
// start at a chosen place within a page (16 bytes apart), since the decoder
// picks its direction from where outlets lie against inlets modulo the page.
// All of its slab but the block and the guards is poisoned, so that
// AddressSanitizer sees every access beyond the guards.
class Buffer {
public:
    Buffer(int n, uint8_t place) : slab_(take_slab()), lead_(guard_len + 4 * place), n_(n) {
        ASAN_UNPOISON_MEMORY_REGION(zone(), zone_bytes());
        std::fill_n(zone(), n + 2 * guard_len, from_bits(guard_bits));
    }
    Buffer(Buffer &&b) noexcept : slab_(std::exchange(b.slab_, nullptr)), lead_(b.lead_), n_(b.n_) {}
    Buffer &operator=(Buffer &&) = delete;
    ~Buffer() {
        if (!slab_) return;
        ASAN_POISON_MEMORY_REGION(zone(), zone_bytes());
        free_slabs().push_back(slab_);
    }

    float *samples() const { return slab_ + lead_; }
    bool guards_intact() const {
        const float *front = zone(), *back = slab_ + lead_ + n_;
        for (int k = 0; k < guard_len; ++k)
            if (bits(front[k]) != guard_bits || bits(back[k]) != guard_bits) return false;
        return true;
    }

private:
    float *zone() const { return slab_ + lead_ - guard_len; } // guards and block
    size_t zone_bytes() const { return sizeof(float) * (n_ + 2 * guard_len); }

    float *slab_;
    int lead_, n_; // samples before the block (guard included), block length
};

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

// ---------------------------------------------------------------- converter oracle

// The order for a creation number, as for the panner: 2 and 3 are
// themselves after truncation, anything else (NaN, huge) is 1.
int expected_converter_order(float f) { return f >= 2 && f < 4 ? (int)f : 1; }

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

// ---------------------------------------------------------------- objects

enum Kind { k_decoder, k_panner, k_to_ambix, k_to_ovel, k_binaural };
const char *const class_names[] = {"oveldec~", "ovelpan~", "ovel2ambix~", "ambix2ovel~", "ovelbin~"};

// The binaural decoder's expected state: its filters (none: silence), the
// chain they were made for, and the cleaned input of each inlet over the
// reach of its arithmetic (the filter and two of its longest chunks).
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
    Kind kind;
    bool panner;   // kind == k_panner
    bool binaural; // kind == k_binaural
    std::unique_ptr<host::Object> obj;
    const Weights *layout = nullptr; // decoder
    int order = 1;                   // panner and converters: 1, 2 or 3
    PannerModel model;
    BinauralModel bin;
    // The chain entry of the last dsp call, with its buffers, all made by
    // that call and used by every block after it.
    bool has_chain = false;
    host::Perform perform{};
    int n = 0;
    std::vector<int> slot; // per signal (inlets, then outlets): its buffer
    std::vector<Buffer> buffers;

    int inlets() const {
        return kind == k_panner ? 3 : kind == k_to_ambix ? ours(order) : kind == k_to_ovel ? acns(order)
               : kind == k_binaural ? ref::binaural_inlets(order) : layout->inlets;
    }
    int outlets() const {
        return kind == k_panner ? ours(order) : kind == k_to_ambix ? acns(order) : kind == k_to_ovel ? ours(order)
               : kind == k_binaural ? 2 : layout->outlets;
    }
};

// Per inlet, a block's samples as the routine read them: the references are
// computed from these.
float *inlet_before(int i) {
    static std::vector<float> before(size_t(max_signals) * max_block);
    return before.data() + (size_t)i * max_block;
}

void create(Input &in, std::vector<Subject> &subjects) {
    Subject s;
    // bit 0: a panner; else bits 1 and 2: a decoder (as in the first seeds,
    // byte 0), ovel2ambix~, ambix2ovel~, ovelbin~
    static const Kind even_kinds[] = {k_decoder, k_to_ambix, k_to_ovel, k_binaural};
    const uint8_t b = in.byte();
    s.kind = b & 1 ? k_panner : even_kinds[(b >> 1) % 4];
    s.panner = s.kind == k_panner;
    s.binaural = s.kind == k_binaural;
    const std::vector<host::Arg> args = read_args(in, 3);
    s.obj = std::make_unique<host::Object>(class_names[s.kind], args);
    if (tracing()) std::fprintf(stderr, "create %s%s\n", class_names[s.kind], describe(args).c_str());
    if (s.binaural) {
        const bool word = !args.empty() && std::holds_alternative<std::string>(args[0]);
        CHECK(s.obj->created() == !word);
        if (word) return;
        const int outs = expected_panner_outlets(args.empty() ? 0.0f : std::get<float>(args[0]));
        s.order = outs == 4 ? 1 : (outs - 1) / 2;
        CHECK(s.obj->inlets() == s.inlets());
        CHECK(s.obj->outlets() == 2);
    } else if (s.kind == k_to_ambix || s.kind == k_to_ovel) {
        const bool word = !args.empty() && std::holds_alternative<std::string>(args[0]);
        CHECK(s.obj->created() == !word);
        if (word) return;
        s.order = expected_converter_order(args.empty() ? 0.0f : std::get<float>(args[0]));
        CHECK(s.obj->inlets() == s.inlets());
        CHECK(s.obj->outlets() == s.outlets());
        CHECK(s.obj->as<ConverterRecord>().order == s.order);
    } else if (s.panner) {
        // As in Pd, a word where the order belongs fails the creation.
        const bool word = !args.empty() && std::holds_alternative<std::string>(args[0]);
        CHECK(s.obj->created() == !word);
        if (word) return;
        const float f = args.empty() ? 0.0f : std::get<float>(args[0]);
        const int outs = expected_panner_outlets(f);
        CHECK(s.obj->outlets() == outs);
        CHECK(s.obj->inlets() == 3);
        s.order = outs == 4 ? 1 : (outs - 1) / 2;
        const PannerRecord &r = s.obj->as<PannerRecord>();
        CHECK(r.el_value == 0 && r.az_rad == 0 && r.el_rad == 0);
        CHECK(bits(r.prev_az_sig) == 0 && bits(r.prev_el_sig) == 0);
    } else {
        CHECK(s.obj->created());
        s.layout = &expected_layout(args);
        CHECK(s.obj->inlets() == s.layout->inlets);
        CHECK(s.obj->outlets() == s.layout->outlets);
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
    static const char *const binaural_selectors[] = {"yaw", "az", "dsp", "foo", "float", ""};
    const std::string sel = (s.binaural ? binaural_selectors : selectors)[in.byte() % (sizeof selectors / sizeof *selectors)];
    const std::vector<host::Arg> args = read_args(in, 2);
    const bool number_first = args.empty() || std::holds_alternative<float>(args[0]);
    const bool accepted = s.obj->send(sel, args);
    if (s.binaural) {
        if (tracing())
            std::fprintf(stderr, "message '%s'%s: %s\n", sel.c_str(), describe(args).c_str(),
                         accepted ? "accepted" : "refused");
        CHECK(accepted == (sel == "yaw" && number_first));
        // A whole number of turns (or NaN, or an infinity) leaves the head as it is.
        const float v = accepted && !args.empty() ? std::get<float>(args[0]) : 0.0f;
        if (std::isfinite(v) && v != std::floor(v)) s.bin.turned = true;
        return;
    }
    if (tracing())
        std::fprintf(stderr, "message '%s'%s: %s\n", sel.c_str(), describe(args).c_str(),
                     accepted ? "accepted" : "refused");
    CHECK(accepted == (s.panner && (sel == "az" || sel == "el") && number_first));
    if (!accepted) return;
    const float v = args.empty() ? 0.0f : std::get<float>(args[0]);
    if (!std::isnan(v)) {
        if (sel == "az") {
            s.model.az_rad = (double)(v * 2.0f) * pi;
        } else {
            s.model.el_value = v;
            s.model.el_rad = ((double)v - 0.5) * pi;
        }
    }
    check_panner_record(s);
}

// Block lengths: mostly short (0 to 79: every tail after the groups of 8, a
// chunk of 64 and a tail), now and then around 256 (248 to 262, where the
// decoder starts to choose its direction, four chunks and a tail), rarely any
// up to 8192.
constexpr int max_short_block = 262;
int block_length(Input &in) {
    const uint8_t b = in.byte();
    if (b < 240) return b % 80;
    if (b < 255) return 248 + (b - 240);
    return in.u16() % (max_block + 1);
}

// A long block costs as much as dozens of short ones: an input runs long
// blocks up to one longest block's worth of samples in all and skips the
// rest, so that inputs with long blocks do not come to fill the fuzzer's time.
int long_samples_left;

// A new chain for the object: its block length; each outlet its own buffer;
// each inlet its own buffer, an outlet's or an earlier inlet's. Each buffer
// of its own comes with a byte for its place in the page.
void dsp(Input &in, Subject &s) {
    const int I = s.inlets(), O = s.outlets();
    s.n = block_length(in);
    s.slot.assign(I + O, -1);
    s.buffers.clear();
    s.buffers.reserve(max_signals);
    auto new_buffer = [&] {
        s.buffers.emplace_back(s.n, in.byte());
        return (int)s.buffers.size() - 1;
    };
    for (int o = 0; o < O; ++o) s.slot[I + o] = new_buffer();
    for (int i = 0; i < I; ++i) {
        const uint8_t b = in.byte();
        if (b % 3 == 1)
            s.slot[i] = s.slot[I + (b / 3) % O];
        else if (b % 3 == 2 && i > 0)
            s.slot[i] = s.slot[(b / 3) % i];
        else
            s.slot[i] = new_buffer();
    }
    if (tracing()) {
        std::fprintf(stderr, "dsp n=%d buffers", s.n);
        for (int b : s.slot)
            std::fprintf(stderr, " %d@%zu", b, (uintptr_t)s.buffers[b].samples() % page);
        std::fprintf(stderr, "\n");
    }
    std::vector<t_sample *> ptrs;
    for (int k = 0; k < I + O; ++k) ptrs.push_back(s.buffers[s.slot[k]].samples());
    static const float rates[] = {44100, 48000, 22050, 96000, 12345, 192000, 32000, 176400, 88200, 44100.5f};
    const float rate = s.binaural ? rates[in.byte() % (sizeof rates / sizeof *rates)] : 44100;
    const size_t posted = host::console().size();
    std::vector<host::Perform> chain = s.obj->dsp(ptrs, s.n, rate);
    if (s.binaural) {
        BinauralModel &m = s.bin;
        const kemar_filter_set *set = nullptr;
        for (const kemar_filter_set &f : kemar_filter_sets)
            if ((float)f.rate == rate && f.order == s.order) set = &f;
        CHECK(host::console().size() == posted + (set ? 0 : 1));
        host::console().resize(posted); // over millions of inputs the lines would pile up
        if (!set || set != m.set || s.n != m.n) {
            // new filters start from silence
            m.history.assign(s.inlets(), std::vector<float>(set ? set->length + BinauralModel::reach_extra : 0));
            m.since_huge = 1 << 30;
        }
        m.set = set, m.n = set ? s.n : -1, m.rate = rate;
        if (tracing()) std::fprintf(stderr, "  rate %g: %s\n", rate, set ? "filters" : "none");
    }
    CHECK(chain.size() == 1);
    host::Perform &p = chain[0];
    CHECK(p.count == I + O + 2);
    CHECK(p.word(1) == (t_int)s.obj->record());
    for (int k = 0; k < I + O; ++k) CHECK(p.word(2 + k) == (t_int)ptrs[k]);
    CHECK(p.word(I + O + 2) == s.n);
    s.perform = std::move(p);
    s.has_chain = true;
}

// Checks one block of a decoder against the weighted sums: an outlet at a
// time, each term over the whole block, in the order of the sum.
void check_decoder_block(const Subject &s) {
    static std::vector<double> sums(max_block);
    double *sum = sums.data();
    const Weights &l = *s.layout;
    for (int o = 0; o < l.outlets; ++o) {
        const Terms t = terms_of(l, o);
        const float *x = inlet_before(t.inlet[0]);
        for (int k = 0; k < s.n; ++k) sum[k] = x[k] * t.weight[0];
        for (int j = 1; j < t.count; ++j) {
            const float *x = inlet_before(t.inlet[j]);
            const double w = t.weight[j];
            for (int k = 0; k < s.n; ++k) sum[k] = sum[k] + x[k] * w;
        }
        const float *out = s.buffers[s.slot[l.inlets + o]].samples();
        for (int k = 0; k < s.n; ++k) CHECK(same(out[k], (float)sum[k]));
    }
}

// Checks one block of a panner: the steering memory, W to the bit, and the
// other channels where input and direction are finite.
void check_panner_block(Subject &s) {
    const int O = s.outlets(), N = s.order;
    const float *sig = inlet_before(0), *azi = inlet_before(1), *ele = inlet_before(2);
    const float *out[7];
    for (int c = 0; c < O; ++c) out[c] = s.buffers[s.slot[3 + c]].samples();
    PannerModel &m = s.model;
    // The direction's factors, kept while the direction stays (as it does
    // under message steering and constant signals).
    float last_az = nan_f, last_el = nan_f;
    double cos_h[4], sin_h[4], ce_h[4], sin_el = 0;
    for (int k = 0; k < s.n; ++k) {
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

// Checks one block of a converter: each outlet from its one inlet.
void check_converter_block(const Subject &s) {
    const int I = s.inlets(), N = s.order;
    for (int o = 0; o < s.outlets(); ++o) {
        int from = -1; // the inlet
        double k = 1;
        if (s.kind == k_to_ambix) {
            for (int i = 0; i < ours(N); ++i)
                if (acn_of[N - 1][i] == o) from = i, k = to_ambix(o);
        } else {
            from = acn_of[N - 1][o], k = to_ovel(from);
        }
        const float *out = s.buffers[s.slot[I + o]].samples(), *x = from < 0 ? nullptr : inlet_before(from);
        for (int j = 0; j < s.n; ++j) {
            if (from < 0)
                CHECK(bits(out[j]) == 0);
            else if (k == 1)
                CHECK(bits(out[j]) == bits(x[j]));
            else
                CHECK(same(out[j], (float)((double)x[j] * k)));
        }
    }
}

// Checks one block of the binaural decoder (see the top).
void check_binaural_block(Subject &s, uint32_t pick) {
    BinauralModel &m = s.bin;
    const int C = s.inlets(), n = s.n;
    const float *left = s.buffers[s.slot[C]].samples(), *right = s.buffers[s.slot[C + 1]].samples();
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

// The bytes of a record a block must leave as they are: the decoder's and
// the converters' whole record, the panner's up to its steering memory.
constexpr size_t record_kept(Kind kind) {
    return kind == k_panner ? offsetof(PannerRecord, prev_az_sig)
           : kind == k_decoder ? sizeof(DecoderRecord) : sizeof(ConverterRecord);
}
constexpr size_t max_record_kept =
    std::max({record_kept(k_panner), record_kept(k_decoder), record_kept(k_to_ambix)});

// Runs a block of the object's chain with fresh hostile input.
void run(Input &in, Subject &s) {
    if (!s.has_chain) return;
    const bool skip = s.n > max_short_block && (long_samples_left -= s.n) < 0;
    if (tracing()) std::fprintf(stderr, "run %s%s\n", class_names[s.kind], skip ? ": skipped, long" : "");
    if (skip) return;
    const int I = s.inlets(), O = s.outlets(), B = (int)s.buffers.size(), n = s.n;
    CHECK(I + O <= max_signals);
    bool is_outlet[max_signals] = {};
    int read_by[max_signals]; // the first inlet of each buffer, or -1
    std::fill(read_by, read_by + B, -1);
    for (int o = 0; o < O; ++o) is_outlet[s.slot[I + o]] = true;
    for (int i = 0; i < I; ++i) {
        const int b = s.slot[i];
        if (read_by[b] < 0) fill(in, s.buffers[b].samples(), n), read_by[b] = i;
    }
    // Outlet-only buffers hold garbage: every sample must be overwritten.
    for (int b = 0; b < B; ++b)
        if (read_by[b] < 0) std::fill_n(s.buffers[b].samples(), n, from_bits(0xffc0dead));
    for (int i = 0; i < I; ++i)
        std::copy_n(s.buffers[s.slot[i]].samples(), n, inlet_before(i));
    const size_t kept = s.binaural ? 0 : record_kept(s.kind);
    unsigned char record_before[max_record_kept];
    std::memcpy(record_before, s.obj->record(), kept);

    CHECK(s.perform.run() == s.perform.end());

    // Nothing outside the outlets: guards, buffers only read, and the record
    // (the panner's steering memory aside). Beyond the guards AddressSanitizer
    // watches.
    for (int b = 0; b < B; ++b) {
        CHECK(s.buffers[b].guards_intact());
        if (!is_outlet[b] && n > 0)
            CHECK(std::memcmp(s.buffers[b].samples(), inlet_before(read_by[b]), sizeof(float) * n) == 0);
    }
    CHECK(std::memcmp(record_before, s.obj->record(), kept) == 0);
    if (s.binaural)
        check_binaural_block(s, in.u32());
    else if (s.panner)
        check_panner_block(s);
    else if (s.kind == k_decoder)
        check_decoder_block(s);
    else
        check_converter_block(s);
}

} // namespace

// The externals are loaded before the first input, so that libFuzzer counts
// their coverage from the start (its start-up line names six modules).
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    for (const char *name : class_names) host::load(host::plugin_dir(), name);
    return 0;
}

// The program: byte 0, how many objects (1 to 3); each object's creation;
// then, until the bytes run out, operations on one of them: a message, a dsp
// rebuild, one or more blocks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    long_samples_left = max_block;
    std::vector<Subject> subjects;
    subjects.reserve(3);
    const int count = in.byte() % 3 + 1;
    for (int k = 0; k < count; ++k) create(in, subjects);
    if (subjects.empty()) return 0;
    for (int ops = 0; !in.empty() && ops < 64; ++ops) {
        const uint8_t op = in.byte();
        Subject &s = subjects[(op >> 2) % subjects.size()];
        switch (op % 4) {
        case 0: message(in, s); break;
        case 1: dsp(in, s); break;
        default: {
            const int blocks = op >> 7 ? 2 : 1;
            for (int b = 0; b < blocks; ++b) run(in, s);
        }
        }
    }
    return 0;
}
