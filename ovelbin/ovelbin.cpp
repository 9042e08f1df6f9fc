// ovelbin~: renders an Ambisonic channel set (Furse-Malham order and
// weighting, as ovelpan~ puts it out) for headphones: each channel is
// convolved with a filter designed from the MIT KEMAR dummy head's measured
// responses (kemar_filters.h), and the results summed into a left and a
// right ear. A "yaw" message turns the listener's head.
//
// The head is mirror-symmetric, so the right ear's filters are the left's
// with the sin-type channels (Y, V, Q) negated: with a the sum of the
// cos-type channels' convolutions (W X Z U P) and b that of the sin-type
// ones, left = a + b and right = a - b. Only a and b are ever formed.
//
// Convolution, with no added latency at any block length:
//
// The filter (L taps) is cut into M segments of P taps, P a power of two,
// and the input into chunks of P samples. Chunk b's spectrum X_b is the FFT
// (size 2P) of chunks b-1 and b side by side; the spectra of the last M
// chunks are kept, newest first, in a frequency-domain delay line. The
// output over chunk b is the second half of the inverse FFT of
// sum_j H_j X_{b-j} (overlap-save, uniformly partitioned: Gardner, 1995, and
// the many papers since), summed over channels of one type before the
// inverse transform, so there are two inverse FFTs per chunk, not two per
// channel.
//
//  - When a whole chunk of input is at hand at once (the chunk starts where
//    a block does and the block holds all P of its samples), X_b is made
//    from it straight away and the chunk's output comes out of the FFT in
//    the same call: no latency. Blocks that are multiples of P go this way
//    only; P is then the block's own power of two, up to the filter's length.
//  - Otherwise (blocks of 1, 3, 100 ..., or a chunk split across blocks) the
//    products with the older chunks, j >= 1, are transformed back when the
//    chunk begins, since those chunks are complete; the first segment,
//    j = 0, whose inputs arrive sample by sample, is convolved directly in
//    the time domain, one dot product of P taps per channel and sample; and
//    X_b is made when the chunk is complete. P is then about sqrt(2 L),
//    which balances the direct part against the transforms.
// Both ways give the direct convolution, to float rounding; they may take
// turns within a run.
//
// The input is cleaned before anything else: infinities, NaN and values
// below 1e-15 (-300 dB: subnormal numbers among them) become 0. So a bad
// sample never enters the delay line, silence gives exact zeros, and no
// subnormal number slows the arithmetic. A huge finite input may still
// overflow a transform; its spectrum then leaves the delay line with the
// chunks, after the filter's length and two chunks, as nothing else keeps
// state across chunks.

#include <m_pd.h>

#include "../common/dispatch.h"
#include "../common/multichannel.h"
#include "../common/order.h"
#include "../common/fft.h"
#include "kemar_filters.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

static_assert(sizeof(t_sample) == 4 && sizeof(t_float) == 4,
              "ovelbin~ computes on 32-bit samples: build against a Pd with "
              "32-bit floats (PD_FLOATSIZE 32)");

