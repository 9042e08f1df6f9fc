// ovelbin~: renders an Ambisonic channel set (Furse-Malham order and
// weighting, as ovelpan~ puts it out) for headphones: each channel is
// convolved with a filter designed from the MIT KEMAR dummy head's measured
// responses (kemar_filters.h), and the results summed into a left and a
// right ear. "yaw", and at first order "pitch", "roll" and "ypr", turn the
// listener's head (common/rotation.h: the axes, their senses and order).
//
// The head is mirror-symmetric, so the right ear's filters are the left's
// with the sin-type channels (Y, V, Q) negated: with a the sum of the
// cos-type channels' convolutions (W X Z U P) and b that of the sin-type
// ones, left = a + b and right = a - b. Only a and b are ever formed.
//
// "sofa FILE" (or -sofa FILE) replaces the built-in filters by ones designed
// at run time from a SOFA file (common/magls.h, ovelbin/sofa_read.h), in a
// thread of the object's own, cross-fading to them when they are ready (see
// "loading" below). A head that is not mirror-symmetric gets each ear's own
// filters: then a is the left ear's sum over all channels and b the
// right's, and left = a, right = b.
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
#include "../common/rotation.h"
#include "kemar_filters.h"
#ifdef OVEL_HAVE_SOFA
#include "sofa_read.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#endif
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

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

// A head turned by a rotation R hears the scene turned by R^-1: a source
// at d as an unturned head hears one at R^-1 d. At first order X Y Z turn
// by the 3x3 matrix; the horizontal pairs of degree m, (cos m theta,
// sin m theta) at positions (2m - 1, 2m), by -m times the yaw. A change
// glides over 5 ms while sound runs and is complete at once while none
// does, as common/rotation.h says.

// ---------------------------------------------------------------- engine

