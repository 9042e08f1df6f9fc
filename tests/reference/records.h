// The objects' records as the design lays them out, for tests that read
// them through the host layer.
#pragma once

#include <m_pd.h>

#include <cstdint>

// common/multichannel.h's Multichannel, which each record ends with.
struct MultichannelState {
    int32_t on, reported;
    t_sample *zeros;
    int32_t zeros_length;
};

// Decoder: header, scalar_in, layout, and each record's multichannel state.
struct DecoderRecord {
    t_object header;
    t_float scalar_in;
    t_float layout;
    MultichannelState mc;
};

// Panner: header, scalar_in, the message angles, the order, the steering
// memory.
struct PannerRecord {
    t_object header;
    t_float scalar_in;
    double el_value;
    double az_rad;
    double el_rad;
    int32_t order;
    t_float prev_az_sig;
    t_float prev_el_sig;
    MultichannelState mc;
};

// The AmbiX converters (ovel2ambix~, ambix2ovel~): header, scalar_in, the
// order they convert (1, 2 or 3).
struct ConverterRecord {
    t_object header;
    t_float scalar_in;
    int32_t order;
    MultichannelState mc;
};

// ovelrig~: header, scalar_in, the order, its channel count and the
// loudspeaker count; the flags of creation; the decoder in use and the one
// faded to, the crossfade's progress; the chain's buffers; the distances,
// delays and their lines.
struct RigRecord {
    t_object header;
    t_float scalar_in;
    int32_t order, channels, speakers;
    bool with_elevation, in_phase;
    float *gains, *next;
    int32_t fade_pos, fade_len;
    t_sample **ins, **outs;
    double *distance;
    int32_t *delay;
    float *line;
    int32_t mask, write;
};
