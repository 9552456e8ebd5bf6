/*
 * Turns the loaded declarations of an instance into a flat list of entries, then renders that list
 * either as a data mapping or as text for a terminal. Both renderers take the same entries, so
 * availability, group and reason are decided once, while the list is built. Parameter forms are
 * derived there too, with secret defaults held back before any renderer sees them. The text form
 * regroups the entries and passes names, labels and reasons through terminal_safe, which the data
 * form does not.
 */
#include "slots/listing.hpp"

#include <fmt/format.h>

#include <cmath>
#include <map>

#include "core/terminal_safe.hpp"
#include "core/utf8_chars.hpp"
#include "output/style.hpp"
#include "records/record.hpp"

namespace kl::slots {

namespace {

using playbook::v3::ActionParam;
using playbook::v3::ActionParamType;
using playbook::v3::OpActionType;
using records::YamlValue;

// A missing output declaration and one without a mode both read as `show`.
std::string_view mode_name(const std::optional<playbook::v3::ActionOutput>& out) {
    return out && out->mode ? records::enum_name(*out->mode) : "show";
}

// A default that has a JSON form (a mapping with other than text keys, a
// tagged value or a non-finite number has none).
bool has_json_form(const YamlValue& v) {
    // Recurses through sequences and mappings, so one unfit leaf rejects the whole value: a list
    // holding 1 and a NaN has no JSON form. Empty containers pass.
    switch (v.kind()) {
        case YamlValue::Kind::tagged:
            return false;
        case YamlValue::Kind::floating:
            return std::isfinite(v.as_double());
        case YamlValue::Kind::sequence:
            for (const auto& item : v.items()) {
                if (!has_json_form(item)) return false;
            }
            return true;
        case YamlValue::Kind::mapping:
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (!v.key_at(i).is_string() || !has_json_form(v.value_at(i))) return false;
            }
            return true;
        default:
            return true;
    }
}

SlotField field_of(const ActionParam& p) {
    SlotField f;
    f.nome = p.name;
    f.rotulo = p.label.value_or(p.name);
    f.tipo = std::string(records::enum_name(p.type));
    f.obrigatorio = p.required;
    f.secreto = is_secret_param(p);
    // A default that is secret or has no JSON form is dropped silently; the field itself is still
    // listed.
    if (p.default_value && !f.secreto && has_json_form(*p.default_value)) f.padrao = p.default_value;
    f.descricao = p.description;
    // Options declared on a parameter of another type are ignored, so `opcoes` stays empty for it.
    if (p.type == ActionParamType::select || p.type == ActionParamType::boolean) {
        for (const auto& o : p.options) {
            auto opt = read_param_option(o);
            // An option without a label shows its value instead.
            f.opcoes.push_back({opt.value, opt.label.value_or(opt.value)});
        }
    }
    f.min_length = p.min_length;
    f.max_length = p.max_length;
    f.min = p.min;
    f.max = p.max;
    return f;
}

// Only these four group names are kept. Any other, or none, falls back on the action's type: a
// group `backup` becomes `admin` for a docker_op and `outros` otherwise.
std::string group_of(const playbook::v3::OpAction& a) {
    if (a.group && (*a.group == "queries" || *a.group == "users" || *a.group == "admin" || *a.group == "databases"))
        return *a.group;
    return a.type == OpActionType::docker_op ? "admin" : "outros";
}

}  // namespace

