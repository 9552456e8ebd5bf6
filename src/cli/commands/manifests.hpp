#pragma once
// `manifests list|show|delete`: the saved local manifests, human text only.

#include <string>
#include <variant>

#include "cli/command.hpp"

namespace kl::cli {

namespace manifests {
struct List {
    bool operator==(const List&) const = default;
};
struct Show {
    std::string id;
    bool operator==(const Show&) const = default;
};
struct Delete {
    std::string id;
    bool force = false;
    bool operator==(const Delete&) const = default;
};
}  // namespace manifests
using ManifestsCommand = std::variant<manifests::List, manifests::Show, manifests::Delete>;
struct Manifests {
    ManifestsCommand command;
    bool operator==(const Manifests&) const = default;
};

namespace manifests {

// Throw kl::Error for the dispatcher.
Answer run_list(Context& ctx, const List& args);
Answer run_show(Context& ctx, const Show& args);
// Asks through ctx.confirm unless forced.
Answer run_delete(Context& ctx, const Delete& args);

}  // namespace manifests
}  // namespace kl::cli
