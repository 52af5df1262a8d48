#include "intent/fast_classifier.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "text/lower_case.hpp"

namespace tovarlen {
namespace {

struct KeywordGroup {
    Intent intent;
    float confidence;
    std::string_view reason;
    std::initializer_list<std::string_view> keywords;
};

// Earlier groups win; keywords match anywhere, trailing blanks included.
const std::array<KeywordGroup, 8> kGroups = {{
    {Intent::Shell, 0.8f, "Matched shell-related keywords",
     {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many", "search for",
      "look for", "run ", "execute ", "build", "compile", "test"}},
    {Intent::Meta, 0.9f, "Matched meta-question keywords",
     {"who are you", "what are you", "about you", "your name", "your capabilities", "limitations"}},
    {Intent::SimpleCode, 0.7f, "Matched simple code keywords",
     {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ", "one-liner",
      "shorten", "simplify"}},
    {Intent::Debug, 0.75f, "Matched debug/error keywords",
     {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it"}},
    {Intent::Vision, 0.8f, "Matched vision-related keywords",
     {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached", "see the"}},
    {Intent::Review, 0.7f, "Matched review/analysis keywords",
     {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
    {Intent::Architecture, 0.7f, "Matched architecture/design keywords",
     {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature", "implement",
      "plan "}},
    {Intent::Exploration, 0.7f, "Matched exploration/understanding keywords",
     {"how does", "where is", "understand", "explain", "document", "show me the"}},
}};

IntentClassification unknown(std::string_view reason) {
    return {Intent::Unknown, 0.3f, std::string(reason)};
}

// Every keyword under its first two bytes, in group order (every keyword has at least three).
struct Candidate {
    std::string_view keyword;
    std::size_t group;
};
struct KeywordIndex {
    std::array<std::uint8_t, 65536> bucket_of{};  // by the first two bytes: the bucket's number + 1
    std::vector<std::vector<Candidate>> buckets;
};

constexpr std::uint16_t pair_at(std::string_view text, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(text[at]) << 8 | static_cast<unsigned char>(text[at + 1]));
}

KeywordIndex build_index() {
    KeywordIndex index;
    for (std::size_t group = 0; group < kGroups.size(); ++group) {
        for (std::string_view keyword : kGroups[group].keywords) {
            std::uint8_t& bucket = index.bucket_of[pair_at(keyword, 0)];
            if (bucket == 0) {
                index.buckets.emplace_back();
                bucket = static_cast<std::uint8_t>(index.buckets.size());
            }
            index.buckets[bucket - 1].push_back({keyword, group});
        }
    }
    return index;
}

// The first group with a keyword anywhere in `text`, in one pass: at each position only the
// keywords that start with its two bytes and belong to an earlier group than the best found so
// far are compared. A keyword of the first group ends the search.
std::size_t first_matching_group(std::string_view text) {
    static const KeywordIndex index = build_index();
    std::size_t best = kGroups.size();
    for (std::size_t at = 0; at + 1 < text.size() && best > 0; ++at) {
        const std::uint8_t bucket = index.bucket_of[pair_at(text, at)];
        if (bucket == 0) {
            continue;
        }
        const std::string_view rest = text.substr(at);
        for (const Candidate& candidate : index.buckets[bucket - 1]) {
            if (candidate.group >= best) {
                break;
            }
            if (rest.starts_with(candidate.keyword)) {
                best = candidate.group;
                break;
            }
        }
    }
    return best;
}

}  // namespace

IntentClassification FastClassifier::classify_fast(std::span<const ChatMessage> messages) const {
    const ChatMessage* last_user = nullptr;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role == MessageRole::User) {
            last_user = &*it;
            break;
        }
    }
    if (last_user == nullptr) {
        return unknown("No user message found");
    }

    const MessageContent& content = last_user->content;
    const auto* plain = std::get_if<std::string>(&content.value);
    const auto* parts = std::get_if<std::vector<ContentPart>>(&content.value);
    if ((plain != nullptr && plain->empty()) || (parts != nullptr && parts->empty())) {
        return unknown("No user message found");
    }
    // Lower-casing the joined text equals joining the lower-cased parts: the line feed between
    // parts is a word boundary for every context-sensitive mapping.
    std::string text;
    if (plain != nullptr) {
        append_lower_case(text, *plain);
    } else {
        append_lower_case(text, content.text_content());
    }

    const std::size_t group = first_matching_group(text);
    if (group == kGroups.size()) {
        return unknown("No patterns matched, using default");
    }
    return {kGroups[group].intent, kGroups[group].confidence, std::string(kGroups[group].reason)};
}

}  // namespace tovarlen
