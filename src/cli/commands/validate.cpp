/*
 * Loads a species' template, lints and optionally rewrites it, parses and checks it, and turns the
 * outcome into terminal text or an envelope. `run` calls `validate_species`, which takes the
 * template text through these stages and gathers the findings of several checkers in one report. A
 * stage that cannot go on throws `ValidateFailure`, whose kind `run` maps to an exit status and an
 * error code. Lint text travels separately in `notes`, which `run` owns, so it survives an
 * exception. The order matters: rewriting comes before parsing, and counting comes after the last
 * finding is added.
 */
#include "cli/commands/validate.hpp"

#include <fmt/core.h>

#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "core/error.hpp"
#include "core/fault.hpp"
#include "core/files.hpp"
#include "core/symlink_end.hpp"
#include "core/terminal_safe.hpp"
#include "output/envelope.hpp"
#include "output/format.hpp"
#include "output/style.hpp"
#include "playbook/v3/semantic_lint/lint.hpp"
#include "playbook/v3/template.hpp"
#include "playbook/v3/template_io.hpp"
#include "cli/commands/validate_needs.hpp"
#include "playbook/v3/validator/core.hpp"
#include "playbook/v3/validator/headless.hpp"
#include "playbook/v3/validator/protocol.hpp"
#include "playbook/v3/validator/lint_fix.hpp"
#include "records/record.hpp"
#include "templates/catalog_client.hpp"
#include "templates/error_text.hpp"
#include "templates/sources.hpp"

