/*
 * Tracks, under one mutex, which back ends may be sent to. `admit` answers before a send and turns
 * an ended cool-down into a trial; `succeeded` or `failed` takes the result and restores the back
 * end or cools it down. Entries are added but never erased, and map nodes do not move, so names
 * handed out as views stay valid while the registry lives.
 */
#include "failover/health.hpp"

#include "decide/decision.hpp"
#include "logging/log.hpp"

namespace tovarlen {
namespace {

constexpr std::string_view kTarget = "tovarlen::failover";

}  // namespace

BackEndHealth::BackEndHealth(HealthConfig config, std::vector<std::string> back_ends) : config_(config) {
    for (std::string& back_end : back_ends) {
        entries_.try_emplace(std::move(back_end));
    }
}

std::string_view BackEndHealth::kept_name(std::string_view back_end) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(back_end);
    if (found == entries_.end()) {
        // An unknown name gets an entry, since the view returned must point at a key the map owns,
        // not at the caller's text.
        found = entries_.try_emplace(std::string(back_end)).first;
    }
    return found->first;
}

BackEndHealth::Admission BackEndHealth::admit(std::string_view back_end, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(back_end);
    // A name without an entry counts as up, and asking about it adds none.
    if (found == entries_.end() || !found->second.cooling_until) {
        return Admission::Taken;
    }
    Entry& entry = found->second;
    if (now < *entry.cooling_until) {
        return Admission::Skipped;
    }
    // A trial whose request never told how it went (its client left) is given up after a
    // cool-down of its own.
    const auto cooldown = std::chrono::seconds(config_.cooldown_secs);
    if (entry.trial_since && now < *entry.trial_since + cooldown) {
        return Admission::Skipped;
    }
    // Set under the same lock as the checks above, so of several requests arriving together one
    // gets the trial and the others are skipped.
    entry.trial_since = now;
    TOVARLEN_LOG_INFO(kTarget, "Back end {} cooled down: one request tries it again", back_end);
    return Admission::Trial;
}

void BackEndHealth::succeeded(std::string_view back_end) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(back_end);
    if (found == entries_.end()) {
        return;
    }
    Entry& entry = found->second;
    if (entry.cooling_until) {
        TOVARLEN_LOG_INFO(kTarget, "Back end {} is up again", back_end);
    }
    // One success clears the whole run of failures; `last_error` stays, so `states` can still show
    // it.
    entry.failures = 0;
    entry.cooling_until.reset();
    entry.trial_since.reset();
}

void BackEndHealth::failed(std::string_view back_end, std::string_view reason, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(back_end);
    if (found == entries_.end()) {
        found = entries_.try_emplace(std::string(back_end)).first;
    }
    Entry& entry = found->second;
    entry.last_error = std::string(reason);
    ++entry.failures;
    // Read before the reset below, which would lose the fact that a trial was under way.
    const bool trial = entry.trial_since.has_value();
    entry.trial_since.reset();
    // Equality, not "at least": with a limit of 3 the third failure starts the cool-down, and a
    // fourth from a request already under way does not extend it. The count is not reset here, so
    // a failed trial needs its own condition.
    if (trial || entry.failures == config_.failures) {
        entry.cooling_until = now + std::chrono::seconds(config_.cooldown_secs);
        TOVARLEN_LOG_WARN(kTarget, "Back end {} failed {} times in a row (last: {}): skipped for {}s", back_end,
                          entry.failures, reason, config_.cooldown_secs);
    }
}

std::vector<BackEndHealth::State> BackEndHealth::states() const {
    std::lock_guard lock(mutex_);
    std::vector<State> states;
    for (const auto& [name, entry] : entries_) {
        states.push_back({name, !entry.cooling_until.has_value(), entry.last_error, entry.cooling_until});
    }
    return states;
}

std::string back_end_key(std::string_view back_end, bool messages) {
    std::string key(back_end);
    // The local model keeps one key for both protocols, so its failures on either count together.
    if (messages && back_end != kLocalBackEnd) {
        key += "/anthropic";
    }
    return key;
}

std::vector<std::string> back_end_keys(const Config& config) {
    std::vector<std::string> keys = {std::string(kLocalBackEnd), std::string(kDefaultBackEnd), back_end_key(kDefaultBackEnd, true)};
    for (const UpstreamConfig& upstream : config.upstreams) {
        keys.push_back(upstream.name);
        if (upstream.anthropic_url) {
            keys.push_back(back_end_key(upstream.name, true));
        }
    }
    return keys;
}

}  // namespace tovarlen
