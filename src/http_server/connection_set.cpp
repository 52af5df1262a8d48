/*
 * Keeps one list node per open connection and per waiting watch, and calls their callbacks on
 * drain or cut. Entry and DrainWatch add their node when built and erase it when destroyed, so the
 * set must outlive them. List iterators stay valid while other nodes come and go.
 */
#include "http_server/connection_set.hpp"

#include <utility>
#include <vector>

namespace tovarlen::http_server {

ConnectionSet::Entry::Entry(ConnectionSet& set, Stoppable stoppable)
    : set_(set), place_(set.connections_.insert(set.connections_.end(), Stoppable{})) {
    set_.open_.fetch_add(1, std::memory_order_release);
    this->set(std::move(stoppable));
}

ConnectionSet::Entry::~Entry() {
    set_.connections_.erase(place_);
    set_.open_.fetch_sub(1, std::memory_order_release);
}

void ConnectionSet::Entry::set(Stoppable stoppable) {
    *place_ = std::move(stoppable);
    // A connection that joins or changes hands after the drain began is told here, since drain()
    // walks the list only once.
    if (set_.draining_ && place_->stop_taking_requests) {
        place_->stop_taking_requests();
    }
}

ConnectionSet::DrainWatch::DrainWatch(ConnectionSet& set, std::function<void()> on_drain)
    : set_(set), place_(set.watches_.insert(set.watches_.end(), std::move(on_drain))) {
    if (set_.draining_) {
        // Emptying the slot before the call keeps the callback from running twice.
        std::exchange(*place_, nullptr)();
    }
}

ConnectionSet::DrainWatch::~DrainWatch() {
    set_.watches_.erase(place_);
}

void ConnectionSet::drain() {
    if (draining_) {
        return;
    }
    // Set before any callback runs, so that whatever registers during the calls sees the drain.
    draining_ = true;
    for (std::function<void()>& watch : watches_) {
        if (watch) {
            std::exchange(watch, nullptr)();
        }
    }
    // A connection told to stop may close, and leave the set, at once: walk a copy.
    std::vector<std::function<void()>> calls;
    for (const Stoppable& connection : connections_) {
        calls.push_back(connection.stop_taking_requests);
    }
    for (const auto& call : calls) {
        if (call) {
            call();
        }
    }
}

void ConnectionSet::cut() {
    // Copied as in drain(), because a cut connection may erase its node during the walk.
    std::vector<std::function<void()>> calls;
    for (const Stoppable& connection : connections_) {
        calls.push_back(connection.cut);
    }
    for (const auto& call : calls) {
        if (call) {
            call();
        }
    }
}

}  // namespace tovarlen::http_server
