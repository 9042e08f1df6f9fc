// Side-by-side speed of every perform routine of the built plug-ins, run
// through the test host layer, against the naive implementation of the same
// arithmetic (tests/reference) and a copy floor (memcpy of the bytes the
// routine reads and writes), in one process. Prints, after Google
// Benchmark's own lines, a table of the medians in ns per sample and the
// speed-up of each routine over the naive one.
//
// The plug-ins come from $OVEL_PLUGIN_DIR (default: the build's output
// folder); point it at the scalar-only copy to measure the portable path.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fir.h"
#include "host.h"
#include "reference.h"

#include "binaural.h"

#include "../common/fft.h"

namespace {

// Sample buffers of one benchmark, kept apart from the other benchmarks'.
struct Buffers {
    std::vector<std::vector<float>> data;
    Buffers(int count, int n) : data(count, std::vector<float>(n)) {}
    std::vector<float *> ptrs() {
        std::vector<float *> p;
        for (auto &d : data) p.push_back(d.data());
        return p;
    }
};

std::vector<float> noise(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float &f : v) f = uni(rng);
    return v;
}

void per_sample(benchmark::State &state, int n) {
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["n"] = n;
}

// The copy floor: as many bytes copied as the routine reads and writes.
void copy_floor(benchmark::State &state, int streams, int n) {
    std::vector<float> src((size_t)streams * n, 0.5f), dst((size_t)streams * n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), dst.size() * sizeof(float));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    per_sample(state, n);
}

// ---------------------------------------------------------------- decoder

// Inlets that a layout reads: those with a term on some outlet.
int inlets_read(const ref::Layout &l) {
    int count = 0;
    for (int i = 0; i < l.inlets; ++i) {
        bool read = false;
        for (const auto &terms : l.outlet_terms)
            for (const ref::Term &t : terms) read |= t.inlet == i;
        count += read;
    }
    return count;
}

// An object whose outlets depend on its inlets alone, with noise on every
// inlet, block after block.
void plugin_fast(benchmark::State &state, const std::string &cls, const std::vector<host::Arg> &args,
                 int inlets, int outlets, int n) {
    host::Object x(cls, args);
    Buffers b(inlets + outlets, n);
    for (int i = 0; i < inlets; ++i) b.data[i] = noise(n, i);
    auto chain = x.dsp(b.ptrs(), n);
    host::Perform &p = chain.at(0);
    for (auto _ : state) {
        p.run();
        benchmark::ClobberMemory();
    }
    per_sample(state, n);
}

void decoder_fast(benchmark::State &state, const ref::Layout *l, int n) {
    plugin_fast(state, "oveldec~", {l->name}, l->inlets, l->outlets, n);
}

void decoder_naive(benchmark::State &state, const ref::Layout *l, int n) {
    Buffers b(l->inlets + l->outlets, n);
    for (int i = 0; i < l->inlets; ++i) b.data[i] = noise(n, i);
    auto ptrs = b.ptrs();
    for (auto _ : state) {
        l->baseline(ptrs.data(), ptrs.data() + l->inlets, n);
        benchmark::ClobberMemory();
    }
    per_sample(state, n);
}

// ---------------------------------------------------------------- panner

enum class Steering { message, az_ramp, az_el_ramps };
const char *const steering_names[] = {"message", "az-ramp", "az+el-ramps"};

// The steering inlets of a mode: constant (message steering from the second
// sample on), or ramps that move on every sample; the ramp restarts with each
// block, so it moves across block boundaries too.
void steering_signals(Steering mode, int n, std::vector<float> &a, std::vector<float> &e) {
    a.assign(n, 0.3f);
    e.assign(n, 0.6f);
    for (int k = 0; k < n; ++k) {
        if (mode != Steering::message) a[k] = 0.1f + 0.37f * (float)k / (float)n;
        if (mode == Steering::az_el_ramps) e[k] = 0.2f + 0.6f * (float)k / (float)n;
    }
}

// Message direction for all modes: azimuth 0.1 turn, elevation in use.
constexpr float msg_az = 0.1f, msg_el = 0.6f;

void panner_fast(benchmark::State &state, int order, Steering mode, int n) {
    host::Object x("ovelpan~", {(float)order});
    x.send("az", {msg_az});
    x.send("el", {msg_el});
    const int C = ref::outlets_of_order(order);
    Buffers b(3 + C, n);
    b.data[0] = noise(n, 1);
    steering_signals(mode, n, b.data[1], b.data[2]);
    auto chain = x.dsp(b.ptrs(), n);
    host::Perform &p = chain.at(0);
    p.run(); // past a new panner's first sample
    for (auto _ : state) {
        p.run();
        benchmark::ClobberMemory();
    }
    per_sample(state, n);
}

