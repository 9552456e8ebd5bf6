// `templates check`: the validator's report on a species of the local
// catalogue, with a compliance verdict.

#include <fmt/format.h>

#include "cli/answer.hpp"
#include "cli/commands/templates.hpp"
#include "cli/commands/templates_output.hpp"
#include "cli/context.hpp"
#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "playbook/v3/validator/core.hpp"
#include "records/record.hpp"
#include "templates/candidates.hpp"
#include "templates/catalog_scan.hpp"

namespace kl::cli::templates {

namespace {

using validator::Severity;

// One finding flattened for output: the validator's optional location becomes two separate fields,
// both left empty when the finding has no location.
struct CheckItem {
    std::string severity;  // "error", "warning", "info"
    std::string code;
    std::string path;
    std::string message;
    std::optional<std::string> suggested_fix;
    std::optional<std::uint32_t> line;
    std::optional<std::uint32_t> column;
};
// A finding without a location drops the `line` and `column` keys altogether, while
// `suggested_fix` is not marked that way and keeps its key.
KL_RECORD(CheckItem, "CheckItem",
          KL_FIELD("severity", severity),
          KL_FIELD("code", code),
          KL_FIELD("path", path),
          KL_FIELD("message", message),
          KL_FIELD("suggested_fix", suggested_fix),
          KL_FIELD("line", line).omit_if_absent(),
          KL_FIELD("column", column).omit_if_absent());

// Filled from the report's own counters, not by counting the items in `checks`.
struct CheckSummary {
    std::uint32_t errors = 0;
    std::uint32_t warnings = 0;
    std::uint32_t info = 0;
};
KL_RECORD(CheckSummary, "CheckSummary",
          KL_FIELD("errors", errors),
          KL_FIELD("warnings", warnings),
          KL_FIELD("info", info));

struct TemplatesCheckData {
    std::string species;  // as typed
    bool compliant = false;
    std::vector<CheckItem> checks;
    CheckSummary summary;
};
KL_RECORD(TemplatesCheckData, "TemplatesCheckData",
          KL_FIELD("species", species),
          KL_FIELD("compliant", compliant),
          KL_FIELD("checks", checks),
          KL_FIELD("summary", summary));

// The last branch takes every severity other than error and warn, so a newly added one would be
// shown as "info" until it gets a case here. The printed word is "warning", although the
// enumerator is `warn`.
const char* severity_word(Severity s) {
    return s == Severity::error ? "error" : s == Severity::warn ? "warning" : "info";
}

CheckItem check_item(const validator::ValidationFinding& f) {
    // Positional, so the order has to follow the members of CheckItem; line and column start empty
    // and are set below when there is a location.
    CheckItem item{severity_word(f.severity), f.rule_id, f.path, f.message, f.suggested_fix, std::nullopt, std::nullopt};
    if (f.location) {
        item.line = f.location->line;
        item.column = f.location->column;
    }
    return item;
}

}  // namespace

// Looks the species up before loading the contract, so an unknown species is reported as such even
// when the contract could not be loaded. A contract that fails to load is thrown to the caller
// rather than turned into an answer here.
Answer run_check(Context&, const CheckArgs& args) {
    constexpr const char* kCommand = "templates.check";
    auto found = ::kl::templates::locate_template_by_slug(args.species, args.templates_dir);
    if (!found)
        return failure_answer(kCommand, args.json, output::ErrorCode::TemplateNotFound,
                              fmt::format("no local template found for species `{}`", args.species));
    validator::ContractIr contract;
    try {
        contract = validator::load_embedded_contract();
    } catch (kl::Error& e) {
        throw std::move(e).context("failed to load bundled contract IR");
    }
    // The parsed template and the raw bytes must belong to the same file; both come from the one
    // lookup above.
    const auto report = validator::validate_template_text(found->template_, contract, found->bytes);

    TemplatesCheckData data;
    data.species = args.species;
    // With 0 errors and 2 warnings this is true by default and false under --strict. A single
    // error makes it false either way, and info findings have no influence.
    data.compliant = report.errors == 0 && (!args.strict || report.warnings == 0);
    for (const auto& f : report.findings) data.checks.push_back(check_item(f));
    data.summary = {report.errors, report.warnings, report.info};

    // Also the way out for a template that is not compliant, so a script has to read `compliant`
    // instead of relying on the command failing.
    return success_answer(kCommand, args.json, records::to_yaml_value(data), [&] {
        // Paths and messages carry texts of the template file: their control
        // characters are shown escaped.
        std::string out = fmt::format("Checking `{}` ({}): {} error(s), {} warning(s), {} info\n",
                                      terminal_safe(args.species),
                                      terminal_safe(::kl::templates::display_path(found->path)), report.errors,
                                      report.warnings, report.info);
        // The human text shows severity, code and message only; a finding's path, suggested fix
        // and position are found in the JSON output.
        for (const auto& item : data.checks)
            out += fmt::format("  [{}] {} — {}\n", item.severity, terminal_safe(item.code),
                               terminal_safe(item.message));
        out += fmt::format("Compliant: {}\n", data.compliant);
        return out;
    });
}

}  // namespace kl::cli::templates
