/*
 * Takes a deploy from template source to the template the later phases render. The text is loaded
 * and parsed into `run.tpl`, an applying run then records its identity and snapshot, and
 * validation checks it against the contract it stores in `run.contract`. Archetype defaults and
 * the profile then change `run.tpl` in place, in that order, while `run.loaded.text` stays as
 * loaded. The order matters: the defaults need the contract, and the hash and snapshot need the
 * loaded text.
 */
#include "deploy/pipeline/template_phases.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/terminal_safe.hpp"
#include "deploy/archetype_defaults.hpp"
#include "deploy/pipeline/deploy_run.hpp"
#include "deploy/inputs.hpp"
#include "deploy/render/storage.hpp"
#include "deploy/reporter.hpp"
#include "deploy/storage_base.hpp"
#include "manifest/paths.hpp"
#include "output/style.hpp"
#include "playbook/v3/profile_merge/apply.hpp"
#include "playbook/v3/template_io.hpp"
#include "playbook/v3/validator/contract.hpp"
#include "playbook/v3/validator/core.hpp"
#include "records/record.hpp"

namespace kl::deploy {

namespace fs = std::filesystem;
namespace style = kl::style;

void load_template_phase(DeployRun& run) {
    const DeployArgs& args = run.args;
    run.loaded = kl::templates::load_template_with_failover(kl::templates::source_setup(run.roots), args.source,
                                                            args.species, args.templates_dir,
                                                            args.channel == kl::templates::TemplateChannel::all,
                                                            args.offline);
    const auto& freshness = run.loaded.freshness;
    // Only the unverified offline case warns; the run goes on with the template that was loaded.
    if (freshness.kind == kl::templates::TemplateFreshness::Kind::unverified_offline)
        run.reporter.warn(fmt::format(
            "{} catálogo indisponível ({}); template `{}` carregado de {} — freshness=unverified-offline\n",
            style::yellow("warn:"), kl::terminal_safe(freshness.reason), kl::terminal_safe(args.species),
            kl::terminal_safe(freshness.path)));
    // The raw text stays in `run.loaded` next to the parsed form, since hashing, the snapshot and
    // validation all read it again.
    run.tpl = kl::with_context(fmt::format("failed to parse v3 template `{}`", args.species),
                               [&] { return kl::playbook::v3::read_template_text(run.loaded.text); });
}

namespace {

// Only the names go into the idempotency key, so a changed secret value leaves the key as it was,
// while adding or renaming a secret alters its input.
std::vector<std::string> secret_names(const kl::playbook::v3::TemplateV3& t) {
    std::vector<std::string> names;
    for (const auto& [name, secret] : t.secrets) names.push_back(name);
    return names;
}

// The text as loaded, so a later run (or an operator) sees exactly what this
// one deployed; readable by the owner alone, like the record beside it.
void write_template_snapshot(const DeployRun& run) {
    kl::with_context("gravando o snapshot do template", [&] {
        const fs::path dir = kl::manifest::instance_dir(run.roots.home, run.args.instance_uid);
        std::error_code ec;
        // The error_code overload reports failure through `ec`, which becomes a kl::Error carrying
        // the system's message; a directory that already exists is no error.
        fs::create_directories(dir, ec);
        if (ec) throw kl::Error(ec.message()).context(fmt::format("criando {}", dir.string()));
        const fs::path target = dir / "template.yaml";
        try {
            kl::write_file_atomic(target, run.loaded.text, 0600);
        } catch (kl::Error& e) {
            // Named by the step that failed, with the system's words under
            // it: the temporary file (its own name) while it is written, the
            // snapshot once it is put in place.
            const kl::FileFailure* failed = e.payload<kl::FileFailure>();
            // Without a FileFailure payload the failed step is unknown, so the original error is
            // kept and only the target path is added.
            if (!failed) throw std::move(e).context(fmt::format("gravando {}", target.string()));
            const bool published = failed->step == kl::FileStep::rename || failed->step == kl::FileStep::sync_dir;
            // A new error is built from the cause alone, so the chain holds the system's words and
            // one path instead of the writer's own message.
            throw kl::Error(failed->cause)
                .context(published ? fmt::format("publicando {}", target.string())
                                   : fmt::format("gravando {}", failed->path.string()));
        }
    });
}

}  // namespace

// Runs before validate, so a template that fails validation has already been recorded and saved as
// the snapshot. The runner calls it only when applying, which is what makes dereferencing
// `run.record` valid.
void record_template_step(DeployRun& run) {
    const auto& record = *run.record;
    const auto& t = run.tpl;
    const std::string& uid = run.args.instance_uid;

    ReusedInputs inputs = reuse_inputs(t, record.inputs, run.args.input);
    if (!inputs.reused.empty() && run.human())
        run.reporter.warn(fmt::format("{} reaproveitando input(s) do último deploy de `{}`: {}\n",
                                      style::cyan("info:"), uid, fmt::join(inputs.reused, ", ")));
    // Must come before the key is computed: the key and the later phases then see the effective
    // inputs, including those reused from the last deploy.
    run.args.input = std::move(inputs.effective);

    // The prefix and the hex digest give 7 + 64 = 71 characters, taken over the loaded text and
    // not the parsed template.
    run.template_hash = "sha256:" + kl::sha256_hex(run.loaded.text);
    const std::string key = idem_key(run.template_hash, run.args.input, run.args.profile, secret_names(t));
    // An empty stored key means there is nothing to compare with, so a first deploy prints no
    // upgrade notice. A different key only informs; the deploy continues.
    if (!record.idem_key.empty() && record.idem_key != key && run.human())
        run.reporter.warn(fmt::format("{} instance `{}` idem_key diverged from prior deploy — treating as upgrade\n",
                                      style::cyan("info:"), uid));

    const std::string archetype(kl::records::enum_name(t.identity.archetype));
    // The slug becomes a directory of the host: it must be one plain path
    // component before it is joined into the storage base.
    const std::string& slug = kl::safe_component(t.identity.slug, "template slug");
    // Computed outside the save, so an error up to here leaves the record without the new key.
    std::string storage_base = compute_storage_base(run.roots, archetype, slug, uid);
    run.record.save([&](kl::manifest::DeployRecord& r) {
        r.idem_key = key;
        r.template_ref = kl::manifest::TemplateRef{
            run.template_hash,
            run.args.source == kl::templates::TemplateLoadSource::remote ? "remote" : "local",
            std::string(run.loaded.freshness.text()),
        };
        r.archetype = archetype;
        r.storage_base = std::move(storage_base);
    });

    write_template_snapshot(run);
}

void validate_phase(DeployRun& run) {
    // Kept on the run because the archetype steps and the spec rendering read the same contract
    // later.
    run.contract = kl::with_context("failed to load bundled contract IR",
                                    [] { return kl::validator::load_embedded_contract(); });
    const auto report = kl::validator::validate_template_text(run.tpl, run.contract, run.loaded.text);
    if (report.errors == 0) {
        // Host paths are checked only once the report has no errors.
        check_bind_host_paths(run.tpl.storage);
        return;
    }
    if (run.human()) {
        std::string text = fmt::format("{} validate found {} error(s) — aborting deploy\n",
                                       style::bold(style::red("ERROR")), report.errors);
        for (const auto& f : report.findings) {
            // Findings of other severities are passed over, so the list matches the error count in
            // the headline.
            if (f.severity != kl::validator::Severity::error) continue;
            const std::string at =
                f.location ? fmt::format(" at line {}, col {}", f.location->line, f.location->column) : "";
            // The path and message quote the template's own text.
            text += fmt::format("  [{}] {}{} :: {}\n", f.rule_id, kl::terminal_safe(f.path), at,
                                kl::terminal_safe(f.message));
        }
        run.reporter.warn(text);
    }
    // Thrown in every output format; only human output gets the list of findings first.
    throw kl::Error(fmt::format("validation failed for species `{}`", run.args.species));
}

// True means skip: with no contract entry for the archetype there are no defaults to apply. Valid
// only after validate has filled `run.contract`.
bool archetype_unknown_to_contract(const DeployRun& run) {
    return !run.contract.archetypes.contains(std::string(kl::records::enum_name(run.tpl.identity.archetype)));
}

void apply_archetype_defaults_phase(DeployRun& run) {
    kl::with_context("failed to apply archetype defaults", [&] { apply_archetype_defaults(run.tpl, run.contract); });
}

bool no_profile(const DeployRun& run) { return !run.args.profile; }

void apply_profile_phase(DeployRun& run) {
    // The dereference relies on the runner having skipped this phase through no_profile when no
    // profile was given.
    const std::string& name = *run.args.profile;
    kl::with_context(fmt::format("failed to apply profile `{}`", name),
                     [&] { kl::profile_merge::apply_profile(run.tpl, name); });
}

}  // namespace kl::deploy
