/*
 * Defines how drift results are serialized, summed up and printed. Statuses of single dimensions
 * are reduced by summarize to one verdict per instance, count_verdicts tallies these into the
 * report, and render_drift_report writes it as JSON, YAML or styled text. The machine formats go
 * through the record definitions, while the human text has its own wording, so a new field or
 * status may need a change in both.
 */
#include "deploy/drift/report.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/terminal_safe.hpp"
#include "output/style.hpp"
#include "records/record.hpp"

namespace kl::drift {

// These words end up in the JSON and YAML output, so renaming one changes what readers of those
// formats see. The human text takes its words from status_word.
KL_DEFINE_ENUM(DriftStatus, "DriftStatus",
    {DriftStatus::ok, "ok"},
    {DriftStatus::drift, "drift"},
    {DriftStatus::skip, "skip"},
    {DriftStatus::indeterminate, "indeterminate"});

KL_DEFINE_RECORD(DriftDimension, "DriftDimension",
    KL_FIELD("dimension", dimension),
    KL_FIELD("status", status),
    KL_FIELD("code", code),
    KL_FIELD("expected", expected),
    KL_FIELD("actual", actual),
    KL_FIELD("detail", detail).with_default().omit_if_empty());

KL_DEFINE_ENUM(DriftSummary, "DriftSummary",
    {DriftSummary::clean, "clean"},
    {DriftSummary::drifted, "drifted"},
    {DriftSummary::indeterminate, "indeterminate"});

KL_DEFINE_RECORD(InstanceDriftReport, "InstanceDriftReport",
    KL_FIELD("instance_uid", instance_uid),
    KL_FIELD("species", species),
    KL_FIELD("state", state),
    KL_FIELD("checked_at", checked_at),
    KL_FIELD("dimensions", dimensions),
    KL_FIELD("summary", summary));

KL_DEFINE_RECORD(DriftReport, "DriftReport",
    KL_FIELD("instances", instances),
    KL_FIELD("clean", clean),
    KL_FIELD("drifted", drifted),
    KL_FIELD("indeterminate", indeterminate));

namespace {

std::string verdict_label(DriftSummary summary) {
    switch (summary) {
        case DriftSummary::drifted: return style::bold_red("DRIFT");
        case DriftSummary::clean: return style::green("clean");
        case DriftSummary::indeterminate: return style::yellow("indeterminate");
    }
    // Reached only by a value outside the enumerators, as each of them returns above.
    return {};
}

std::string status_word(DriftStatus status) {
    switch (status) {
        case DriftStatus::ok: return style::green("ok");
        case DriftStatus::drift: return style::red("drift");
        case DriftStatus::skip: return style::dimmed("skip");
        case DriftStatus::indeterminate: return style::yellow("?");
    }
    return {};
}

std::string human_text(const DriftReport& report) {
    std::string out;
    for (const auto& instance : report.instances) {
        // The record's texts and what Docker, the catalogue or a probe answered.
        out += fmt::format("{} ({}) {} → {}\n", style::bold(kl::terminal_safe(instance.instance_uid)),
                           kl::terminal_safe(instance.species), kl::manifest::deploy_state_display_name(instance.state),
                           verdict_label(instance.summary));
        for (const auto& d : instance.dimensions) {
            // The name and code are padded to line up the columns. The status word is not, because
            // its colour sequences would count towards the width.
            out += fmt::format("  [{}] {:<9} {:<10} esperado: {} | atual: {}\n", status_word(d.status), d.dimension,
                               d.code, kl::terminal_safe(d.expected), kl::terminal_safe(d.actual));
            // terminal_safe runs first and the style goes around its result, so the style's own
            // escape sequences are not put through it.
            if (!d.detail.empty()) out += fmt::format("             {}\n", style::dimmed(kl::terminal_safe(d.detail)));
        }
    }
    out += fmt::format("\n{} limpa(s), {} com drift, {} indeterminada(s)\n", report.clean, report.drifted,
                       report.indeterminate);
    return out;
}

}  // namespace

DriftDimension DriftDimension::make(std::string dimension, DriftStatus status, std::string code, std::string expected,
                                    std::string actual) {
    // `detail` starts empty; a caller that has one sets it on the returned value.
    return {std::move(dimension), status, std::move(code), std::move(expected), std::move(actual), {}};
}

DriftSummary summarize(const std::vector<DriftDimension>& dimensions) {
    const auto any = [&](DriftStatus s) {
        return std::any_of(dimensions.begin(), dimensions.end(), [s](const DriftDimension& d) { return d.status == s; });
    };
    // Drift outranks indeterminate, which outranks the rest: {ok, indeterminate, drift} gives
    // drifted and {ok, indeterminate} gives indeterminate. Skipped dimensions do not weigh, so
    // {ok, skip} is clean, and so is an empty list.
    if (any(DriftStatus::drift)) return DriftSummary::drifted;
    if (any(DriftStatus::indeterminate)) return DriftSummary::indeterminate;
    return DriftSummary::clean;
}

DriftReport count_verdicts(std::vector<InstanceDriftReport> instances) {
    DriftReport report;
    report.instances = std::move(instances);
    // Loops over the report's own list, as the parameter was moved from just above. Each instance
    // adds to one counter, matching its summary.
    for (const auto& instance : report.instances) {
        switch (instance.summary) {
            case DriftSummary::clean: ++report.clean; break;
            case DriftSummary::drifted: ++report.drifted; break;
            case DriftSummary::indeterminate: ++report.indeterminate; break;
        }
    }
    return report;
}

std::string render_drift_report(const DriftReport& report, kl::output::OutputFormat format) {
    switch (format) {
        case kl::output::OutputFormat::json:
            return records::to_json(report, records::JsonLayout::pretty) + "\n";
        case kl::output::OutputFormat::yaml: {
            std::string text = records::to_yaml(report);
            // Adds the newline only when the YAML text lacks one, so the output ends in a line
            // break without gaining a blank line.
            if (text.empty() || text.back() != '\n') text += '\n';
            return text;
        }
        case kl::output::OutputFormat::human: break;
    }
    return human_text(report);
}

}  // namespace kl::drift
