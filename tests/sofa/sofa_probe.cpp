// A plug-in that links the SOFA reader and the static libmysofa and zlib as
// ovelbin~ will, for the checks that no shipped binary needs either library
// (no libmysofa or libz in NEEDED) and that it exports only its setup.

#include <m_pd.h>

#include <string>

#include "../../ovelbin/sofa_read.h"

namespace {
void probe(const char *path) {
    magls::Responses r;
    std::string error;
    if (!sofa::read_file(path, r, error)) post("sofa_probe: %s: %s", path, error.c_str());
}
} // namespace

#if defined(_WIN32)
extern "C" __declspec(dllexport) void sofa_probe_setup(void) { probe("sofa_probe.sofa"); }
#else
extern "C" __attribute__((visibility("default"))) void sofa_probe_setup(void) { probe("sofa_probe.sofa"); }
#endif
