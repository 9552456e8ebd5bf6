/*
 * Looks up the template of a species, from the API or from the local template directory, and
 * answers with a framed report or the "ask" envelope. `resolve` fills one side of `Resolved`. For
 * humans a remote template is first converted to `playbook::Template`, so the report knows a
 * single type; machine formats keep each source's own shape. Lookup errors leave the human path as
 * exceptions but become a failure envelope on the machine path.
 */
#include "cli/commands/ask.hpp"

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <variant>

#include "api/client.hpp"
#include "api/config.hpp"
#include "api/config_file.hpp"
#include "api/template.hpp"
#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "output/output_error.hpp"
#include "output/error_code.hpp"
#include "output/style.hpp"
#include "playbook/legacy_template.hpp"
#include "records/record.hpp"
#include "templates/api_conversion.hpp"
#include "templates/legacy_loader.hpp"

namespace kl::cli {

// Binds each option to its member of `Ask`. The default "remote" is repeated as text here and as
// the initial value in the struct, so the two must change together.
template <class B>
void fields(B& b, Ask& r) {
    b.field(r.species, option("species").with_help("Species to inspect"));
    b.field(r.version, option("version").with_help("Version (optional, uses latest)"));
    b.field(r.source, option("source").with_default("remote").with_help("Template source: remote (API) or local (files)"));
}

KL_CLI_ARGS(Ask);

namespace ask {

namespace st = kl::style;
using playbook::InputSpec;

namespace {

// The payload of the "ask" envelope: the server's template as fetched, or
// the local one as its JSON value.
struct AskData {
    // `machine_data` fills either `template_` or `local_template`, matching `source`. `species` is
    // the name as typed, not the one in the template.
    std::string species;
    std::optional<std::string> version;
    std::string source;
    std::optional<api::ApiTemplate> template_;
    std::optional<nlohmann::json> local_template;
};
// Absent members are dropped instead of written as null, so a reader can tell the source by which
// template key is present.
KL_RECORD(AskData, "AskData",
    KL_FIELD("species", species),
    KL_FIELD("version", version).omit_if_absent(),
    KL_FIELD("source", source),
    KL_FIELD("template", template_).omit_if_absent(),
    KL_FIELD("local_template", local_template).omit_if_absent());

// Either source's answer: a template, or the versions to choose from.
template <class T>
T pick_version(std::variant<T, std::vector<std::string>> first,
               const std::function<std::variant<T, std::vector<std::string>>(const std::string&)>& again) {
    if (auto* found = std::get_if<T>(&first)) return std::move(*found);
    const auto& versions = std::get<std::vector<std::string>>(first);
    if (versions.empty()) throw Error("No versions available");
    // Takes the first version listed, so the choice rests on the order the source gives: from
    // "2.1", "2.0" the second lookup asks for "2.1".
    auto second = again(versions.front());
    if (auto* found = std::get_if<T>(&second)) return std::move(*found);
    // A second list is not followed, which limits the resolution to two lookups.
    throw Error("Unexpected response");
}

using RemoteLookup = std::variant<api::ApiTemplate, std::vector<std::string>>;

// Gives the API's reply the same either-or shape as the local loader's, so that `pick_version`
// serves both. Any kind other than `multiple_versions` is taken as a template.
RemoteLookup remote_lookup(const api::ApiClient& client, const std::string& species,
                           const std::optional<std::string>& version) {
    api::TemplateFetch fetched = client.fetch_template(species, version);
    if (fetched.kind == api::TemplateFetch::Kind::multiple_versions) return std::move(fetched.available_versions);
    return std::move(fetched.template_);
}

// The resolved template of either source.
struct Resolved {
    // Exactly one of these is set after `resolve`. Readers test `remote` and dereference `local`
    // otherwise, so a value with both empty must not reach them.
    std::optional<api::ApiTemplate> remote;
    std::optional<playbook::Template> local;
};

Resolved resolve(Context& ctx, const api::Config& config, const Ask& args) {
    Resolved out;
    if (args.source == TemplateSource::remote) {
        // The client is built only for the remote source; a local lookup needs the configuration
        // just for its template directory.
        const api::ApiClient client = ctx.api_client(config);
        // The type is spelled out because a lambda does not let the compiler deduce `T` through
        // the `std::function` parameter.
        out.remote = pick_version<api::ApiTemplate>(
            remote_lookup(client, args.species, args.version),
            [&](const std::string& v) { return remote_lookup(client, args.species, v); });
    } else {
        const auto dir = api::config_templates_dir(ctx.roots, config);
        out.local = pick_version<playbook::Template>(
            kl::templates::load_template_by_species(dir, args.species, args.version),
            [&](const std::string& v) { return kl::templates::load_template_by_species(dir, args.species, v); });
    }
    return out;
}

// --- the human report --------------------------------------------------------

std::string repeat(std::string_view glyph, int n) {
    // The glyph is a string and not a char because box-drawing characters take several bytes in
    // UTF-8: 60 copies of "═" make 180 bytes.
    std::string out;
    for (int i = 0; i < n; ++i) out += glyph;
    return out;
}

// A default or an option as text: scalars as they read, anything else in a
// compact JSON notation (a tag kept in front).
std::string value_text(const records::YamlValue& v) {
    if (auto text = records::text_form(v)) return *text;
    // Recurses into the tagged value, so a tagged list reads as the tag, a space and the list's
    // JSON.
    if (v.is_tagged()) return v.tag() + " " + value_text(v.tagged_value());
    nlohmann::ordered_json json;
    try {
        records::yaml_to_json(v, json);
    } catch (const Error&) {
        return "<value>";
    }
    // Indent -1 keeps the JSON on one line. The `replace` handler turns invalid UTF-8 into the
    // replacement character, where the default handler would throw and lose the report.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The network a deploy of this template joins when none is given.
std::string network_default(const playbook::Template& t) {
    // The first source that yields a name wins: the provisioned primary network, the provisioned
    // name, the first Docker network, the default of an input called "network", and last the
    // species itself.
    if (t.network_provisioning) {
        const auto& np = *t.network_provisioning;
        if (np.primary) {
            const std::string& name = np.primary->name;
            const auto first = name.find('\'');
            // Guarded because npos + 1 wraps to 0, which would restart the search at the beginning
            // of the name.
            const auto second = first == std::string::npos ? first : name.find('\'', first + 1);
            // Takes the text between the first two single quotes. In `default:'web'` they sit at 8
            // and 12, so substr(9, 3) gives `web`. Without "default:" or a second quote the name
            // is returned whole.
            if (name.find("default:") != std::string::npos && second != std::string::npos)
                return name.substr(first + 1, second - first - 1);
            return name;
        }
        if (np.network_name) return *np.network_name;
    }
    // Only the first network is considered. One that holds a `{{` placeholder is not a usable name
    // yet, so the search moves on to the inputs.
    if (t.docker && !t.docker->networks.empty() && t.docker->networks.front().find("{{") == std::string::npos)
        return t.docker->networks.front();
    if (t.inputs) {
        for (const InputSpec& in : t.inputs->optional) {
            if (in.name != "network" || !in.default_) continue;
            // The tag is stripped so that a tagged string still counts. A default that is not a
            // string is passed over.
            const records::YamlValue& d = in.default_->untagged();
            if (d.is_string()) return d.as_string();
        }
    }
    return t.taxonomy.species;
}

// Renders one input as a single line, with a second line for the description if there is one.
std::string input_block(const InputSpec& in) {
    std::string out = fmt::format("  {} {} {}", st::dimmed("├"), st::pad_right(st::cyan(terminal_safe(in.name)), 16),
                                  st::pad_right(st::dimmed(terminal_safe(in.type)), 10));
    bool generated = false;
    if (in.generate) {
        // `generate` is either a flag or a set of options. `true` shows the fixed 24 alphanumeric
        // characters; `false` leaves `generated` unset, so the default can still be shown.
        if (const bool* flag = std::get_if<bool>(&in.generate->form)) {
            if (*flag) {
                out += fmt::format("  [auto-generate: {} chars, {}]", 24, "alphanumeric");
                generated = true;
            }
        } else {
            const auto& opts = std::get<playbook::GenerateOptionsRaw>(in.generate->form);
            out += fmt::format("  [auto-generate: {} chars, {}]", opts.length, terminal_safe(opts.charset));
            generated = true;
        }
    }
    // An input that is generated hides its default. With `generate: false` and a default of 3306
    // the line ends in `default: "3306"`.
    if (!generated && in.default_ && !in.default_->is_null())
        out += fmt::format("  default: \"{}\"", terminal_safe(value_text(*in.default_)));
    if (in.depends_on) out += fmt::format("  depends_on: {}", st::yellow(terminal_safe(*in.depends_on)));
    if (!in.options.empty()) {
        std::vector<std::string> texts;
        for (const auto& o : in.options) texts.push_back(terminal_safe(value_text(o)));
        out += fmt::format("  options: [{}]", fmt::join(texts, ", "));
    }
    out += "\n";
    if (!in.description.empty()) out += fmt::format("  {}   {}\n", st::dimmed("│"), st::dimmed(terminal_safe(in.description)));
    return out;
}

// Every text of the template, and the species typed, is shown with its
// control characters escaped: the template may come from the server.
std::string report(const playbook::Template& t, const std::string& typed_species) {
    const std::string species = terminal_safe(typed_species);
    const std::string heavy = repeat("═", 60);
    std::string out = "\n" + heavy + "\n";
    out += fmt::format("  {} ({}/{})\n", st::bold_green(terminal_safe(t.taxonomy.species)),
                      terminal_safe(t.taxonomy.family), terminal_safe(t.taxonomy.specimen));
    out += fmt::format("  Image: {}\n", st::dimmed(terminal_safe(t.defaults.image)));
    out += heavy + "\n";
    out += fmt::format("\n  {} network        default: \"{}\"\n", st::cyan("•"), terminal_safe(network_default(t)));

    // Gives the reference below an empty list to bind to when the template has no inputs; being
    // static, it outlives every call.
    static const std::vector<InputSpec> none;
    const auto& required = t.inputs ? t.inputs->required : none;
    // Holds pointers into `t`, which outlives this function's use of them. "network" is left out
    // because its line above already shows the resolved default.
    std::vector<const InputSpec*> optional;
    if (t.inputs)
        for (const InputSpec& in : t.inputs->optional)
            if (in.name != "network") optional.push_back(&in);

    if (!required.empty()) {
        out += fmt::format("\n  {}\n", st::bold_green("REQUIRED"));
        for (const InputSpec& in : required) out += input_block(in);
    }
    if (!optional.empty()) {
        out += fmt::format("\n  {}\n", st::bold(st::yellow("OPTIONAL")));
        for (const InputSpec* in : optional) out += input_block(*in);
    }
    out += "\n" + repeat("─", 60) + "\n";
    out += fmt::format("  {}\n", st::bold(st::white("Examples:")));
    out += fmt::format("    kestrolane deploy --species {} --instance-uid <uid>\n", species);
    std::vector<std::string> example_inputs;
    for (const InputSpec* in : optional) {
        // An input that depends on another is no use alone in an example. Of a, b (depends on a),
        // c and d, the command shows a and c.
        if (in->depends_on) continue;
        if (example_inputs.size() == 2) break;
        example_inputs.push_back(fmt::format("--input {}=<value>", terminal_safe(in->name)));
    }
    if (!example_inputs.empty())
        out += fmt::format("    kestrolane deploy --species {} --instance-uid <uid> {}\n", species,
                           fmt::join(example_inputs, " "));
    out += heavy + "\n\n";
    return out;
}

// --- the machine payload -----------------------------------------------------

AskData machine_data(const Ask& args, Resolved resolved) {
    // `resolved` is taken by value because the template is moved out of it into the payload.
    AskData data;
    data.species = args.species;
    if (resolved.remote) {
        data.source = "remote";
        // The version has to be copied before the next statement moves the template away. An empty
        // one stays absent from the payload.
        if (!resolved.remote->version.empty()) data.version = resolved.remote->version;
        data.template_ = std::move(resolved.remote);
        return data;
    }
    data.source = "local";
    // This is the version asked for, so the payload has none when the option was not given.
    data.version = args.version;
    // The template's JSON value, in either output format: its objects list
    // their members in byte order of name, and a value without a JSON form
    // (a mapping key that is null, a list or a mapping) fails the answer.
    try {
        data.local_template = resolved.local->to_json_value();
    } catch (const std::exception&) {
        // Replaces whatever the conversion threw with one fixed message, which `run` then places
        // inside its failure envelope.
        throw Error("Failed to serialize local template");
    }
    return data;
}

}  // namespace

void define(argparse::Command& cmd) {
    define_args<Ask>(cmd);
    cmd.long_about = with_examples(cmd.about, "kestrolane ask --species mysql kestrolane ask --species redis kestrolane "
                                              "ask --species traefik --version 1.2");
}

Answer run(Context& ctx, const Ask& args) {
    // Without a configuration there is nothing to answer in any format.
    const api::Config config = api::load_config(ctx.roots);
    if (ctx.format == output::OutputFormat::human) {
        Resolved resolved = resolve(ctx, config, args);
        // Outside any try, so a failed lookup reaches the caller as the exception itself. The
        // conversion lets the report work on one template type for both sources.
        playbook::Template t = resolved.remote ? kl::templates::convert_api_template(std::move(*resolved.remote))
                                               : std::move(*resolved.local);
        return Answer::text(report(t, args.species));
    }
    AskData data;
    try {
        // Lookup and serialization both run inside the try, so either failure ends up in the same
        // envelope under the `TemplateNotFound` code.
        data = machine_data(args, resolve(ctx, config, args));
    } catch (const Error& e) {
        auto error = output::OutputError::make(output::ErrorCode::TemplateNotFound,
                                               fmt::format("Failed to resolve template '{}': {}", args.species,
                                                           e.message()))
                         .with_suggestion("Check the species name: `kestrolane list templates`");
        // The caught error is copied into shared ownership so that it can outlive this handler
        // along with the answer.
        return Answer::failure("ask", std::move(error), nullptr, std::make_shared<const Error>(e));
    }
    return Answer::payload("ask", records::to_yaml_value(data), nullptr);
}

}  // namespace ask

}  // namespace kl::cli
