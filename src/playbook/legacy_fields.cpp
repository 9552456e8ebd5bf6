// The field tables of the legacy template, and the readers of its four
// values that take several written forms: port entries, the command recipe,
// `generate` of an input and `when` of a rule.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "playbook/legacy_template.hpp"
#include "records/record.hpp"

namespace kl::playbook {
namespace {

// A port entry in its object form, as read (external defaults to internal
// afterwards) and as written.
struct PortObject {
    std::uint16_t internal = 0;
    // Stays empty when the key is missing, which tells the reader to take the internal port
    // instead.
    std::optional<std::uint16_t> external;
    std::string protocol = "tcp";
    std::optional<std::string> bind;
};

// The command recipe in its mapping form.
struct CommandMapping {
    // The four lists are independent of each other. The text and array forms of a command fill
    // `base` alone; the other three can be given only in the mapping form.
    std::vector<std::string> base;
    std::vector<std::string> args;
    std::vector<std::string> args_if_password;
    std::vector<std::string> args_if_persistent;
};

// Keys of the object form have several spellings; a later one replaces an
// earlier one. Ports are numbers only, a null included. A null `bind` is no
// address: the writers write a missing one so, and reading it as the text
// "null" would bind the port to a host named so.
KL_RECORD(PortObject, "TemplatePortSpec",
    KL_FIELD("internal", internal).alias("container").alias("int"),
    KL_FIELD("external", external).alias("published").alias("ext").null_is_value(),
    KL_FIELD("protocol", protocol).alias("proto").with_default(),
    KL_FIELD("bind", bind).alias("bind_addr").alias("host_addr"),
    KL_REPEATS_REPLACE);

// Every key may be missing, so an empty mapping reads as a recipe of four empty lists. As with
// ports, a repeated key replaces the earlier one instead of failing.
KL_RECORD(CommandMapping, "TemplateCommand",
    KL_FIELD("base", base).with_default(),
    KL_FIELD("args", args).with_default(),
    KL_FIELD("args_if_password", args_if_password).with_default(),
    KL_FIELD("args_if_persistent", args_if_persistent).with_default(),
    KL_REPEATS_REPLACE);

// These two texts are used in refusals, as the part that says what was expected. Nothing is parsed
// from them, so a form added to the readers below has to be added here by hand.
constexpr std::string_view kPortForms =
    R"(string "<bind>:<ext>:<int>[/proto]" or object {internal/int, external/ext, protocol/proto, bind})";
constexpr std::string_view kCommandForms = "string, array of strings, or object";

// True for a tag whose text begins with '!', such as "!port". The test for an empty tag comes
// before the look at its first character.
bool local_tag(const records::Event& ev) { return ev.has_tag && !ev.tag.empty() && ev.tag[0] == '!'; }

// Runs of white space give no empty words, and quotes have no special meaning: the text sh -c "a
// b" becomes four words, with the quote marks left in the last two. A command that needs a space
// inside one argument has to be written as an array.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < text.size();) {
        // The step is the decoded length, not one byte, so a white-space character of several
        // bytes, such as a no-break space, is recognised as a whole.
        kl::Utf8Char c = kl::decode_utf8_char(text, i);
        // White_Space characters are the only separators of a command written as one text.
        if (kl::is_unicode_whitespace(c.code_point) && c.valid) {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string holds an unspecified value; clearing it makes sure that the next
            // word starts empty.
            word.clear();
        } else {
            // The original bytes are copied, not the decoded character, so bytes that are no valid
            // UTF-8 stay in the word unchanged.
            word.append(text.substr(i, c.length));
        }
        i += c.length;
    }
    // The last word has no separator after it and would be lost without this.
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

}  // namespace
}  // namespace kl::playbook

