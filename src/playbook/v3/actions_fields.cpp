// The field tables of the operator actions, the argument union, and the
// lenient reading of the `actions` list: an item that is not a readable
// action is kept aside as rejected, and the template still loads.

#include "core/error.hpp"
#include "playbook/v3/detail/codecs.hpp"

namespace kl::playbook::v3 {

KL_DEFINE_ENUM(OpActionType, "OpActionType", {OpActionType::exec, "exec"}, {OpActionType::docker_op, "docker_op"},
        {OpActionType::secret_op, "secret_op"}, {OpActionType::display, "display"});
KL_DEFINE_ENUM(RunAs, "RunAs", {RunAs::admin, "admin"});
KL_DEFINE_ENUM(StdinEngine, "StdinEngine", {StdinEngine::mysql, "mysql"}, {StdinEngine::mariadb, "mariadb"},
        {StdinEngine::postgresql, "postgresql"});
KL_DEFINE_ENUM(ActionParamType, "ActionParamType", {ActionParamType::string, "string"},
        {ActionParamType::integer, "integer"}, {ActionParamType::boolean, "boolean"},
        {ActionParamType::password, "password"}, {ActionParamType::select, "select"},
        {ActionParamType::identifier, "identifier"}, {ActionParamType::email, "email"},
        {ActionParamType::url, "url"});
KL_DEFINE_ENUM(OutputMode, "OutputMode", {OutputMode::show, "show"}, {OutputMode::hide, "hide"},
        {OutputMode::message, "message"}, {OutputMode::table, "table"}, {OutputMode::value, "value"});

// The two mapping shapes of an argument; keys of neither are passed over.
KL_DEFINE_RECORD(ArgvSlot, "ArgvSlot",
    KL_FIELD("slot", slot),
    KL_FIELD("prefix", prefix));

KL_DEFINE_RECORD(ArgvFragment, "ArgvFragment",
    KL_FIELD("fragment", fragment),
    KL_FIELD("prefix", prefix));

}  // namespace kl::playbook::v3

template <>
struct kl::records::Codec<kl::playbook::v3::ArgvElem> {
    // A literal text, else a slot, else a fragment, tried on the item read
    // whole; a mapping holding both `slot` and `fragment` is a slot.
    static void read(Reader& r, playbook::v3::ArgvElem& out) {
        EventStream node = buffer_generic_value(r);
        const Event& first = node.events.front();
        if (first.kind == EventKind::scalar && first.scalar == ScalarKind::string) {
            out.form = first.text;
            return;
        }
        if (first.kind == EventKind::map_start) {
            playbook::v3::ArgvSlot slot;
            if (try_read(node, slot)) {
                out.form = std::move(slot);
                return;
            }
            playbook::v3::ArgvFragment fragment;
            if (try_read(node, fragment)) {
                out.form = std::move(fragment);
                return;
            }
        }
        throw union_mismatch("ArgvElem");
    }
    static void write(const playbook::v3::ArgvElem& v, YamlValue& out) {
        std::visit([&](const auto& form) { out = to_yaml_value(form); }, v.form);
    }
    static bool empty(const playbook::v3::ArgvElem&) { return false; }
};

