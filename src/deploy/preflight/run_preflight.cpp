/*
 * Collects the findings of a deploy preflight by appending to a list the caller owns. It loads the
 * adoption record, matches needs to assets, then renders the container specs and hands them to the
 * host checks. Errors from matching and rendering become findings. A failed match lets the run go
 * on, but a failed render ends it, since the host checks work on the specs.
 */
#include <fmt/format.h>

#include "core/error.hpp"
#include "deploy/need_pin.hpp"
#include "deploy/needs/asset_registry.hpp"
#include "deploy/preflight/preflight.hpp"
#include "manifest/adoption_record.hpp"
#include "playbook/v3/template.hpp"
#include "records/record.hpp"

namespace kl::deploy {

namespace {

using needs::AssetMatchError;

NeedMatchProblem problem_of(const kl::Error& e) {
    const AssetMatchError* match = e.payload<AssetMatchError>();
    // A kl::Error need not carry a match payload. Without one it still becomes a finding, under
    // the kind other.
    if (match == nullptr) return NeedMatchProblem::other;
    switch (match->kind) {
        case AssetMatchError::Kind::ambiguous: return NeedMatchProblem::ambiguous;
        case AssetMatchError::Kind::pin_not_found: return NeedMatchProblem::pin_not_found;
        case AssetMatchError::Kind::pin_species_not_allowed: return NeedMatchProblem::species_not_allowed;
        default: return NeedMatchProblem::other;
    }
}

// Whether each need provisioned per instance has exactly one provider to
// take; a successful match is only a pass: provisioning asks again.
void check_needs(std::vector<PreflightFinding>& findings, const PreflightRequest& request,
                 kl::docker::Runtime& runtime) {
    for (const auto& [name, need] : request.tpl->needs) {
        if (!need.per_instance || need.per_instance->on_provision.empty()) continue;
        const auto pin = lookup_need_pin(name, request.need_pins, request.record);
        try {
            // Only whether this call throws matters, so its result is dropped. The try sits inside
            // the loop so that one failing need leaves the rest to be checked.
            needs::discover_assets(runtime, request.adopted_root, kl::records::enum_name(need.need_class), need.options,
                                   pin);
        } catch (const kl::Error& e) {
            findings.push_back(need_match_finding(name, problem_of(e), chain_text(e)));
        } catch (const std::exception& e) {
            findings.push_back(need_match_finding(name, NeedMatchProblem::other, e.what()));
        }
    }
}

}  // namespace

void run_preflight(std::vector<PreflightFinding>& findings, const PreflightRequest& request,
                   kl::docker::Runtime& runtime) {
    // An unreadable record is the pipeline's own finding already.
    std::optional<manifest::AdoptionRecord> adoption;
    try {
        adoption = manifest::AdoptionRecord::load(request.adopted_root, request.instance_uid);
    } catch (const std::exception&) {
    }

    check_needs(findings, request, runtime);

    std::vector<ContainerSpec> specs;
    try {
        specs = request.render();
        // Without a loaded record the specs stay as rendered. A failure here is reported as a
        // failed render, and the return keeps half-changed specs from the host checks.
        if (adoption) request.apply_adoption_overrides(specs, *adoption);
    } catch (const kl::Error& e) {
        findings.push_back(render_failed_finding(e));
        return;
    } catch (const std::exception& e) {
        findings.push_back(render_failed_finding(kl::Error(e.what())));
        return;
    }
    run_host_checks(findings, specs, request.instance_uid, request.flags, runtime);
}

}  // namespace kl::deploy
