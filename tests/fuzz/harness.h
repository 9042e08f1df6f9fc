// What every fuzz target shares: the reader of the little program the bytes
// spell (numbers, symbols and argument lists a patch can produce, blocks of
// hostile samples), signal buffers in poisoned page-aligned slabs between
// guard zones, the wiring of an object's dsp chain with buffer sharing, and
// a block run with the checks that hold for every object: guards intact,
// nothing but the outlets written, the record as it was. Each target adds
// its objects' creation, messages and the checks of their outlets, and
// drives them with `program` (see there for the byte format). make_seeds.py
// writes seeds in this format (seeds.py holds the encoders).
#pragma once

#include <m_pd.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "host.h"

namespace fuzz {

constexpr int max_block = 8192;
constexpr int max_signals = 23;             // inlets and outlets of one object
constexpr int guard_len = 16;               // samples of guard zone on each side
constexpr size_t page = 4096;               // bytes
constexpr uint32_t guard_bits = 0x7fa5a5a5; // a NaN no computation produces

#define CHECK(cond)                                                                      \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, \
                         #cond);                                                         \
            std::abort();                                                                \
        }                                                                                \
    } while (0)

inline uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}
inline float from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}
inline bool same(float a, float b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

// With OVEL_FUZZ_TRACE set, each step is printed: to read a reproducer.
inline bool tracing() {
    static const bool on = std::getenv("OVEL_FUZZ_TRACE") != nullptr;
    return on;
}
inline std::string describe(const std::vector<host::Arg> &args) {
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
inline const float special_floats[] = {
    0.0f,   -0.0f,  1.0f,    2.0f,   3.0f,    4.0f,          -1.0f,          2.9f,
    3.999f, 0.25f,  0.5f,    -0.25f, 1e10f,   -1e10f,        4294967296.0f,  2147483648.0f,
    -2147483904.0f, 2147483520.0f, nan_f, -nan_f, inf_f, -inf_f, 1e-40f, -1e-45f,
    1.17549435e-38f, 3.4028235e38f, -3.4028235e38f, 1e38f, 1e30f, 16777217.0f, 1e-7f, 65536.5f,
};
constexpr int n_special = sizeof special_floats / sizeof *special_floats;

inline float read_float(Input &in) {
    const uint8_t tag = in.byte();
    if (tag & 1) return special_floats[(tag >> 1) % n_special];
    return from_bits(in.u32());
}

// Symbols: layout names and near misses, with long tails. Lengths come from
// a fixed list so that the host's symbol table (which, as Pd's, is never
// emptied) stays small over millions of runs.
inline const char *const symbol_heads[] = {"mono", "stereo", "quad", "pent", "hex", "oct", "cube",
                                           "Mono", "QUAD", "three", "", "8", "quadraphonic",
                                           "oct quad", "-", "$1"};
inline const int symbol_lengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 63, 997, 998, 999, 1000, 1001, 4096, 8000};
inline const char symbol_fill[] = {'x', 'o', ' ', '\\', '*', ';', '\xff', '0'};

inline std::string read_symbol(Input &in) {
    const uint8_t h = in.byte(), l = in.byte(), f = in.byte();
    std::string s = symbol_heads[h % (sizeof symbol_heads / sizeof *symbol_heads)];
    if (l & 0x80) { // a name as it is, or with a tail
        const size_t len = symbol_lengths[l % (sizeof symbol_lengths / sizeof *symbol_lengths)];
        if (len > s.size()) s.append(len - s.size(), symbol_fill[f % sizeof symbol_fill]);
    }
    return s;
}

inline host::Arg read_arg(Input &in) {
    if (in.byte() & 1) return read_symbol(in);
    return read_float(in);
}

inline std::vector<host::Arg> read_args(Input &in, int max) {
    std::vector<host::Arg> args(in.byte() % (max + 1));
    for (auto &a : args) a = read_arg(in);
    return args;
}

// Creation arguments as read_args reads them, the count byte's top bit
// taken for a flag (with -m, for targets of one class).
inline std::vector<host::Arg> read_args(Input &in, int max, bool &flag) {
    const uint8_t b = in.byte();
    flag = b & 0x80;
    std::vector<host::Arg> args((b & 0x7f) % (max + 1));
    for (auto &a : args) a = read_arg(in);
    return args;
}

// A message: a selector from the target's list (among them the object's
// own and some it does not have), then up to two arguments of any kind;
// sent, traced, and whether the object took it.
struct Message {
    std::string selector;
    std::vector<host::Arg> args;
    bool accepted;
};
template <size_t N>
Message send_message(Input &in, host::Object &obj, const char *const (&selectors)[N]) {
    Message m;
    m.selector = selectors[in.byte() % N];
    m.args = read_args(in, 2);
    m.accepted = obj.send(m.selector, m.args);
    if (tracing())
        std::fprintf(stderr, "message '%s'%s: %s\n", m.selector.c_str(), describe(m.args).c_str(),
                     m.accepted ? "accepted" : "refused");
    return m;
}

// A creation argument that a patch author may type where a number belongs:
// a word fails the creation, as in Pd.
inline bool word_first(const std::vector<host::Arg> &args) {
    return !args.empty() && std::holds_alternative<std::string>(args[0]);
}
inline float number_first(const std::vector<host::Arg> &args) {
    return args.empty() ? 0.0f : std::get<float>(args[0]);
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
inline void fill(Input &in, float *x, int n) {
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

// ---------------------------------------------------------------- buffers

// Room for one signal buffer, page-aligned: the longest lead before a block
// (guard included), the longest block and its back guard. Taken from and
// given back to a pool that lives as long as the process, so that buffers
// cost no allocation after the first inputs; a slab not in use is poisoned
// throughout.
constexpr int max_lead = guard_len + 4 * 255;
constexpr size_t slab_bytes = (sizeof(float) * (max_lead + max_block + guard_len) + page - 1) / page * page;

inline std::vector<float *> &free_slabs() {
    static auto *slabs = new std::vector<float *>; // never destroyed: still reachable at exit
    return *slabs;
}
inline float *take_slab() {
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

// One signal buffer between guard zones: a block's length, or with -m as
// many blocks one after another as its signal has channels. Its samples
// start at a chosen place within a page (16 bytes apart), since the decoder
// and the converters pick their direction from where outlets lie against
// inlets modulo the page. All of its slab but the block and the guards is
// poisoned, so that AddressSanitizer sees every access beyond the guards.
class Buffer {
public:
    Buffer(int n, uint8_t place) : slab_(take_slab()), lead_(guard_len + 4 * place), n_(n) {
        CHECK(n <= max_block);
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
    int length() const { return n_; }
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
    int lead_, n_; // samples before the block (guard included), samples
};

// Per inlet, a block's samples as the routine read them: the references are
// computed from these.
inline float *inlet_before(int i) {
    static std::vector<float> before(size_t(max_signals) * max_block);
    return before.data() + (size_t)i * max_block;
}

// ---------------------------------------------------------------- the chain

// Block lengths: mostly short (0 to 79: every tail after the groups of 8, a
// chunk of 64 and a tail), now and then around 256 (248 to 262, where the
// decoder starts to choose its direction, four chunks and a tail), rarely any
// up to 8192.
constexpr int max_short_block = 262;
inline int block_length(Input &in) {
    const uint8_t b = in.byte();
    if (b < 240) return b % 80;
    if (b < 255) return 248 + (b - 240);
    return in.u16() % (max_block + 1);
}

// A long block costs as much as dozens of short ones: an input runs long
// blocks up to one longest block's worth of samples in all and skips the
// rest, so that inputs with long blocks do not come to fill the fuzzer's time.
inline int long_samples_left;

// An object's chain entry from its last dsp call, with its buffers, all
// made by that call and used by every block after it. Its signals are the
// channels as the perform routine sees them (with -m, each group's channels
// in order), so the targets check the -m form as they check separate cords.
struct Chain {
    bool ready = false;
    host::Perform perform{};
    int n = 0;
    int inlets = 0, outlets = 0; // channels
    std::vector<int> slot;       // per channel (inlets, then outlets): its buffer, -1 the object's zeros
    std::vector<int> offset;     // per channel: where in that buffer it starts (c * n)
    std::vector<Buffer> buffers;
    const float *zeros = nullptr; // the object's zeroed buffer for missing channels, if it gave one
    int32_t reported = 0;         // with -m: the channel-count mismatch last reported, as the object keeps it

    const float *at(int k) const { return slot[k] < 0 ? zeros : buffers[slot[k]].samples() + offset[k]; }
    const float *in(int i) const { return at(i); }
    const float *out(int o) const { return at(inlets + o); }
};

// The buffers of a new chain: its block length; each outlet its own buffer;
// each inlet its own buffer, an outlet's or an earlier inlet's. Each buffer
// of its own comes with a byte for its place in the page. Returns the
// pointers for the dsp call, inlets first.
inline std::vector<t_sample *> wire(Input &in, Chain &c, int I, int O) {
    CHECK(I + O <= max_signals);
    c.ready = false;
    c.inlets = I, c.outlets = O;
    c.n = block_length(in);
    c.slot.assign(I + O, -1);
    c.offset.assign(I + O, 0);
    c.zeros = nullptr;
    c.buffers.clear();
    c.buffers.reserve(max_signals);
    auto new_buffer = [&] {
        c.buffers.emplace_back(c.n, in.byte());
        return (int)c.buffers.size() - 1;
    };
    for (int o = 0; o < O; ++o) c.slot[I + o] = new_buffer();
    for (int i = 0; i < I; ++i) {
        const uint8_t b = in.byte();
        if (b % 3 == 1)
            c.slot[i] = c.slot[I + (b / 3) % O];
        else if (b % 3 == 2 && i > 0)
            c.slot[i] = c.slot[(b / 3) % i];
        else
            c.slot[i] = new_buffer();
    }
    if (tracing()) {
        std::fprintf(stderr, "dsp n=%d buffers", c.n);
        for (int b : c.slot)
            std::fprintf(stderr, " %d@%zu", b, (uintptr_t)c.buffers[b].samples() % page);
        std::fprintf(stderr, "\n");
    }
    std::vector<t_sample *> ptrs;
    for (int k = 0; k < I + O; ++k) ptrs.push_back(c.buffers[c.slot[k]].samples());
    return ptrs;
}

// With -m (a Pd with multichannel signals): a new chain of one signal per
// group. The groups' channel counts are the -m form's, left to right. Read
// from the bytes: the block length; per outlet group a byte for its
// buffer's place; per inlet group a byte for its buffer, as in wire() (its
// own, an outlet group's whole buffer, or an earlier inlet's signal), and
// for a signal of its own a byte for its channel count: the group's, fewer,
// more, or one, then one for its place. A block of every channel fits in a
// buffer: n is cut to that (only long blocks are). What the dsp call takes.
struct Wiring {
    std::vector<t_sample *> ptrs; // per channel, as the perform routine must get it; null: the object's zeros
    std::vector<host::Object::Input> inputs;
    std::vector<host::Object::Output> outputs;
    int mismatch_lines = 0; // the error lines the object must post about channel counts (0 or 1)
};
inline Wiring wire_groups(Input &in, Chain &c, std::initializer_list<int> in_list, std::initializer_list<int> out_list) {
    const int IG = (int)in_list.size(), OG = (int)out_list.size();
    const int *in_groups = in_list.begin(), *out_groups = out_list.begin();
    int I = 0, O = 0;
    for (int g : in_list) I += g;
    for (int g : out_list) O += g;
    CHECK(I + O <= max_signals && IG + OG <= max_signals);
    c.ready = false;
    c.inlets = I, c.outlets = O;
    c.zeros = nullptr;
    int n = block_length(in);
    // Each buffer: its place and the channels it holds; outlet groups first.
    // (Fixed arrays: under AddressSanitizer every allocation costs a stack trace.)
    struct Made {
        uint8_t place;
        int channels;
    } made[max_signals];
    int count = 0, out_buf[max_signals], in_buf[max_signals], nchans[max_signals];
    for (int g = 0; g < OG; ++g) out_buf[g] = count, made[count++] = {in.byte(), out_groups[g]};
    for (int g = 0; g < IG; ++g) {
        const int G = in_groups[g];
        const uint8_t b = in.byte();
        if (b % 3 == 2 && g > 0) { // the same signal as an earlier inlet's
            const int e = (b / 3) % g;
            in_buf[g] = in_buf[e], nchans[g] = nchans[e];
            continue;
        }
        const uint8_t k = in.byte();
        switch (k % 4) {
        case 0: nchans[g] = G; break;
        case 1: nchans[g] = G > 1 ? 1 + (k >> 2) % (G - 1) : G; break;
        case 2: nchans[g] = G + 1 + (k >> 2) % 3; break;
        default: nchans[g] = 1;
        }
        if (b % 3 == 1) {
            in_buf[g] = out_buf[(b / 3) % OG];
            made[in_buf[g]].channels = std::max(made[in_buf[g]].channels, nchans[g]);
        } else {
            in_buf[g] = count, made[count++] = {in.byte(), nchans[g]};
        }
    }
    int widest = 1;
    for (int b = 0; b < count; ++b) widest = std::max(widest, made[b].channels);
    n = std::min(n, max_block / widest);
    c.n = n;
    c.buffers.clear();
    c.buffers.reserve(max_signals);
    for (int b = 0; b < count; ++b) c.buffers.emplace_back(made[b].channels * n, made[b].place);

    Wiring w;
    w.ptrs.reserve(I + O);
    c.slot.clear(), c.offset.clear();
    for (int g = 0; g < IG; ++g)
        for (int ch = 0; ch < in_groups[g]; ++ch) {
            const bool have = ch < nchans[g];
            c.slot.push_back(have ? in_buf[g] : -1), c.offset.push_back(ch * n);
            w.ptrs.push_back(have ? c.buffers[in_buf[g]].samples() + ch * n : nullptr);
        }
    for (int g = 0; g < OG; ++g)
        for (int ch = 0; ch < out_groups[g]; ++ch) {
            c.slot.push_back(out_buf[g]), c.offset.push_back(ch * n);
            w.ptrs.push_back(c.buffers[out_buf[g]].samples() + ch * n);
        }
    for (int g = 0; g < IG; ++g) w.inputs.push_back({c.buffers[in_buf[g]].samples(), nchans[g]});
    for (int g = 0; g < OG; ++g) w.outputs.push_back({c.buffers[out_buf[g]].samples(), made[out_buf[g]].channels});
    // The first inlet whose count is neither its group's nor one is
    // reported, once for as long as it stays so.
    int32_t mismatch = 0;
    for (int g = 0; g < IG && !mismatch; ++g)
        if (nchans[g] != in_groups[g] && nchans[g] != 1) mismatch = (int32_t)(g * 65536 + nchans[g] + 1);
    w.mismatch_lines = mismatch && mismatch != c.reported;
    c.reported = mismatch;
    if (tracing()) {
        std::fprintf(stderr, "dsp -m n=%d", n);
        for (int g = 0; g < IG; ++g) std::fprintf(stderr, " in%d:%dch@buffer%d", g, nchans[g], in_buf[g]);
        for (int g = 0; g < OG; ++g) std::fprintf(stderr, " out%d@buffer%d", g, out_buf[g]);
        std::fprintf(stderr, "\n");
    }
    return w;
}

// The lines the dsp call posted since `posted`: `others` of the target's
// own and the object's channel-count line if one is due, which names the
// object; then forgotten (over millions of inputs they would pile up).
inline void check_posted(size_t posted, int others, const Wiring &w, const char *name) {
    std::vector<std::string> &lines = host::console();
    CHECK(lines.size() == posted + others + w.mismatch_lines);
    if (w.mismatch_lines) {
        const std::string head = std::string("error: ") + name + ": inlet ";
        bool found = false;
        for (size_t k = posted; k < lines.size(); ++k) found |= lines[k].compare(0, head.size(), head) == 0;
        CHECK(found);
    }
    lines.resize(posted);
}

// Takes what the object's dsp method entered into the chain: one routine
// with the record, every buffer in order and the block length.
inline void take_chain(Chain &c, std::vector<host::Perform> chain, const host::Object &obj,
                       const std::vector<t_sample *> &ptrs) {
    const int S = c.inlets + c.outlets;
    CHECK(chain.size() == 1);
    host::Perform &p = chain[0];
    CHECK(p.count == S + 2);
    CHECK(p.word(1) == (t_int)obj.record());
    for (int k = 0; k < S; ++k) {
        if (ptrs[k]) {
            CHECK(p.word(2 + k) == (t_int)ptrs[k]);
            continue;
        }
        // A missing channel: the object's own zeroed buffer, one for all.
        const float *z = (const float *)p.word(2 + k);
        CHECK(z && (!c.zeros || z == c.zeros));
        c.zeros = z;
    }
    if (c.zeros)
        for (int k = 0; k < c.n; ++k) CHECK(bits(c.zeros[k]) == 0);
    CHECK(p.word(S + 2) == c.n);
    c.perform = std::move(p);
    c.ready = true;
}

// A dsp rebuild of an object made with -m: wired by wire_groups, called as
// Pd 0.54 and later calls it, at `rate`; each outlet sized to its group,
// `others` lines of the target's own posted besides the channel-count line
// (check_posted), and the chain taken.
inline void multichannel_dsp(Input &in, Chain &c, host::Object &obj, std::initializer_list<int> in_groups,
                             std::initializer_list<int> out_groups, const char *name, float rate = 44100,
                             int others = 0) {
    const Wiring w = wire_groups(in, c, in_groups, out_groups);
    const size_t posted = host::console().size();
    std::vector<host::Perform> chain = obj.dsp(w.inputs, w.outputs, c.n, rate);
    const std::vector<int> &counts = host::multiout_counts();
    CHECK(std::equal(counts.begin(), counts.end(), out_groups.begin(), out_groups.end()));
    check_posted(posted, others, w, name);
    take_chain(c, std::move(chain), obj, w.ptrs);
}

// The creation arguments with "-m" among them, where `at` (a byte) puts it:
// first, last or between.
inline std::vector<host::Arg> with_m(std::vector<host::Arg> args, uint8_t at) {
    args.insert(args.begin() + at % (args.size() + 1), std::string("-m"));
    return args;
}

// Runs a block of the chain with fresh hostile input and checks what holds
// for every object: the guards, the buffers only read, and the first `kept`
// bytes of the record stay as they were (beyond the guards AddressSanitizer
// watches). Returns false where no block ran (no chain yet, or a long one
// beyond this input's share); the target then checks the outlets against
// inlet_before().
inline bool run_block(Input &in, Chain &c, const host::Object &obj, size_t kept, const char *name) {
    if (!c.ready) return false;
    const bool skip = c.n > max_short_block && (long_samples_left -= c.n) < 0;
    if (tracing()) std::fprintf(stderr, "run %s%s\n", name, skip ? ": skipped, long" : "");
    if (skip) return false;
    const int I = c.inlets, O = c.outlets, B = (int)c.buffers.size(), n = c.n;
    bool is_outlet[max_signals] = {};
    int read_by[max_signals]; // the first inlet channel of each buffer (at its start), or -1
    std::fill(read_by, read_by + B, -1);
    for (int o = 0; o < O; ++o) is_outlet[c.slot[I + o]] = true;
    // Each buffer an inlet reads is filled once, all its channels; one of
    // more than a block's length is kept for the check (of one block, the
    // inlet's own copy below serves).
    static std::vector<float> kept_samples(size_t(max_signals) * max_block);
    for (int i = 0; i < I; ++i) {
        const int b = c.slot[i];
        if (b < 0 || read_by[b] >= 0) continue;
        read_by[b] = i;
        fill(in, c.buffers[b].samples(), c.buffers[b].length());
        if (!is_outlet[b] && c.buffers[b].length() != n)
            std::copy_n(c.buffers[b].samples(), c.buffers[b].length(), kept_samples.data() + (size_t)b * max_block);
    }
    // Outlet-only buffers hold garbage: every sample must be overwritten.
    for (int b = 0; b < B; ++b)
        if (read_by[b] < 0) std::fill_n(c.buffers[b].samples(), c.buffers[b].length(), from_bits(0xffc0dead));
    for (int i = 0; i < I; ++i) std::copy_n(c.in(i), n, inlet_before(i));
    static unsigned char record_before[1024];
    CHECK(kept <= sizeof record_before);
    std::memcpy(record_before, obj.record(), kept);

    CHECK(c.perform.run() == c.perform.end());

    for (int b = 0; b < B; ++b) {
        CHECK(c.buffers[b].guards_intact());
        if (read_by[b] < 0 || is_outlet[b] || n == 0) continue;
        const int len = c.buffers[b].length();
        const float *before = len == n ? inlet_before(read_by[b]) : kept_samples.data() + (size_t)b * max_block;
        CHECK(std::memcmp(c.buffers[b].samples(), before, sizeof(float) * len) == 0);
    }
    if (c.zeros)
        for (int k = 0; k < n; ++k) CHECK(bits(c.zeros[k]) == 0);
    CHECK(std::memcmp(record_before, obj.record(), kept) == 0);
    return true;
}

// ---------------------------------------------------------------- the program

// Loads the target's externals before the first input, so that libFuzzer
// counts their coverage from the start (its start-up line names the modules).
// Also makes every symbol read_symbol can spell (and "-m"), as the host's
// table would come to hold them anyway: an input that made a new one would
// leave an allocation behind, for which libFuzzer runs a leak check over the
// whole heap.
template <size_t N>
void load(const char *const (&class_names)[N]) {
    for (const char *name : class_names) host::load(host::plugin_dir(), name);
    // The same for the buffers' slabs: as many as three objects' buffers.
    std::vector<float *> slabs;
    for (int k = 0; k < 3 * max_signals; ++k) slabs.push_back(take_slab());
    for (float *slab : slabs) free_slabs().push_back(slab);
    gensym("-m");
    for (const char *head : symbol_heads) {
        gensym(head);
        for (int len : symbol_lengths)
            for (char f : symbol_fill) {
                std::string s = head;
                if ((size_t)len > s.size()) s.append(len - s.size(), f);
                gensym(s.c_str());
            }
    }
}

// The program the bytes spell: byte 0, how many objects (1 to 3); each
// object's creation (`create(in, subjects)`, which may add none); then,
// until the bytes run out (64 operations at most), operations on one of
// them: byte op, its object (op >> 2) % count, and op % 4: 0 a message
// (`message(in, s)`), 1 a dsp rebuild (`dsp(in, s)`), 2 or 3 a block, two
// if op's top bit is set (`run(in, s)`).
template <class Subject, class Create, class Message, class Dsp, class Run>
int program(const uint8_t *data, size_t size, Create create, Message message, Dsp dsp, Run run) {
    Input in(data, size);
    long_samples_left = max_block;
    std::vector<Subject> subjects;
    subjects.reserve(3);
    const int count = in.byte() % 3 + 1;
    for (int k = 0; k < count; ++k) create(in, subjects);
    if (subjects.empty()) {
        host::console().clear(); // (see below)
        return 0;
    }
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
    // What the objects posted goes with the input: kept, the lines would
    // pile up over millions of inputs, and each input that posts would
    // leave more allocations than it freed, for which libFuzzer runs a leak
    // check over the whole heap (its rate would fall to a few dozen a second).
    host::console().clear();
    return 0;
}

} // namespace fuzz
