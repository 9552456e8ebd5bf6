#pragma once
// `ask`: the inputs and configuration options of a species.

#include <optional>
#include <string>

#include "cli/command.hpp"
#include "cli/values.hpp"

namespace kl::cli {

struct Ask {
    std::string species;
    std::optional<std::string> version;
    TemplateSource source = TemplateSource::remote;
    bool operator==(const Ask&) const = default;
};

namespace ask {
void define(argparse::Command& cmd);
// What the template of a species asks for: a framed report for humans, the
// template itself in the "ask" envelope (a failure envelope E4005 when it
// cannot be resolved).
Answer run(Context& ctx, const Ask& args);
}  // namespace ask

}  // namespace kl::cli
