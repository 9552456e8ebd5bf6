/*
 * Holds the tables that pair the command-line enums with the words typed for them and their help
 * texts. The enum_values specialisations hand the tables out as spans, and to_string in the header
 * searches them for the word of a value. An enumerator without a row would therefore come back
 * from to_string as an empty string.
 */
#include "cli/values.hpp"

#include <array>

namespace kl::cli {

namespace {
using OF = OutputFormat;
// The output library's own vocabulary, in its order.
constexpr auto kOutputFormat = [] {
    // Takes its length from the output library's table and is filled at compile time, so a format
    // added there appears here without an edit.
    std::array<EnumValue<OF>, output::kOutputFormatValues.size()> values{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto& v = output::kOutputFormatValues[i];
        values[i] = {v.format, v.name, v.help};
    }
    return values;
}();
constexpr EnumValue<TemplateLoadSource> kLoadSource[] = {
    {TemplateLoadSource::local, "local", "Filesystem (default for v3 dev iteration)"},
    {TemplateLoadSource::remote, "remote", "Vorn API"},
};
// The "(default)" in a help text is only wording; the default itself is set where an option is
// declared, as with_default("remote") in run.cpp does.
constexpr EnumValue<TemplateSource> kSource[] = {
    {TemplateSource::remote, "remote", "Fetch templates from remote API (default)"},
    {TemplateSource::local, "local", "Load templates from local files"},
};
constexpr EnumValue<TemplateChannel> kChannel[] = {
    {TemplateChannel::stable, "stable",
     "Only E2E-tested (stable) template versions. This is the server's own default — the client sends no "
     "`channel` query param"},
    {TemplateChannel::all, "all",
     "Include untested/failed versions too. Use this to deploy or validate a brand-new template on purpose "
     "before it has passed E2E validation"},
};
constexpr EnumValue<DeployOutputFormat> kDeployOutput[] = {
    {DeployOutputFormat::human, "human", "Human-readable colored output (default — pre-Sprint-8 behaviour)"},
    {DeployOutputFormat::json, "json", "Single terminal JSON envelope on stdout when the deploy finishes"},
    {DeployOutputFormat::jsonl, "jsonl", "Streaming JSONL: one envelope per phase boundary + terminal envelope"},
    {DeployOutputFormat::yaml, "yaml", "Single terminal YAML envelope on stdout when the deploy finishes"},
};
constexpr EnumValue<CatalogSource> kCatalogSource[] = {
    {CatalogSource::local, "local", "Local catalog on disk (default)"},
    {CatalogSource::remote, "remote", "Remote catalog (vorn API). Not implemented yet"},
    {CatalogSource::both, "both", "Local + remote (remote is currently a no-op)"},
};
}  // namespace

// The spans point into the constant tables above, which last as long as the program, so callers
// may keep them. A new enum needs a table, a specialisation here and its declaration in the
// header.
template <> std::span<const EnumValue<OutputFormat>> enum_values<OutputFormat>() { return kOutputFormat; }
template <> std::span<const EnumValue<TemplateLoadSource>> enum_values<TemplateLoadSource>() { return kLoadSource; }
template <> std::span<const EnumValue<TemplateSource>> enum_values<TemplateSource>() { return kSource; }
template <> std::span<const EnumValue<TemplateChannel>> enum_values<TemplateChannel>() { return kChannel; }
template <> std::span<const EnumValue<DeployOutputFormat>> enum_values<DeployOutputFormat>() { return kDeployOutput; }
template <> std::span<const EnumValue<CatalogSource>> enum_values<CatalogSource>() { return kCatalogSource; }

}  // namespace kl::cli