namespace kl::cli {

namespace {
// The fixed root that the template loader searches without --templates-dir.
const char* const kCatalogRoot = "/opt/kestrolane/templates";
}  // namespace

// Binds the record's members to their arguments. The defaults given here as text repeat the member
// initialisers of ValidateArgs, such as "local" for `TemplateLoadSource::local`, so a change to
// one needs the same change to the other.
template <class B>
void fields(B& b, ValidateArgs& r) {
    b.field(r.species, option("species").with_help("Template species (e.g. `wordpress`, `memos`)"));
    b.field(r.source, option("source").with_default("local").with_help("Where to read the template from"));
    b.field(r.channel, option("channel").with_default("stable").with_help(kChannelHelp).with_long_help(
                           channel_long_help("validate")));
    b.field(r.templates_dir, option("templates_dir").with_help(std::string("Override the local templates root (default: `") +
                                                               kCatalogRoot + "/**/<species>.yaml` search)"));
    b.field(r.headless,
            option("headless")
                .with_help("Preflight de prontidão HEADLESS: secret sem fonte headless, hook com action "
                           "desconhecida/sem command/path de host× container, need sem options ou com param fora do "
                           "contrato do dispatcher, appliance sem docker.sock. Erros reprovam (exit 2)"));
    b.field(r.json, option("json")
                        .with_help("Machine-readable JSON output wrapped in Envelope v2.0")
                        .with_long_help("Machine-readable JSON output wrapped in Envelope v2.0.\n\nDeprecated alias "
                                        "for `--output json`. Will be removed in a future release. When set, takes "
                                        "precedence over `--output`."));
    b.field(r.output, option("output")
                          .with_short('o')
                          .with_default("human")
                          .with_help("Output format for the command result")
                          .with_long_help("Output format for the command result.\n\n- `human` (default): colored, "
                                          "formatted terminal output. - `json`: Envelope v2.0 JSON wrapping a "
                                          "[`ValidateData`] payload. - `yaml`: Envelope v2.0 YAML with the same "
                                          "shape as `json`."));
    // Shared by the short help and the opening of the long help, so the two texts cannot drift
    // apart.
    const std::string fix =
        "Auto-fix legacy `{{...}}` reference syntax to canonical `${...}` (SPEC §6) and **write the result back** to "
        "the source file";
    b.field(r.fix, option("fix").with_help(fix).with_long_help(
                       fix +
                       ".\n\nWithout this flag the lint runs in dry-run mode: it prints the rewrites it *would* apply "
                       "(a diff) and changes nothing on disk. With `--fix` the rewrites are persisted. Only "
                       "meaningful for `--source local` (there is no file to write back for remote templates)."));
    b.field(r.offline,
            option("offline").with_help(
                "Skip network entirely when cross-checking `needs.*.per_instance` functions against provider templates. "
                "Provider lookups fall back to the on-disk fetcher cache (or `--templates-dir`); any need that can't "
                "be resolved this way degrades to a `needs.function_unverifiable` WARNING instead of an ERROR — never "
                "a silent pass, but also never a hard failure over something a disconnected sandbox can't prove "
                "either way. Mirrors `deploy --offline`"));
}

KL_CLI_ARGS(ValidateArgs);

namespace validate {

namespace {

using validator::Severity;
using validator::ValidationFinding;
using validator::ValidationReport;

// The payload of the machine formats. `compliant` depends on errors alone: a template with three
// warnings and no error is compliant, yet the run still ends with status 1.
struct ValidateData {
    std::string species;
    bool compliant = false;
    std::vector<validator::FindingData> errors;
    std::vector<validator::FindingData> warnings;
    std::vector<validator::FindingData> info;
};
KL_RECORD(ValidateData, "ValidateData", KL_FIELD("species", species), KL_FIELD("compliant", compliant),
          KL_FIELD("errors", errors), KL_FIELD("warnings", warnings), KL_FIELD("info", info));

// Why a run ended before it had a report.
struct ValidateFailure {
    // `load` and `parse` end with status 2 and `internal` with 1. In the machine formats each kind
    // also selects its own error code and message.
    enum class Kind { load, parse, internal };
    Kind kind;
    kl::Error error;
};

// The parsed template stays beside its report because the summary prints the slug from it.
struct ValidateOutcome {
    playbook::v3::TemplateV3 tpl;
    ValidationReport report;
};

const char* kRule = "------------------------------------------------------------";

// The dry run's proposals, or with `written` the rewrites applied to it.
// Template text and names reach the terminal with their control characters
// escaped, so a template cannot forge lines or colours of the report.
std::string lint_report(const std::string& species, const std::vector<lint::LintRewrite>& rewrites,
                        const std::optional<std::filesystem::path>& written) {
    const std::string name = kl::terminal_safe(species);
    // Doubled braces are fmt's escapes: `{{{{...}}}}` prints as `{{...}}` and `${{...}}` as
    // `${...}`. Only the bare `{}` pairs take arguments, first the count and then the escaped
    // name.
    std::string out = style::bold(style::yellow(
        written ? fmt::format("Lint: applied {} legacy `{{{{...}}}}` → `${{...}}` rewrite(s) to {}", rewrites.size(),
                              name)
                : fmt::format("Lint (dry-run): {} legacy `{{{{...}}}}` → `${{...}}` rewrite(s) available for {} — "
                              "re-run with --fix to apply",
                              rewrites.size(), name)));
    out += "\n";
    for (const auto& r : rewrites)
        out += fmt::format("  {} {}\n    {} {}\n    {} {}\n", style::yellow("~"), style::bold(kl::terminal_safe(r.path)),
                           style::red("-"), style::red(kl::terminal_safe(r.current)), style::green("+"),
                           style::green(kl::terminal_safe(r.proposed)));
    if (written) out += fmt::format("  {} {}\n", style::green("→ wrote"), kl::terminal_safe(written->string()));
    return out;
}

// Writes the rewritten text over the template file (temporary file and
// rename, keeping its mode) and reports what changed on `notes`.
std::string apply_fix(Context& ctx, const ValidateArgs& args, const std::string& text,
                      const std::vector<lint::LintRewrite>& rewrites, bool human, std::string& notes) {
    // Declared outside the first try because the write, its error text and the report all use it.
    // Locating the file and writing it fail with different kinds, hence the two try blocks.
    std::filesystem::path path;
    try {
        // Through a symbolic link to its file: the link stays a link.
        path = kl::symlink_end(
            kl::templates::locate_local_template_file(args.source, args.species, args.templates_dir, ctx.roots.home));
    } catch (const kl::Error& e) {
        throw ValidateFailure{ValidateFailure::Kind::load, e};
    }
    validator::LintFixResult fixed;
    try {
        // The rewrites are applied in memory first, so an error at this step leaves the file on
        // disk as it was.
        fixed = validator::apply_lint_rewrites(text, rewrites);
        kl::write_file_atomic_keeping_mode(path, fixed.text);
    } catch (kl::Error& e) {
        throw ValidateFailure{ValidateFailure::Kind::internal,
                              kl::templates::io_cause(e).context("failed to write fixed template " + path.string())};
    }
    // Lists `fixed.applied`, the rewrites the fixer hands back, not the ones that were proposed.
    // Machine formats add nothing to `notes`.
    if (human) notes += lint_report(args.species, fixed.applied, path);
    // The explicit move avoids a copy: a member of a local object is not moved implicitly on
    // return.
    return std::move(fixed.text);
}

// `any` tells whether the finding counts. A verified template sets it to false, but the returned
// finding is still filled in by the else branch, so the caller must look at `any` before using it.
// An unverified copy gives a warning, which alone makes the run end with 1; a file outside the
// client's cache gives an info, which leaves the status at 0.
ValidationFinding freshness_finding(const kl::templates::TemplateFreshness& freshness, bool& any) {
    using Kind = kl::templates::TemplateFreshness::Kind;
    ValidationFinding f;
    f.path = "$";
    any = freshness.kind != Kind::verified;
    if (freshness.kind == Kind::unverified_offline) {
        f.rule_id = "template.unverified_offline";
        f.severity = Severity::warn;
        f.message = fmt::format(
            "veredito dado sobre a cópia local em {}, que NÃO foi conferida com o catálogo ({}); o template pode estar "
            "desatualizado",
            freshness.path, freshness.reason);
    } else {
        f.rule_id = "template.local_authoritative";
        f.severity = Severity::info;
        f.message = fmt::format(
            "template lido de {} (fora do cache do client): o catálogo não foi consultado — o arquivo do operador é a "
            "verdade",
            freshness.path);
    }
    return f;
}

// The lint report for stderr goes on `notes`, kept whatever happens next.
ValidateOutcome validate_species(Context& ctx, const ValidateArgs& args, bool human, std::string& notes) {
    kl::templates::LoadedTemplate loaded;
    try {
        // The channel is reduced to a flag here: `all` passes true, while the default `stable`
        // passes false.
        loaded = kl::templates::load_template_with_failover(kl::templates::source_setup(ctx.roots), args.source,
                                                            args.species, args.templates_dir,
                                                            args.channel == TemplateChannel::all, args.offline);
    } catch (const kl::Error& e) {
        throw ValidateFailure{ValidateFailure::Kind::load, e};
    }

    // Stays empty when the text is not valid YAML, which skips the lint and with it any rewriting,
    // even under --fix.
    std::optional<records::YamlValue> value;
    try {
        value = records::parse_yaml(loaded.text);
    } catch (const kl::Error&) {
        // The parse below reports what is wrong with the text.
    }
    if (value) {
        const auto rewrites = lint::semantic_lint(*value);
        // With --fix the corrected text replaces the loaded one, so parsing and the later checks
        // judge what was written to disk. Without it the text is left alone and the checks see the
        // legacy syntax as it stands.
        if (!rewrites.empty() && args.fix)
            loaded.text = apply_fix(ctx, args, loaded.text, rewrites, human, notes);
        else if (!rewrites.empty() && human)
            notes += lint_report(args.species, rewrites, std::nullopt);
    }

    ValidateOutcome outcome;
    try {
        outcome.tpl = playbook::v3::read_template_text(loaded.text);
    } catch (kl::Error& e) {
        throw ValidateFailure{ValidateFailure::Kind::parse,
                              std::move(e).context(fmt::format("failed to parse v3 template `{}`", args.species))};
    }
    validator::ContractIr contract;
    try {
        // A bundled contract that fails to load says nothing about the template, so the failure is
        // `internal` and ends with 1, not 2.
        contract = validator::load_embedded_contract();
    } catch (kl::Error& e) {
        throw ValidateFailure{ValidateFailure::Kind::internal, std::move(e).context("failed to load bundled contract IR")};
    }
    outcome.report = validator::validate_template_text(outcome.tpl, contract, loaded.text);

    bool any = false;
    auto verdict = freshness_finding(loaded.freshness, any);
    if (any) outcome.report.findings.push_back(std::move(verdict));

    auto& findings = outcome.report.findings;
    // Takes the vector by value so that a checker's temporary result can be moved into the report,
    // element by element, without copying strings.
    auto append = [&](std::vector<ValidationFinding> more) {
        findings.insert(findings.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    };
    // Fetched once and used by both the needs check and the headless check. A species whose fetch
    // raised a `kl::Error` is still an entry in this map, so the run goes on and the checkers
    // decide what it means.
    const auto providers = provider_templates_for_needs(outcome.tpl, args.templates_dir, args.offline,
                                                        kl::templates::catalog_options(ctx.roots));
    append(validator::check_needs_against_providers(outcome.tpl, providers));
    try {
        // Parses again instead of reusing `value`, which was built before --fix may have changed
        // the text.
        append(validator::run_protocol_checks(records::parse_yaml(loaded.text), loaded.text));
    } catch (const kl::Error&) {
        // The text parsed as a template above; a text that is no YAML value
        // has nothing for the protocol to look at.
    }
    if (args.headless) append(validator::check_headless_deployability(outcome.tpl, providers));
    // Must follow the last append: `run` derives the exit status from the error and warning
    // counts, so a finding added afterwards would be listed without affecting the status.
    validator::sort_and_count_findings(outcome.report);
    return outcome;
}

// Findings quote the template's names and values: they reach the terminal
// with their control characters escaped.
std::string summary(const std::string& species, const ValidateOutcome& outcome) {
    using kl::terminal_safe;
    const auto& report = outcome.report;
    std::string out = fmt::format("Validating species '{}' (archetype: {})\n", style::bold(terminal_safe(species)),
                                  style::cyan(report.archetype));
    out += std::string(kRule) + "\n";
    for (const auto& f : report.findings) {
        // The labels are padded to five characters before they are styled, so `WARN ` and `INFO `
        // line up with `ERROR` whatever colour codes surround them.
        const std::string label = f.severity == Severity::error  ? style::bold(style::red("ERROR"))
                                  : f.severity == Severity::warn ? style::bold(style::yellow("WARN "))
                                                                 : style::bold(style::cyan("INFO "));
        out += fmt::format("  {} {}\n", label, style::bold(terminal_safe(f.rule_id)));
        // A finding may have no source position. The freshness finding, for example, sets only the
        // path `$`, and then the path is printed alone.
        if (f.location)
            out += fmt::format("     path: {} {}\n", terminal_safe(f.path),
                               style::dimmed(fmt::format("at line {}, col {}", f.location->line, f.location->column)));
        else
            out += fmt::format("     path: {}\n", terminal_safe(f.path));
        out += fmt::format("     msg : {}\n", terminal_safe(f.message));
        if (f.suggested_fix) out += fmt::format("     fix : {}\n", style::dimmed(terminal_safe(*f.suggested_fix)));
    }
    if (report.findings.empty()) out += style::dimmed("  (no findings)") + "\n";
    out += std::string(kRule) + "\n";
    out += fmt::format("Summary: {} error(s), {} warning(s), {} info  | tpl.identity.slug={}\n", report.errors,
                       report.warnings, report.info, terminal_safe(outcome.tpl.identity.slug));
    out += fmt::format("Result: {}\n", report.valid ? style::bold_green("VALID") : style::bold(style::red("INVALID")));
    return out;
}

// Severity is not copied, because `run` expresses it through the list in which it puts the result.
validator::FindingData finding_data(const ValidationFinding& f) {
    validator::FindingData d;
    d.path = f.path;
    d.message = f.message;
    // An empty rule id or a missing location leaves the matching fields at their defaults. Line
    // and column are set together or not at all.
    if (!f.rule_id.empty()) d.rule_id = f.rule_id;
    if (f.location) {
        d.line = f.location->line;
        d.column = f.location->column;
    }
    return d;
}

// The envelope indented in `format` with `status`; `what` names
// it in the error raised when it cannot be written.
Answer envelope_answer(Answer a, output::OutputFormat format, std::string_view what, int status) {
    a.format = format;
    a.indented = true;
    a.status = status;
    // Two names are enough, since human output returns from `run` before this helper is called.
    a.unprintable = fmt::format("failed to serialize {} envelope as {}", what,
                                format == output::OutputFormat::json ? "JSON" : "YAML");
    return a;
}

}  // namespace

Answer run(Context& ctx, const ValidateArgs& args) {
    // Both --json and --output feed into the format, so the code below tests `format` and not
    // `args.output`.
    const auto format = output::resolve_output_format(args.json, args.output, "v3 validate");
    const bool human = format == output::OutputFormat::human;
    // Declared outside the try so that the handlers can still print lint text gathered before a
    // throw. After a --fix this includes the report of a file that has already been rewritten.
    std::string notes;
    ValidateOutcome outcome;
    try {
        outcome = validate_species(ctx, args, human, notes);
    } catch (const ValidateFailure& failure) {
        using Kind = ValidateFailure::Kind;
        // Loading and reading failures are worse than any warning: they end
        // with 2 in every format, so that 1 always means "warnings only".
        const int status = failure.kind == Kind::internal ? 1 : 2;
        if (human) {
            // Here the error itself is handed over together with the notes. Load and parse
            // failures are instead formatted on the next line, behind the notes, and carry status
            // 2.
            if (failure.kind == Kind::internal) return Answer::failed_after("", std::move(notes), failure.error);
            return Answer::shown(status).on_stderr(std::move(notes) + kl::format_error_report(failure.error));
        }
        // The branches share one pair type because the literals decay to `const char*`. The format
        // string is known only at run time, which is why it is wrapped in `fmt::runtime` below;
        // each variant takes the species and then the error's message, in that order.
        const auto [code, text] =
            failure.kind == Kind::load    ? std::pair{output::ErrorCode::TemplateNotFound, "failed to load template `{}`: {}"}
            : failure.kind == Kind::parse ? std::pair{output::ErrorCode::TemplateInvalid, "failed to parse template `{}`: {}"}
                                          : std::pair{output::ErrorCode::InternalError,
                                                      "internal validator error while processing `{}`: {}"};
        return envelope_answer(
            Answer::failure("v3.validate",
                            output::OutputError::make(code, fmt::format(fmt::runtime(text), args.species,
                                                                        failure.error.message())),
                            nullptr),
            format, "error", status);
    } catch (const kl::Error& e) {
        // With no notes there is nothing to preserve, so the error passes to the caller unchanged.
        // Otherwise the notes go along with it: a dry-run lint report is still shown when a later
        // check throws.
        if (notes.empty()) throw;
        return Answer::failed_after("", std::move(notes), e);
    }

    const auto& report = outcome.report;
    // Errors outrank warnings, and infos do not count: 1 error with 3 warnings gives 2, 3 warnings
    // alone give 1, and 5 infos alone give 0.
    const int status = report.errors > 0 ? 2 : report.warnings > 0 ? 1 : 0;
    if (human) return Answer::text(summary(args.species, outcome), status).on_stderr(std::move(notes));

    ValidateData data;
    data.species = args.species;
    data.compliant = report.errors == 0;
    for (const auto& f : report.findings) {
        // Anything that is neither an error nor a warning lands in `info`. Each list keeps the
        // order the findings had in the sorted report.
        auto& list = f.severity == Severity::error ? data.errors : f.severity == Severity::warn ? data.warnings : data.info;
        list.push_back(finding_data(f));
    }
    return envelope_answer(Answer::payload("v3.validate", records::to_yaml_value(data), nullptr), format, "validate",
                           status);
}

void define(argparse::Command& cmd) {
    define_args<ValidateArgs>(cmd);
    cmd.long_about = with_examples(cmd.about, "kestrolane validate --species memos --source local");
}

}  // namespace validate

}  // namespace kl::cli