namespace kl::records {

using playbook::ConditionAll;
using playbook::ConditionAny;
using playbook::GenerateField;
using playbook::GenerateOptionsRaw;
using playbook::RuleCondition;
using playbook::TemplateCommand;
using playbook::TemplatePortSpec;

// An entry is a text (the short form) or a mapping (the object form); a
// plain scalar that reads as another kind, a sequence and a node under a
// local tag are refused.
template <>
struct Codec<TemplatePortSpec> {
    static void read(Reader& r, TemplatePortSpec& out) {
        const Event& ev = r.peek();
        // Tested before the kind of node, because a local tag can sit on a mapping as well as on a
        // scalar. The test applies to YAML text only; for other sources the tag is not looked at
        // here.
        if (r.yaml_text() && playbook::local_tag(ev)) throw ReadError(msg::invalid_type("enum", playbook::kPortForms));
        if (ev.kind == EventKind::map_start) {
            playbook::PortObject o;
            Codec<playbook::PortObject>::read(r, o);
            // A missing external port takes the internal one: {internal: 80} becomes 80 on both
            // sides. From here on nothing tells a defaulted port from one that was given, and the
            // written form shows both.
            out = {o.internal, o.external.value_or(o.internal), std::move(o.protocol), std::move(o.bind)};
            return;
        }
        // YAML text leaves the kind of a plain scalar to be worked out, hence classify_scalar;
        // other sources already carry the kind in the event. A bare 8080 is a number and therefore
        // no short form.
        bool text = ev.kind == EventKind::scalar &&
                    (r.yaml_text() ? classify_scalar(r, ev) == ScalarClass::text : ev.scalar == ScalarKind::string);
        if (!text) r.fail_invalid_type(ev, playbook::kPortForms);
        try {
            out = playbook::parse_port_spec(ev.text);
        } catch (const kl::Error& e) {
            // parse_port_spec reports through kl::Error. Passing its message on as a ReadError
            // makes a bad port text fail in the same way as the other refusals of this reader.
            throw ReadError(e.message());
        }
        // The scalar is consumed only now: `ev` is a reference to the reader's current event, so
        // its text has to be parsed before the reader moves on. The mapping branch returns earlier
        // because the record codec has consumed its node.
        r.advance();
    }
    // The object form is written whichever form was read, so a short text does not survive a round
    // trip as text, only as the values it stood for.
    static void write(const TemplatePortSpec& v, YamlValue& out) {
        Codec<playbook::PortObject>::write(playbook::PortObject{v.internal, v.external, v.protocol, v.bind}, out);
    }
    static bool empty(const TemplatePortSpec&) { return false; }
};

template <>
struct Codec<TemplateCommand> {
    static void read(Reader& r, TemplateCommand& out) {
        const Event& ev = r.peek();
        // Unlike for a port entry, a local tag is refused here whatever the source of the events.
        if (playbook::local_tag(ev)) throw ReadError(msg::invalid_type("enum", playbook::kCommandForms));
        switch (ev.kind) {
            case EventKind::map_start: {
                playbook::CommandMapping m;
                Codec<playbook::CommandMapping>::read(r, m);
                out = {std::move(m.base), std::move(m.args), std::move(m.args_if_password),
                       std::move(m.args_if_persistent)};
                return;
            }
            case EventKind::seq_start:
                // Clears what `out` held before, so that no arguments from an earlier value stay
                // beside the new `base`. The scalar branch does the same.
                out = {};
                Codec<std::vector<std::string>>::read(r, out.base);
                return;
            case EventKind::scalar:
                // Leaves the switch and ends in the refusal below, so a plain scalar that reads as
                // a number, such as 42, is no command.
                if (classify_scalar(r, ev) != ScalarClass::text) break;
                out = {};
                // The whole text goes into `base`: "redis-server --port 7000" gives three words
                // there and leaves the argument lists empty. As above, the text is used before the
                // reader advances.
                out.base = playbook::split_words(ev.text);
                r.advance();
                return;
            default: break;
        }
        r.fail_invalid_type(ev, playbook::kCommandForms);
    }
    // A command read from a text or an array is written as a mapping too, with its words under
    // `base`.
    static void write(const TemplateCommand& v, YamlValue& out) {
        Codec<playbook::CommandMapping>::write(
            playbook::CommandMapping{v.base, v.args, v.args_if_password, v.args_if_persistent}, out);
    }
    static bool empty(const TemplateCommand&) { return false; }
};

namespace {

// Tries the forms of a union in order over the buffered node; the reasons
// the single forms failed are not reported.
template <class Union, class... Forms>
void read_union(Reader& r, Union& out, std::string_view name) {
    // The node is buffered because a form that fails may have read part of it; from the buffer the
    // next form can be tried on the same events. Buffering also takes the node out of `r`,
    // whichever form matches in the end.
    EventStream node = buffer_generic_value(r);
    bool found = false;
    auto attempt = [&](auto form) {
        // The first form that reads wins. The fold below still calls `attempt` for the forms after
        // it, and `found` makes those calls do nothing. Each form arrives by value, so what a
        // failed attempt filled in is thrown away and `out` changes only on success.
        if (found || !try_read(node, form, generic_value_rules())) return;
        out.form = std::move(form);
        found = true;
    };
    (attempt(Forms{}), ...);
    if (!found) throw ReadError("data did not match any variant of untagged enum " + std::string(name));
}

}  // namespace

template <>
struct Codec<GenerateField> {
    static void read(Reader& r, GenerateField& out) {
        // `generate: true` is taken by the first form. A mapping such as {length: 32} does not
        // read as a boolean and goes on to the options.
        read_union<GenerateField, bool, GenerateOptionsRaw>(r, out, "GenerateField");
    }
    static void write(const GenerateField& v, YamlValue& out) {
        // The flag is written as a plain boolean and the options as their mapping, so the form
        // that was read is kept. The std::get below cannot throw, as the variant has just these
        // two forms.
        if (const bool* flag = std::get_if<bool>(&v.form)) out = YamlValue(*flag);
        else Codec<GenerateOptionsRaw>::write(std::get<GenerateOptionsRaw>(v.form), out);
    }
    static bool empty(const GenerateField&) { return false; }
};

template <>
struct Codec<RuleCondition> {
    static void read(Reader& r, RuleCondition& out) {
        // The two mapping forms are tried first and are told apart by their key, `all` or `any`; a
        // plain text fails both and is taken by the third.
        read_union<RuleCondition, ConditionAll, ConditionAny, std::string>(r, out, "RuleCondition");
    }
    static void write(const RuleCondition& v, YamlValue& out) {
        // `form` is a const reference, so decay_t is needed to get the bare type that the Codec
        // specialisations are declared for.
        std::visit([&](const auto& form) { Codec<std::decay_t<decltype(form)>>::write(form, out); }, v.form);
    }
    static bool empty(const RuleCondition&) { return false; }
};

}  // namespace kl::records