void panner_naive(benchmark::State &state, int order, Steering mode, int n) {
    // Hidden from the compiler, which would otherwise fold the message
    // direction's sines and cosines into constants.
    float a = msg_az, e = msg_el;
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(e);
    ref::Panner r;
    r.az(a);
    r.el(e);
    const int C = ref::outlets_of_order(order);
    Buffers b(3 + C, n);
    b.data[0] = noise(n, 1);
    steering_signals(mode, n, b.data[1], b.data[2]);
    auto ptrs = b.ptrs();
    auto run = [&] { ref::pan(order, r, ptrs[0], ptrs[1], ptrs[2], ptrs.data() + 3, n); };
    run();
    for (auto _ : state) {
        run();
        benchmark::ClobberMemory();
    }
    per_sample(state, n);
}

// ---------------------------------------------------------------- converters

// ovel2ambix~ and ambix2ovel~ of an order: each outlet from one inlet
// (-1: the constant 0) times a factor, as the naive routine computes it.
struct Conversion {
    std::string cls;
    int order, inlets, outlets;
    std::vector<int> from;
    std::vector<double> k;
};
Conversion conversion(bool to_ambix, int order) {
    static const int acn_of[3][7] = {{0, 3, 1, 2}, {0, 3, 1, 8, 4}, {0, 3, 1, 8, 4, 15, 9}};
    const int ours = order == 1 ? 4 : 2 * order + 1, acns = (order + 1) * (order + 1);
    auto factor = [&](int acn) { // SN3D over our weights, or back
        if (acn == 0) return to_ambix ? 1 / 0.707 : 0.707;
        if (acn == 4 || acn == 8) return std::sqrt(to_ambix ? 0.75 : 4.0 / 3);
        if (acn == 9 || acn == 15) return std::sqrt(to_ambix ? 0.625 : 1.6);
        return 1.0;
    };
    Conversion c{to_ambix ? "ovel2ambix~" : "ambix2ovel~", order, to_ambix ? ours : acns, to_ambix ? acns : ours, {}, {}};
    c.from.assign(c.outlets, -1);
    c.k.assign(c.outlets, 0);
    for (int i = 0; i < ours; ++i) {
        const int acn = acn_of[order - 1][i];
        if (to_ambix)
            c.from[acn] = i, c.k[acn] = factor(acn);
        else
            c.from[i] = acn, c.k[i] = factor(acn);
    }
    return c;
}

void converter_fast(benchmark::State &state, bool to_ambix, int order, int n) {
    const Conversion c = conversion(to_ambix, order);
    plugin_fast(state, c.cls, {(float)order}, c.inlets, c.outlets, n);
}

void converter_naive(benchmark::State &state, bool to_ambix, int order, int n) {
    const Conversion c = conversion(to_ambix, order);
    Buffers b(c.inlets + c.outlets, n);
    for (int i = 0; i < c.inlets; ++i) b.data[i] = noise(n, i);
    for (auto _ : state) {
        for (int o = 0; o < c.outlets; ++o) {
            float *out = b.data[c.inlets + o].data();
            const float *in = c.from[o] < 0 ? nullptr : b.data[c.from[o]].data();
            for (int k = 0; k < n; ++k) out[k] = in ? (float)((double)in[k] * c.k[o]) : 0.0f;
        }
        benchmark::ClobberMemory();
    }
    per_sample(state, n);
}

// ---------------------------------------------------------------- rotator

// ovelrot~ of an order: at rest, turned (fixed yaw, and pitch at order 1),
// and gliding (a new yaw every block, so that every sample glides).
enum class Rotating { rest, turned, gliding };
const char *const rotating_names[] = {"rest", "turned", "gliding"};
int rotator_channels(int order) { return order == 1 ? 4 : 2 * order + 1; }

