/*
 * Turns the loaded configuration, or the error that prevented loading, into findings, prints them
 * as JSON or text and derives the exit status from them. A load error becomes a finding too, so it
 * takes the same way through printing and status as the checks do.
 */
#include "main/doctor_command.hpp"

#include <cstdio>

#include "doctor/checks.hpp"
#include "text/terminal_text.hpp"

namespace tovarlen {

int run_doctor_command(const DoctorOptions& options, const Expected<LoadedConfig, ConfigError>& loaded) {
    std::vector<doctor::Finding> findings;
    if (loaded) {
        findings = doctor::examine(loaded->config, loaded->path);
    } else {
        findings.push_back({doctor::Status::Fail, "configuration", loaded.error().display(),
                            "fix the file, or write one with `tovarlen init`"});
    }
    // What servers answered is printed; nothing of it may steer the terminal.
    const std::string text = options.json ? doctor::findings_json(findings)
                                          : terminal_lines(doctor::findings_text(findings));
    // Written by length, so a zero byte in the text would not cut it short.
    std::fwrite(text.data(), 1, text.size(), stdout);
    return doctor::any_failed(findings) ? 1 : 0;
}

}  // namespace tovarlen
