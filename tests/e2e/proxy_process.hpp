#pragma once

// The real binary in a temporary working directory of its own, started and stopped by a test.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovarlen::e2e {

inline constexpr std::size_t kMiB = 1024 * 1024;

// Whether standard error is all the binary writes when the port of the configuration at
// `config_path` is taken: one line naming the address, the file to change and a free address.
bool says_address_in_use(const std::string& err, std::uint16_t port, const std::string& config_path);

struct ExitResult {
    int status = -1;  // the exit status, or -1 when the process did not end in time
    std::string out;
    std::string err;
    std::size_t peak_resident_bytes = 0;  // the most memory it held (when it exited by itself)
};

// A temporary directory, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    // Writes a file at a path relative to the directory, creating the folders on the way.
    void write(const std::string& name, const std::string& text) const;

private:
    std::filesystem::path path_;
};

using Environment = std::map<std::string, std::string>;

// For tests that measure the proxy's memory: the address sanitizer keeps up to 256 MiB of freed
// memory aside by default, which would hide what the proxy itself holds.
inline const Environment kMeasuredMemory = {{"NO_COLOR", "1"}, {"ASAN_OPTIONS", "quarantine_size_mb=4"}};
// Under the thread sanitizer every byte touched costs several of shadow: memory bounds are checked
// in the other builds only.
#ifdef TOVARLEN_SHADOWED_MEMORY
inline constexpr bool kMemoryIsMeasurable = false;
#else
inline constexpr bool kMemoryIsMeasurable = true;
#endif

// Runs the binary with `args` in `dir` until it exits (or `limit` passes and it is killed).
ExitResult run_to_exit(const std::vector<std::string>& args, const TempDir& dir, const Environment& env = {},
                       std::chrono::seconds limit = std::chrono::seconds(20));

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// A configuration that binds to `port` and sends to the given back ends; `extra` is appended.
std::string config_yaml(std::uint16_t port, const std::string& upstream_url, const std::string& llm_endpoint,
                        const std::string& extra = "");

// Where the server's standard output goes: a file (see out()), or a pipe the test reads, or not.
enum class StandardOutput { File, Pipe };

// The server running on a configuration; killed when the object goes.
class ProxyProcess {
public:
    // Writes `config` as tovarlen.yaml, starts the binary and waits until it accepts connections.
    ProxyProcess(std::uint16_t port, const std::string& config, std::vector<std::string> extra_args = {},
                 const Environment& env = {{"NO_COLOR", "1"}}, StandardOutput output = StandardOutput::File);
    ~ProxyProcess();
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;

    std::string url(const std::string& path) const;
    const TempDir& dir() const noexcept { return dir_; }
    // What the process has written so far.
    std::string out() const;
    // Waits until standard output holds `text`; false when it does not within `limit`.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    pid_t pid() const noexcept { return pid_; }
    void send_signal(int signal) const;
    // Waits up to `limit` for the process to exit by itself; its exit status, or -1 when it has not.
    int wait_for_exit(std::chrono::milliseconds limit);
    // With StandardOutput::Pipe: the reading end, which nobody reads until the test does, and
    // closing it, as a reader that goes away does.
    int output_pipe() const noexcept { return pipe_; }
    void close_output_pipe();
    // Resident memory now, and the most it has been, in bytes (VmRSS and VmHWM).
    std::size_t resident_bytes() const;
    std::size_t peak_resident_bytes() const;

private:
    TempDir dir_;
    std::uint16_t port_;
    pid_t pid_ = -1;
    int pipe_ = -1;
};

}  // namespace tovarlen::e2e
