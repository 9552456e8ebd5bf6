#pragma once
// Checks and orders the derive graph: every reference must name a declared
// input, no derived input may depend on itself, and each input comes after
// the inputs it refers to.

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "wizard/inputs.hpp"

namespace kl::wizard {

struct WizardError {
    enum class Kind { Cycle, UnknownInput };
    Kind kind = Kind::Cycle;
    std::vector<std::string> cycle;  // Cycle: closes on its first name
    std::string input;               // UnknownInput: the name referred to
    std::string referenced_in;       // UnknownInput: the derived input referring to it

    std::string message() const;
    // As the program's error, carrying this value as its payload.
    kl::Error to_error() const;
};

// The first undeclared reference or cycle, or nothing when the graph is sound.
std::optional<WizardError> check_derive_graph(const DeriveGraph& graph);

struct OrderResult {
    std::vector<std::string> order;  // every node, dependencies first
    std::optional<WizardError> error;
};

OrderResult order_derived_inputs(const DeriveGraph& graph);

}  // namespace kl::wizard
