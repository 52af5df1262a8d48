#pragma once

// The client connections one worker serves, for a stop that loses nothing: first each is told to
// take no new request (an idle one closes at once, a busy one after the answer it is writing),
// then, when the bound for that has passed, whatever is left is cut. Used on the worker's thread
// only; how many are open may be read from any thread.

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>

namespace tovarlen::http_server {

class ConnectionSet {
public:
    // What the set can ask of one connection.
    struct Stoppable {
        std::function<void()> stop_taking_requests;
        std::function<void()> cut;
    };

    // A connection's place in the set, given up when it is dropped. While the connection changes
    // hands (its protocol told apart, then its session), `set` says who answers now.
    class Entry {
    public:
        Entry(ConnectionSet& set, Stoppable stoppable);
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry();

        void set(Stoppable stoppable);

    private:
        ConnectionSet& set_;
        std::list<Stoppable>::iterator place_;
    };

    // Work that waits on a connection's behalf and ends early when the set drains (a request's
    // back-off before its next attempt): `on_drain` is called once, at once if it drains already.
    class DrainWatch {
    public:
        DrainWatch(ConnectionSet& set, std::function<void()> on_drain);
        DrainWatch(const DrainWatch&) = delete;
        DrainWatch& operator=(const DrainWatch&) = delete;
        ~DrainWatch();

    private:
        ConnectionSet& set_;
        std::list<std::function<void()>>::iterator place_;
    };

    bool draining() const noexcept { return draining_; }
    std::size_t open() const noexcept { return open_.load(std::memory_order_acquire); }

    // From now on no connection takes a new request; each is told so once, at once or, for one
    // that opens later, as it opens.
    void drain();
    // Ends every connection still open.
    void cut();

private:
    std::list<Stoppable> connections_;
    std::list<std::function<void()>> watches_;
    std::atomic<std::size_t> open_{0};
    bool draining_ = false;
};

}  // namespace tovarlen::http_server
