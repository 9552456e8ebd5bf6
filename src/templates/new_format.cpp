/*
 * Rebuilds a parsed newer-layout document as a new document with the legacy sections. The
 * translation checks the required fields, fills `template`, `taxonomy` and `defaults`, and then
 * lets one helper each add configuration files, environment and docker settings to the same
 * growing document. The helpers depend on that order, since some read or set keys that an earlier
 * step may have written. Optional parts of an unexpected kind are mostly passed over, and the
 * input document is never changed.
 */
#include "templates/new_format.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "templates/placeholders.hpp"

namespace kl::templates {

using records::YamlValue;

namespace {

// The text of a value that is a YAML string once its tags are removed.
std::optional<std::string> text_of(const YamlValue* v) {
    if (!v || !v->untagged().is_string()) return std::nullopt;
    return v->untagged().as_string();
}

// Gives null both for an absent value and for one of another kind, so lookups can be chained with
// a single test. The pointer leads into the caller's document and is good only as long as that
// document is neither changed nor destroyed.
const YamlValue* mapping_of(const YamlValue* v) {
    return v && v->untagged().is_mapping() ? &v->untagged() : nullptr;
}

const YamlValue* sequence_of(const YamlValue* v) {
    return v && v->untagged().is_sequence() ? &v->untagged() : nullptr;
}

// Copies `key` of `from` into `to` when present.
void copy_key(const YamlValue& from, std::string_view key, YamlValue& to) {
    if (const YamlValue* v = from.find(key)) to.insert(YamlValue(key), *v);
}

std::string replace_all(std::string text, char from, char to) {
    std::replace(text.begin(), text.end(), from, to);
    return text;
}

// The blocks `required`, `optional` and `advanced` of a declaration mapping
// as legacy input lists; `advanced` joins `optional`.
YamlValue input_blocks(const YamlValue& declarations) {
    // The order of the blocks matters: `optional` is handled before `advanced`, so the advanced
    // entries follow the optional ones. Two optional and one advanced declaration give one
    // `optional` list of three; without an `optional` block the advanced entries start that list
    // themselves.
    YamlValue inputs = YamlValue::mapping();
    for (std::string_view block : {"required", "optional", "advanced"}) {
        const YamlValue* value = declarations.find(block);
        if (!value) continue;
        const std::string_view target = block == "advanced" ? "optional" : block;
        YamlValue specs = input_section_to_specs(*value);
        if (YamlValue* existing = inputs.find(target)) {
            for (auto& item : specs.items()) existing->push_back(std::move(item));
        } else {
            inputs.insert(YamlValue(target), std::move(specs));
        }
    }
    return inputs;
}

// The static environment as texts: flags and numbers as written, texts as
// they are; any other value (and a key that is not text) is left out.
std::optional<YamlValue> static_environment(const YamlValue& environment) {
    // Nothing is returned both when there is no `static` mapping and when none of its entries can
    // be used, so the caller never writes an empty environment. A port written as 8080 comes out
    // as the text "8080", while a null or a list is dropped.
    const YamlValue* block = mapping_of(environment.find("static"));
    if (!block) return std::nullopt;
    YamlValue out = YamlValue::mapping();
    for (std::size_t i = 0; i < block->size(); ++i) {
        const YamlValue& key = block->key_at(i);
        const YamlValue& value = block->value_at(i);
        if (!key.is_string()) continue;
        if (!(value.is_bool() || value.is_number() || value.is_string())) continue;
        out.insert(key, YamlValue(*records::text_form(value)));
    }
    if (out.size() == 0) return std::nullopt;
    return out;
}

// Key files made of the configuration files that have content: the copied
// `key_files` first, then one read-only entry per file, placeholders
// qualified.
void add_config_files(const YamlValue& d, YamlValue& legacy) {
    const YamlValue* files = sequence_of(d.find("config_files"));
    if (!files) return;
    YamlValue list = YamlValue::sequence();
    // The new list starts with the entries already copied from the document's own `key_files`,
    // because it is stored under that same key at the end.
    if (const YamlValue* existing = sequence_of(legacy.find("key_files")))
        for (const auto& item : existing->items()) list.push_back(item);
    for (const auto& item : files->items()) {
        const YamlValue* file = mapping_of(&item);
        if (!file) continue;
        const auto path = text_of(file->find("path"));
        if (!path) continue;
        // Missing content counts as empty, and an empty file gives no key file. Its path still
        // counts in `config_file_paths`, so its mount is dropped all the same.
        const std::string content = text_of(file->find("content")).value_or("");
        const auto slash = path->rfind('/');
        const std::string name = slash == std::string::npos ? *path : path->substr(slash + 1);
        if (name == ".keep" || name == ".gitkeep" || content.empty()) continue;
        YamlValue entry = YamlValue::mapping();
        // The name is the last path segment made into an identifier: `/etc/app/app-main.conf`
        // gives `app_main_conf`, while `container_path` keeps the path as written.
        entry.insert("name", dashes_dots_to_underscores(name));
        entry.insert("container_path", *path);
        entry.insert("template", qualify_input_placeholders(content));
        entry.insert("mode", "ro");
        list.push_back(std::move(entry));
    }
    if (list.size() > 0) legacy.insert("key_files", std::move(list));
}

// Tells three shapes apart. With `required` or `optional` the block declares inputs, and its
// values come from `static` alone; with just `static` it gives values and no inputs; otherwise the
// whole mapping is taken as plain variables. Keys are tested for presence, so an empty `required:`
// is enough to make the block a declaration.
void add_environment(const YamlValue& d, YamlValue& legacy) {
    const YamlValue* environment = d.find("environment");
    const YamlValue* e = mapping_of(environment);
    if (!e) return;
    const bool structured = e->find("required") || e->find("optional");
    if (structured) legacy.insert("inputs", input_blocks(*e));
    if (structured || e->find("static")) {
        if (auto values = static_environment(*e)) legacy.insert("environment", std::move(*values));
        return;
    }
    // Copies the value as it stood in the document, with any tags, rather than the untagged
    // mapping used for the tests above.
    legacy.insert("environment", *environment);
}

// The configuration-file paths of the document, also of files that give no
// key file: their mounts are replaced by the key files.
std::set<std::string> config_file_paths(const YamlValue& d) {
    std::set<std::string> paths;
    if (const YamlValue* files = sequence_of(d.find("config_files")))
        for (const auto& item : files->items())
            if (const YamlValue* file = mapping_of(&item))
                if (auto path = text_of(file->find("path"))) paths.insert(*path);
    return paths;
}

// Whether a volume text mounts one of `paths` (its second ':' part).
bool mounts_config_file(const YamlValue& volume, const std::set<std::string>& paths) {
    // Only the short text form can match, so a volume written as a mapping is kept. The comparison
    // is by exact text.
    if (!volume.untagged().is_string()) return false;
    const std::string& text = volume.untagged().as_string();
    const auto first = text.find(':');
    if (first == std::string::npos) return false;
    const auto second = text.find(':', first + 1);
    // For `./app.conf:/etc/app.conf:ro` the colons are at 10 and 24, so the 13 characters from 11
    // on, `/etc/app.conf`, are looked up. Without a second colon the rest of the text is the path.
    return paths.count(text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1)) > 0;
}

// Collects settings from three places, in a fixed order: top-level keys, then `network`, then
// `docker_options`. `network_mode` can come from each of them, so changing the order changes which
// one stands.
void add_docker(const YamlValue& d, YamlValue& legacy) {
    YamlValue k = YamlValue::mapping();
    for (std::string_view key : {"restart_policy", "network_mode", "labels"}) copy_key(d, key, k);
    if (const YamlValue* network = mapping_of(d.find("network"))) {
        YamlValue names = YamlValue::sequence();
        if (auto name = text_of(network->find("name"))) names.push_back(*name);
        // The name under `create_network` is used only when `network` has no text `name` itself;
        // networks from `join` are added after it in either case.
        if (names.size() == 0)
            if (const YamlValue* create = mapping_of(network->find("create_network")))
                if (auto name = text_of(create->find("name"))) names.push_back(*name);
        if (const YamlValue* join = sequence_of(network->find("join")))
            for (const auto& item : join->items())
                if (auto name = text_of(&item)) names.push_back(*name);
        if (auto mode = text_of(network->find("mode"))) k.insert("network_mode", *mode);
        if (names.size() > 0) k.insert("networks", std::move(names));
    }
    if (const YamlValue* options = mapping_of(d.find("docker_options"))) {
        copy_key(*options, "network_mode", k);
        copy_key(*options, "restart_policy", k);
        if (const YamlValue* volumes = sequence_of(options->find("volumes"))) {
            // Paths come from the whole document, not from the key files made earlier, so mounts
            // of files without content are recognised too.
            const auto paths = config_file_paths(d);
            YamlValue kept = YamlValue::sequence();
            for (const auto& v : volumes->items())
                if (!mounts_config_file(v, paths)) kept.push_back(v);
            if (kept.size() > 0) k.insert("volumes", std::move(kept));
        }
        copy_key(*options, "labels", k);
    }
    if (k.size() > 0) legacy.insert("docker", std::move(k));
}

}  // namespace

