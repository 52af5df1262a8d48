// A chat stream translated to an agent's stream, cut into pieces anywhere: the events do not depend
// on where the cuts fall, each event's data is one JSON object, and the stream ends as its
// protocol says, whether it finished or broke. The first byte chooses the protocol (Messages or
// Responses) and, with the second, the cuts.

#include <boost/json.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <string_view>

#include "translate/messages.hpp"
#include "translate/responses.hpp"

namespace {

namespace json = boost::json;
using namespace tovarlen::translate;

std::unique_ptr<StreamTranslator> translator(bool messages) {
    if (messages) {
        return std::make_unique<MessagesStream>("the-model");
    }
    return std::make_unique<ResponsesStream>("the-model", std::make_shared<const ToolNames>());
}

// The translation of `stream` fed in pieces of `stride` bytes after a first of `offset`, and then
// finished or failed; created_at, the one field that tells the time, is left out.
std::string translate(bool messages, std::string_view stream, std::size_t stride, std::size_t offset, bool broken) {
    const std::unique_ptr<StreamTranslator> into = translator(messages);
    std::string out;
    for (std::size_t at = 0, next = offset; at < stream.size(); next += stride) {
        const std::size_t cut = std::min(stream.size(), std::max(at + 1, next));
        out += into->feed(stream.substr(at, cut - at));
        at = cut;
    }
    out += broken ? into->fail("the back end's stream broke") : into->finish();
    static const std::regex created_at(R"("created_at":\d+)");
    return std::regex_replace(out, created_at, R"("created_at":0)");
}

[[noreturn]] void fail(std::string_view why, std::string_view out) {
    std::fprintf(stderr, "%.*s; the translation:\n%.*s\n", int(why.size()), why.data(), int(out.size()), out.data());
    std::abort();
}

void require_events(std::string_view out, bool messages) {
    std::string_view last_data;
    for (std::size_t begin = 0, end; (end = out.find('\n', begin)) != std::string_view::npos; begin = end + 1) {
        const std::string_view line = out.substr(begin, end - begin);
        if (line.starts_with("data: ")) {
            last_data = line.substr(6);
            boost::system::error_code error;
            if (const json::value data = json::parse(last_data, error); error || !data.is_object()) {
                fail("an event's data is no JSON object", out);
            }
        }
    }
    const json::value last = json::parse(last_data);
    const json::string& type = last.at("type").as_string();
    const bool ended = messages ? (type == "message_stop" || type == "error")
                                : (type == "response.completed" || type == "response.incomplete" || type == "response.failed");
    if (!ended) {
        fail("the stream does not end as its protocol says", out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 64 * 1024) {
        return 0;
    }
    const bool messages = data[0] % 2 == 0;
    const bool broken = data[0] % 4 >= 2;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::string whole = translate(messages, stream, stream.size() + 1, stream.size(), broken);
    require_events(whole, messages);
    if (translate(messages, stream, 1 + data[0] / 4 % 64, data[1] % 64, broken) != whole ||
        translate(messages, stream, 1, 0, broken) != whole) {
        fail("the events depend on where the stream was cut", whole);
    }
    return 0;
}
