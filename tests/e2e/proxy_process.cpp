/*
 * Starts the built binary as a child process in a temporary directory and lets tests follow it
 * through its exit status, output files, signals and memory figures. Both ways of running it go
 * through spawn, which forks, redirects the standard streams and sets the environment. run_to_exit
 * polls until the child ends or the limit passes, while ProxyProcess keeps it running and returns
 * from its constructor once the port answers. From then on the object owns the child and any pipe
 * end; a pid_ or pipe_ of -1 means nothing is left to reap or close.
 */
#include "e2e/proxy_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "setup/providers.hpp"

namespace tovarlen::e2e {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// `out_fd`, when not -1, becomes the child's standard output instead of the file stdout.txt.
pid_t spawn(const std::vector<std::string>& args, const TempDir& dir, const Environment& env, int out_fd = -1) {
    // In the child, a failed chdir or execv ends in _exit(127), which runs none of the exit
    // handlers and flushes none of the buffers inherited from the test process.
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    // The child: its own directory, output in files, the binary with the arguments.
    if (::chdir(dir.path().c_str()) != 0) {
        ::_exit(127);
    }
    // dup2 gives descriptor 1 a copy without the close-on-exec flag, so a pipe's writing end
    // survives execv there while the original descriptors of the pipe close.
    const int out = out_fd >= 0 ? out_fd : ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::dup2(in, 0);
    ::unsetenv("NO_COLOR");
    // The provider keys `tovarlen init` looks for: only those the test gives.
    for (const setup::Provider& provider : setup::kProviders) {
        ::unsetenv(std::string(provider.key_variable).c_str());
    }
    // The usage ledger goes to the directory too, never to the account's own state folder.
    ::setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
    // Applied last, so a test can set again what was just removed or replaced, such as NO_COLOR, a
    // provider key or XDG_STATE_HOME.
    for (const auto& [name, value] : env) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> argv;
    std::string binary = TOVARLEN_BINARY;
    argv.push_back(binary.data());
    // execv takes pointers to writable characters, so the arguments are copied. The vector is
    // complete before any pointer is taken and does not grow afterwards, which keeps the pointers
    // valid.
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
}

// A "<name>: <n> kB" line of /proc/<pid>/status, in bytes.
std::size_t status_kilobytes(pid_t pid, std::string_view name) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        // The colon must follow the name directly, so a longer field name with the same beginning
        // does not match. For "VmRSS:   1234 kB" the number is parsed after the colon and gives
        // 1234 * 1024 = 1263616.
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
            return std::stoull(line.substr(name.size() + 1)) * 1024;
        }
    }
    // Also the result when the process is gone, since its status file then reads as empty.
    return 0;
}

// Probes with a real connection that is closed at once, so the server sees a client that sends
// nothing.
bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

