/*
 * Polls the folder in which a proxy under test keeps its usage files and returns their lines, raw
 * or parsed as JSON objects. Each poll reads the files again from the start, until the expected
 * count is reached or five seconds have passed, so a caller may get fewer or more lines than it
 * asked for.
 */
#include "e2e/ledger_reader.hpp"

#include <boost/json/parse.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

namespace tovarlen::e2e {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_now(const fs::path& folder) {
    // A set, because directory iteration has no defined order; sorted paths make the result
    // repeatable.
    std::set<fs::path> files;
    std::error_code error;
    // A folder that does not exist yet sets `error` and ends the loop at once, so the caller sees
    // no lines and polls again.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        files.insert(entry.path());
    }
    std::vector<std::string> lines;
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string text(std::istreambuf_iterator<char>(in), {});
        // Only text closed by a newline counts: "a\nb" gives "a", and the half-written "b" waits
        // for a later poll.
        for (std::size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
            lines.push_back(text.substr(begin, end - begin));
        }
    }
    return lines;
}

}  // namespace

std::vector<std::string> ledger_lines(const ProxyProcess& proxy, std::size_t expected) {
    using namespace std::chrono_literals;
    const fs::path folder = proxy.dir().path() / "state" / "tovarlen";
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::vector<std::string> lines = lines_now(folder);
    while (lines.size() < expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        lines = lines_now(folder);
    }
    return lines;
}

std::vector<boost::json::object> ledger_objects(const ProxyProcess& proxy, std::size_t expected) {
    std::vector<boost::json::object> objects;
    for (const std::string& line : ledger_lines(proxy, expected)) {
        objects.push_back(boost::json::parse(line).as_object());
    }
    // Compared as text, which is the order in time as long as the stamps share one fixed-width
    // format. Equal stamps keep the files' order.
    std::ranges::stable_sort(objects, {}, [](const boost::json::object& line) { return line.at("time").as_string(); });
    return objects;
}

}  // namespace tovarlen::e2e