// Goes by the presence of keys, whatever their values. A translated document fails this test,
// since it has `defaults` and no `metadata`, so it cannot be taken for the newer layout again.
bool is_new_format_document(const YamlValue& document) {
    const YamlValue& root = document.untagged();
    return root.is_mapping() && root.find("metadata") && root.find("image") && !root.find("defaults");
}

YamlValue input_section_to_specs(const YamlValue& block) {
    static const std::set<std::string, std::less<>> kInputKeys = {
        "name", "type", "default", "options", "generate", "examples", "validation", "depends_on", "description"};
    const YamlValue& b = block.untagged();
    // A list is taken to hold finished entries and skips the naming and key filtering below.
    if (b.is_sequence()) return b;
    YamlValue out = YamlValue::sequence();
    if (!b.is_mapping()) return out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const YamlValue& value = b.value_at(i);
        // Works on a copy because the entry is edited below. A value that is no mapping, such as
        // `PORT: 8080`, leaves an entry with nothing but its name.
        YamlValue m = value.untagged().is_mapping() ? value.untagged() : YamlValue::mapping();
        // The mapping key decides the name, also over a `name` written inside the entry; a key
        // that is not text gives an empty name.
        m.insert("name", b.key_at(i).is_string() ? b.key_at(i).as_string() : std::string());
        if (const YamlValue* validation = mapping_of(m.find("validation"))) {
            if (const YamlValue* pattern = validation->find("pattern")) {
                // `pattern` points into the `validation` value that the insert is about to
                // overwrite, so it has to be copied out first. As an example, `{pattern: "^a",
                // min: 1}` becomes the plain text "^a"; a `validation` that is not a mapping is
                // left as it is.
                YamlValue copy = *pattern;
                m.insert("validation", std::move(copy));
            } else {
                m.erase("validation");
            }
        }
        YamlValue kept = YamlValue::mapping();
        for (std::size_t j = 0; j < m.size(); ++j) {
            const YamlValue& key = m.key_at(j);
            if (key.is_string() && !kInputKeys.count(key.as_string())) continue;
            kept.append_entry(key, m.value_at(j));
        }
        out.push_back(std::move(kept));
    }
    return out;
}

