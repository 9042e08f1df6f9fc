// ovelrig~: decodes the channel set of orders 1 to 3 (Furse-Malham order and
// weighting, as [ovelpan~ N] puts it out) onto the user's own loudspeakers,
// with a decoder designed for their directions when the object is created
// (common/rig_design.h). Memoryless: each feed is a weighted sum of the
// inlets, in float, the terms added in ascending inlet order.
//
//   [ovelrig~ ORDER AZ1 AZ2 ...]            loudspeakers on the horizon
//   [ovelrig~ ORDER -el AZ1 EL1 AZ2 EL2 ...] azimuth and elevation pairs
// in degrees, azimuth counter-clockwise from the front, elevation up.
// Flags anywhere after ORDER: -m (the channel set on one multichannel cord
// and the feeds on another, Pd 0.54 and later), -inphase (no negative gains), -dist D1 D2 ...
// (each loudspeaker's distance in metres: the nearer ones are delayed and
// attenuated so that all arrive at the centre together and equally loud).
// Messages: report (the design's figures on the console), layout ... (new
// directions for the same loudspeakers, crossfaded).

#include "../common/own_runtime.h" // first: the macOS files link no C++ run-time

#include <m_pd.h>

#include "../common/ambix.h"
#include "../common/dispatch.h"
#include "../common/lanes.h"
#include "../common/multichannel.h"
#include "../common/order.h"
#include "../common/rig_design.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static_assert(sizeof(t_sample) == 4 && sizeof(t_float) == 4,
              "ovelrig~ computes on 32-bit samples: build against a Pd with "
              "32-bit floats (PD_FLOATSIZE 32)");

