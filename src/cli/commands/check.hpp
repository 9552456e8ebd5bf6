#pragma once
// `check`: is the host ready — does a Docker engine answer (and which version
// it runs), and is the client configuration there. Human text only.

#include "cli/command.hpp"

namespace kl::cli {

struct Check {
    bool operator==(const Check&) const = default;
};

namespace check {

// Shows each finding as it is made. Throws kl::Error when Docker answers
// but no version can be obtained from it ("Docker: " already shown).
Answer run(Context& ctx, const Check& args);

}  // namespace check
}  // namespace kl::cli
