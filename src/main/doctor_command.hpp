#pragma once

// `tovarlen doctor`: the configuration's checks (see doctor/checks.hpp) on standard output, as
// lines or as JSON; exit status 1 when any failed.

#include <optional>
#include <string>

#include "config/config.hpp"
#include "config/config_error.hpp"

namespace tovarlen {

struct DoctorOptions {
    bool json = false;
};

// `loaded` is the configuration, or why it could not be loaded (a failed check of its own).
int run_doctor_command(const DoctorOptions& options, const Expected<LoadedConfig, ConfigError>& loaded);

}  // namespace tovarlen
