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
// that a failure can be looked at (and opened in Pd) afterwards.
inline std::string scratch(const std::string &name) {
    const std::filesystem::path dir = std::filesystem::path(OVEL_SCRATCH_DIR) / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

}  // namespace integration
