/*
 * Picks a scanner by the endpoint's usage layout and puts the blind one in place of a null, so a
 * caller can feed what it gets without testing it.
 */
#include "usage/scanners.hpp"

#include "usage/protocol_scanner.hpp"

namespace tovarlen {
namespace {

class BlindScanner final : public UsageScanner {
public:
    ScanResult feed(std::string_view) override { return {}; }
};

}  // namespace

std::unique_ptr<UsageScanner> make_blind_scanner() {
    return std::make_unique<BlindScanner>();
}

std::unique_ptr<UsageScanner> make_usage_scanner(Endpoint endpoint, AnswerForm form) {
    std::unique_ptr<UsageScanner> scanner = make_protocol_scanner(row_of(endpoint).usage, form);
    return scanner ? std::move(scanner) : make_blind_scanner();
}

}  // namespace tovarlen
