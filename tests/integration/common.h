// Helpers shared by the integration tests.
#pragma once

#include <filesystem>
#include <string>

#include "host.h"
#include "pd_runner.h"

namespace integration {

// The folder of the built externals that Pd loads (the host layer loads the
// same files).
inline std::string plugins() { return host::plugin_dir(); }

// A fresh folder for one test's patches and WAV files, in the build tree, so
// that a failure can be looked at (and opened in Pd) afterwards; one set of
// folders per Pd (named after the folder it is installed in: runs/usr/ for
// Debian's), as the suite runs in two Pds at once.
inline std::string scratch(const std::string &name) {
    const std::string pd_home = std::filesystem::path(pd::program()).parent_path().parent_path().filename().string();
    const std::filesystem::path dir = std::filesystem::path(OVEL_SCRATCH_DIR) / pd_home / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

}  // namespace integration