namespace {

t_class *ovelbin_tilde_class;
const char version[] = "[ovelbin~] v. 1 for Pd, by the ovel developers, on the MIT KEMAR responses";

// ---------------------------------------------------------------- channels

template <int N> constexpr int channels = N == 3 ? 7 : N == 2 ? 5 : 4;

// The sin-type channels, whose right-ear filters are the left's negated:
// Y in every set, V (order 2 and 3), Q (order 3). Positions in the set:
// W 0, X 1, Y 2, then Z 3 (order 1) or U 3, V 4, P 5, Q 6.
template <int N> constexpr bool sin_type(int c) { return c == 2 || (N > 1 && (c == 4 || c == 6)); }

// Turning the head by A turns the sound field by -A: the harmonic pair of
// degree m, (cos m theta, sin m theta) at positions (2m - 1, 2m), turns by
// -m A. Order 1 has one pair (X, Y; Z stays), orders 2 and 3 have 2 and 3.
struct Turn {
    float c[3], s[3]; // cos and sin of m A, m = 1, 2, 3
};

// A head turn glides over this long, so that a head tracker's steps do not
// click; linear in the cosines and sines.
constexpr double glide_seconds = 0.005;

// A glide is only for a sound that runs: a turn given while none does
// (before the object's first block, while DSP is off or its subpatch is
// switched off) must be heard at once, from the first sample, or a scene
// rendered from the start of DSP begins with the head facing the wrong
// way. Pd tells an object neither when DSP stops nor when a subpatch is
// switched off, so the perform routine tells it from Pd's logical time:
// each block notes when it ran, and a block that finds no block of its own
// within the last two block periods (or none ever) starts a sound anew,
// and any turn given meanwhile is then complete (two, not one, leave room
// for the rounding of the clock). The period is the longer of the
// object's block and the scheduler's tick, as blocks shorter than a tick
// run several times in one tick and then wait for the next. The dsp
// method marks no stop: Pd also calls it when it rebuilds the chain while
// the sound runs (an object added to a patch with DSP on), and a turn
// given then must still glide.
constexpr double pause_periods = 2;

// ---------------------------------------------------------------- engine

// Everything the convolution needs for one rate, order and block length,
// in one allocation made by the dsp method.
struct Engine {
    int block;   // the block length it was made for
    int P, M;    // partition (chunk) length, segments
    RealFft fft; // of 2P samples
    float *H;    // [c][j] spectra of the filter segments, scaled by 1 / 2P
    float *head; // [c] the first P taps, reversed, for the direct part
    float *frame; // [c] the previous and the current chunk of input
    float *fdl;  // [c][slot] spectra of the last M chunks
    float *acc;  // [2] sums of products: cos-type, sin-type
    float *out;  // [2] their inverse transforms
    float *w1, *w2; // FFT work
    const float **xs, **hs; // [2][C M] operands of the sums of products
    int newest;  // slot of the latest complete chunk
    int pos;     // samples of the current chunk taken so far

