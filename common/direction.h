// Which way a perform routine goes through a long block, for the routines
// whose outlets each depend on the inlets of the same index only (the
// decoder, the converters): any order of the groups gives the same bits.

#pragma once

#include <m_pd.h>

#include <cstdint>

namespace {

// Whether a long block goes faster from its end. A load from an address
// equal, modulo 4096, to that of a store a little before it is taken for
// one that depends on the store, and waits for it; the groups, which are
// independent, then run one after another. Going forward, that happens
// where an outlet lies a little above an inlet modulo 4096 (the host's
// buffers of 1024 samples and more are often laid out so), going backward
// where it lies a little below.
// M has `inlets` and `outlets`; is_read(i) says whether the routine reads
// inlet i. It reads the buffers from the argument vector (record, inlets,
// outlets), so that the routine's own copies of them stay in registers.
template <const auto &M, bool (*is_read)(int)> [[gnu::noinline]] bool from_the_end(const t_int *w) {
    constexpr uintptr_t page = 4096, near = 256;
    int ahead = 0, behind = 0;
    for (int i = 0; i < M.inlets; ++i)
        for (int o = 0; o < M.outlets; ++o) {
            const uintptr_t d = ((uintptr_t)w[2 + M.inlets + o] - (uintptr_t)w[2 + i]) % page;
            ahead += is_read(i) && d != 0 && d <= near;
            behind += is_read(i) && d >= page - near;
        }
    return ahead > behind;
}

} // namespace
