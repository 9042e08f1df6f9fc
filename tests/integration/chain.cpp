/*
 * Renders one Chain in two ways whose samples are meant to agree. render_in_pd writes a patch that
 * plays the signals from arrays, records each outlet into an array of its own and reads the result
 * back from a WAV file. render_on_host wires the same objects to plain buffers and runs their
 * perform routines in a loop over Pd's ticks. Both pass through check first, and both put out
 * channels in the one order that channel_count adds up, so index k means the same outlet in either
 * result.
 */
#include "chain.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#include "host.h"

namespace integration {

namespace {

constexpr double sample_rate = 44100; // Pd's rate in batch mode without audio

// A float as Pd reads it back: nine significant digits give the same float.
std::string num(float f) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", f);
    return buf;
}

// The logical time, in ms, in the middle of a tick: a clock set to it fires
// just before that tick's block.
std::string tick_ms(int tick) {
    char buf[32];
    // Tick 10 covers samples 640 to 703, so its middle is sample 672, or 15.238095 ms. Half a
    // block of margin on each side keeps rounding from moving the clock into a neighbouring tick.
    std::snprintf(buf, sizeof buf, "%.6f", (tick * pd_block + pd_block / 2) * 1000.0 / sample_rate);
    return buf;
}

// The messages that create a panner and a decoder in [pd dyn], wire them
// together and give them signals: the patch's own chain must not notice.
std::string create_messages() {
    // Connect messages name objects by their creation index: osc~ is 0, phasor~ 1, the panner 2,
    // the decoder 3 and dac~ 4. The numbers hold only if the subpatch is empty at the start, so a
    // second Create needs a Clear before it.
    std::string m = "; pd-dyn obj 10 10 osc~ 300; pd-dyn obj 10 40 phasor~ 0.5;"
                    " pd-dyn obj 10 70 ovelpan~ 3; pd-dyn obj 10 100 oveldec~ oct;"
                    " pd-dyn connect 0 0 2 0; pd-dyn connect 1 0 2 1";
    for (int c = 0; c < 7; ++c) m += "; pd-dyn connect 2 " + std::to_string(c) + " 3 " + std::to_string(c);
    return m + "; pd-dyn obj 10 130 dac~; pd-dyn connect 3 0 4 0; pd-dyn connect 3 1 4 1";
}

// Each text starts with its own semicolon, so the texts of several events can be joined into one
// message box.
std::string event_messages(const Event &e) {
    switch (e.kind) {
    case Event::Az: return "; pan az " + num(e.value);
    case Event::El: return "; pan el " + num(e.value);
    case Event::DspOff: return "; pd dsp 0";
    case Event::DspOn: return "; pd dsp 1";
    case Event::Create: return create_messages();
    case Event::Clear: return "; pd-dyn clear";
    }
    return "";
}

int channel_count(const Chain &c) {
    int n = panner_outlets(c.order);
    for (const std::string &l : c.layouts) n += decoder_outlets(l);
    for (const auto &d : c.float_decoders) n += decoder_outlets(d.first);
    return n;
}

void check(const Chain &c) {
    const int L = c.length();
    // The length is that of `az`; the other signals are held to it. It must divide by both block
    // lengths because the two renders work in whole blocks only.
    if (L == 0 || L % pd_block || L % c.block || c.el.size() != (size_t)L ||
        (!c.input.empty() && c.input.size() != (size_t)L))
        throw std::invalid_argument("chain: signals must be of one length, a multiple of the blocks");
    if (c.block != pd_block && !c.events.empty())
        throw std::invalid_argument("chain: events are timed in 64-sample ticks only");
}

}  // namespace

int decoder_outlets(const std::string &layout) {
    static const std::map<std::string, int> outlets = {
        {"mono", 1}, {"stereo", 2}, {"quad", 4}, {"pent", 5}, {"hex", 6}, {"oct", 8}, {"cube", 8}};
    auto it = outlets.find(layout);
    // A name not in the table counts as one outlet, like mono.
    return it == outlets.end() ? 1 : it->second;
}

int panner_outlets(int order) { return order == 3 ? 7 : order == 2 ? 5 : 4; }

// ---------------------------------------------------------------- in Pd

