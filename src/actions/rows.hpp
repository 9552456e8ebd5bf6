#pragma once
// The rows of `actions list`: one JSON object per action an operator may
// start by hand.

#include <cstddef>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "playbook/action_spec.hpp"

namespace kl::actions {

// Walks the definitions in list order, yielding a row for each one whose
// lifecycle holds `manual`. A row's keys, in byte order: action_type,
// dangerous, description, lifecycle, name, params, slug.
class ManualActionRows {
public:
    explicit ManualActionRows(const std::vector<playbook::ActionSpec>& actions) : actions_(actions) {}
    // The next row; nothing once the list is exhausted.
    std::optional<nlohmann::json> next();

private:
    const std::vector<playbook::ActionSpec>& actions_;
    std::size_t pos_ = 0;
};

}  // namespace kl::actions