namespace {

t_class *ovelrig_tilde_class;
const char version[] = "[ovelrig~] v. 1 for Pd, by the ovel developers";

constexpr int max_speakers = 512;
constexpr double speed_of_sound = 343.0; // m/s, air at 20 degrees C
constexpr double fade_seconds = 0.05;    // a `layout` crossfade

struct t_ovelrig_tilde {
    t_object header;
    t_float scalar_in;
    int32_t order, channels, speakers;
    bool with_elevation, in_phase;
    float *gains;     // speakers x channels, row by row: the decoder in use
    float *next;      // the decoder faded to, while a crossfade runs
    int32_t fade_pos, fade_len; // samples of the crossfade done, its length (0: none)
    t_sample **ins, **outs;     // this chain's buffers, set by the dsp method
    double *distance;           // metres per loudspeaker, or null
    int32_t *delay;             // samples per loudspeaker
    float *line;                // a delay line per loudspeaker, `mask` + 1 long
    int32_t mask, write;
    double sr;
    rig::Figures figures;
    char method[128];
    Multichannel mc; // -m: one multichannel inlet and outlet
};

// ---------------------------------------------------------------- arguments

struct Parsed {
    rig::Request request;
    std::vector<double> distance;
    std::string error;
};

// The loudspeakers of a creation argument list (after ORDER) or of a
// `layout` message.
Parsed parse(int argc, const t_atom *argv, bool with_elevation) {
    Parsed p;
    p.request.with_elevation = with_elevation;
    std::vector<double> angles;
    bool in_distances = false;
    char word[64];
    for (int k = 0; k < argc; ++k) {
        if (argv[k].a_type == A_FLOAT) {
            (in_distances ? p.distance : angles).push_back(argv[k].a_w.w_float);
            continue;
        }
        atom_string(&argv[k], word, sizeof word);
        if (!std::strcmp(word, "-el") && !in_distances && angles.empty())
            p.request.with_elevation = true;
        else if (!std::strcmp(word, "-inphase"))
            p.request.weights = rig::Weights::in_phase;
        else if (!std::strcmp(word, "-dist"))
            in_distances = true;
        else {
            p.error = std::string("\"") + word + "\" is neither a number nor one of -el, -inphase, -dist";
            return p;
        }
    }
    const bool pairs = p.request.with_elevation;
    if (pairs && angles.size() % 2) {
        p.error = "-el takes azimuth and elevation pairs: an odd count of numbers";
        return p;
    }
    for (size_t k = 0; k < angles.size(); k += pairs ? 2 : 1)
        p.request.speakers.push_back({angles[k] * rig::deg, pairs ? angles[k + 1] * rig::deg : 0.0});
    if (p.request.speakers.size() > (size_t)max_speakers) {
        char m[48];
        std::snprintf(m, sizeof m, "more than %d loudspeakers", max_speakers);
        p.error = m;
        return p;
    }
    if (!p.distance.empty()) {
        if (p.distance.size() != p.request.speakers.size()) {
            p.error = "-dist needs one distance per loudspeaker";
            return p;
        }
        for (double d : p.distance)
            if (!(d > 0) || !std::isfinite(d)) {
                p.error = "a distance is not a positive number of metres";
                return p;
            }
    }
    return p;
}

// The design of a request, as floats, with each loudspeaker's attenuation
// for its distance (d / farthest: the 1/r law, so all are equally loud at
// the centre) in its row.
bool design(const Parsed &p, int order, std::vector<float> &gains, rig::Figures &f, std::string &method,
            std::string &error) {
    rig::Request q = p.request;
    q.order = order;
    const rig::Design d = rig::design(q, error);
    if (!error.empty()) return false;
    const int L = (int)d.gains.rows(), C = (int)d.gains.cols();
    double farthest = 0;
    for (double m : p.distance) farthest = std::max(farthest, m);
    gains.resize((size_t)L * C);
    for (int l = 0; l < L; ++l)
        for (int c = 0; c < C; ++c)
            gains[(size_t)l * C + c] =
                (float)(d.gains(l, c) * (p.distance.empty() ? 1.0 : p.distance[l] / farthest));
    f = d.figures;
    method = d.method;
    return true;
}

// ---------------------------------------------------------------- decoding

// A group of G samples from k: every inlet's samples are read before any
// outlet is written, so an outlet may share an inlet's buffer. Each feed is
// the sum of the products in ascending inlet order.
template <int C, class F> [[gnu::always_inline]] inline void decode_group(const float *g, int L, t_sample *const *in,
                                                                          t_sample *const *out, int k) {
    F v[C];
    for (int c = 0; c < C; ++c) v[c] = load<F>(in[c] + k);
    for (int o = 0; o < L; ++o, g += C) {
        F acc = v[0] * g[0];
        for (int c = 1; c < C; ++c) acc = acc + v[c] * g[c];
        store(out[o] + k, acc);
    }
}

// The same while a crossfade runs: both decoders, mixed by t per sample.
template <int C, class F> [[gnu::always_inline]] inline void fade_group(const float *a, const float *b, int L,
                                                                        t_sample *const *in, t_sample *const *out,
                                                                        int k, F t) {
    F v[C];
    for (int c = 0; c < C; ++c) v[c] = load<F>(in[c] + k);
    for (int o = 0; o < L; ++o, a += C, b += C) {
        F ya = v[0] * a[0], yb = v[0] * b[0];
        for (int c = 1; c < C; ++c) {
            ya = ya + v[c] * a[c];
            yb = yb + v[c] * b[c];
        }
        store(out[o] + k, ya + (yb - ya) * t);
    }
}

// Delays the feeds of the nearer loudspeakers through their lines.
void delay_feeds(t_ovelrig_tilde *x, int n) {
    const int32_t m = x->mask + 1;
    for (int o = 0; o < x->speakers; ++o) {
        const int32_t d = x->delay[o];
        if (d == 0) continue;
        float *line = x->line + (size_t)o * m;
        t_sample *y = x->outs[o];
        for (int k = 0; k < n; ++k) {
            line[(x->write + k) & x->mask] = y[k];
            y[k] = line[(x->write + k - d) & x->mask];
        }
    }
    x->write = (x->write + n) & x->mask;
}

// w[1] the record, w[2] the block length; the buffers are the record's.
// Groups of G, then the remaining samples one by one, as groups of one.
template <int C, int G> [[gnu::always_inline]] inline t_int *decode(t_int *w) {
    typedef typename Group<G>::floats F;
    typedef float F1 __attribute__((vector_size(sizeof(float))));
    auto *x = (t_ovelrig_tilde *)w[1];
    const int n = (int)w[2], L = x->speakers, whole = n - n % G;
    t_sample *const *in = x->ins, *const *out = x->outs;
    if (x->fade_len == 0) {
        for (int k = 0; k < whole; k += G) decode_group<C, F>(x->gains, L, in, out, k);
        for (int k = whole; k < n; ++k) decode_group<C, F1>(x->gains, L, in, out, k);
    } else {
        const float step = 1.0f / (float)x->fade_len;
        F lane;
        for (int l = 0; l < G; ++l) lane[l] = (float)l;
        for (int k = 0; k < whole; k += G) {
            F t = (lane + (float)(x->fade_pos + k)) * step;
            t = select(t > 1.0f, F{} + 1.0f, t);
            fade_group<C, F>(x->gains, x->next, L, in, out, k, t);
        }
        for (int k = whole; k < n; ++k) {
            const float t = std::min(1.0f, (float)(x->fade_pos + k) * step);
            fade_group<C, F1>(x->gains, x->next, L, in, out, k, F1{t});
        }
        x->fade_pos += n;
        if (x->fade_pos >= x->fade_len) { // done: the new decoder is the one in use
            std::swap(x->gains, x->next);
            x->fade_len = x->fade_pos = 0;
        }
    }
    if (x->line) delay_feeds(x, n);
    return w + 3;
}

OVEL_ROUTINE(ovelrig_tilde_order1, (decode<4, 4>(w)), (decode<4, 8>(w)))
OVEL_ROUTINE(ovelrig_tilde_order2, (decode<5, 4>(w)), (decode<5, 8>(w)))
OVEL_ROUTINE(ovelrig_tilde_order3, (decode<7, 4>(w)), (decode<7, 8>(w)))

// ---------------------------------------------------------------- class

void release(t_ovelrig_tilde *x) {
    std::free(x->gains);
    std::free(x->next);
    std::free(x->ins);
    std::free(x->distance);
    std::free(x->delay);
    std::free(x->line);
}

void ovelrig_tilde_free(t_ovelrig_tilde *x) {
    release(x);
    x->mc.release();
}

// The delay of each loudspeaker at sample rate sr, and lines long enough.
void set_delays(t_ovelrig_tilde *x, double sr) {
    if (!x->distance) return;
    double farthest = 0;
    for (int l = 0; l < x->speakers; ++l) farthest = std::max(farthest, x->distance[l]);
    int32_t longest = 0;
    for (int l = 0; l < x->speakers; ++l) {
        const double s = std::round((farthest - x->distance[l]) / speed_of_sound * sr);
        x->delay[l] = (int32_t)std::min(s, 1e7);
        longest = std::max(longest, x->delay[l]);
    }
    int32_t m = 64;
    while (m < longest + 1) m *= 2;
    if (x->line && m == x->mask + 1) return;
    std::free(x->line);
    x->line = (float *)std::calloc((size_t)m * x->speakers, sizeof(float));
    x->mask = m - 1;
    x->write = 0;
}

void post_figures(t_ovelrig_tilde *x, const char *what) {
    const rig::Figures &f = x->figures;
    post("ovelrig~: %s: %d loudspeakers, order %d, %s", what, x->speakers, x->order, x->method);
    post("ovelrig~:   rE direction error mean %.2f deg, worst %.2f deg (at azimuth %.1f, elevation %.1f)",
         f.mean_error, f.worst_error, std::remainder(f.worst.az, 2 * rig::pi) / rig::deg, f.worst.el / rig::deg);
    post("ovelrig~:   |rE| mean %.3f, least %.3f; energy spread %.2f dB (quietest at azimuth %.1f, elevation %.1f)",
         f.mean_re, f.min_re, f.spread_db, std::remainder(f.quietest.az, 2 * rig::pi) / rig::deg, f.quietest.el / rig::deg);
}

void ovelrig_tilde_report(t_ovelrig_tilde *x) { post_figures(x, "design"); }

// New directions for the same loudspeakers (pairs if created with -el),
// faded to over 50 ms; a layout that cannot be designed changes nothing.
void ovelrig_tilde_layout(t_ovelrig_tilde *x, t_symbol *, int argc, t_atom *argv) {
    Parsed p = parse(argc, argv, x->with_elevation);
    if (p.error.empty() && (int)p.request.speakers.size() != x->speakers) {
        char m[64];
        std::snprintf(m, sizeof m, "layout needs %d loudspeakers, as created", (int)x->speakers);
        p.error = m;
    }
    if (p.error.empty() && p.request.with_elevation != x->with_elevation)
        p.error = "layout takes the form the object was created with";
    if (x->in_phase) p.request.weights = rig::Weights::in_phase;
    if (p.error.empty() && x->distance) {
        if (!p.distance.empty()) p.error = "layout takes no -dist: the distances stay";
        p.distance.assign(x->distance, x->distance + x->speakers);
    }
    std::vector<float> g;
    std::string method;
    rig::Figures f;
    if (p.error.empty() && design(p, x->order, g, f, method, p.error)) {
        // A crossfade still running: the new one starts from where it has
        // got to (its blend of the two decoders at the next sample), so a
        // stream of layouts, from a slider say, never jumps.
        if (x->fade_len) {
            const float t = std::min(1.0f, (float)x->fade_pos / (float)x->fade_len);
            for (size_t i = 0; i < g.size(); ++i) x->gains[i] = x->gains[i] + (x->next[i] - x->gains[i]) * t;
        }
        std::memcpy(x->next, g.data(), g.size() * sizeof(float));
        x->fade_pos = 0;
        x->fade_len = (int32_t)std::max(1.0, std::round(fade_seconds * x->sr));
        x->figures = f;
        std::snprintf(x->method, sizeof x->method, "%s", method.c_str());
        return;
    }
    pd_error(x, "ovelrig~: layout: %s; the decoder stays as it is", p.error.c_str());
}

void *ovelrig_tilde_new(t_symbol *, int argc, t_atom *argv) {
    const bool m = take_multichannel_flag(argc, argv);
    if (!multichannel_allowed(m, "ovelrig~")) return nullptr;
    if (argc < 1 || argv[0].a_type != A_FLOAT) {
        pd_error(nullptr, "ovelrig~: give the order (1, 2 or 3), then the loudspeakers' azimuths in degrees, "
                          "or -el and azimuth elevation pairs");
        return nullptr;
    }
    const int32_t order = order_of_argument(argv[0].a_w.w_float);
    Parsed p = parse(argc - 1, argv + 1, false);
    std::vector<float> g;
    std::string method;
    rig::Figures f;
    if (p.error.empty()) design(p, order, g, f, method, p.error);
    if (!p.error.empty()) {
        pd_error(nullptr, "ovelrig~: %s: no object", p.error.c_str());
        return nullptr;
    }
    auto *x = (t_ovelrig_tilde *)pd_new(ovelrig_tilde_class);
    x->order = order;
    x->channels = rig::channels_of(order);
    x->speakers = (int32_t)p.request.speakers.size();
    x->with_elevation = p.request.with_elevation;
    x->in_phase = p.request.weights == rig::Weights::in_phase;
    const size_t size = g.size() * sizeof(float);
    x->gains = (float *)std::malloc(size);
    x->next = (float *)std::malloc(size);
    std::memcpy(x->gains, g.data(), size);
    std::memcpy(x->next, g.data(), size);
    x->ins = (t_sample **)std::calloc((size_t)x->channels + x->speakers, sizeof(t_sample *));
    x->outs = x->ins + x->channels;
    x->sr = 44100;
    if (!p.distance.empty()) {
        x->distance = (double *)std::malloc(p.distance.size() * sizeof(double));
        std::memcpy(x->distance, p.distance.data(), p.distance.size() * sizeof(double));
        x->delay = (int32_t *)std::calloc(p.distance.size(), sizeof(int32_t));
        set_delays(x, x->sr);
    }
    x->figures = f;
    std::snprintf(x->method, sizeof x->method, "%s", method.c_str());
    x->mc.on = m;
    for (int i = 1; i < (m ? 1 : x->channels); ++i) inlet_new(&x->header, &x->header.ob_pd, &s_signal, &s_signal);
    for (int o = 0; o < (m ? 1 : x->speakers); ++o) outlet_new(&x->header, gensym("signal"));
    return x;
}

void ovelrig_tilde_dsp(t_ovelrig_tilde *x, t_signal **sp) {
    // With -m, the channel set on one cord and the feeds on another; the
    // records are those of separate cords either way.
    Channels ch;
    t_signal **s = ch.of(x->mc, &x->header, "ovelrig~", sp, {x->channels}, {x->speakers});
    if (!s) return;
    sp = s;
    for (int k = 0; k < x->channels + x->speakers; ++k) x->ins[k] = sp[k]->s_vec;
    x->sr = sp[0]->s_sr > 0 ? sp[0]->s_sr : 44100;
    set_delays(x, x->sr);
    const t_perfroutine routines[3][2] = {
        {ovelrig_tilde_order1, OVEL_AVX2_OF(ovelrig_tilde_order1)},
        {ovelrig_tilde_order2, OVEL_AVX2_OF(ovelrig_tilde_order2)},
        {ovelrig_tilde_order3, OVEL_AVX2_OF(ovelrig_tilde_order3)},
    };
    const t_perfroutine *r = routines[x->order - 1];
    dsp_add(pick(r[0], r[1], r[1], this_cpu()), 2, (t_int)x, (t_int)sp[0]->s_n);
}

} // namespace

extern "C" OVEL_EXPORT void ovelrig_tilde_setup(void) {
    ovelrig_tilde_class = class_new(gensym("ovelrig~"), (t_newmethod)ovelrig_tilde_new,
                                    (t_method)ovelrig_tilde_free, sizeof(t_ovelrig_tilde),
                                    multichannel_class_flags(), A_GIMME, A_NULL);
    // A_CANT: no message may call the dsp method, so a [dsp( box can't crash Pd.
    class_addmethod(ovelrig_tilde_class, (t_method)ovelrig_tilde_dsp, gensym("dsp"), A_CANT, A_NULL);
    class_addmethod(ovelrig_tilde_class, (t_method)ovelrig_tilde_report, gensym("report"), A_NULL);
    class_addmethod(ovelrig_tilde_class, (t_method)ovelrig_tilde_layout, gensym("layout"), A_GIMME, A_NULL);
    class_domainsignalin(ovelrig_tilde_class, offsetof(t_ovelrig_tilde, scalar_in)); // CLASS_MAINSIGNALIN, without its null-pointer arithmetic
    post("%s", version);
}