PdRender render_in_pd(const Chain &c, const std::string &dir) {
    check(c);
    const int L = c.length(), C = panner_outlets(c.order);
    pd::write_wav(dir + "/input.wav",
                  {44100, {c.input.empty() ? std::vector<float>(L) : c.input, c.az, c.el}});

    pd::Patch main;
    for (const char *a : {"in", "az", "el"}) main.obj("array define " + std::string(a) + " " + std::to_string(L));
    const int channels = channel_count(c);
    std::string arrays;
    for (int k = 0; k < channels; ++k) {
        main.obj("array define o" + std::to_string(k) + " " + std::to_string(L));
        arrays += " o" + std::to_string(k);
    }
    main.connect(main.obj("r io"), 0, main.obj("soundfiler"), 0);

    // Receive names are global in Pd, so the messages sent from the main patch reach "start",
    // "pan" and the decoders inside the subpatch as well.
    pd::Patch &g = c.block == pd_block ? main : main.sub("chain");
    if (c.block != pd_block) g.obj("block~ " + std::to_string(c.block));
    const int start = g.obj("r start");
    const int pan = g.obj("ovelpan~ " + std::to_string(c.order));
    g.connect(g.obj("r pan"), 0, pan, 0);
    const char *inputs[] = {"in", "az", "el"};
    // Without an input signal the loop starts at the azimuth, which leaves the panner's left inlet
    // unconnected for the float sent below.
    for (int i = c.input.empty() ? 1 : 0; i < 3; ++i) {
        const int play = g.obj(std::string("tabplay~ ") + inputs[i]);
        g.connect(start, 0, play, 0);
        g.connect(play, 0, pan, i);
    }
    int channel = 0;
    // Every call takes the next array, so the order of calls fixes the channel order: panner, then
    // `layouts`, then `float_decoders`.
    auto record = [&](int from, int outlet) {
        const int w = g.obj("tabwrite~ o" + std::to_string(channel++));
        g.connect(start, 0, w, 0);
        g.connect(from, outlet, w, 0);
    };
    for (int o = 0; o < C; ++o) record(pan, o);
    for (const std::string &l : c.layouts) {
        const int dec = g.obj("oveldec~ " + l);
        for (int i = 0; i < C; ++i) g.connect(pan, i, dec, i);
        for (int o = 0; o < decoder_outlets(l); ++o) record(dec, o);
    }
    std::string before = "; io read " + dir + "/input.wav in az el";
    for (size_t k = 0; k < c.float_decoders.size(); ++k) {
        const auto &[layout, value] = c.float_decoders[k];
        const int dec = g.obj("oveldec~ " + layout);
        const std::string name = "fdec" + std::to_string(k);
        g.connect(g.obj("r " + name), 0, dec, 0);
        before += "; " + name + " " + num(value);
        for (int o = 0; o < decoder_outlets(layout); ++o) record(dec, o);
    }
    if (c.input.empty()) before += "; pan " + num(c.float_input);
    if (c.az0) before += "; pan az " + num(*c.az0);
    if (c.el0) before += "; pan el " + num(*c.el0);
    // These come last: the arrays are filled and the floats set before playing and recording start
    // together with the first block.
    before += "; start bang; pd dsp 1";

    const int lb = main.obj("loadbang");
    main.connect(lb, 0, main.msg(before), 0);
    std::map<int, std::string> by_tick;
    int off_ticks = 0, off_since = -1;
    for (const Event &e : c.events) {
        // Events of one tick share a message and keep their order in the list, as they do on the
        // host.
        by_tick[e.tick] += event_messages(e);
        if (e.kind == Event::DspOff) off_since = e.tick;
        // Nothing is recorded while DSP is off, so the end moves back by the pause: off at tick 10
        // and on at 14 adds 4 ticks.
        if (e.kind == Event::DspOn && off_since >= 0) off_ticks += e.tick - off_since, off_since = -1;
        if (e.kind == Event::Create) main.sub("dyn");
    }
    for (const auto &[tick, text] : by_tick) {
        const int d = main.obj("delay " + tick_ms(tick));
        main.connect(lb, 0, d, 0);
        main.connect(d, 0, main.msg(text), 0);
    }
    // The end: every block recorded, and a few ticks more; a larger block
    // runs only once per block length.
    const int end = L / pd_block + off_ticks + c.block / pd_block + 4;
    const int d = main.obj("delay " + tick_ms(end));
    main.connect(lb, 0, d, 0);
    main.connect(d, 0, main.msg("; io write -bytes 4 " + dir + "/output.wav" + arrays + "; pd quit"), 0);
    main.save(dir + "/chain.pd");

    PdRender r;
    r.run = pd::run({host::plugin_dir()}, {dir + "/chain.pd"});
    // After a failed run `out` stays empty, and the caller has the console text in `run`.
    if (r.run.quit_cleanly()) r.out = pd::read_wav(dir + "/output.wav").channels;
    return r;
}

// ---------------------------------------------------------------- on the host

