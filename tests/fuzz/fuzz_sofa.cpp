// The fuzz target of ovelbin~'s loading path: the bytes of a SOFA file
// through the reader (ovelbin/sofa_read.h, on libmysofa, built here with
// the sanitizers and the fuzzer's coverage) and, for a set it accepts and
// that is small, the run-time filter design (common/magls.h). Nothing may
// crash, leak or hang; a refused file must say why; an accepted set must be
// within the reader's limits, finite, and design to finite filters or be
// refused with a reason.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../../ovelbin/sofa_read.h"

namespace {
[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "fuzz_sofa: %s\n", what);
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    magls::Responses r;
    std::string error;
    if (!sofa::read_memory((const char *)data, size, r, error)) {
        if (error.empty()) fail("a file refused without a reason");
        return 0;
    }
    if (r.count() < 1 || (unsigned)r.count() > sofa::max_directions || r.taps < 1 ||
        r.left.size() != (std::size_t)r.count() * r.taps || r.right.size() != r.left.size())
        fail("an accepted set outside the limits");
    for (double v : r.left)
        if (!std::isfinite(v)) fail("a non-finite response accepted");
    // The design, on sets small enough to keep the fuzzer fast.
    if ((std::size_t)r.count() * r.taps > 4096) return 0;
    magls::AtRate at;
    if (!magls::prepare(r, 22050, at, error)) {
        if (error.empty()) fail("a set refused by the design without a reason");
        return 0;
    }
    for (int order = 1; order <= 3; ++order) {
        magls::FilterSet f;
        error.clear();
        if (!magls::design(r, at, order, f, error)) {
            if (error.empty()) fail("an order refused without a reason");
            continue;
        }
        for (float v : f.left)
            if (!std::isfinite(v)) fail("non-finite filters");
        for (float v : f.right)
            if (!std::isfinite(v)) fail("non-finite filters");
    }
    return 0;
}
