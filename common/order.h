// The order of a creation argument, as the panner reads it and the objects
// that take its channel sets read theirs.

#pragma once

#include <m_pd.h>

#include <cmath>
#include <cstdint>

namespace {

// Truncation toward zero; NaN gives 0 and values beyond int32 saturate, since
// converting them to an integer is undefined. Only 2 and 3 name an order of
// their own: everything else is first order.
int32_t truncate_order(t_float f) {
    if (std::isnan(f)) return 0;
    if (f >= 2147483648.0f) return INT32_MAX;
    if (f < -2147483648.0f) return INT32_MIN;
    return (int32_t)f;
}

} // namespace