void rotator_fast(benchmark::State &state, int order, Rotating mode, int n) {
    const int C = rotator_channels(order);
    host::Object x("ovelrot~", {(float)order});
    Buffers b(2 * C, n);
    for (int i = 0; i < C; ++i) b.data[i] = noise(n, i);
    auto chain = x.dsp(b.ptrs(), n);
    host::Perform &p = chain.at(0);
    p.run(); // the first block: a sound starts
    if (mode == Rotating::turned) x.send("ypr", {0.1f, order == 1 ? 0.05f : 0.0f, 0.0f});
    float yaw = 0;
    for (auto _ : state) {
        if (mode == Rotating::gliding) x.send("yaw", {yaw = yaw == 0.1f ? 0.2f : 0.1f});
        p.run();
        host::advance_time(n * 1000.0 / 44100);
        benchmark::ClobberMemory();
    }
    per_sample(state, n);
}

// The cost it is held to: a copy of W and a plain turn of each pair (a 3x3
// one of X Y Z at first order), from separate buffers.
void rotator_naive(benchmark::State &state, int order, int n) {
    const int C = rotator_channels(order);
    Buffers b(2 * C, n);
    for (int i = 0; i < C; ++i) b.data[i] = noise(n, i);
    const float c = 0.8f, s = 0.6f;
    for (auto _ : state) {
        std::memcpy(b.data[C].data(), b.data[0].data(), n * sizeof(float));
        if (order == 1) {
            const float *X = b.data[1].data(), *Y = b.data[2].data(), *Z = b.data[3].data();
            float *o[3] = {b.data[5].data(), b.data[6].data(), b.data[7].data()};
            for (int k = 0; k < n; ++k)
                for (int i = 0; i < 3; ++i) o[i][k] = (c * X[k] + s * Y[k]) + c * Z[k];
        } else {
            for (int m = 0; m < order; ++m) {
                const float *X = b.data[2 * m + 1].data(), *Y = b.data[2 * m + 2].data();
                float *oX = b.data[C + 2 * m + 1].data(), *oY = b.data[C + 2 * m + 2].data();
                for (int k = 0; k < n; ++k) {
                    oX[k] = c * X[k] - s * Y[k];
                    oY[k] = s * X[k] + c * Y[k];
                }
            }
        }
        benchmark::ClobberMemory();
    }
    per_sample(state, n);
}

// ---------------------------------------------------------------- binaural

int binaural_channels(int order) { return ref::binaural_inlets(order); }

// Input kinds: noise, subnormal numbers (which the object counts as 0, and
// which must cost no more than noise), silence.
enum class BinauralInput { noise, subnormal, silence };

void binaural_fast(benchmark::State &state, int order, int rate, int n, BinauralInput input) {
    host::Object x("ovelbin~", {(float)order});
    const int C = binaural_channels(order);
    Buffers b(C + 2, n);
    for (int c = 0; c < C; ++c) {
        b.data[c] = noise(n, c);
        if (input != BinauralInput::noise)
            for (float &v : b.data[c]) v = input == BinauralInput::silence ? 0.0f : v * 1e-39f;
    }
    auto chain = x.dsp(b.ptrs(), n, (float)rate);
    host::Perform &p = chain.at(0);
    for (auto _ : state) {
        p.run();
        benchmark::ClobberMemory();
    }
    per_sample(state, n);
}

// The same with a set loaded from a SOFA file ($OVEL_SOFA_FILES, written by
// tests/sofa/make_files.py): the asymmetric head's own filters for each ear
// against the thinned KEMAR set's symmetric ones.
void binaural_loaded(benchmark::State &state, int order, int rate, int n, const char *file) {
    const char *dir = std::getenv("OVEL_SOFA_FILES");
    if (!dir) {
        state.SkipWithError("no OVEL_SOFA_FILES");
        return;
    }
    host::Object x("ovelbin~", {(float)order});
    const int C = binaural_channels(order);
    Buffers b(C + 2, n);
    for (int c = 0; c < C; ++c) b.data[c] = noise(n, c);
    auto chain = x.dsp(b.ptrs(), n, (float)rate);
    const size_t lines = host::console().size();
    x.send("sofa", {std::string(dir) + "/" + file});
    if (!host::wait_for([&] { return host::console().size() > lines; }, 60) ||
        host::console().back().find("error") == 0) {
        state.SkipWithError("the file did not load");
        return;
    }
    host::Perform &p = chain.at(0);
    for (int k = 0; k < 4000 / n + 2; ++k) p.run(); // past the crossfade
    for (auto _ : state) {
        p.run();
        benchmark::ClobberMemory();
    }
    per_sample(state, n);
}

