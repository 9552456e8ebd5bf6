/*
 * Sorts each option of a need by what its provider lookup says about one hook function, then turns
 * those groups into findings. The work runs from the walk over the template's needs, through the
 * check of a single hook, down to a helper that files every option under one verdict. Nothing is
 * fetched and no state is kept between calls: the provider map must be filled beforehand, and an
 * option absent from it ends as a warning rather than an error. Findings come out in a fixed order
 * per hook: missing species, undeclared function, unverifiable options.
 */
#include "playbook/v3/validator/needs_checks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/utf8.hpp"

namespace kl::validator {

namespace {

// What one option gives for one function.
struct OptionVerdicts {
    // Each option lands in exactly one of `declaring`, `not_declaring`, `missing` and
    // `unverifiable`, in the order the need lists them.
    std::vector<std::string> declaring;
    std::vector<std::string> not_declaring;
    // Grows in step with `not_declaring`: entry i here explains option i there.
    std::vector<std::string> not_declaring_detail;  // "provider `x` declares: a, b"
    std::vector<std::string> missing;
    std::vector<std::string> unverifiable;  // "`x` (error)"
};

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    return fmt::format("{}", fmt::join(parts, separator));
}

// An option listed twice is judged twice and so appears twice in its group.
OptionVerdicts verdicts(const std::vector<std::string>& options, const std::string& function,
                        const ProviderTemplates& providers) {
    OptionVerdicts v;
    for (const auto& option : options) {
        const auto it = providers.find(option);
        if (it == providers.end()) {
            // Every option of a need with `per_instance` is looked up first;
            // one that was not has nothing to say for or against it.
            v.unverifiable.push_back(fmt::format("`{}` ({})", option, "provider template was not looked up"));
            // There is no entry to read, so the variant checks below must not run for this option.
            continue;
        }
        if (const auto* tpl = std::get_if<playbook::v3::TemplateV3>(&it->second)) {
            std::vector<std::string> declared;
            // A template without `provides` declares nothing; it still counts as not declaring the
            // function, with "none" in the detail text.
            if (tpl->provides)
                for (const auto& [name, fn] : tpl->provides->functions) declared.push_back(name);
            if (tpl->provides && tpl->provides->functions.contains(function)) {
                v.declaring.push_back(option);
            } else {
                v.not_declaring.push_back(option);
                v.not_declaring_detail.push_back(fmt::format("provider `{}` declares: {}", option,
                                                             declared.empty() ? "none" : joined(declared, ", ")));
            }
        } else if (std::holds_alternative<ProviderNotFound>(it->second)) {
            v.missing.push_back(option);
        } else {
            // The other two alternatives are ruled out above, so this `std::get` cannot throw.
            v.unverifiable.push_back(
                fmt::format("`{}` ({})", option, std::get<ProviderFetchFailed>(it->second).error));
        }
    }
    return v;
}

// Builds a finding whose location is held twice: as dotted text in `path` and key by key in
// `segments`. A key that itself contains a dot is ambiguous in the first but stays whole in the
// second.
ValidationFinding finding(Severity severity, std::string rule_id, std::vector<std::string> keys, std::string message,
                          std::string fix) {
    ValidationFinding f;
    f.severity = severity;
    f.rule_id = std::move(rule_id);
    // Must come before the loop below, which moves the strings out of `keys`.
    f.path = joined(keys, ".");
    for (auto& k : keys) f.segments.emplace_back(std::move(k));
    f.message = std::move(message);
    f.suggested_fix = std::move(fix);
    return f;
}

}  // namespace

// An empty list gives `[]`; the separator is written before every name but the first.
std::string bracketed_names(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += kl::debug_quoted(names[i]);
    }
    return out + "]";
}

std::set<std::string> provider_species(const playbook::v3::TemplateV3& t) {
    std::set<std::string> species;
    // Uses the same `per_instance` condition as check_needs_against_providers, so every option
    // that function will ask about is in this set.
    for (const auto& [name, need] : t.needs)
        if (need.per_instance) species.insert(need.options.begin(), need.options.end());
    return species;
}

std::vector<ValidationFinding> check_need_against_providers(const std::string& need,
                                                            const std::vector<std::string>& options,
                                                            const std::string& hook, const std::string& function,
                                                            const ProviderTemplates& providers) {
    std::vector<ValidationFinding> out;
    if (function.empty()) return out;
    const OptionVerdicts v = verdicts(options, function, providers);

    // One error per missing option, because the suggested fix names the single entry to remove or
    // correct.
    for (const auto& option : v.missing)
        out.push_back(finding(
            Severity::error, "needs.option_species_missing", {"needs", need, "options"},
            fmt::format("need `{}` lists `{}` in `options`, but no such species exists in the catalog", need, option),
            fmt::format("remove `{}` from `needs.{}.options` or fix the species name (typo, unpublished template, ...)",
                        option, need)));

    // All non-declaring options share one error. With options a and b where only a declares the
    // function, the longer message is used, since the outcome depends on which one is picked; if
    // neither declares it, the shorter message just lists what they do declare. Missing and
    // unverifiable options play no part in that choice.
    if (!v.not_declaring.empty()) {
        const std::string detail = joined(v.not_declaring_detail, "; ");
        std::string message =
            v.declaring.empty()
                ? fmt::format("need `{}` calls `{}` `{}`, but {}", need, hook, function, detail)
                : fmt::format("need `{}` calls `{}` `{}`; option(s) {} declare it, but option(s) {} do not ({}). "
                              "`select_match` picks the first option with a running container, so this deploy breaks "
                              "depending on which asset happens to be up.",
                              need, hook, function, bracketed_names(v.declaring), bracketed_names(v.not_declaring),
                              detail);
        out.push_back(finding(Severity::error, "needs.function_not_declared", {"needs", need, "per_instance", hook},
                              std::move(message),
                              fmt::format("rename `{}` to a function `{}` actually declares in `provides.functions`, "
                                          "or add `{}` there",
                                          hook, bracketed_names(v.not_declaring), function)));
    }

    // Only a warning: a failed lookup proves nothing about whether the function is declared.
    if (!v.unverifiable.empty())
        out.push_back(finding(Severity::warn, "needs.function_unverifiable", {"needs", need, "per_instance", hook},
                              fmt::format("could not verify that `{}` `{}` is declared in `provides.functions`: {}",
                                          hook, function, joined(v.unverifiable, "; ")),
                              "re-run validate with network access to confirm the provider template declares this "
                              "function"));
    return out;
}

std::vector<ValidationFinding> check_needs_against_providers(const playbook::v3::TemplateV3& t,
                                                             const ProviderTemplates& providers) {
    std::vector<ValidationFinding> out;
    for (const auto& entry : t.needs) {
        const auto& need = entry.second;
        if (!need.per_instance) continue;
        // Appends one hook's findings to `out`, moving them since `found` is discarded right
        // after.
        auto add = [&](const char* hook, const std::string& function) {
            auto found = check_need_against_providers(entry.first, need.options, hook, function, providers);
            out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        };
        add("on_provision", need.per_instance->on_provision);
        // The release hook is optional, and it is dereferenced only once it is known to be set.
        if (need.per_instance->on_decommission) add("on_decommission", *need.per_instance->on_decommission);
    }
    return out;
}

}  // namespace kl::validator