namespace kl::playbook::v3 {

KL_DEFINE_RECORD(CredentialSpec, "CredentialSpec",
    KL_FIELD("secret", secret),
    KL_FIELD("env", env),
    KL_REJECT_UNKNOWN);

KL_DEFINE_RECORD(LineElem, "LineElem",
    KL_FIELD("slot", slot),
    KL_REJECT_UNKNOWN);

KL_DEFINE_RECORD(StdinSpec, "StdinSpec",
    KL_FIELD("lines", lines).with_default(),
    KL_FIELD("engine", engine),
    KL_FIELD("script", script),
    KL_REJECT_UNKNOWN);

KL_DEFINE_RECORD(RunSpec, "RunSpec",
    KL_FIELD("as", as),
    KL_FIELD("argv", argv),
    KL_FIELD("stdin", standard_input),
    KL_FIELD("user", user),
    KL_FIELD("working_dir", working_dir),
    KL_FIELD("credential", credential),
    KL_REJECT_UNKNOWN);

KL_DEFINE_RECORD(ActionParam, "ActionParam",
    KL_FIELD("name", name),
    KL_FIELD("type", type),
    KL_FIELD("required", required).with_default(),
    KL_FIELD("default", default_value),
    KL_FIELD("description", description),
    KL_FIELD("validation", validation),
    KL_FIELD("options", options).with_default(),
    KL_FIELD("secret", secret).with_default(),
    KL_FIELD("label", label),
    KL_FIELD("min_length", min_length).expecting("usize"),
    KL_FIELD("max_length", max_length).expecting("usize"),
    KL_FIELD("min", min),
    KL_FIELD("max", max),
    KL_REJECT_UNKNOWN);

KL_DEFINE_RECORD(ActionOutput, "ActionOutput",
    KL_FIELD("capture", capture).with_default(),
    KL_FIELD("save_to", save_to),
    KL_FIELD("max_size", max_size),
    KL_FIELD("mode", mode),
    KL_FIELD("message", message),
    KL_FIELD("regex", regex),
    KL_FIELD("columns", columns).with_default(),
    KL_REJECT_UNKNOWN);

KL_DEFINE_RECORD(OpAction, "OpAction",
    KL_FIELD("slug", slug),
    KL_FIELD("name", name),
    KL_FIELD("description", description),
    KL_FIELD("type", type).with_default(),
    KL_FIELD("command", command),
    KL_FIELD("component", component),
    KL_FIELD("params", params).with_default(),
    KL_FIELD("dangerous", dangerous).with_default(),
    KL_FIELD("requires_status", requires_status),
    KL_FIELD("timeout", timeout),
    KL_FIELD("output", output),
    KL_FIELD("operation", operation),
    KL_FIELD("group", group),
    KL_FIELD("run", run),
    KL_REJECT_UNKNOWN);

namespace {

// The item's `slug` when it is a mapping holding that key, written as an
// untagged text, over a text; tags aside on both sides.
std::optional<std::string> slug_of(const records::YamlValue& item) {
    const records::YamlValue& mapping = item.untagged();
    const records::YamlValue* slug = mapping.find("slug");
    if (!slug || !slug->untagged().is_string()) return std::nullopt;
    return slug->untagged().as_string();
}

}  // namespace
}  // namespace kl::playbook::v3


// Each item is read whole as a value first, then as an action by the rules
// of values, whichever way the template came: an action reads alike from a
// file and from a merged template. An item that cannot be held as a value
// (a mapping in it repeats a key) fails the template, as any text would.
void kl::records::Codec<kl::playbook::v3::TemplateActions>::read(Reader& r,
                                                                      playbook::v3::TemplateActions& out) {
    out = {};
    if (!begin_sequence(r)) return;
    std::size_t position = 0;
    while (next_item(r)) {
        std::size_t start = r.index();
        r.push_index(position);
        std::size_t path = r.path_size();
        YamlValue item;
        try {
            read_yaml_value(r, item);
        } catch (ReadError& e) {
            r.truncate_path(path);
            r.locate(e, start);
            throw;
        }
        r.pop_path();
        try {
            out.parsed.push_back(read_yaml_value<playbook::v3::OpAction>(item, r.options()));
        } catch (const kl::Error& e) {
            out.rejected.push_back({e.message(), playbook::v3::slug_of(item)});
        }
        ++position;
    }
}

// Only the actions that read are written: a merge does not carry the
// rejected items, which the document still holds for the operator commands.
void kl::records::Codec<kl::playbook::v3::TemplateActions>::write(const playbook::v3::TemplateActions& v,
                                                                       YamlValue& out) {
    out = to_yaml_value(v.parsed);
}
