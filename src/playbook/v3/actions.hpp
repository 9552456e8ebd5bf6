#pragma once
// The `actions` section: operator actions an instance offers, with the
// typed slots of their command, their parameters and their output.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/record_fwd.hpp"
#include "records/yaml_value.hpp"

namespace kl::playbook::v3 {

enum class OpActionType { exec, docker_op, secret_op, display };
enum class RunAs { admin };
enum class StdinEngine { mysql, mariadb, postgresql };
enum class ActionParamType { string, integer, boolean, password, select, identifier, email, url };
enum class OutputMode { show, hide, message, table, value };

struct CredentialSpec {
    std::string secret;  // the bare secret name
    std::string env;
    friend bool operator==(const CredentialSpec&, const CredentialSpec&) = default;
};

struct LineElem {
    std::string slot;
    friend bool operator==(const LineElem&, const LineElem&) = default;
};

struct StdinSpec {
    std::vector<LineElem> lines;
    std::optional<StdinEngine> engine;
    std::optional<std::string> script;
    friend bool operator==(const StdinSpec&, const StdinSpec&) = default;
};

// One argument: `prefix` and the value of the parameter named by `slot`.
struct ArgvSlot {
    std::string slot;
    std::optional<std::string> prefix;
    friend bool operator==(const ArgvSlot&, const ArgvSlot&) = default;
};

// One argument: `prefix` and the fragment of the chosen option of the
// parameter named by `fragment`.
struct ArgvFragment {
    std::string fragment;
    std::optional<std::string> prefix;
    friend bool operator==(const ArgvFragment&, const ArgvFragment&) = default;
};

// A literal argument, a slot or a fragment, told apart by their shapes.
struct ArgvElem {
    std::variant<std::string, ArgvSlot, ArgvFragment> form;
    friend bool operator==(const ArgvElem&, const ArgvElem&) = default;
};

struct RunSpec {
    std::optional<RunAs> as;
    std::vector<ArgvElem> argv;
    std::optional<StdinSpec> standard_input;  // key `stdin`
    std::optional<std::string> user;
    std::optional<std::string> working_dir;
    std::optional<CredentialSpec> credential;
    friend bool operator==(const RunSpec&, const RunSpec&) = default;
};

struct ActionParam {
    std::string name;
    ActionParamType type = ActionParamType::string;
    bool required = false;
    std::optional<records::YamlValue> default_value;  // key `default`
    std::optional<std::string> description;
    std::optional<std::string> validation;  // a regular expression
    std::vector<records::YamlValue> options;
    bool secret = false;
    std::optional<std::string> label;
    std::optional<std::uint64_t> min_length;
    std::optional<std::uint64_t> max_length;
    std::optional<std::int64_t> min;
    std::optional<std::int64_t> max;
    friend bool operator==(const ActionParam&, const ActionParam&) = default;
};

struct ActionOutput {
    bool capture = false;
    std::optional<std::string> save_to;
    std::optional<std::string> max_size;
    std::optional<OutputMode> mode;
    std::optional<std::string> message;
    std::optional<std::string> regex;
    std::vector<std::string> columns;
    friend bool operator==(const ActionOutput&, const ActionOutput&) = default;
};

struct OpAction {
    std::string slug;
    std::optional<std::string> name;
    std::optional<std::string> description;
    OpActionType type = OpActionType::exec;
    std::optional<std::vector<std::string>> command;  // the older form of `run`
    std::optional<std::string> component;
    std::vector<ActionParam> params;
    bool dangerous = false;
    std::optional<std::string> requires_status;
    std::optional<std::string> timeout;
    std::optional<ActionOutput> output;
    std::optional<std::string> operation;
    std::optional<std::string> group;
    std::optional<RunSpec> run;
    friend bool operator==(const OpAction&, const OpAction&) = default;
};

// An item of `actions` that did not read as an action. It is kept so that
// an action declared but unreadable can be told from one not declared. The
// writers leave it out: a merged template read back no longer holds it.
struct RejectedAction {
    std::string error;  // the reading error, without position
    std::optional<std::string> slug;
    friend bool operator==(const RejectedAction&, const RejectedAction&) = default;
};

struct TemplateActions {
    std::vector<OpAction> parsed;
    std::vector<RejectedAction> rejected;
    friend bool operator==(const TemplateActions&, const TemplateActions&) = default;
};

KL_DECLARE_ENUM(OpActionType);
KL_DECLARE_ENUM(RunAs);
KL_DECLARE_ENUM(StdinEngine);
KL_DECLARE_ENUM(ActionParamType);
KL_DECLARE_ENUM(OutputMode);
KL_DECLARE_RECORD(CredentialSpec);
KL_DECLARE_RECORD(LineElem);
KL_DECLARE_RECORD(StdinSpec);
KL_DECLARE_RECORD(ArgvSlot);
KL_DECLARE_RECORD(ArgvFragment);
KL_DECLARE_RECORD(RunSpec);
KL_DECLARE_RECORD(ActionParam);
KL_DECLARE_RECORD(ActionOutput);
KL_DECLARE_RECORD(OpAction);

}  // namespace kl::playbook::v3
