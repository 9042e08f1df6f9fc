// A panner feeding decoders, rendered twice: inside the real Pd from a
// generated patch, and in-process by the unit suite's host layer from the
// same built files. Inputs go into Pd and results come out through float32
// WAV files, so the two renders can be compared bit for bit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pd_runner.h"

namespace integration {

constexpr int pd_block = 64; // Pd's block length outside [block~]

// Something that happens between two of Pd's 64-sample ticks, before the
// tick's block is computed. Ticks count from 0, the first block after "pd dsp
// 1"; they keep counting while DSP is off (no block is computed then).
struct Event {
    enum Kind {
        Az,          // "az value" to the panner
        El,          // "el value" to the panner
        DspOff,      // "; pd dsp 0"
        DspOn,       // "; pd dsp 1"
        Create,      // a panner and a decoder created, wired and started in
                     // another subpatch, by dynamic patching messages
        Clear,       // everything in that subpatch deleted
    };
    int tick;
    Kind kind;
    float value = 0;
};

struct Chain {
    int order = 1;
    std::vector<std::string> layouts;
    // The input signal, or empty: then no signal reaches the panner's left
    // inlet and `float_input` is sent to it as a float.
    std::vector<float> input;
    float float_input = 0;
    std::vector<float> az, el;      // steering signals
    std::optional<float> az0, el0;  // "az" and "el" sent before DSP starts
    std::vector<Event> events;
    int block = pd_block;           // other than 64: the chain runs in a subpatch with [block~ block]
    // Decoders with no signal at all on their left inlet, only this float.
    std::vector<std::pair<std::string, float>> float_decoders;

    int length() const { return (int)az.size(); }
};

// Channels in this order: the panner's outlets, then each decoder's outlets
// in the order of `layouts`, then those of `float_decoders`.
using Channels = std::vector<std::vector<float>>;

struct PdRender {
    pd::Run run;
    Channels out;
};

// Renders in Pd; `dir` receives the patch, the input and the output WAV.
PdRender render_in_pd(const Chain &c, const std::string &dir);

// Renders with the host layer, block by block as Pd does.
Channels render_on_host(const Chain &c);

// What Pd's [tabwrite~] stores of each sample: it writes 0 in place of any
// sample of magnitude below about 1e-19 or above about 4e19 (signed zeros,
// denormals, infinities and NaN included), as Pd's PD_BIGORSMALL decides.
// Pd's renders pass through it, so host renders are compared through it too.
Channels as_recorded(Channels c);

// How many outlets a decoder layout and a panner order have.
int decoder_outlets(const std::string &layout);
int panner_outlets(int order);

}  // namespace integration