int converter_streams(bool to_ambix, int order) {
    const Conversion c = conversion(to_ambix, order);
    int read = 0;
    for (int i = 0; i < c.inlets; ++i) read += std::count(c.from.begin(), c.from.end(), i) > 0;
    return read + c.outlets;
}

// The straight FIR of the same filters (bench/fir.cpp).
void binaural_fir(benchmark::State &state, int order, int rate, int n) {
    const kemar_filter_set &f = ref::kemar(rate, order);
    const int C = binaural_channels(order);
    bool sin[7];
    for (int c = 0; c < C; ++c) sin[c] = ref::sin_type(order, c);
    StraightFir fir(f.left, C, f.length, sin, n);
    Buffers b(C + 2, n);
    for (int c = 0; c < C; ++c) b.data[c] = noise(n, c);
    auto ptrs = b.ptrs();
    for (auto _ : state) {
        fir.run(ptrs.data(), ptrs[C], ptrs[C + 1]);
        benchmark::ClobberMemory();
    }
    per_sample(state, n);
}

// One forward and one inverse real FFT of 2n points (common/fft.h), per
// point of the transform.
void fft_round_trip(benchmark::State &state, int n) {
    std::vector<float> tables(fft_table_floats(n)), w1(2 * n), w2(2 * n), X(2 * n), y(2 * n);
    const RealFft f = fft_init(n, tables.data());
    std::vector<float> x = noise(2 * n, 3);
    for (auto _ : state) {
        fft_forward(f, x.data(), X.data(), w1.data(), w2.data());
        fft_inverse(f, X.data(), y.data(), w1.data(), w2.data());
        benchmark::ClobberMemory();
    }
    per_sample(state, 2 * n);
}

// ---------------------------------------------------------------- table

// Collects the medians (or, without repetitions, the single runs) by name.
class TableReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns_per_sample;
    bool medians = false;

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            if (r.run_type == Run::RT_Aggregate) medians = true;
            auto n = r.counters.find("n");
            if (n == r.counters.end() || r.iterations == 0) continue;
            const double ns = r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                              benchmark::GetTimeUnitMultiplier(r.time_unit);
            ns_per_sample[r.run_name.function_name] = ns / n->second.value;
        }
    }
};

