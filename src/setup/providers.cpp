/*
 * Finds the providers of the table whose key is in the environment, and builds the request that
 * asks one of them for its models.
 */
#include "setup/providers.hpp"

#include "config/api_keys.hpp"

namespace tovarlen::setup {

std::vector<const Provider*> providers_with_keys() {
    std::vector<const Provider*> found;
    for (const Provider& provider : kProviders) {
        if (key_variable(std::string(provider.key_variable)) == KeyVariable::Set) {
            // The pointer leads into the constant table, which lives as long as the program, so
            // callers may keep it.
            found.push_back(&provider);
        }
    }
    return found;
}

probe::FetchRequest model_list_request(const Provider& provider, const std::string& key) {
    probe::FetchRequest request{std::string(provider.url) + "/models", std::nullopt, {{"authorization", "Bearer " + key}}};
    if (!provider.anthropic_url.empty() && provider.name == "anthropic") {
        request.headers.push_back({"x-api-key", key});
        request.headers.push_back({"anthropic-version", "2023-06-01"});
    }
    return request;
}

}  // namespace tovarlen::setup
