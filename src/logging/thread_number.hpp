#pragma once

namespace tovarlen::logging {

// The calling thread's number for "ThreadId(NN)": threads are numbered from 1 in the order they
// first ask, so the thread that installs logging (and asks then) is 1.
unsigned current_thread_number() noexcept;

}  // namespace tovarlen::logging
