/*
 * Maps a client's model name to the bounded name it is counted under, one caller at a time under
 * the mutex.
 */
#include "accounting/model_names.hpp"

#include "logging/log.hpp"
#include "text/utf8.hpp"

namespace tovarlen {

std::string ModelNames::counted_name(std::string_view model) {
    const std::string_view name = utf8_prefix(model, kMaxNameBytes);
    std::lock_guard lock(mutex_);
    // Looked up before the size check, so admitted names are still counted as themselves once the
    // set is full.
    if (admitted_.contains(name)) {
        return std::string(name);
    }
    if (admitted_.size() < kMaxNames) {
        return *admitted_.emplace(name).first;
    }
    if (!full_) {
        full_ = true;
        TOVARLEN_LOG_WARN("tovarlen::server",
                          "{} model names are counted already: requests for other models are counted as \"{}\"",
                          kMaxNames, kOther);
    }
    return std::string(kOther);
}

}  // namespace tovarlen
