#pragma once

// `tovarlen doctor`: what works and what does not in a configuration, each finding one line with
// what to do about it. Nothing is asked of a back end that could run a model: model lists, and on
// the local server an empty JSON object on each protocol's endpoint.

#include <string>
#include <vector>

#include "config/config.hpp"

namespace tovarlen::doctor {

enum class Status { Ok, Warn, Fail };

struct Finding {
    Status status;
    std::string subject;  // "listen", "local model", "upstream openai", ...
    std::string detail;
    std::string fix;  // empty when nothing is to be done
};

std::vector<Finding> examine(const Config& config, const std::string& config_path);

// One line per finding: "ok    listen  127.0.0.1:8080 is free", the fix on the next line.
std::string findings_text(const std::vector<Finding>& findings);
// {"ok":bool,"checks":[{"status":"ok","check":...,"detail":...,"fix":...|null}]}
std::string findings_json(const std::vector<Finding>& findings);

bool any_failed(const std::vector<Finding>& findings);

}  // namespace tovarlen::doctor