    float *spectrum(float *base, int c, int j) const { return base + ((std::size_t)c * M + j) * 2 * P; }
};

struct t_ovelbin_tilde {
    t_object header;
    t_float scalar_in;
    int32_t order;
    int32_t glide_pos, glide_len; // samples of the head turn's glide done, and its length
    Turn from, to;                // the turn where the glide starts and ends
    bool ran;                     // a block has run since the object was made
    double last_block;            // Pd's logical time of that block
    double pause_ms;              // a longer gap since then is a pause (see the top)
    Engine *engine;               // null while no filters are in use
    const kemar_filter_set *set;  // those the engine was made from
    Multichannel mc;              // with -m: the set in one inlet, both ears out of one outlet
};

constexpr int pow2_at_least(int v) {
    int p = 1;
    while (p < v && p < (1 << 30)) p *= 2;
    return p;
}

// The chunk length for L taps and blocks of n samples (see the top).
int partition(int L, int n) {
    const int whole = std::clamp(pow2_at_least(L), 16, 4096); // one segment
    int direct = 16;
    while (direct * direct < 2 * L && direct < whole) direct *= 2;
    const int in_block = n & -n; // the block's own power of two
    return in_block >= direct ? std::min(in_block, whole) : direct;
}

constexpr std::size_t rounded(std::size_t floats) { return (floats + 15) & ~(std::size_t)15; }

// Below this, or not finite: 0 (see the top).
constexpr float smallest = 1e-15f;
inline float cleaned(float v) {
    const float a = std::fabs(v);
    return a >= smallest && a <= 3.40282347e38f ? v : 0.0f;
}

void engine_free(t_ovelbin_tilde *x) {
    std::free(x->engine);
    x->engine = nullptr;
    x->set = nullptr;
}

// A new engine for the filter set at blocks of n; null when memory is short.
Engine *engine_new(const kemar_filter_set &set, int C, int n) {
    const int L = set.length, P = partition(L, n), M = (L + P - 1) / P;
    const std::size_t spectra = (std::size_t)C * M * 2 * P;
    const std::size_t pointers = 2 * (std::size_t)C * M * sizeof(float *) / sizeof(float);
    const std::size_t sizes[] = {fft_table_floats(P), spectra, (std::size_t)C * P, (std::size_t)C * 2 * P,
                                 spectra, 4 * (std::size_t)P, 4 * (std::size_t)P, 2 * (std::size_t)P,
                                 2 * (std::size_t)P, pointers, pointers};
    std::size_t total = rounded(sizeof(Engine) / sizeof(float) + 1);
    for (std::size_t s : sizes) total += rounded(s);
    void *mem = std::calloc(total + 16, sizeof(float));
    if (!mem) return nullptr;
    Engine *e = new (mem) Engine{};
    float *p = (float *)mem + rounded(sizeof(Engine) / sizeof(float) + 1);
    float *parts[11];
    for (int k = 0; k < 11; ++k) parts[k] = p, p += rounded(sizes[k]);
    e->block = n, e->P = P, e->M = M;
    e->fft = fft_init(P, parts[0]);
    e->H = parts[1], e->head = parts[2], e->frame = parts[3], e->fdl = parts[4];
    e->acc = parts[5], e->out = parts[6], e->w1 = parts[7], e->w2 = parts[8];
    e->xs = (const float **)(void *)parts[9], e->hs = (const float **)(void *)parts[10];

    // Taps too small to matter are 0, and so are such bins, so that no
    // product of a cleaned input with them is subnormal.
    const float scale = 1.0f / (2 * P); // undoes the transforms' gain, exactly
    float *seg = e->out; // work space for now
    for (int c = 0; c < C; ++c) {
        const float *h = set.left + (std::size_t)c * L;
        for (int j = 0; j < M; ++j) {
            for (int t = 0; t < 2 * P; ++t) {
                const int k = j * P + t;
                const float v = t < P && k < L ? h[k] : 0.0f;
                seg[t] = std::fabs(v) < 1e-20f ? 0.0f : v * scale;
            }
            float *Hj = e->spectrum(e->H, c, j);
            fft_forward(e->fft, seg, Hj, e->w1, e->w2);
            for (int k = 0; k < 2 * P; ++k)
                if (std::fabs(Hj[k]) < 1e-25f) Hj[k] = 0.0f;
        }
        for (int t = 0; t < P; ++t) {
            const int k = P - 1 - t;
            e->head[(std::size_t)c * P + t] = k < L && std::fabs(h[k]) >= 1e-20f ? h[k] : 0.0f;
        }
    }
    std::memset(e->out, 0, 4 * (std::size_t)P * sizeof(float));
    return e;
}

// ---------------------------------------------------------------- perform

typedef float f4 __attribute__((vector_size(16)));

// The dot product of P taps (P a multiple of 16) with the samples at x, in
// four vector sums added in a fixed order, so the bits are the same on
// every target.
inline float dot(const float *h, const float *x, int P) {
    f4 s0 = {}, s1 = {}, s2 = {}, s3 = {};
    for (int i = 0; i < P; i += 16) {
        f4 h0, h1, h2, h3, x0, x1, x2, x3;
        std::memcpy(&h0, h + i, 16), std::memcpy(&h1, h + i + 4, 16);
        std::memcpy(&h2, h + i + 8, 16), std::memcpy(&h3, h + i + 12, 16);
        std::memcpy(&x0, x + i, 16), std::memcpy(&x1, x + i + 4, 16);
        std::memcpy(&x2, x + i + 8, 16), std::memcpy(&x3, x + i + 12, 16);
        s0 += h0 * x0, s1 += h1 * x1, s2 += h2 * x2, s3 += h3 * x3;
    }
    const f4 s = (s0 + s1) + (s2 + s3);
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// Samples k .. k + r of every inlet into the current chunk, at its position
// pos, cleaned and turned by the head's yaw: the glide's samples with the
// turn interpolated sample by sample, the rest with its end.
template <int N>
void take(t_ovelbin_tilde *x, Engine &e, const t_sample *const *in, int k, int r) {
    constexpr int C = channels<N>;
    const int P = e.P;
    float *f[C];
    for (int c = 0; c < C; ++c) {
        f[c] = e.frame + (std::size_t)c * 2 * P + P + e.pos;
        const t_sample *s = in[c] + k;
        for (int t = 0; t < r; ++t) f[c][t] = cleaned(s[t]);
    }
    const int g = std::min(r, x->glide_len - x->glide_pos);
    for (int m = 0; m < N; ++m) {
        float *X = f[2 * m + 1], *Y = f[2 * m + 2];
        const float c0 = x->from.c[m], s0 = x->from.s[m];
        const float dc = x->to.c[m] - c0, ds = x->to.s[m] - s0;
        for (int t = 0; t < g; ++t) {
            const float u = (float)(x->glide_pos + t + 1) / (float)x->glide_len;
            const float c = c0 + dc * u, s = s0 + ds * u;
            const float xv = X[t], yv = Y[t];
            X[t] = c * xv + s * yv;
            Y[t] = c * yv - s * xv;
        }
        const float c = x->to.c[m], s = x->to.s[m];
        for (int t = g; t < r; ++t) {
            const float xv = X[t], yv = Y[t];
            X[t] = c * xv + s * yv;
            Y[t] = c * yv - s * xv;
        }
    }
    x->glide_pos += std::max(g, 0);
}

// sum_j H_j X_{b-j} over j in [j0, M), per channel type into acc, then
// back to the time domain in out (2P samples per type).
template <int N> void sum_and_invert(Engine &e, int j0, int newest_j0) {
    constexpr int C = channels<N>;
    const int P = e.P, M = e.M;
    // the products' operands, per type, channel by channel, newest first
    int count[2] = {0, 0};
    const float **xs[2] = {e.xs, e.xs + (std::size_t)C * M}, **hs[2] = {e.hs, e.hs + (std::size_t)C * M};
    for (int c = 0; c < C; ++c) {
        const int type = sin_type<N>(c);
        int slot = newest_j0;
        for (int j = j0; j < M; ++j) {
            xs[type][count[type]] = e.spectrum(e.fdl, c, slot);
            hs[type][count[type]++] = e.spectrum(e.H, c, j);
            slot = slot == 0 ? M - 1 : slot - 1;
        }
    }
    for (int type = 0; type < 2; ++type) {
        float *acc = e.acc + (std::size_t)type * 2 * P;
        fft_multiply_sum(P, count[type], xs[type], hs[type], acc);
        fft_inverse(e.fft, acc, e.out + (std::size_t)type * 2 * P, e.w1, e.w2);
    }
}

// The current chunk is complete: its spectrum into the delay line, and it
// becomes the previous chunk.
template <int N> void close_chunk(Engine &e) {
    constexpr int C = channels<N>;
    const int P = e.P;
    e.newest = (e.newest + 1) % e.M;
    for (int c = 0; c < C; ++c) {
        float *f = e.frame + (std::size_t)c * 2 * P;
        fft_forward(e.fft, f, e.spectrum(e.fdl, c, e.newest), e.w1, e.w2);
        std::memcpy(f, f + P, P * sizeof(float));
    }
    e.pos = 0;
}

// A whole chunk at samples k .. k + P, in the frequency domain only.
template <int N>
void whole_chunk(t_ovelbin_tilde *x, Engine &e, const t_sample *const *in, t_sample *left, t_sample *right,
                 int k) {
    const int P = e.P;
    take<N>(x, e, in, k, P);
    close_chunk<N>(e);
    sum_and_invert<N>(e, 0, e.newest);
    const float *a = e.out + P, *b = e.out + 3 * P;
    for (int t = 0; t < P; ++t) {
        left[k + t] = a[t] + b[t];
        right[k + t] = a[t] - b[t];
    }
}

// Samples k .. k + r of a chunk that arrives in parts: the older chunks'
// part transformed when the chunk begins, the first segment directly.
template <int N>
void part_chunk(t_ovelbin_tilde *x, Engine &e, const t_sample *const *in, t_sample *left, t_sample *right,
                int k, int r) {
    constexpr int C = channels<N>;
    const int P = e.P;
    if (e.pos == 0) {
        if (e.M > 1)
            sum_and_invert<N>(e, 1, e.newest);
        else
            std::memset(e.out, 0, 4 * (std::size_t)P * sizeof(float));
    }
    take<N>(x, e, in, k, r);
    const float *a = e.out + P + e.pos, *b = e.out + 3 * P + e.pos;
    for (int t = 0; t < r; ++t) {
        float sum[2] = {a[t], b[t]};
        for (int c = 0; c < C; ++c)
            sum[sin_type<N>(c)] += dot(e.head + (std::size_t)c * P, e.frame + (std::size_t)c * 2 * P + e.pos + t + 1, P);
        left[k + t] = sum[0] + sum[1];
        right[k + t] = sum[0] - sum[1];
    }
    e.pos += r;
    if (e.pos == P) close_chunk<N>(e);
}

// A block that follows a pause, or the object's first: any turn given
// since is complete (see the top).
void note_block(t_ovelbin_tilde *x) {
    if (!x->ran || clock_gettimesince(x->last_block) > x->pause_ms) {
        x->from = x->to;
        x->glide_pos = x->glide_len;
    }
    x->ran = true;
    x->last_block = clock_getlogicaltime();
}

// Argument vector: w[1] record, w[2 .. C+1] inlets, w[C+2] left, w[C+3]
// right, w[C+4] block length. Each chunk's inputs are read before its
// outputs are written, so an outlet may share an inlet's buffer.
template <int N> t_int *render(t_int *w) {
    constexpr int C = channels<N>;
    auto *x = (t_ovelbin_tilde *)w[1];
    note_block(x);
    const t_sample *in[C];
    for (int c = 0; c < C; ++c) in[c] = (const t_sample *)w[2 + c];
    t_sample *left = (t_sample *)w[C + 2], *right = (t_sample *)w[C + 3];
    const int n = (int)w[C + 4];
    Engine &e = *x->engine;
    for (int k = 0; k < n;) {
        if (e.pos == 0 && n - k >= e.P) {
            whole_chunk<N>(x, e, in, left, right, k);
            k += e.P;
        } else {
            const int r = std::min(e.P - e.pos, n - k);
            part_chunk<N>(x, e, in, left, right, k, r);
            k += r;
        }
    }
    return w + C + 5;
}

t_int *ovelbin_tilde_order1(t_int *w) { return render<1>(w); }
t_int *ovelbin_tilde_order2(t_int *w) { return render<2>(w); }
t_int *ovelbin_tilde_order3(t_int *w) { return render<3>(w); }

// No filters for this rate: silence.
template <int C> t_int *ovelbin_tilde_silent(t_int *w) {
    const int n = (int)w[C + 4];
    std::memset((t_sample *)w[C + 2], 0, n * sizeof(t_sample));
    std::memset((t_sample *)w[C + 3], 0, n * sizeof(t_sample));
    return w + C + 5;
}

// ---------------------------------------------------------------- class

struct Order {
    int order, inlets;
    void (*add_render)(t_ovelbin_tilde *, t_signal **);
    void (*add_silence)(t_ovelbin_tilde *, t_signal **);
};

template <int N, t_perfroutine routine> constexpr Order row() {
    constexpr int C = channels<N>;
    return {N, C, add_perform<C + 2, routine, routine, t_ovelbin_tilde>,
            add_perform<C + 2, ovelbin_tilde_silent<C>, ovelbin_tilde_silent<C>, t_ovelbin_tilde>};
}
constexpr Order order1 = row<1, ovelbin_tilde_order1>();
constexpr Order order2 = row<2, ovelbin_tilde_order2>();
constexpr Order order3 = row<3, ovelbin_tilde_order3>();

// Orders 2 and 3 are themselves; every other value is first order.
const Order &order_of(int32_t order) {
    return order == 3 ? order3 : order == 2 ? order2 : order1;
}

const kemar_filter_set *filters_for(float rate, int order) {
    for (const kemar_filter_set &s : kemar_filter_sets)
        if ((float)s.rate == rate && s.order == order) return &s;
    return nullptr;
}

// Where the glide is now.
Turn current_turn(const t_ovelbin_tilde *x) {
    if (x->glide_pos >= x->glide_len) return x->to;
    const float u = (float)x->glide_pos / (float)x->glide_len;
    Turn t;
    for (int m = 0; m < 3; ++m) {
        t.c[m] = x->from.c[m] + (x->to.c[m] - x->from.c[m]) * u;
        t.s[m] = x->from.s[m] + (x->to.s[m] - x->from.s[m]) * u;
    }
    return t;
}

void *ovelbin_tilde_new(t_symbol *, int argc, t_atom *argv) {
    const bool m = take_multichannel_flag(argc, argv);
    t_float f;
    if (!order_argument("ovelbin~", argc, argv, f) || !multichannel_allowed(m, "ovelbin~")) return nullptr;
    auto *x = (t_ovelbin_tilde *)pd_new(ovelbin_tilde_class);
    x->mc.on = m;
    x->order = truncate_order(f);
    x->to = x->from = Turn{{1, 1, 1}, {0, 0, 0}};
    for (int i = 1; i < (m ? 1 : order_of(x->order).inlets); ++i)
        inlet_new(&x->header, &x->header.ob_pd, &s_signal, &s_signal);
    outlet_new(&x->header, gensym("signal")); // left ear (with -m: both)
    if (!m) outlet_new(&x->header, gensym("signal")); // right ear
    return x;
}

void ovelbin_tilde_free(t_ovelbin_tilde *x) {
    engine_free(x);
    x->mc.release();
}

// In turns, like the panner's azimuth: the head turned left by a. Wrapped
// to one turn in double (a huge float is a whole number of turns); NaN and
// infinities change nothing.
void ovelbin_tilde_yaw(t_ovelbin_tilde *x, t_floatarg a) {
    if (!std::isfinite(a)) return;
    constexpr double pi = 3.141592653589793;
    const double turns = (double)a - std::floor((double)a);
    x->from = current_turn(x);
    for (int m = 0; m < 3; ++m) {
        x->to.c[m] = (float)std::cos(2 * pi * (m + 1) * turns);
        x->to.s[m] = (float)std::sin(2 * pi * (m + 1) * turns);
    }
    x->glide_pos = 0;
}

void ovelbin_tilde_dsp(t_ovelbin_tilde *x, t_signal **pd_sp) {
    const Order &o = order_of(x->order);
    Channels ch;
    t_signal **sp = ch.of(x->mc, x, "ovelbin~", pd_sp, {o.inlets}, {2});
    if (!sp) return;
    const float rate = sp[0]->s_sr;
    const int n = sp[0]->s_n;
    const kemar_filter_set *set = filters_for(rate, o.order);
    if (set && !(x->engine && x->set == set && x->engine->block == n)) {
        engine_free(x);
        x->engine = engine_new(*set, o.inlets, n);
        x->set = x->engine ? set : nullptr;
    }
    if (!set || !x->engine) {
        engine_free(x);
        if (!set)
            pd_error(x, "ovelbin~: no filters for %g Hz, so silence: they exist for 22050, 32000, 44100, "
                        "48000, 88200, 96000, 176400 and 192000 Hz", rate);
        else
            pd_error(x, "ovelbin~: out of memory, so silence");
        o.add_silence(x, sp);
        return;
    }
    // A glide under way goes on at the new rate for the same share of its
    // time; a finished one stays finished.
    const int glide = std::max(1, (int)std::lround(glide_seconds * rate));
    x->glide_pos = x->glide_pos >= x->glide_len
                       ? glide
                       : (int32_t)((int64_t)x->glide_pos * glide / std::max(1, (int)x->glide_len));
    x->glide_len = glide;
    const double tick = (double)sys_getblksize() / std::max((double)sys_getsr(), 1.0);
    x->pause_ms = pause_periods * 1000 * std::max(n / (double)rate, tick);
    o.add_render(x, sp);
}

} // namespace

extern "C" OVEL_EXPORT void ovelbin_tilde_setup(void) {
    ovelbin_tilde_class = class_new(gensym("ovelbin~"), (t_newmethod)ovelbin_tilde_new,
                                    (t_method)ovelbin_tilde_free, sizeof(t_ovelbin_tilde),
                                    multichannel_class_flags(), A_GIMME, A_NULL);
    // A_CANT: no message may call the dsp method, so a [dsp( box can't crash Pd.
    class_addmethod(ovelbin_tilde_class, (t_method)ovelbin_tilde_dsp, gensym("dsp"), A_CANT, A_NULL);
    class_addmethod(ovelbin_tilde_class, (t_method)ovelbin_tilde_yaw, gensym("yaw"), A_DEFFLOAT, A_NULL);
    class_domainsignalin(ovelbin_tilde_class, offsetof(t_ovelbin_tilde, scalar_in)); // CLASS_MAINSIGNALIN, without its null-pointer arithmetic
    post("%s", version);
}