YamlValue translate_new_format_document(const YamlValue& document) {
    const YamlValue& d = document.untagged();
    if (!d.is_mapping()) throw Error("template root must be a mapping");
    const YamlValue* metadata = d.find("metadata");
    if (!metadata) throw Error("missing `metadata` section");
    const YamlValue* m = mapping_of(metadata);
    if (!m) throw Error("metadata must be a mapping");
    const auto slug = text_of(m->find("slug"));
    if (!slug) throw Error("metadata.slug is required");
    // These defaults step in when a field is absent or is not text. Two versions are kept apart
    // here: the one under `metadata` becomes the `specimen`, the top-level one is the version of
    // the template itself.
    const std::string category = text_of(m->find("category")).value_or("applications");
    const std::string type = text_of(m->find("type")).value_or("service");
    const std::string specimen = text_of(m->find("version")).value_or("latest");
    const std::string version = text_of(d.find("version")).value_or("1.0");
    const auto image = text_of(d.find("image"));
    if (!image) throw Error("top-level `image` is required in new format");

    YamlValue legacy = YamlValue::mapping();
    YamlValue info = YamlValue::mapping();
    // Dots in the version become underscores: slug `redis` with version "1.2" gives
    // `tpl_redis_v1_2`.
    info.insert("id", fmt::format("tpl_{}_v{}", *slug, replace_all(version, '.', '_')));
    info.insert("version", version);
    legacy.insert("template", std::move(info));

    YamlValue taxonomy = YamlValue::mapping();
    taxonomy.insert("kingdom", category);
    taxonomy.insert("family", type);
    taxonomy.insert("species", *slug);
    taxonomy.insert("specimen", specimen);
    legacy.insert("taxonomy", std::move(taxonomy));

    YamlValue defaults = YamlValue::mapping();
    defaults.insert("image", *image);
    for (std::string_view key : {"ports", "volumes", "healthcheck", "resources"}) copy_key(d, key, defaults);
    legacy.insert("defaults", std::move(defaults));

    for (std::string_view key : {"components", "key_files", "pre_deploy", "post_deploy", "dependencies"})
        copy_key(d, key, legacy);
    // Has to follow the copying of `key_files`, which it reads back from `legacy` and extends.
    add_config_files(d, legacy);
    add_environment(d, legacy);
    // Runs after `add_environment`, which may have set `inputs` too. The two sets of declarations
    // are not merged.
    if (const YamlValue* inputs = mapping_of(d.find("inputs"))) legacy.insert("inputs", input_blocks(*inputs));
    add_docker(d, legacy);
    return legacy;
}

}  // namespace kl::templates