namespace kl::playbook {

// In these tables with_default marks a key that may be missing and then leaves the member's
// initial value; a key without it has to be given unless its member is optional. `container` means
// the mount path here, while in a port object the same word is a spelling of the internal port.
KL_DEFINE_RECORD(TemplateVolumeSpec, "TemplateVolumeSpec",
    KL_FIELD("name", name).alias("host"),
    KL_FIELD("path", path).alias("container"),
    KL_FIELD("host_path", host_path),
    KL_FIELD("mode", mode),
    KL_FIELD("persistent", persistent).with_default(),
    KL_FIELD("backup", backup).with_default());

KL_DEFINE_RECORD(TemplateHealthCheck, "TemplateHealthCheck",
    KL_FIELD("test", test).with_default(),
    KL_FIELD("interval", interval).with_default(),
    KL_FIELD("timeout", timeout).with_default(),
    KL_FIELD("retries", retries).with_default(),
    KL_FIELD("start_period", start_period),
    KL_FIELD("mode", mode),
    KL_FIELD("path", path),
    KL_FIELD("port", port),
    KL_FIELD("tcp", tcp),
    KL_FIELD("stable_seconds", stable_seconds));

KL_DEFINE_RECORD(ResourceLimit, "ResourceLimit",
    KL_FIELD("min", min),
    KL_FIELD("recommended", recommended));

// The keys are those of ResourceLimit, but each type has its own table, so a key added to one does
// not reach the other.
KL_DEFINE_RECORD(CpuLimit, "CpuLimit",
    KL_FIELD("min", min),
    KL_FIELD("recommended", recommended));

KL_DEFINE_RECORD(ResourceSpec, "ResourceSpec",
    KL_FIELD("memory", memory),
    KL_FIELD("cpu", cpu));

KL_DEFINE_RECORD(TemplateDefaults, "TemplateDefaults",
    KL_FIELD("image", image),
    KL_FIELD("container_name", container_name),
    KL_FIELD("ports", ports).with_default(),
    KL_FIELD("volumes", volumes).with_default(),
    KL_FIELD("volumes_if_persistent", volumes_if_persistent).with_default(),
    KL_FIELD("healthcheck", healthcheck),
    KL_FIELD("resources", resources));

KL_DEFINE_RECORD(ComponentSpec, "ComponentSpec",
    KL_FIELD("name", name),
    KL_FIELD("role", role),
    KL_FIELD("lifecycle", lifecycle).with_default(),
    KL_FIELD("replicas", replicas).with_default(),
    KL_FIELD("primary", primary).with_default(),
    KL_FIELD("command", command),
    KL_FIELD("ports", ports).with_default(),
    KL_FIELD("healthcheck", healthcheck),
    KL_FIELD("cap_add", cap_add).with_default(),
    KL_FIELD("environment", environment).with_default(),
    KL_FIELD("labels", labels).with_default(),
    KL_FIELD("resources", resources),
    KL_FIELD("depends_on", depends_on).with_default(),
    KL_FIELD("network_mode", network_mode),
    KL_FIELD("networks", networks),
    KL_FIELD("host_ports", host_ports).with_default());

// `type` is accepted when a template is read but not written back, so options that pass through
// reading and writing come out without it.
KL_DEFINE_RECORD(GenerateOptionsRaw, "GenerateOptionsRaw",
    KL_FIELD("length", length).with_default(),
    KL_FIELD("charset", charset).with_default(),
    KL_FIELD("type", type).read_only());

KL_DEFINE_RECORD(InputSpec, "InputSpec",
    KL_FIELD("name", name),
    KL_FIELD("type", type).with_default(),
    KL_FIELD("description", description).with_default(),
    KL_FIELD("default", default_),
    KL_FIELD("validation", validation),
    KL_FIELD("generate", generate),
    KL_FIELD("examples", examples).with_default(),
    KL_FIELD("options", options).with_default(),
    KL_FIELD("depends_on", depends_on));

KL_DEFINE_RECORD(TemplateInputs, "TemplateInputs",
    KL_FIELD("required", required).with_default(),
    KL_FIELD("optional", optional).with_default(),
    KL_FIELD("advanced", advanced).with_default());

// Only `name` and `action` are declared; the other keys of an action are collected in `extra`, so
// settings this table does not know survive reading and writing. ActionSpec uses the variant of
// this that also keeps tags.
KL_DEFINE_RECORD(PreDeployAction, "PreDeployAction",
    KL_FIELD("name", name),
    KL_FIELD("action", action),
    KL_KEEP_UNKNOWN(extra));

// The same layout as PreDeployAction but a type of its own, so a change to one table has to be
// repeated in the other where both should follow it.
KL_DEFINE_RECORD(PostDeployAction, "PostDeployAction",
    KL_FIELD("name", name),
    KL_FIELD("action", action),
    KL_KEEP_UNKNOWN(extra));

// `all` must not get a default: a mapping without it has to fail here so that read_union goes on
// to ConditionAny. With a default, an {any: ...} mapping could match this form first and lose its
// conditions.
KL_DEFINE_RECORD(ConditionAll, "All",
    KL_FIELD("all", all));

KL_DEFINE_RECORD(ConditionAny, "Any",
    KL_FIELD("any", any));

KL_DEFINE_RECORD(RuleInputSpec, "RuleInputSpec",
    KL_FIELD("type", type),
    KL_FIELD("validation", validation));

KL_DEFINE_RECORD(RuleOption, "RuleOption",
    KL_FIELD("label", label),
    KL_FIELD("action", action),
    KL_FIELD("set", set),
    KL_FIELD("input", input));

KL_DEFINE_RECORD(RuleAction, "RuleAction",
    KL_FIELD("action", action),
    KL_FIELD("message", message),
    KL_FIELD("set_profile", set_profile),
    KL_FIELD("set", set),
    KL_FIELD("options", options).with_default(),
    KL_FIELD("input", input),
    KL_FIELD("continue_after", continue_after).with_default(),
    KL_FIELD("pre_deploy", pre_deploy).with_default());

// `when` takes the forms of the RuleCondition codec above: a text, or a mapping with `all` or
// `any`.
KL_DEFINE_RECORD(Rule, "Rule",
    KL_FIELD("name", name),
    KL_FIELD("when", when),
    KL_FIELD("then", then));

KL_DEFINE_RECORD(AccessTrait, "AccessTrait",
    KL_FIELD("external", external),
    KL_FIELD("type", type),
    KL_FIELD("port", port),
    KL_FIELD("protocols", protocols).with_default(),
    KL_FIELD("bind", bind));

KL_DEFINE_RECORD(StateTrait, "StateTrait",
    KL_FIELD("stateful", stateful),
    KL_FIELD("data_critical", data_critical).with_default(),
    KL_FIELD("ephemeral_ok", ephemeral_ok).with_default());

KL_DEFINE_RECORD(DependenciesTrait, "DependenciesTrait",
    KL_FIELD("isolated", isolated).with_default(),
    KL_FIELD("can_be_dependency", can_be_dependency).with_default());

KL_DEFINE_RECORD(DeployTrait, "DeployTrait",
    KL_FIELD("strategy", strategy).with_default(),
    KL_FIELD("backup_before", backup_before).with_default(),
    KL_FIELD("downtime_acceptable", downtime_acceptable).with_default(),
    KL_FIELD("singleton", singleton).with_default(),
    KL_FIELD("priority", priority));

KL_DEFINE_RECORD(Traits, "Traits",
    KL_FIELD("access", access),
    KL_FIELD("state", state),
    KL_FIELD("dependencies", dependencies),
    KL_FIELD("deploy", deploy));

KL_DEFINE_RECORD(NetworkPrimary, "NetworkPrimary",
    KL_FIELD("name", name),
    KL_FIELD("create_if_missing", create_if_missing).with_default(),
    KL_FIELD("auto_remove", auto_remove).with_default(),
    KL_FIELD("driver", driver).with_default(),
    KL_FIELD("attachable", attachable).with_default());

// `attachable` is a key here and in NetworkPrimary as well. Each is read on its own, and these
// tables hand no value from one to the other.
KL_DEFINE_RECORD(NetworkProvisioning, "NetworkProvisioning",
    KL_FIELD("owner", owner),
    KL_FIELD("creates_network", creates_network).with_default(),
    KL_FIELD("network_name", network_name),
    KL_FIELD("network_driver", network_driver),
    KL_FIELD("attachable", attachable).with_default(),
    KL_FIELD("primary", primary),
    KL_FIELD("join", join).with_default());

KL_DEFINE_RECORD(DockerOptions, "DockerOptions",
    KL_FIELD("network_mode", network_mode),
    KL_FIELD("restart_policy", restart_policy).with_default(),
    KL_FIELD("volumes", volumes).with_default(),
    KL_FIELD("networks", networks).with_default(),
    KL_FIELD("labels", labels).with_default());

KL_DEFINE_RECORD(StorageSpec, "StorageSpec",
    KL_FIELD("base_path", base_path),
    KL_FIELD("type", type),
    KL_FIELD("structure", structure));

// `singleton` is also a key of DeployTrait. The two are read separately and are not reconciled
// here, so code that asks for one does not see the other.
KL_DEFINE_RECORD(Constraints, "Constraints",
    KL_FIELD("singleton", singleton).with_default(),
    KL_FIELD("required_host_ports", required_host_ports).with_default());

KL_DEFINE_RECORD(KeyFileExample, "KeyFileExample",
    KL_FIELD("name", name),
    KL_FIELD("content", content));

// The member is called `template_` because `template` is a C++ keyword; the key itself has no
// underscore. The Template table below does the same.
KL_DEFINE_RECORD(KeyFileSpec, "KeyFileSpec",
    KL_FIELD("name", name),
    KL_FIELD("description", description).with_default(),
    KL_FIELD("container_path", container_path),
    KL_FIELD("mode", mode).with_default(),
    KL_FIELD("template", template_),
    KL_FIELD("examples", examples).with_default());

KL_DEFINE_RECORD(ManifestOutput, "ManifestOutput",
    KL_FIELD("file", file),
    KL_FIELD("content", content));

KL_DEFINE_RECORD(TemplateInfo, "TemplateInfo",
    KL_FIELD("id", id),
    KL_FIELD("version", version));

KL_DEFINE_RECORD(Taxonomy, "Taxonomy",
    KL_FIELD("kingdom", kingdom),
    KL_FIELD("family", family),
    KL_FIELD("species", species),
    KL_FIELD("specimen", specimen));

// `actions` is read item by item: a definition that does not read goes to `dropped_actions` while
// the others are kept, so one bad action does not cost the whole template. That list is a result
// of reading and no key of the format, which is why it is left out when the template is written.
KL_DEFINE_RECORD(Template, "Template",
    KL_FIELD("template", template_),
    KL_FIELD("taxonomy", taxonomy),
    KL_FIELD("traits", traits),
    KL_FIELD("constraints", constraints),
    KL_FIELD("network_provisioning", network_provisioning),
    KL_FIELD("inputs", inputs),
    KL_FIELD("defaults", defaults),
    KL_FIELD("environment", environment),
    KL_FIELD("pre_deploy", pre_deploy).with_default(),
    KL_FIELD("docker", docker),
    KL_FIELD("post_deploy", post_deploy).with_default(),
    KL_FIELD_ITEM_BY_ITEM("actions", actions, dropped_actions),
    KL_FIELD("command", command),
    KL_FIELD("manifest_output", manifest_output),
    KL_FIELD("storage", storage),
    KL_FIELD("key_files", key_files).with_default(),
    KL_FIELD("components", components),
    KL_FIELD("dependencies", dependencies),
    KL_FIELD("rules", rules).with_default(),
    KL_NOT_SERIALIZED(dropped_actions));

}  // namespace kl::playbook
