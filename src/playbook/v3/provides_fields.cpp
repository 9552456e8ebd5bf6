// The field tables of what an asset provides.

#include "playbook/v3/detail/codecs.hpp"

namespace kl::playbook::v3 {

// The words match the enumerators one to one; a new ParamType needs a pair here.
KL_DEFINE_ENUM(ParamType, "ParamType", {ParamType::identifier, "identifier"}, {ParamType::secret, "secret"},
        {ParamType::string, "string"}, {ParamType::integer, "integer"}, {ParamType::boolean, "boolean"});
KL_DEFINE_ENUM(CommandKind, "CommandKind", {CommandKind::docker_exec, "docker_exec"},
        {CommandKind::docker_run, "docker_run"}, {CommandKind::http, "http"});

namespace provides {
// Stays inside the nested namespace, so it defines provides::Export and not the Export used by
// needs, which has its own table.
KL_DEFINE_RECORD(Export, "Export",
    KL_FIELD("from", from),
    KL_FIELD("to", to),
    KL_REJECT_UNKNOWN);
}  // namespace provides

// `argv` may be left out and is then empty; `target` has no default, whatever the `kind`.
KL_DEFINE_RECORD(FunctionCommand, "FunctionCommand",
    KL_FIELD("kind", kind),
    KL_FIELD("target", target),
    KL_FIELD("argv", argv).with_default(),
    KL_REJECT_UNKNOWN);

// `default` is a C++ keyword, hence the member default_value. Leaving out `required` gives false.
KL_DEFINE_RECORD(FunctionParam, "FunctionParam",
    KL_FIELD("type", type),
    KL_FIELD("required", required).with_default(),
    KL_FIELD("default", default_value),
    KL_FIELD("description", description),
    KL_REJECT_UNKNOWN);

// All three members are optionals, so a return can be declared by its name alone.
KL_DEFINE_RECORD(ReturnSpec, "ReturnSpec",
    KL_FIELD("type", type),
    KL_FIELD("description", description),
    KL_FIELD("env", env),
    KL_REJECT_UNKNOWN);

// `command` is the one key that is neither defaulted nor held in an optional.
KL_DEFINE_RECORD(AssetFunction, "AssetFunction",
    KL_FIELD("params", params).with_default(),
    KL_FIELD("command", command),
    KL_FIELD("description", description),
    KL_FIELD("returns", returns).with_default(),
    KL_REJECT_UNKNOWN);

// Both collections default to empty, so an asset may offer just exports or just functions.
KL_DEFINE_RECORD(Provides, "Provides",
    KL_FIELD("exports", exports).with_default(),
    KL_FIELD("functions", functions).with_default(),
    KL_REJECT_UNKNOWN);

}  // namespace kl::playbook::v3