TempDir::TempDir() {
    std::random_device random;
    // The process id keeps parallel test programs apart, the random number the directories within
    // one of them.
    path_ = fs::temp_directory_path() / ("tovarlen-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    // With an error code remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// An existing file of that name is replaced.
void TempDir::write(const std::string& name, const std::string& text) const {
    fs::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name, std::ios::binary) << text;
}

ExitResult run_to_exit(const std::vector<std::string>& args, const TempDir& dir, const Environment& env,
                       std::chrono::seconds limit) {
    const pid_t pid = spawn(args, dir, env);
    ExitResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    rusage usage{};
    // WNOHANG makes wait4 return 0 while the child still runs, so the loop can look at the
    // deadline every 10 ms.
    while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // Marks the timeout for the conversion below. The waitpid after the kill does not fill
            // `usage`, so the peak stays 0 in this case.
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Linux gives ru_maxrss in kilobytes.
    result.peak_resident_bytes = static_cast<std::size_t>(usage.ru_maxrss) * 1024;
    // A normal exit keeps its code, and a signal becomes 128 plus its number as in a shell:
    // SIGTERM (15) gives 143.
    result.status = status == -1 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    result.out = read_file(dir.path() / "stdout.txt");
    result.err = read_file(dir.path() / "stderr.txt");
    return result;
}

bool says_address_in_use(const std::string& err, std::uint16_t port, const std::string& config_path) {
    const std::string expected_start = "Error: 127.0.0.1:" + std::to_string(port) +
                                       " is already in use by another program (`tovarlen doctor` tells whether it is "
                                       "tovarlen): stop it, or set server.bind in " + config_path +
                                       " to a free address, e.g. 127.0.0.1:";
    // After the fixed text there may be digits and then the final newline, nothing else: the first
    // non-digit has to be the last character. The size check rejects a message with no digit at
    // all, where the newline would follow the fixed text directly.
    return err.starts_with(expected_start) && err.ends_with("\n") &&
           err.find_first_not_of("0123456789", expected_start.size()) == err.size() - 1 &&
           err.size() > expected_start.size() + 1;
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // sin_port stays 0, which asks the kernel to choose a port at bind; getsockname then tells
    // which one.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string config_yaml(std::uint16_t port, const std::string& upstream_url, const std::string& llm_endpoint,
                        const std::string& extra) {
    // `extra` starts on a fresh line after the llm section, so an unindented key opens a new
    // section and one indented by two spaces still belongs to llm. The request body tests insert a
    // line right after "server:\n", so that text has to stay as it is.
    return "server:\n  bind: \"127.0.0.1:" + std::to_string(port) + "\"\n  upstream_url: \"" + upstream_url +
           "\"\n  upstream_timeout_secs: 10\nllm:\n  endpoint: \"" + llm_endpoint + "\"\n  model: \"local-model\"\n" +
           extra;
}

ProxyProcess::ProxyProcess(std::uint16_t port, const std::string& config, std::vector<std::string> extra_args,
                           const Environment& env, StandardOutput output)
    : port_(port) {
    // Written before the start, because the child changes into this directory.
    dir_.write("tovarlen.yaml", config);
    int ends[2] = {-1, -1};
    if (output == StandardOutput::Pipe && ::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("no pipe for the proxy's output");
    }
    pid_ = spawn(extra_args, dir_, env, ends[1]);
    // The child has its own copy of the writing end. If the test kept this one open, the reader
    // would not see end of file when the child exits.
    if (ends[1] >= 0) {
        ::close(ends[1]);
        pipe_ = ends[0];
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepts_connections(port_)) {
        int status = 0;
        // Checked on each round so that a start that fails is reported at once, not after 20
        // seconds. The child's error text goes into the exception because the directory is removed
        // with dir_ when the constructor throws.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the proxy exited at start: " + read_file(dir_.path() / "stderr.txt"));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the proxy did not start listening");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ProxyProcess::~ProxyProcess() {
    if (pipe_ >= 0) {
        ::close(pipe_);
    }
    // The check matters because kill takes -1 as every process it may signal. Waiting after the
    // kill reaps the child and makes sure it is gone before dir_ is removed, which happens after
    // this body.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void ProxyProcess::send_signal(int signal) const {
    ::kill(pid_, signal);
}

int ProxyProcess::wait_for_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is reaped and its number may be reused, so the destructor must not signal
            // it any more.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The process is left running, so the caller can wait again or send a signal.
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ProxyProcess::close_output_pipe() {
    if (pipe_ >= 0) {
        ::close(pipe_);
        // Keeps a second call and the destructor from closing a descriptor number that may since
        // belong to something else.
        pipe_ = -1;
    }
}

std::string ProxyProcess::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// With StandardOutput::Pipe no stdout.txt is created, so this is empty.
std::string ProxyProcess::out() const {
    return read_file(dir_.path() / "stdout.txt");
}

std::size_t ProxyProcess::resident_bytes() const {
    return status_kilobytes(pid_, "VmRSS");
}

std::size_t ProxyProcess::peak_resident_bytes() const {
    return status_kilobytes(pid_, "VmHWM");
}

bool ProxyProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The whole file is read again on each round, so a text written in several pieces is found
    // once it is complete.
    while (out().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace tovarlen::e2e
