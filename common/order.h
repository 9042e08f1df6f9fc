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

// The order argument of a creation routine that takes any arguments (the
// objects take "-m" too): the first one, 0 when there is none, further ones
// ignored, as Pd's A_DEFFLOAT reads them. A word there is refused with an
// error line, and the object is not created.
inline bool order_argument(const char *name, int argc, const t_atom *argv, t_float &f) {
    f = 0;
    if (argc == 0) return true;
    if (argv[0].a_type == A_FLOAT) {
        f = argv[0].a_w.w_float;
        return true;
    }
    char word[100] = "";
    atom_string(argv, word, sizeof word);
    pd_error(nullptr, "%s: bad arguments: the order is a number (1, 2 or 3), not '%s'", name, word);
    return false;
}

} // namespace
