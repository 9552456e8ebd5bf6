#pragma once
// Template input declarations as the wizard sees them, flattened into one
// ordered list, and the graph of which derived input refers to which input.
//
// The template model fills `InputConfig` from a template's `config` section;
// the wizard reads nothing else of the template.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kl::wizard {

enum class InputType { String, Hostname, Email, Url, Bytes, Integer, Boolean, Select, Password, Identifier, Path };

const char* input_type_name(InputType type);

// A YAML value of a declaration (`default`, an entry of `options`). Sequences,
// mappings and tagged values have no text form and are all `Structured`.
struct DeclaredValue {
    struct Structured {
        friend bool operator==(const Structured&, const Structured&) = default;
    };
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Structured> value;

    friend bool operator==(const DeclaredValue&, const DeclaredValue&) = default;
};

// The text a declared value stands for, or nothing for structured values.
// Floats are written as the YAML reader writes them (1.0, 1e21, .inf, .nan).
std::optional<std::string> value_to_text(const DeclaredValue& v);

struct InputValidation {
    std::optional<std::string> pattern;
    std::optional<std::string> message;

    friend bool operator==(const InputValidation&, const InputValidation&) = default;
};

// The fields of one input declaration that the wizard reads.
struct InputDeclaration {
    InputType type = InputType::String;
    std::optional<DeclaredValue> default_value;
    std::optional<std::string> help;
    std::vector<DeclaredValue> options;
    std::optional<InputValidation> validation;
    bool secret = false;
    std::optional<std::string> condition;
    std::optional<std::string> when;
    std::optional<std::string> derive;
    std::optional<bool> editable;
};

// The three input maps of a template's `config`, each in byte order of names.
struct InputConfig {
    std::map<std::string, InputDeclaration> required;
    std::map<std::string, InputDeclaration> optional;
    std::map<std::string, InputDeclaration> advanced;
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

// required, then optional, then advanced; each by name.
std::vector<FlatInput> flatten_inputs(const InputConfig& config);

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