std::vector<SlotEntry> list_slots(const LoadedSlots& slots) {
    std::vector<SlotEntry> out;
    const auto& actions = slots.template_.actions;
    for (const auto& a : actions.parsed) {
        SlotEntry e{};
        e.slug = a.slug;
        if (a.name) {
            e.nome = *a.name;
        } else {
            // Without a name the slug is made readable: `list-users` becomes `list users`.
            e.nome = a.slug;
            for (auto& c : e.nome) {
                if (c == '-') c = ' ';
            }
        }
        e.grupo = group_of(a);
        e.descricao = a.description;
        e.perigoso = a.dangerous;
        e.origem = "template";
        e.motivo = check_slot_declaration(a);
        // Availability follows from the reason, so the two cannot disagree: an entry has a reason
        // exactly when it cannot run.
        e.disponivel = !e.motivo;
        for (const auto& p : a.params) e.campos.push_back(field_of(p));
        e.saida = std::string(mode_name(a.output));
        out.push_back(std::move(e));
    }
    for (const auto& c : kPlatformCommands) {
        bool replaced = false;
        // A template action with the same slug replaces the platform command even when it is
        // itself unavailable. Rejected declarations are not compared here.
        for (const auto& a : actions.parsed) replaced = replaced || a.slug == c.slug;
        if (replaced) continue;
        SlotEntry e;
        e.slug = c.slug;
        e.nome = c.nome;
        e.grupo = "admin";
        e.perigoso = c.perigoso;
        e.origem = "plataforma";
        e.saida = "hide";
        out.push_back(std::move(e));
    }
    for (const auto& r : actions.rejected) {
        SlotEntry e;
        // The slug may be among what could not be read, hence the placeholder.
        e.slug = r.slug.value_or("?");
        e.nome = e.slug;
        e.grupo = "outros";
        e.origem = "template";
        e.disponivel = false;
        e.motivo = fmt::format("este cliente não entende a declaração: {}", r.error);
        out.push_back(std::move(e));
    }
    return out;
}

// `aviso` is the one key that can be missing; `comandos` is present even with no entries.
YamlValue slot_list_data(const LoadedSlots& slots, const std::vector<SlotEntry>& entries) {
    YamlValue m = YamlValue::mapping();
    m.append_entry("instance", slots.uid);
    m.append_entry("species", slots.species);
    m.append_entry("fonte", slots.fonte);
    if (slots.aviso) m.append_entry("aviso", *slots.aviso);
    m.append_entry("comandos", records::to_yaml_value(entries));
    return m;
}

std::string slot_list_human(const LoadedSlots& slots, const std::vector<SlotEntry>& entries) {
    std::string out = fmt::format("{} {} ({}) — fonte: {}\n", style::cyan("→"), kl::terminal_safe(slots.uid),
                                  kl::terminal_safe(slots.species), slots.fonte);
    if (slots.aviso) out += fmt::format("  {} {}\n", style::yellow("aviso:"), *slots.aviso);
    // The map orders groups by name, so `admin` comes before `outros`, while members keep their
    // order in `entries`. The pointers refer into `entries`, which must not change while they are
    // used.
    std::map<std::string, std::vector<const SlotEntry*>> groups;
    for (const auto& e : entries) groups[e.grupo].push_back(&e);
    for (const auto& [group, members] : groups) {
        out += fmt::format("\n  {}\n", style::bold(group));
        for (const auto* e : members) {
            // Padded to 22 characters, not to a terminal width: a wide
            // character counts as one.
            const std::string slug = kl::terminal_safe(e->slug);
            // Measured on the escaped slug before colour is added, since colour codes would count
            // as characters. A slug of 8 gets 14 spaces; one of 22 or more gets none, and the test
            // keeps the unsigned subtraction from wrapping.
            const std::size_t shown = kl::utf8_length(slug);
            out += fmt::format("    {} {}{} {}", e->disponivel ? style::green("•") : style::red("×"), slug,
                               std::string(shown < 22 ? 22 - shown : 0, ' '), kl::terminal_safe(e->nome));
            if (e->perigoso) out += style::yellow(" (perigoso)");
            out += "\n";
            if (e->motivo) out += fmt::format("        {}\n", style::dimmed(kl::terminal_safe(*e->motivo)));
            for (const auto& f : e->campos)
                out += fmt::format("        - {} ({}{})\n", kl::terminal_safe(f.rotulo), f.tipo,
                                   f.obrigatorio ? ", obrigatório" : "");
        }
    }
    return out;
}

}  // namespace kl::slots