void print_table(const TableReporter &rep, const std::vector<std::string> &rows) {
    std::printf("\nns per sample (%s); speed-up = naive / fast. Plug-ins: %s\n",
                rep.medians ? "median of repetitions" : "single runs", host::plugin_dir().c_str());
    std::printf("%-34s %9s %9s %9s %9s\n", "routine", "fast", "naive", "copy", "speed-up");
    for (const std::string &row : rows) {
        auto get = [&](const char *kind) {
            auto it = rep.ns_per_sample.find(row + "/" + kind);
            return it == rep.ns_per_sample.end() ? NAN : it->second;
        };
        const double fast = get("fast"), naive = get("naive"), copy = get("copy");
        if (std::isnan(fast) && std::isnan(naive)) continue; // filtered out
        std::printf("%-34s %9.2f %9.2f %9.2f %8.1fx\n", row.c_str(), fast, naive, copy, naive / fast);
    }
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::vector<std::string> rows;
    const int lengths[] = {64, 1024};
    for (const ref::Layout &l : ref::layouts())
        for (int n : lengths) {
            const std::string row = "decoder/" + l.name + "/" + std::to_string(n);
            rows.push_back(row);
            benchmark::RegisterBenchmark((row + "/fast").c_str(), decoder_fast, &l, n);
            benchmark::RegisterBenchmark((row + "/naive").c_str(), decoder_naive, &l, n);
            benchmark::RegisterBenchmark((row + "/copy").c_str(), copy_floor, inlets_read(l) + l.outlets, n);
        }
    for (int order = 1; order <= 3; ++order)
        for (Steering mode : {Steering::message, Steering::az_ramp, Steering::az_el_ramps})
            for (int n : lengths) {
                const std::string row = "panner/order" + std::to_string(order) + "/" +
                                        steering_names[(int)mode] + "/" + std::to_string(n);
                rows.push_back(row);
                benchmark::RegisterBenchmark((row + "/fast").c_str(), panner_fast, order, mode, n);
                benchmark::RegisterBenchmark((row + "/naive").c_str(), panner_naive, order, mode, n);
                benchmark::RegisterBenchmark((row + "/copy").c_str(), copy_floor,
                                             3 + ref::outlets_of_order(order), n);
            }
    for (bool to_ambix : {true, false})
        for (int order = 1; order <= 3; ++order)
            for (int n : lengths) {
                const std::string row = std::string(to_ambix ? "ovel2ambix" : "ambix2ovel") + "/order" +
                                        std::to_string(order) + "/" + std::to_string(n);
                rows.push_back(row);
                benchmark::RegisterBenchmark((row + "/fast").c_str(), converter_fast, to_ambix, order, n);
                benchmark::RegisterBenchmark((row + "/naive").c_str(), converter_naive, to_ambix, order, n);
                benchmark::RegisterBenchmark((row + "/copy").c_str(), copy_floor, converter_streams(to_ambix, order), n);
            }
    for (int order = 1; order <= 3; ++order)
        for (Rotating mode : {Rotating::rest, Rotating::turned, Rotating::gliding})
            for (int n : lengths) {
                const std::string row = "rotator/order" + std::to_string(order) + "/" +
                                        rotating_names[(int)mode] + "/" + std::to_string(n);
                rows.push_back(row);
                benchmark::RegisterBenchmark((row + "/fast").c_str(), rotator_fast, order, mode, n);
                benchmark::RegisterBenchmark((row + "/naive").c_str(), rotator_naive, order, n);
                benchmark::RegisterBenchmark((row + "/copy").c_str(), copy_floor, 2 * rotator_channels(order), n);
            }
    std::vector<std::string> binaural_rows;
    for (int order = 1; order <= 3; ++order)
        for (int rate : {44100, 48000, 96000})
            for (int n : {1, 64, 1024}) {
                const std::string row = "binaural/order" + std::to_string(order) + "/" + std::to_string(rate) +
                                        "/" + std::to_string(n);
                rows.push_back(row);
                binaural_rows.push_back(row);
                benchmark::RegisterBenchmark((row + "/fast").c_str(), binaural_fast, order, rate, n, BinauralInput::noise);
                benchmark::RegisterBenchmark((row + "/naive").c_str(), binaural_fir, order, rate, n);
                benchmark::RegisterBenchmark((row + "/copy").c_str(), copy_floor,
                                             binaural_channels(order) + 2, n);
            }
    for (auto [input, name] : {std::pair{BinauralInput::subnormal, "subnormal"}, {BinauralInput::silence, "silence"}})
        for (int n : {1, 64}) {
            const std::string row = "binaural/order3/48000/" + std::to_string(n) + "/" + name;
            rows.push_back(row);
            benchmark::RegisterBenchmark((row + "/fast").c_str(), binaural_fast, 3, 48000, n, input);
        }
    // (the sofa rows: "fast" a mirror-symmetric set, "naive" each ear's own
    // filters; the speed-up column is then the cost of an asymmetric head)
    for (int order : {1, 3})
        for (int n : {1, 64}) {
            const std::string row = "binaural/order" + std::to_string(order) + "/48000/" + std::to_string(n) + "/sofa";
            rows.push_back(row);
            benchmark::RegisterBenchmark((row + "/fast").c_str(), binaural_loaded, order, 48000, n,
                                         "kemar_44k_thinned.sofa");
            benchmark::RegisterBenchmark((row + "/naive").c_str(), binaural_loaded, order, 48000, n,
                                         "kemar_48k_asymmetric.sofa");
        }
    for (int n : {64, 128, 256, 512, 1024, 2048}) {
        const std::string row = "fft/" + std::to_string(2 * n);
        rows.push_back(row);
        benchmark::RegisterBenchmark((row + "/fast").c_str(), fft_round_trip, n);
    }
    TableReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    print_table(rep, rows);
    // ovelbin~: the naive column is the straight FIR of the same filters;
    // how many renderings one core keeps up with in real time.
    std::printf("\nbinaural renderings per core (1e9 / (ns per sample x rate)); FIR = straight FIR\n");
    for (const std::string &row : binaural_rows) {
        auto it = rep.ns_per_sample.find(row + "/fast");
        auto fir = rep.ns_per_sample.find(row + "/naive");
        if (it == rep.ns_per_sample.end()) continue;
        const int rate = std::stoi(row.substr(row.find('/', 9) + 1));
        std::printf("%-34s %8.0f  (FIR %6.0f)\n", row.c_str(), 1e9 / (it->second * rate),
                    fir == rep.ns_per_sample.end() ? NAN : 1e9 / (fir->second * rate));
    }
    benchmark::Shutdown();
    return 0;
}
