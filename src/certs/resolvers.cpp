/*
 * Collects the ACME resolver names from the flags of the running Traefik container. Discovery
 * finds the container, joins its text arrays into one argument list and passes that to the parser;
 * the shared accessor keeps the first result for the life of the process.
 */
#include "certs/resolvers.hpp"

#include <algorithm>
#include <string_view>

#include "core/ascii.hpp"
#include "observe/traefik_container.hpp"

namespace kl::certs {

namespace {

// The final dot is part of the prefix, so what follows it starts with the resolver's name.
constexpr std::string_view kPrefix = "--certificatesresolvers.";

}  // namespace

std::vector<std::string> acme_resolver_names(const std::vector<std::string>& args) {
    std::vector<std::string> names;
    for (const std::string& arg : args) {
        if (arg.size() < kPrefix.size() ||
            !equals_ignoring_ascii_case(std::string_view(arg).substr(0, kPrefix.size()), kPrefix))
            continue;
        const std::string_view rest = std::string_view(arg).substr(kPrefix.size());
        const std::size_t dot = rest.find('.');
        // For "--certificatesresolvers.le.acme.email=x" the rest is "le.acme.email=x", the dot is
        // at 2 and the name is "le". Without a dot there is no option after the name, and the
        // argument is skipped.
        if (dot == std::string_view::npos) continue;
        const std::string_view after = rest.substr(dot);
        if (after.size() < 5 || !equals_ignoring_ascii_case(after.substr(0, 5), ".acme")) continue;
        const std::string_view name = rest.substr(0, dot);
        // One resolver usually has several flags, so its name turns up repeatedly.
        if (std::none_of(names.begin(), names.end(),
                         [&](const std::string& n) { return equals_ignoring_ascii_case(n, name); }))
            names.emplace_back(name);
    }
    return names;
}

std::vector<std::string> discover_acme_resolvers(docker::Runtime& docker) {
    const auto container = observe::find_traefik_container(docker);
    if (!container) return {};
    const auto parts = observe::inspect_text_arrays(docker, *container, /*with_binds=*/false);
    if (!parts) return {};
    std::vector<std::string> args;
    for (const auto& part : *parts) args.insert(args.end(), part.begin(), part.end());
    return acme_resolver_names(args);
}

// Only the first call uses `docker`. An empty result is kept too, so a Traefik started later goes
// unnoticed until this process restarts.
const std::vector<std::string>& traefik_acme_resolvers(docker::Runtime& docker) {
    // A function-local static: computed once, and concurrent first callers
    // wait for that one computation.
    static const std::vector<std::string> resolvers = discover_acme_resolvers(docker);
    return resolvers;
}

}  // namespace kl::certs
