#pragma once
// Template input declarations as the wizard sees them, flattened into one
// ordered list, and the graph of which derived input refers to which input.
//
// The template model fills the list from a template's `config` section
// (playbook/v3/wizard_inputs.hpp); the wizard reads nothing else of the
// template.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kl::wizard {

enum class InputType { String, Hostname, Email, Url, Bytes, Integer, Boolean, Select, Password, Identifier, Path };

const char* input_type_name(InputType type);

struct InputValidation {
    std::optional<std::string> pattern;
    std::optional<std::string> message;

    friend bool operator==(const InputValidation&, const InputValidation&) = default;
};

enum class InputTier : std::uint8_t { Required = 0, Optional = 1, Advanced = 2 };

struct FlatInput {
    std::string name;
    std::vector<std::string> options;
    std::optional<std::string> help;
    std::optional<std::string> default_value;
    std::optional<std::string> derive;
    std::optional<std::string> when;  // `when`, else `condition`
    std::optional<InputValidation> validation;
    bool secret = false;
    std::optional<bool> editable;
    InputTier tier = InputTier::Required;
    InputType type = InputType::String;
};

// The distinct names that `text` refers to as `${ input.NAME`, in order of
// first appearance. A plain byte scan: quoted literals count too.
std::vector<std::string> collect_input_refs(std::string_view text);

struct DeriveGraph {
    std::vector<std::string> nodes;                           // every input, in list order
    std::vector<std::pair<std::string, std::string>> edges;  // (derived input, input it refers to)
};

// Undeclared names and cycles are left in; the ordering reports them.
DeriveGraph build_derive_graph(const std::vector<FlatInput>& inputs);

}  // namespace kl::wizard
