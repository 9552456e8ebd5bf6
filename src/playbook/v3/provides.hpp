#pragma once
// The `provides` section of an asset template: the values it hands to its
// consumers and the functions they call on it.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/record_fwd.hpp"
#include "records/yaml_value.hpp"

namespace kl::playbook::v3 {

enum class ParamType { identifier, secret, string, integer, boolean };
enum class CommandKind { docker_exec, docker_run, http };

namespace provides {
// An alias under which the asset hands a value over.
struct Export {
    std::string from;  // container.name, container.network, secrets.<NAME>
    std::string to;
    friend bool operator==(const Export&, const Export&) = default;
};
KL_DECLARE_RECORD(Export);
}  // namespace provides

struct FunctionCommand {
    CommandKind kind = CommandKind::docker_exec;
    std::string target;  // container (docker_exec) or image (docker_run)
    std::vector<std::string> argv;
    friend bool operator==(const FunctionCommand&, const FunctionCommand&) = default;
};

struct FunctionParam {
    ParamType type = ParamType::string;
    bool required = false;
    std::optional<records::YamlValue> default_value;  // key `default`
    std::optional<std::string> description;
    friend bool operator==(const FunctionParam&, const FunctionParam&) = default;
};

struct ReturnSpec {
    std::optional<ParamType> type;
    std::optional<std::string> description;
    std::optional<std::string> env;  // none: the return's own name
    friend bool operator==(const ReturnSpec&, const ReturnSpec&) = default;
};

struct AssetFunction {
    std::map<std::string, FunctionParam> params;
    FunctionCommand command;
    std::optional<std::string> description;
    std::map<std::string, ReturnSpec> returns;
    friend bool operator==(const AssetFunction&, const AssetFunction&) = default;
};

struct Provides {
    std::vector<provides::Export> exports;
    std::map<std::string, AssetFunction> functions;
    friend bool operator==(const Provides&, const Provides&) = default;
};

KL_DECLARE_ENUM(ParamType);
KL_DECLARE_ENUM(CommandKind);
KL_DECLARE_RECORD(FunctionCommand);
KL_DECLARE_RECORD(FunctionParam);
KL_DECLARE_RECORD(ReturnSpec);
KL_DECLARE_RECORD(AssetFunction);
KL_DECLARE_RECORD(Provides);

}  // namespace kl::playbook::v3