// Everything the convolution needs for one rate, order and block length,
// in one allocation made by the dsp method.
struct Engine {
    int block;   // the block length it was made for
    bool two_ears; // each ear its own filters (a head that is not mirror-symmetric)
    int P, M;    // partition (chunk) length, segments
    RealFft fft; // of 2P samples
    float *H;    // [c][j] spectra of the filter segments, scaled by 1 / 2P (two_ears: the left's, then the right's)
    float *head; // [c] the first P taps, reversed, for the direct part (likewise)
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

// A filter set: the built-in one of a rate and order, or one designed from
// a SOFA file (its taps then in the vectors). right is null for a
// mirror-symmetric head.
struct Filters {
    int rate = 0, order = 0, length = 0;
    const float *left = nullptr, *right = nullptr;
#ifdef OVEL_HAVE_SOFA
    std::vector<float> own_left, own_right;
#endif
};

// The object's own records, made with malloc: a build without the SOFA
// reader needs no C++ run-time (the macOS link has none).
template <class T> T *make() {
    void *p = std::malloc(sizeof(T));
    return p ? new (p) T{} : nullptr;
}
template <class T> void destroy(T *p) {
    if (!p) return;
    p->~T();
    std::free(p);
}

// A SOFA file's design off the audio thread (see "loading" below).
struct Worker;
struct Loading {
#ifdef OVEL_HAVE_SOFA
    std::string path, name; // the file asked for last; empty: the built-in set
    std::string playing;    // the file whose filters are in use; empty: the built-in set's
    std::shared_ptr<Worker> worker;
    unsigned long asked = 0; // the latest request's number
    int asked_rate = 0;      // and its rate
    bool waiting = false;    // for its result
#endif
};

struct t_ovelbin_tilde {
    t_object header;
    t_float scalar_in;
    int32_t order;
    double yaw, pitch, roll;      // the head's, in turns, wrapped to [0, 1)
    Glide glide;                  // of the scene's turn, R^-1
    Pauses pauses;                // whether sound runs
    bool refused;                 // the refusal of pitch and roll is posted
    Engine *engine;               // null while no filters are in use: silence
    Engine *incoming;             // made for new filters, waiting for the next block
    Engine *fading;               // fading in over the engine, both running
    Engine *retired;              // faded out, for the clock to free
    int32_t fade_pos, fade_len;   // samples of the crossfade done, and its length
    float *scratch;               // the fade's inputs and outputs, [C + 4][block]
    int32_t block;                // of the last dsp call, 0 before
    float rate;                   // likewise
    Filters *filters;             // those in use (the engine's or the incoming's); null: none
    Loading *loading;             // the file and its worker, in loading_room
    alignas(Loading) unsigned char loading_room[sizeof(Loading)];
    t_clock *clock;               // takes the worker's results and frees the retired engine
    t_canvas *canvas;             // where the patch's files are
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

// A new engine for `ears` filter sets (left, then right) of L taps and C
// channels, at blocks of n; null when memory is short.
Engine *engine_new(const float *const *taps, int ears, int L, int C, int n) {
    const int P = partition(L, n), M = (L + P - 1) / P;
    const std::size_t spectra = (std::size_t)C * M * 2 * P;
    const std::size_t pointers = 2 * (std::size_t)C * M * sizeof(float *) / sizeof(float);
    const std::size_t sizes[] = {fft_table_floats(P), ears * spectra, (std::size_t)ears * C * P, (std::size_t)C * 2 * P,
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
    e->block = n, e->two_ears = ears == 2, e->P = P, e->M = M;
    e->fft = fft_init(P, parts[0]);
    e->H = parts[1], e->head = parts[2], e->frame = parts[3], e->fdl = parts[4];
    e->acc = parts[5], e->out = parts[6], e->w1 = parts[7], e->w2 = parts[8];
    e->xs = (const float **)(void *)parts[9], e->hs = (const float **)(void *)parts[10];

    // Taps too small to matter are 0, and so are such bins, so that no
    // product of a cleaned input with them is subnormal.
    const float scale = 1.0f / (2 * P); // undoes the transforms' gain, exactly
    float *seg = e->out; // work space for now
    for (int c = 0; c < ears * C; ++c) {
        const float *h = taps[c / C] + (std::size_t)(c % C) * L;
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

Engine *engine_new(const Filters &f, int C, int n) {
    const float *taps[2] = {f.left, f.right};
    return engine_new(taps, f.right ? 2 : 1, f.length, C, n);
}

// Frees the engines and the fade's buffer; the filters stay.
void engines_free(t_ovelbin_tilde *x) {
    for (Engine **e : {&x->engine, &x->incoming, &x->fading, &x->retired}) {
        std::free(*e);
        *e = nullptr;
    }
    std::free(x->scratch);
    x->scratch = nullptr;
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
// pos, cleaned and turned against the head: the glide's samples with the
// turn interpolated sample by sample, the rest with its end.
template <int N> void take(Glide &g, Engine &e, const t_sample *const *in, int k, int r) {
    constexpr int C = channels<N>;
    const int P = e.P;
    float *f[C];
    for (int c = 0; c < C; ++c) {
        f[c] = e.frame + (std::size_t)c * 2 * P + P + e.pos;
        const t_sample *s = in[c] + k;
        for (int t = 0; t < r; ++t) f[c][t] = cleaned(s[t]);
    }
    const int gl = g.gliding() ? std::min(r, g.len - g.pos) : 0;
    if (gl > 0) glide_turn<N>(g, f, f, gl);
    turn<N>(g.to, f, f, gl, r);
}

// sum_j H_j X_{b-j} over j in [j0, M), per sum into acc, then back to the
// time domain in out (2P samples per sum). The two sums are the cos-type
// and the sin-type channels' (one head's filters), or the left and the
// right ear's (Two: each ear its own).
template <int N, bool Two> void sum_and_invert(Engine &e, int j0, int newest_j0) {
    constexpr int C = channels<N>;
    const int P = e.P, M = e.M;
    // the products' operands, per sum, channel by channel, newest first
    int count[2] = {0, 0};
    const float **xs[2] = {e.xs, e.xs + (std::size_t)C * M}, **hs[2] = {e.hs, e.hs + (std::size_t)C * M};
    auto add = [&](int sum, int c, int h) {
        int slot = newest_j0;
        for (int j = j0; j < M; ++j) {
            xs[sum][count[sum]] = e.spectrum(e.fdl, c, slot);
            hs[sum][count[sum]++] = e.spectrum(e.H, h, j);
            slot = slot == 0 ? M - 1 : slot - 1;
        }
    };
    for (int c = 0; c < C; ++c) {
        if (Two)
            add(0, c, c), add(1, c, C + c);
        else
            add(sin_type<N>(c), c, c);
    }
    for (int sum = 0; sum < 2; ++sum) {
        float *acc = e.acc + (std::size_t)sum * 2 * P;
        fft_multiply_sum(P, count[sum], xs[sum], hs[sum], acc);
        fft_inverse(e.fft, acc, e.out + (std::size_t)sum * 2 * P, e.w1, e.w2);
    }
}

// The ears from the two sums a and b: a + b and a - b for one head's
// filters, a and b themselves for each ear's own.
template <bool Two> inline void ears(float a, float b, t_sample &left, t_sample &right) {
    left = Two ? a : a + b;
    right = Two ? b : a - b;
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
template <int N, bool Two>
void whole_chunk(Glide &g, Engine &e, const t_sample *const *in, t_sample *left, t_sample *right, int k) {
    const int P = e.P;
    take<N>(g, e, in, k, P);
    close_chunk<N>(e);
    sum_and_invert<N, Two>(e, 0, e.newest);
    const float *a = e.out + P, *b = e.out + 3 * P;
    for (int t = 0; t < P; ++t) ears<Two>(a[t], b[t], left[k + t], right[k + t]);
}

// Samples k .. k + r of a chunk that arrives in parts: the older chunks'
// part transformed when the chunk begins, the first segment directly.
template <int N, bool Two>
void part_chunk(Glide &g, Engine &e, const t_sample *const *in, t_sample *left, t_sample *right, int k, int r) {
    constexpr int C = channels<N>;
    const int P = e.P;
    if (e.pos == 0) {
        if (e.M > 1)
            sum_and_invert<N, Two>(e, 1, e.newest);
        else
            std::memset(e.out, 0, 4 * (std::size_t)P * sizeof(float));
    }
    take<N>(g, e, in, k, r);
    const float *a = e.out + P + e.pos, *b = e.out + 3 * P + e.pos;
    for (int t = 0; t < r; ++t) {
        float sum[2] = {a[t], b[t]};
        for (int c = 0; c < C; ++c) {
            const float *frame = e.frame + (std::size_t)c * 2 * P + e.pos + t + 1;
            if (Two) {
                sum[0] += dot(e.head + (std::size_t)c * P, frame, P);
                sum[1] += dot(e.head + (std::size_t)(C + c) * P, frame, P);
            } else {
                sum[sin_type<N>(c)] += dot(e.head + (std::size_t)c * P, frame, P);
            }
        }
        ears<Two>(sum[0], sum[1], left[k + t], right[k + t]);
    }
    e.pos += r;
    if (e.pos == P) close_chunk<N>(e);
}

// One engine over a block of n samples.
template <int N, bool Two>
void run(Glide &g, Engine &e, const t_sample *const *in, t_sample *left, t_sample *right, int n) {
    for (int k = 0; k < n;) {
        if (e.pos == 0 && n - k >= e.P) {
            whole_chunk<N, Two>(g, e, in, left, right, k);
            k += e.P;
        } else {
            const int r = std::min(e.P - e.pos, n - k);
            part_chunk<N, Two>(g, e, in, left, right, k, r);
            k += r;
        }
    }
}

template <int N>
void run(Glide &g, Engine *e, const t_sample *const *in, t_sample *left, t_sample *right, int n) {
    if (!e) {
        std::memset(left, 0, n * sizeof(t_sample));
        std::memset(right, 0, n * sizeof(t_sample));
    } else if (e->two_ears) {
        run<N, true>(g, *e, in, left, right, n);
    } else {
        run<N, false>(g, *e, in, left, right, n);
    }
}

// A block that follows a pause, or the object's first: any turn given
// since is complete.
void note_block(t_ovelbin_tilde *x) {
    if (x->pauses.starts_anew(clock_getlogicaltime(), clock_gettimesince(x->pauses.last_block)))
        x->glide.set(x->glide.to, true);
}

// New filters cross-fade in over this long: short enough to follow a
// request at once, long enough that the change of response makes no click.
constexpr double fade_ms = 20;

// A block during the crossfade: the inputs cleaned and turned once into the
// scratch buffer, both engines run from them unturned, the outputs mixed
// with gains sin^2 and cos^2 of a quarter turn's share (their sum 1).
template <int N>
void crossfade(t_ovelbin_tilde *x, const t_sample *const *in, t_sample *left, t_sample *right, int n) {
    constexpr int C = channels<N>;
    float *f[C];
    for (int c = 0; c < C; ++c) {
        f[c] = x->scratch + (std::size_t)c * n;
        for (int t = 0; t < n; ++t) f[c][t] = cleaned(in[c][t]);
    }
    Glide &g = x->glide;
    const int gl = g.gliding() ? std::min(n, g.len - g.pos) : 0;
    if (gl > 0) glide_turn<N>(g, f, f, gl);
    turn<N>(g.to, f, f, gl, n);
    float *o = x->scratch + (std::size_t)C * n; // old left, right, new left, right
    Glide still = glide_at_rest();
    run<N>(still, x->engine, f, o, o + n, n);
    run<N>(still, x->fading, f, o + 2 * n, o + 3 * n, n);
    for (int t = 0; t < n; ++t) {
        const double u = std::min(1.0, (double)(x->fade_pos + t + 1) / x->fade_len);
        const float s = (float)std::sin(1.5707963267948966 * u), in_gain = s * s, out_gain = 1.0f - in_gain;
        left[t] = out_gain * o[t] + in_gain * o[2 * n + t];
        right[t] = out_gain * o[n + t] + in_gain * o[3 * n + t];
    }
    x->fade_pos += n;
    if (x->fade_pos >= x->fade_len) { // the new engine takes over; the clock frees the old
        x->retired = x->engine;
        x->engine = x->fading;
        x->fading = nullptr;
        clock_delay(x->clock, 0);
    }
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
    if (x->incoming && !x->fading && !x->retired && x->scratch) { // (one fade at a time)
        x->fading = x->incoming;
        x->incoming = nullptr;
        x->fade_pos = 0;
    }
    if (x->fading)
        crossfade<N>(x, in, left, right, n);
    else
        run<N>(x->glide, x->engine, in, left, right, n);
    return w + C + 5;
}

t_int *ovelbin_tilde_order1(t_int *w) { return render<1>(w); }
t_int *ovelbin_tilde_order2(t_int *w) { return render<2>(w); }
t_int *ovelbin_tilde_order3(t_int *w) { return render<3>(w); }

// ---------------------------------------------------------------- class

struct Order {
    int order, inlets;
    void (*add_render)(t_ovelbin_tilde *, t_signal **);
};

template <int N, t_perfroutine routine> constexpr Order row() {
    constexpr int C = channels<N>;
    return {N, C, add_perform<C + 2, routine, routine, t_ovelbin_tilde>};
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

// The built-in set's measurements (Debian's MIT_KEMAR_normal_pinna.sofa).
constexpr int kemar_directions = 710;
constexpr int kemar_rate = 44100;

// ---------------------------------------------------------------- filters in use

// New filters: an engine for the current block length, to cross-fade in
// at the next block (at once when no dsp chain has been built yet, as the
// next dsp call builds one). Takes ownership of f.
void use_filters(t_ovelbin_tilde *x, Filters *f) {
    destroy(x->filters);
    x->filters = f;
    std::free(x->incoming);
    x->incoming = nullptr;
    if (!x->block || !f) return;
    x->incoming = engine_new(*f, order_of(x->order).inlets, x->block);
    if (!x->incoming) pd_error(x, "ovelbin~: out of memory, the filters in use stay");
}

// The built-in filters of a rate and order, or null.
Filters *builtin_filters(float rate, int order) {
    const kemar_filter_set *set = filters_for(rate, order);
    if (!set) return nullptr;
    Filters *f = make<Filters>();
    if (!f) return nullptr;
    f->rate = set->rate, f->order = set->order, f->length = set->length, f->left = set->left;
    return f;
}

// ---------------------------------------------------------------- loading

#ifdef OVEL_HAVE_SOFA
// A SOFA file is read and designed for in a thread of the object's own:
// each request gets a number, the worker takes the latest, checks between
// its steps whether a newer one came (or the object went) and drops its
// work if so, so the last request wins. A result goes back through an
// atomic pointer, which a clock of the object polls in Pd's own thread:
// the console line, the engine for the new filters (built there, not in
// the perform routine), and the crossfade.
struct Job {
    std::string path, name; // the file found, and as the user gave it
    int rate = 0, order = 0;
    unsigned long number = 0;
};

struct Result {
    unsigned long number = 0;
    std::string name, error;
    int directions = 0, file_rate = 0;
    Filters *filters = nullptr;
    ~Result() { destroy(filters); }
};

struct Worker {
    std::mutex lock;
    std::condition_variable wake;
    Job job;                     // the latest request
    std::atomic<unsigned long> latest{0};
    std::atomic<bool> quit{false};
    std::atomic<Result *> done{nullptr};
    ~Worker() { delete done.exchange(nullptr); }
};

// The worker is started from Pd's thread, whose real-time priority (pd -rt)
// it would inherit: a design of a second must not compete with the audio.
void lower_priority() {
#ifdef _WIN32
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
#else
    sched_param p{};
    p.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &p);
#endif
}

void work(std::shared_ptr<Worker> w) {
    lower_priority();
    unsigned long seen = 0;
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> l(w->lock);
            w->wake.wait(l, [&] { return w->quit || w->latest != seen; });
            if (w->quit) return;
            job = w->job;
            seen = job.number;
        }
        auto stale = [&] { return w->quit || w->latest != job.number; };
        Result *r = new Result;
        r->number = job.number;
        r->name = job.name;
        magls::Responses resp;
        magls::AtRate at;
        magls::FilterSet set;
        if (sofa::read_file(job.path.c_str(), resp, r->error) && !stale() &&
            magls::prepare(resp, job.rate, at, r->error) && !stale() &&
            magls::design(resp, at, job.order, set, r->error)) {
            Filters *f = r->filters = make<Filters>();
            f->rate = set.rate, f->order = set.order, f->length = set.length;
            f->own_left = std::move(set.left);
            f->own_right = std::move(set.right);
            f->left = f->own_left.data();
            f->right = f->own_right.empty() ? nullptr : f->own_right.data();
            r->directions = resp.count();
            r->file_rate = (int)resp.rate;
        }
        if (stale()) {
            delete r;
            continue;
        }
        delete w->done.exchange(r); // (an older result not yet taken: dropped)
    }
}
#endif


// The console line of the set in use.
void say(t_ovelbin_tilde *x, const char *name, int directions, int file_rate, int rate) {
    const int order = order_of(x->order).order;
    if (file_rate == rate || !rate)
        post("ovelbin~ %d: %s, %d directions at %d Hz", order, name, directions, file_rate);
    else
        post("ovelbin~ %d: %s, %d directions at %d Hz, designed for %d Hz", order, name, directions, file_rate,
             rate);
}

void request(t_ovelbin_tilde *x) {
#ifdef OVEL_HAVE_SOFA
    Loading &l = *x->loading;
    if (!l.worker) {
        l.worker = std::make_shared<Worker>();
        std::thread(work, l.worker).detach();
    }
    Worker &w = *l.worker;
    {
        std::lock_guard<std::mutex> g(w.lock);
        w.job.path = l.path, w.job.name = l.name;
        w.job.rate = l.asked_rate = x->rate > 0 ? (int)x->rate : (int)sys_getsr();
        w.job.order = order_of(x->order).order;
        w.job.number = ++l.asked;
        w.latest = l.asked;
    }
    w.wake.notify_one();
    l.waiting = true;
    clock_delay(x->clock, 5);
#else
    (void)x;
#endif
}

// The clock: the worker's result, if there is one, and the retired engine.
void poll(t_ovelbin_tilde *x) {
    std::free(x->retired);
    x->retired = nullptr;
#ifdef OVEL_HAVE_SOFA
    Loading &l = *x->loading;
    if (!l.waiting) return;
    Result *r = l.worker->done.exchange(nullptr);
    if (!r || r->number != l.asked) {
        delete r;
        clock_delay(x->clock, 5);
        return;
    }
    l.waiting = false;
    if (r->filters) {
        use_filters(x, r->filters);
        r->filters = nullptr;
        l.playing = l.path;
        say(x, r->name.c_str(), r->directions, r->file_rate, x->filters->rate);
    } else { // the set in use stays, and so does its source
        pd_error(x, "ovelbin~: %s: %s", r->name.c_str(), r->error.c_str());
        l.path = l.playing;
        if (l.path.empty()) l.name.clear();
    }
    delete r;
#endif
}

// The built-in set, at once.
void use_builtin(t_ovelbin_tilde *x) {
#ifdef OVEL_HAVE_SOFA
    Loading &l = *x->loading;
    l.path.clear(), l.name.clear(), l.playing.clear();
    if (l.worker) l.worker->latest = ++l.asked; // whatever is being designed is dropped
    l.waiting = false;
#endif
    const int order = order_of(x->order).order;
    use_filters(x, x->block ? builtin_filters(x->rate, order) : nullptr); // (else the next dsp call's)
    say(x, "the built-in MIT KEMAR set", kemar_directions, kemar_rate, x->block ? (int)x->rate : 0);
}

// A file as Pd finds a patch's: relative to the patch, then on Pd's search
// path; not found, the name as it is (the reader then says why).
void load(t_ovelbin_tilde *x, t_symbol *file) {
#ifdef OVEL_HAVE_SOFA
    Loading &l = *x->loading;
    char dir[MAXPDSTRING], *name = nullptr;
    const int fd = canvas_open(x->canvas, file->s_name, "", dir, &name, MAXPDSTRING, 1);
    l.name = file->s_name;
    if (fd >= 0) {
        sys_close(fd);
        l.path = std::string(dir) + "/" + name;
    } else {
        l.path = file->s_name;
    }
    request(x);
#else
    pd_error(x, "ovelbin~: %s: this build of ovelbin~ cannot read SOFA files (no libmysofa for its platform); "
                "the built-in filters stay", file->s_name);
#endif
}

// "sofa FILE" loads a file; "sofa" goes back to the built-in set.
void ovelbin_tilde_sofa(t_ovelbin_tilde *x, t_symbol *, int argc, t_atom *argv) {
    if (argc == 0) {
        use_builtin(x);
    } else if (argc == 1 && argv[0].a_type == A_SYMBOL) {
        load(x, argv[0].a_w.w_symbol);
    } else {
        pd_error(x, "ovelbin~: sofa takes a file name (or nothing, for the built-in set)");
    }
}

// "-sofa FILE" among the creation arguments: taken out, and FILE returned
// (null when absent). A "-sofa" with no name after it: false.
bool take_sofa_flag(int &argc, t_atom *argv, t_symbol *&file) {
    file = nullptr;
    int kept = 0;
    bool ok = true;
    for (int k = 0; k < argc; ++k) {
        if (argv[k].a_type == A_SYMBOL && std::strcmp(argv[k].a_w.w_symbol->s_name, "-sofa") == 0) {
            if (k + 1 < argc && argv[k + 1].a_type == A_SYMBOL)
                file = argv[++k].a_w.w_symbol;
            else
                ok = false;
        } else {
            argv[kept++] = argv[k];
        }
    }
    argc = kept;
    return ok;
}

void *ovelbin_tilde_new(t_symbol *, int argc, t_atom *argv) {
    const bool m = take_multichannel_flag(argc, argv);
    t_symbol *file;
    if (!take_sofa_flag(argc, argv, file)) {
        pd_error(nullptr, "ovelbin~: -sofa needs a file name after it");
        return nullptr;
    }
    t_float f;
    if (!order_argument("ovelbin~", argc, argv, f) || !multichannel_allowed(m, "ovelbin~")) return nullptr;
    auto *x = (t_ovelbin_tilde *)pd_new(ovelbin_tilde_class);
    x->mc.on = m;
    x->order = truncate_order(f);
    x->glide = glide_at_rest();
    x->loading = new (x->loading_room) Loading();
    x->clock = clock_new(x, (t_method)poll);
    x->canvas = canvas_getcurrent();
    for (int i = 1; i < (m ? 1 : order_of(x->order).inlets); ++i)
        inlet_new(&x->header, &x->header.ob_pd, &s_signal, &s_signal);
    outlet_new(&x->header, gensym("signal")); // left ear (with -m: both)
    if (!m) outlet_new(&x->header, gensym("signal")); // right ear
    if (file) load(x, file);
    return x;
}

// A design under way sees the request to quit between its steps and ends
// by itself; the worker's state lives as long as either side holds it.
void ovelbin_tilde_free(t_ovelbin_tilde *x) {
#ifdef OVEL_HAVE_SOFA
    if (Worker *w = x->loading->worker.get()) {
        {
            std::lock_guard<std::mutex> g(w->lock);
            w->quit = true;
        }
        w->wake.notify_one();
    }
#endif
    x->loading->~Loading();
    destroy(x->filters);
    clock_free(x->clock);
    engines_free(x);
    x->mc.release();
}

// The scene's turn for the head's angles: a glide, which the next block
// completes at once if no sound ran meanwhile.
void update(t_ovelbin_tilde *x) {
    x->glide.set(inverse(scene_rotation(x->yaw, x->pitch, x->roll)), false);
}

// Orders 2 and 3 carry no height: no pitch or roll, said once.
bool height_refused(t_ovelbin_tilde *x) {
    if (order_of(x->order).order == 1) return false;
    if (!x->refused)
        pd_error(x, "ovelbin~ %d: pitch and roll need height, which only order 1 carries; "
                    "this order turns the head by yaw only", order_of(x->order).order);
    x->refused = true;
    return true;
}

// In turns, like the panner's azimuth: the head turned left by a (yaw),
// its front raised (pitch), its right side lowered (roll). Wrapped to one
// turn in double (a huge float is a whole number of turns); NaN and
// infinities change nothing.
void ovelbin_tilde_yaw(t_ovelbin_tilde *x, t_floatarg a) {
    if (take_angle(x->yaw, a)) update(x);
}

void ovelbin_tilde_pitch(t_ovelbin_tilde *x, t_floatarg a) {
    if (!height_refused(x) && take_angle(x->pitch, a)) update(x);
}

void ovelbin_tilde_roll(t_ovelbin_tilde *x, t_floatarg a) {
    if (!height_refused(x) && take_angle(x->roll, a)) update(x);
}

// All three, as a tracker sends them; a NaN or an infinity in any changes
// nothing. Orders 2 and 3 take the yaw and refuse a pitch or roll.
void ovelbin_tilde_ypr(t_ovelbin_tilde *x, t_floatarg y, t_floatarg p, t_floatarg r) {
    if (!std::isfinite(y) || !std::isfinite(p) || !std::isfinite(r)) return;
    take_angle(x->yaw, y);
    if (order_of(x->order).order == 1) {
        take_angle(x->pitch, p);
        take_angle(x->roll, r);
    } else if (wrapped_turns(p) != 0 || wrapped_turns(r) != 0) {
        height_refused(x);
    }
    update(x);
}

void ovelbin_tilde_dsp(t_ovelbin_tilde *x, t_signal **pd_sp) {
    const Order &o = order_of(x->order);
    Channels ch;
    t_signal **sp = ch.of(x->mc, x, "ovelbin~", pd_sp, {o.inlets}, {2});
    if (!sp) return;
    const float rate = sp[0]->s_sr;
    const int n = sp[0]->s_n;
    const bool new_rate = rate != x->rate;
    x->rate = rate, x->block = n;
    // A set that was fading in is in use from now on; the engine is made
    // anew for this block length, with empty delay lines, as at any dsp call
    // that changes it.
#ifdef OVEL_HAVE_SOFA
    Loading &l = *x->loading;
    const bool file_in_use = !l.playing.empty();
#else
    const bool file_in_use = false;
#endif
    if (!file_in_use && (!x->filters || x->filters->rate != rate)) { // the built-in set of this rate
        destroy(x->filters);
        x->filters = builtin_filters(rate, o.order);
        if (!x->filters)
            pd_error(x, "ovelbin~: no filters for %g Hz, so silence: they exist for 22050, 32000, 44100, "
                        "48000, 88200, 96000, 176400 and 192000 Hz (or load a SOFA file)", rate);
    }
#ifdef OVEL_HAVE_SOFA
    // A file's set is designed anew for this rate; the current filters play meanwhile.
    if (!l.path.empty() && (l.waiting ? l.asked_rate != (int)rate : x->filters && x->filters->rate != rate))
        request(x);
#endif
    const bool same = x->engine && !x->incoming && !x->fading && x->engine->block == n && !new_rate;
    if (!same) {
        engines_free(x);
        if (x->filters) {
            x->engine = engine_new(*x->filters, o.inlets, n);
            if (!x->engine) pd_error(x, "ovelbin~: out of memory, so silence");
        }
    }
    if (!x->scratch) x->scratch = (float *)std::calloc((std::size_t)(o.inlets + 4) * n, sizeof(float));
    x->fade_len = (int32_t)std::max(1.0, std::round(fade_ms * 0.001 * rate));
    // A glide under way goes on at the new rate for the same share of its
    // time; a finished one stays finished.
    x->glide.set_length(glide_samples(rate));
    x->pauses.set_period(n, rate, sys_getblksize(), sys_getsr());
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
    class_addmethod(ovelbin_tilde_class, (t_method)ovelbin_tilde_pitch, gensym("pitch"), A_DEFFLOAT, A_NULL);
    class_addmethod(ovelbin_tilde_class, (t_method)ovelbin_tilde_roll, gensym("roll"), A_DEFFLOAT, A_NULL);
    class_addmethod(ovelbin_tilde_class, (t_method)ovelbin_tilde_sofa, gensym("sofa"), A_GIMME, A_NULL);
    class_addmethod(ovelbin_tilde_class, (t_method)ovelbin_tilde_ypr, gensym("ypr"), A_DEFFLOAT, A_DEFFLOAT,
                    A_DEFFLOAT, A_NULL);
    class_domainsignalin(ovelbin_tilde_class, offsetof(t_ovelbin_tilde, scalar_in)); // CLASS_MAINSIGNALIN, without its null-pointer arithmetic
    post("%s", version);
}
