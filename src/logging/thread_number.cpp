/*
 * Gives each thread the next value of a shared counter at its first call and the same one
 * afterwards.
 */
#include "logging/thread_number.hpp"

#include <atomic>

namespace tovarlen::logging {

unsigned current_thread_number() noexcept {
    static std::atomic<unsigned> last_given{0};
    thread_local const unsigned number = last_given.fetch_add(1, std::memory_order_relaxed) + 1;
    return number;
}

}  // namespace tovarlen::logging
