/*
 * Turns a template file on disk into a playbook template whose deploy hooks have become ordinary
 * actions. The text is first parsed generically to learn its layout: a newer-layout document is
 * translated and written out as YAML again, while a legacy one is read from its own text, so both
 * end in the same `from_yaml` reader. Moving the hooks comes last, on either result. The lookup by
 * species only puts the choice of a file in front of that path.
 */
#include "templates/legacy_loader.hpp"

#include <fmt/core.h>

#include <utility>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/utf8.hpp"
#include "records/record.hpp"
#include "templates/candidates.hpp"
#include "templates/new_format.hpp"
#include "templates/placeholders.hpp"
#include "templates/species_files.hpp"
#include "templates/text_limits.hpp"

namespace kl::templates {

namespace fs = std::filesystem;
using playbook::ActionSpec;
using playbook::Lifecycle;
using records::YamlValue;

namespace {

// Takes `key` out of `extra`; the value with its tags removed.
std::optional<YamlValue> take(std::map<std::string, YamlValue>& extra, const char* key) {
    auto it = extra.find(key);
    if (it == extra.end()) return std::nullopt;
    // Copied before the erase, which destroys the value held in the map. The key goes whatever
    // kind its value is, so one of the wrong kind does not stay behind in `extra`.
    YamlValue v = it->second.untagged();
    extra.erase(it);
    return v;
}

// Expects a value from `take`, whose outer tags are already off, and so does not strip them
// itself.
std::optional<std::string> text_of(const std::optional<YamlValue>& v) {
    if (v && v->is_string()) return v->as_string();
    return std::nullopt;
}

bool flag_of(const std::optional<YamlValue>& v) { return v && v->is_bool() && v->as_bool(); }

// A single text becomes a command of one element and is not split at blanks. A list must be text
// throughout: `[sh, 5]` gives an empty command rather than a shortened `[sh]`.
std::vector<std::string> command_of(const std::optional<YamlValue>& v) {
    if (!v) return {};
    if (v->is_string()) return {v->as_string()};
    if (!v->is_sequence()) return {};
    std::vector<std::string> out;
    for (const auto& item : v->items()) {
        if (!item.untagged().is_string()) return {};
        out.push_back(item.untagged().as_string());
    }
    return out;
}

// Goes through YAML text because the legacy reader takes text. That way its defaults and checks
// apply to translated documents too, and the two error contexts tell a failure to write the text
// from a failure to read it.
playbook::Template translated(const YamlValue& document) {
    const YamlValue legacy = translate_new_format_document(document);
    std::string text;
    try {
        text = records::emit_yaml(legacy);
    } catch (const Error& e) {
        throw Error(e).context("failed to re-serialize translated template");
    }
    return with_context("failed to deserialize translated template into Template struct",
                        [&] { return playbook::Template::from_yaml(text); });
}

}  // namespace

ActionSpec deploy_action_to_action_spec(std::string name, std::string action,
                                        std::map<std::string, YamlValue> extra, Lifecycle origin) {
    ActionSpec spec;
    const auto slug = text_of(take(extra, "slug"));
    // Must come before `name` is moved from below. A hook named "Init DB" without a slug of its
    // own gets `init-db`.
    spec.slug = slug ? *slug : slug_from_name(name);
    spec.name = std::move(name);
    spec.description.clear();
    spec.type = std::move(action);
    spec.lifecycle = {origin};
    spec.command = command_of(take(extra, "command"));
    spec.requires_status = "running";
    spec.timeout = text_of(take(extra, "timeout")).value_or("60s");
    spec.condition = text_of(take(extra, "condition"));
    spec.component = text_of(take(extra, "component"));
    spec.dangerous = flag_of(take(extra, "dangerous"));
    spec.one_shot = flag_of(take(extra, "one_shot"));
    // Moved only after the known keys have been taken out, so none of them appears both as a field
    // and in `extra`.
    spec.extra = std::move(extra);
    return spec;
}

void migrate_legacy_actions(playbook::Template& t) {
    // The exchange empties the member while the loop walks the old list, which is why a second run
    // finds no hooks to append.
    for (auto& hook : std::exchange(t.pre_deploy, {}))
        t.actions.push_back(deploy_action_to_action_spec(std::move(hook.name), std::move(hook.action),
                                                         std::move(hook.extra), Lifecycle::pre_deploy));
    for (auto& hook : std::exchange(t.post_deploy, {}))
        t.actions.push_back(deploy_action_to_action_spec(std::move(hook.name), std::move(hook.action),
                                                         std::move(hook.extra), Lifecycle::post_deploy));
    // Covers the actions the template already had as well as the hooks just appended. The hooks
    // carry their lifecycle by now, so `manual` can only fall to the former.
    for (auto& a : t.actions) {
        if (a.lifecycle.empty()) a.lifecycle = {Lifecycle::manual};
        if (kl::trim_unicode_whitespace(a.name).empty()) a.name = name_from_slug(a.slug);
    }
}

playbook::Template load_template_file(const fs::path& path) {
    const std::string shown = display_path(path);
    const std::string text = with_context(fmt::format("Failed to read template file: {}", shown),
                                          [&] { return kl::read_utf8_file(path, template_text_max_bytes); });
    // A value the generic reading refuses is named by its place in the file,
    // as the legacy reader would name it.
    records::ReadOptions placed;
    placed.errors_at_node = true;
    const YamlValue document = with_context(fmt::format("Failed to parse template YAML: {}", shown),
                                            [&] { return records::parse_yaml(text, placed); });
    playbook::Template t =
        is_new_format_document(document)
            ? with_context(fmt::format("Failed to translate new-format template: {}", shown),
                           [&] { return translated(document); })
            : with_context(fmt::format("Failed to parse legacy template YAML: {}", shown),
                           [&] { return playbook::Template::from_yaml(text); });
    migrate_legacy_actions(t);
    return t;
}

TemplateLookup load_template_by_species(const fs::path& dir, const std::string& species,
                                        const std::optional<std::string>& version) {
    auto choice = choose_species_file(dir, species, version);
    // Several versions to choose from end the lookup before a template file is loaded; the caller
    // has to ask again with one of them.
    if (auto* versions = std::get_if<std::vector<std::string>>(&choice)) return std::move(*versions);
    return load_template_file(std::get<fs::path>(choice));
}

}  // namespace kl::templates