Channels render_on_host(const Chain &c) {
    check(c);
    const int L = c.length(), N = c.block, C = panner_outlets(c.order);
    host::Object pan("ovelpan~", {(float)c.order});
    if (c.az0) pan.send("az", {*c.az0});
    if (c.el0) pan.send("el", {*c.el0});

    // One buffer per signal: the panner's three inlets and its outlets, which
    // are also the decoders' inlets, as in Pd; then each decoder's outlets.
    std::vector<std::vector<float>> in(3, std::vector<float>(N)), pan_out(C, std::vector<float>(N));
    std::vector<std::unique_ptr<host::Object>> decs;
    std::vector<std::vector<std::vector<float>>> dec_in, dec_out;
    for (const std::string &l : c.layouts) {
        decs.push_back(std::make_unique<host::Object>("oveldec~", std::vector<host::Arg>{l}));
        // An empty entry keeps `dec_in` in step with `decs`; these decoders read the panner's
        // buffers instead.
        dec_in.emplace_back();
        dec_out.emplace_back(decoder_outlets(l), std::vector<float>(N));
    }
    for (const auto &[layout, value] : c.float_decoders) {
        decs.push_back(std::make_unique<host::Object>("oveldec~", std::vector<host::Arg>{layout}));
        decs.back()->send_float(value);
        // A float on the left inlet is a constant signal; the unconnected
        // inlets are zero.
        std::vector<std::vector<float>> ins(decs.back()->inlets(), std::vector<float>(N));
        ins[0].assign(N, value);
        dec_in.push_back(ins);
        dec_out.emplace_back(decoder_outlets(layout), std::vector<float>(N));
    }

    std::vector<host::Perform> chain;
    // The chain holds raw pointers into the buffers, so these must all exist before the first
    // build and never be resized later. The panner's routines go first because the decoders read
    // what it has just written.
    auto build = [&] {
        chain.clear();
        std::vector<t_sample *> b = {in[0].data(), in[1].data(), in[2].data()};
        for (auto &o : pan_out) b.push_back(o.data());
        for (host::Perform &p : pan.dsp(b, N)) chain.push_back(p);
        for (size_t d = 0; d < decs.size(); ++d) {
            std::vector<t_sample *> db;
            if (d < c.layouts.size())
                for (auto &o : pan_out) db.push_back(o.data());
            else
                for (auto &i : dec_in[d]) db.push_back(i.data());
            for (auto &o : dec_out[d]) db.push_back(o.data());
            for (host::Perform &p : decs[d]->dsp(db, N)) chain.push_back(p);
        }
    };
    build();

    Channels out(channel_count(c));
    bool on = true;
    int pos = 0;
    auto run_block = [&] {
        for (int k = 0; k < N; ++k) {
            in[0][k] = c.input.empty() ? c.float_input : c.input[pos + k];
            in[1][k] = c.az[pos + k];
            in[2][k] = c.el[pos + k];
        }
        for (host::Perform &p : chain) p.run();
        int ch = 0;
        auto keep = [&](const std::vector<float> &b) {
            auto &dst = out[ch++];
            dst.insert(dst.end(), b.begin(), b.end());
        };
        for (auto &o : pan_out) keep(o);
        for (auto &d : dec_out)
            for (auto &o : d) keep(o);
        // The position moves only when a block runs, so the signals resume after a pause where
        // they stopped. The loop below therefore relies on each DspOff being followed by a DspOn.
        pos += N;
    };
    for (int tick = 0; pos < L; ++tick) {
        for (const Event &e : c.events) {
            if (e.tick != tick) continue;
            if (e.kind == Event::Az) pan.send("az", {e.value});
            if (e.kind == Event::El) pan.send("el", {e.value});
            if (e.kind == Event::DspOff) on = false;
            if (e.kind == Event::DspOn) on = true, build(); // Pd rebuilds its chain
        }
        if (!on) continue;
        if (N >= pd_block) {
            // With blocks of 4096 this holds at ticks 0, 64, 128 and so on; the ticks between
            // compute nothing.
            if ((tick * pd_block) % N == 0) run_block(); // one tick of many
        } else {
            for (int b = 0; b < pd_block / N; ++b) run_block();
        }
    }
    return out;
}

Channels as_recorded(Channels c) {
    for (auto &ch : c)
        for (float &f : ch) {
            uint32_t u;
            std::memcpy(&u, &f, sizeof u);
            // The mask picks the top two exponent bits. Both clear means a magnitude below 2^-63,
            // both set means 2^65 or more, infinities and NaN included. 1.0f is 0x3f800000, which
            // leaves 0x20000000 and is kept; -0.0f leaves 0 and becomes +0.
            if ((u & 0x60000000) == 0 || (u & 0x60000000) == 0x60000000) f = 0;
        }
    return c;
}

}  // namespace integration
