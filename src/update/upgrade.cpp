#include "update/upgrade.hpp"
#include "update/update.hpp"

#include <fmt/core.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "api/client.hpp"
#include "api/template.hpp"
#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "core/text_lines.hpp"
#include "deploy/readiness/gates.hpp"
#include "docker/common.hpp"
#include "docker/container_document.hpp"
#include "docker/runtime.hpp"
#include "manifest/deploy_lock.hpp"
#include "manifest/storage.hpp"
#include "manifest/timestamps.hpp"
#include "output/style.hpp"
#include "prompt/prompt.hpp"
#include "update/carried.hpp"
#include "update/set_aside.hpp"
#include "update/upgrade_plan.hpp"
#include "update/upgrade_target.hpp"

namespace kl::update {

namespace {

using output::ErrorCode;
using output::OutputError;
namespace style = kl::style;

std::uint64_t millis_between(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
    if (end < start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

class PhaseTracker {
public:
    explicit PhaseTracker(std::function<std::chrono::steady_clock::time_point()> now) : now_(std::move(now)) {}

    void start(std::string name) {
        complete();
        current_ = std::move(name);
        started_ = now_();
    }
    void complete() { finish("completed", std::nullopt); }
    void fail(std::string message) { finish("failed", std::move(message)); }
    void skip_backup() { records_.push_back({"backup", "skipped", std::nullopt, 0}); }
    const std::optional<std::string>& current() const { return current_; }
    const std::vector<observe::PhaseRecord>& records() const { return records_; }

private:
    void finish(const char* status, std::optional<std::string> error) {
        if (!current_) return;
        records_.push_back({*current_, status, std::move(error), millis_between(started_, now_())});
        current_.reset();
    }
    std::function<std::chrono::steady_clock::time_point()> now_;
    std::optional<std::string> current_;
    std::chrono::steady_clock::time_point started_;
    std::vector<observe::PhaseRecord> records_;
};

std::string utc_stamp(kl::time::Timestamp t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

// A port as Docker writes it: 1 to 65535 in decimal, without sign or
// leading zero. Anything else was not written by Docker, and a port 0 would
// make the recreated container fail or publish somewhere else.
std::optional<std::uint16_t> port_number(std::string_view text) {
    unsigned v = 0;
    if (text.empty() || text.front() == '0') return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// One run of the upgrade: the state the steps share.
class Run {
public:
    Run(const UpgradeOptions& o, UpgradeHost& h) : opt(o), host(h), phases(h.monotonic), started(h.monotonic()) {}

    // In a machine format every failure ends in its envelope, the errors
    // of the steps (a Docker time limit, an unreadable record) included.
    UpgradeResult run() {
        try {
            return go();
        } catch (const Error& e) {
            if (!host.machine) throw told_what_puts_back(e);
            return thrown(e);
        } catch (const std::exception& e) {
            // A failure of the library beneath (a file system's, say) ends
            // in the envelope too, in its own words.
            if (!host.machine) throw told_what_puts_back(Error(e.what()));
            return thrown(Error(e.what()));
        }
    }

private:
    UpgradeResult go();
    UpgradeResult thrown(const Error& e);
    // `e` as the operator reads it: while a run's record of the container
    // it set aside stands, the error names that container and the command
    // that puts it back (the envelope's suggestion in a machine format).
    Error told_what_puts_back(const Error& e) const;
    // Takes the instance's lock for the rest of the run and reads the
    // manifest again under it; the refusal when another run holds it.
    std::optional<UpgradeResult> hold_instance();
    // The deployment as its manifest says now.
    void reread_manifest();
    void say(std::string_view text) {
        if (!host.machine) host.out(text);
    }
    UpgradeResult failure(OutputError error) {
        UpgradeResult r;
        r.error = std::move(error);
        r.status = 1;
        return r;
    }
    UpgradeResult success(std::string action) {
        UpgradeResult r;
        UpgradeData d;
        d.target = opt.target;
        d.manifest_id = current.uid;
        d.current_version = current.version;
        d.available_version = new_version;
        d.action = std::move(action);
        d.phases = phases.records();
        d.duration_ms = millis_between(started, host.monotonic());
        r.data = std::move(d);
        return r;
    }
    UpgradeResult ended_in_text(int status) {
        UpgradeResult r;
        r.status = status;
        return r;
    }

    UpgradeResult resolve_failure(const TargetResolution& resolution);
    // `mounts`: the container's, as read for the plan.
    UpgradeResult execute(bool backup, const std::vector<TypedMount>& mounts);
    void backup_named_volumes(const std::vector<TypedMount>& mounts);
    // Puts the previous container back under its name; false (with what is
    // left said in `left`) when Docker did not let it.
    bool rollback(bool stop_first, std::string& left);
    UpgradeResult rollback_failed(const std::string& why, const std::string& left);
    // A run that `why` ended once the replacement was made: the previous
    // container put back, the failure told (`own`: the error's own code).
    UpgradeResult rolled_back_after(const std::string& why, const OutputError* own);
    UpgradeResult update_manifest(const std::string& new_id, bool kept);
    // What a killed run left of its replacement, mended before anything
    // else: the previous container put back (the run goes on), or the
    // replacement that had passed its check recorded (the run ends there).
    std::optional<UpgradeResult> recover_interrupted();
    void forget_set_aside();

    const UpgradeOptions& opt;
    UpgradeHost& host;
    // Held from before the first change to the end of the run.
    std::optional<manifest::DeployLock> lock;
    PhaseTracker phases;
    std::chrono::steady_clock::time_point started;
    CurrentDeployment current;
    std::string new_version;
    std::string new_image;
    bool version_changes = false;
    // What Docker gives the deployment's container to stop before it kills
    // it: its own stop time-out, as a plain `docker stop` gives it.
    std::chrono::seconds stop_grace{10};
};

UpgradeResult Run::resolve_failure(const TargetResolution& resolution) {
    if (const auto* nf = std::get_if<TargetNotFound>(&resolution)) {
        phases.fail("manifest not found");
        std::string note = nf->listing_note ? fmt::format(" (a listagem v2 não pôde ser lida: {})", *nf->listing_note) : "";
        say(fmt::format("{} No manifest found for '{}'{}\n", style::red("✗"), terminal_safe(opt.target),
                        terminal_safe(note)));
        say("  Use 'kestrolane manifests list' to see available deployments.\n");
        auto e = OutputError::make(ErrorCode::ManifestNotFound, fmt::format("no manifest found for '{}'{}", opt.target, note))
                     .with_detail("target", opt.target)
                     .with_suggestion("kestrolane manifests list");
        if (nf->listing_note) e = std::move(e).with_detail("v2_ilegivel", *nf->listing_note);
        return failure(std::move(e));
    }
    if (const auto* amb = std::get_if<TargetAmbiguous>(&resolution)) {
        phases.fail("alvo ambíguo");
        std::string candidates = fmt::format("{}", fmt::join(amb->uids, ", "));
        const std::string message = fmt::format("`{}` responde por mais de uma instância: {}", opt.target, candidates);
        say(fmt::format("{} {}\n", style::red("✗"), terminal_safe(message)));
        say("  Informe o instance_uid ou o nome do container.\n");
        return failure(OutputError::make(ErrorCode::InvalidInput, message)
                           .with_detail("target", opt.target)
                           .with_detail("candidatos", candidates)
                           .with_suggestion("informe o instance_uid ou o nome do container"));
    }
    const auto& nv = std::get<TargetWithoutVersion>(resolution);
    phases.fail("instância sem deploy bem-sucedido");
    const std::string message = fmt::format("`{}` não tem versão corrente: nenhum deploy bem-sucedido registrado", nv.uid);
    say(fmt::format("{} {}\n", style::red("✗"), terminal_safe(message)));
    return failure(OutputError::make(ErrorCode::InvalidInput, message)
                       .with_detail("target", opt.target)
                       .with_suggestion("kestrolane deploy --species ... --apply"));
}

UpgradeResult Run::go() {
    // The target is whatever was typed: echoed with its control characters escaped.
    say(fmt::format("{} {}\n", style::cyan("→ Upgrading:"), style::bold_cyan(terminal_safe(opt.target))));

    phases.start("lookup_manifest");
    auto resolution = resolve_upgrade_target(opt.target, host.home, host.docker, host.err);
    if (!std::holds_alternative<CurrentDeployment>(resolution)) return resolve_failure(resolution);
    current = std::get<CurrentDeployment>(std::move(resolution));
    phases.complete();
    // A dry run changes nothing and takes no lock.
    if (!opt.dry_run && current.origin == DeploymentOrigin::manifest)
        if (auto refused = hold_instance()) return std::move(*refused);
    say(style::bold_green("Current deployment:") + "\n");
    // What the records and the server say is outside text: echoed escaped.
    say(fmt::format("  Species:  {}\n  Version:  {}\n  Image:    {}\n\n", terminal_safe(current.species),
                    terminal_safe(current.version), terminal_safe(current.image)));

    // A dry run changes nothing, an interrupted run's leftovers included.
    if (!opt.dry_run && current.origin == DeploymentOrigin::manifest)
        if (auto ended = recover_interrupted()) return std::move(*ended);

    if (!host.docker.container_exists(current.container)) {
        say(fmt::format("{} Container '{}' not found!\n", style::red("✗"), terminal_safe(current.container)));
        say(fmt::format("  Use 'kestrolane update {}' to recreate it first.\n", terminal_safe(opt.target)));
        return failure(OutputError::make(ErrorCode::ContainerNotFound,
                                         fmt::format("container '{}' does not exist", current.container))
                           .with_detail("container", current.container)
                           .with_suggestion(fmt::format("kestrolane update {}", opt.target)));
    }

    phases.start("fetch_template");
    api::ApiClient client = host.api_client();
    api::TemplateFetch fetched;
    try {
        fetched = client.fetch_template(current.species, std::nullopt);
    } catch (const Error& e) {
        phases.fail(e.message());
        say(fmt::format("{} Failed to fetch template: {}\n", style::red("✗"), terminal_safe(e.message())));
        return failure(OutputError::make(ErrorCode::ApiError, fmt::format("failed to fetch template: {}", e.message())));
    }
    if (fetched.kind == api::TemplateFetch::Kind::multiple_versions) {
        phases.fail("multiple template versions available");
        say(fmt::format("{} Multiple versions available for '{}':\n", style::yellow("!"),
                        terminal_safe(current.species)));
        for (const auto& v : fetched.available_versions) say(fmt::format("  - {}\n", terminal_safe(v)));
        say(fmt::format("  Use: kestrolane deploy --species {} --version <version>\n", terminal_safe(current.species)));
        return failure(OutputError::make(ErrorCode::TemplateInvalid,
                                         fmt::format("multiple versions available for '{}'", current.species))
                           .with_detail("versions", fmt::format("{}", fmt::join(fetched.available_versions, ",")))
                           .with_suggestion(fmt::format("kestrolane deploy --species {} --version <version>",
                                                        current.species)));
    }
    phases.complete();
    const api::ApiTemplate& tmpl = fetched.template_;
    new_version = tmpl.served_version && !tmpl.served_version->empty() ? *tmpl.served_version : tmpl.version;
    new_image = tmpl.image.ref;
    say(style::bold_green("Available version:") + "\n");
    say(fmt::format("  Version:  {}\n  Image:    {}\n\n", terminal_safe(new_version), terminal_safe(new_image)));

    // Versions are compared as texts: no order between them is assumed.
    if (current.version == new_version && !opt.force) {
        say(fmt::format("{} You are already on the latest version: {}\n", style::green("✓"),
                        terminal_safe(current.version)));
        say("  Use --force to upgrade anyway (e.g., to refresh the image).\n");
        return success("skipped");
    }
    version_changes = current.version != new_version;
    if (!version_changes) {
        say(style::yellow("Force refresh of the same version") + "\n\n");
    } else {
        say(fmt::format("Upgrade: {} → {}\n\n", style::yellow(terminal_safe(current.version)),
                        style::green(terminal_safe(new_version))));
        say(style::yellow("⚠ Warning: Upgrading may involve breaking changes.") + "\n");
        say("  Make sure your application is compatible with the new version.\n\n");
    }

    bool backup = !opt.skip_backup;
    if (!host.machine && !opt.dry_run && !opt.skip_backup) {
        auto choice = prompt::choose(*host.prompt, "Create backup of volumes?",
                                     {"Yes, create backup before upgrading (recommended)", "No, skip backup", "Cancel"},
                                     0);
        if (choice == 2) {
            say(style::yellow("Cancelled.") + "\n");
            return ended_in_text(0);
        }
        backup = choice == 0;
    }

    auto mounts = inspect_typed_mounts(host.docker, current.container);
    auto plan = build_upgrade_plan(current.image, new_image, current.version, new_version, mounts, tmpl);
    if (opt.dry_run) {
        UpgradeResult r;
        r.plan = dry_run_document(plan);
        return r;
    }

    if (current.origin == DeploymentOrigin::deploy_record) {
        const std::string message = fmt::format(
            "`{}` é uma instância v3: a execução do upgrade ainda não passa pelo pipeline de deploy. Use `kestrolane "
            "deploy --species {} --instance-uid {} --apply`. O planejamento (--dry-run) funciona.",
            current.uid, current.species, current.uid);
        say(fmt::format("{} {}\n", style::yellow("!"), terminal_safe(message)));
        return failure(OutputError::make(ErrorCode::InvalidInput, message)
                           .with_detail("target", opt.target)
                           .with_detail("origem", "v3")
                           .with_suggestion(fmt::format("kestrolane deploy --species {} --instance-uid {} --apply",
                                                        current.species, current.uid)));
    }
    return execute(backup, mounts);
}

void Run::backup_named_volumes(const std::vector<TypedMount>& mounts) {
    phases.start("backup");
    say("\n" + fmt::format("{} Creating backup...\n", style::cyan("→")));
    std::vector<std::string> names;
    for (const auto& m : mounts)
        if (m.kind == "volume" && !m.source.empty()) names.push_back(m.source);
    if (names.empty()) say("  No named volumes to backup.\n");
    std::vector<std::string> failed;
    for (const auto& vol : names) {
        const std::string backup = fmt::format("{}_backup_{}", vol, utc_stamp(host.clock()));
        say(fmt::format("  Backing up: {} → {}\n", style::cyan(terminal_safe(vol)),
                        style::dimmed(terminal_safe(backup))));
        bool ok = false;
        try {
            ok = !host.docker.create_volume(backup) && copy_volume_data(host.docker, host.copy_image, vol, backup);
        } catch (const Error&) {
            ok = false;  // counted as this volume's failure, like a refusal
        }
        if (ok) {
            say(fmt::format("    {} Backup created\n", style::green("✓")));
        } else {
            failed.push_back(vol);
            say(fmt::format("    {} Backup FAILED\n", style::red("✗")));
        }
    }
    if (!failed.empty()) {
        const std::string message =
            fmt::format("backup falhou em {} de {} volume(s): {} — upgrade abortado, nada foi recriado", failed.size(),
                        names.size(), fmt::join(failed, ", "));
        phases.fail(message);
        throw Error(message);
    }
    phases.complete();
}

std::optional<UpgradeResult> Run::hold_instance() {
    try {
        lock = manifest::DeployLock::acquire_existing(host.home, current.uid);
    } catch (const Error& e) {
        const std::string message = chain_text(e);
        say(fmt::format("{} {}\n", style::red("✗"), terminal_safe(message)));
        return failure(OutputError::make(ErrorCode::UnexpectedState, message)
                           .with_detail("target", opt.target)
                           .with_detail("instance", current.uid)
                           .with_suggestion(fmt::format("kestrolane upgrade {} (once the other run has ended)",
                                                        opt.target)));
    }
    reread_manifest();
    return std::nullopt;
}

void Run::reread_manifest() {
    const std::string uid = current.uid;
    current = manifest_deployment(manifest::load_manifest(host.home, uid));
    current.uid = uid;
}

UpgradeResult Run::thrown(const Error& e) {
    const std::string message = chain_text(e);
    const std::optional<std::string> phase = phases.current();
    phases.fail(message);
    const OutputError* own = output::find_output_error(e);
    OutputError error = OutputError::make(own ? own->code : ErrorCode::InternalError, message);
    if (phase) error = std::move(error).with_detail("phase", *phase);
    // A run stopped halfway leaves its record: the next run puts the
    // previous container back or finishes the replacement.
    if (is_safe_component(current.container)) {
        const auto record = set_aside_path(host.home, current.container);
        std::error_code ec;
        if (std::filesystem::exists(record, ec)) {
            error = std::move(error).with_detail("set_aside_record", record.string());
            bool readable = false;
            try {
                readable = load_set_aside(host.home, current.container).has_value();
            } catch (const Error&) {
                readable = false;  // the message names it: the next run would stop on it too
            }
            if (readable) error = std::move(error).with_suggestion(fmt::format("kestrolane upgrade {}", opt.target));
        }
    }
    return failure(std::move(error));
}

Error Run::told_what_puts_back(const Error& e) const {
    if (!is_safe_component(current.container)) return e;
    std::optional<SetAside> record;
    try {
        record = load_set_aside(host.home, current.container);
    } catch (const Error&) {
        return e;  // the error names the record that cannot be read, or the next run does
    }
    if (!record) return e;
    return Error(fmt::format("{}. The previous container is set aside as '{}', and what puts it back is kept in {}: "
                             "once Docker lets it, `kestrolane upgrade {}` puts it back",
                             chain_text(e), record->aside_name, set_aside_path(host.home, current.container).string(),
                             opt.target));
}

std::optional<UpgradeResult> Run::recover_interrupted() {
    SetAsideOwner owner;
    owner.instance_uid = current.uid;
    owner.manifest_id = current.uid;
    if (current.manifest && !current.manifest->container.id.empty())
        owner.known_ids.push_back(current.manifest->container.id);
    owner.key_files_root = manifest::kAssetsRoot;
    SetAsideRecovery recovery = recover_set_aside(host.docker, host.home, current.container, owner);
    if (recovery.outcome == SetAsideOutcome::none) return std::nullopt;
    if (recovery.outcome == SetAsideOutcome::put_back) {
        phases.start("restore_previous");
        phases.complete();
        say(fmt::format("{} Interrupted upgrade: {}\n\n", style::yellow("!"), terminal_safe(recovery.message)));
        return std::nullopt;
    }
    const SetAside& left = *recovery.record;
    phases.start("finish_interrupted");
    phases.complete();
    say(fmt::format("{} Interrupted upgrade: {}\n", style::yellow("!"), terminal_safe(recovery.message)));
    if (!left.image || !left.version) {
        // Set aside by an update's recreation: its manifest change, if any,
        // is what is left to record.
        finish_standing_replacement(host.docker, host.home, left);
        reread_manifest();
        return std::nullopt;
    }
    new_image = *left.image;
    new_version = *left.version;
    version_changes = current.version != new_version;
    std::string new_id;
    if (auto summary = host.docker.inspect_summary(current.container)) new_id = summary->id;
    UpgradeResult result = update_manifest(new_id, false);
    remove_set_aside(host.home, current.container);
    return result;
}

void Run::forget_set_aside() {
    try {
        remove_set_aside(host.home, current.container);
    } catch (const Error& e) {
        // The next run finds the previous container where the record says it
        // is not and ends with a message naming the record.
        say(fmt::format("{} {}\n", style::yellow("⚠"), terminal_safe(e.message())));
    }
}

bool Run::rollback(bool stop_first, std::string& left) {
    const std::string& c = current.container;
    const std::string old = c + "_old";
    if (stop_first) {
        host.docker.stop_container(c, stop_grace);
    }
    // The new container goes only when it is really the one just created
    // under the name: the previous one carries the rollback name.
    if (host.docker.container_exists(c)) host.docker.force_remove(c);
    if (auto refused = host.docker.rename_container(old, c)) {
        left = fmt::format("the previous container is still named '{}' ({})", old, *refused);
        return false;
    }
    // A service the operator had stopped stays stopped, as the put-back
    // after a killed run leaves it.
    bool was_running = true;
    try {
        if (auto record = load_set_aside(host.home, c)) was_running = record->previous_running;
    } catch (const Error&) {
        was_running = true;  // a record that cannot be read: started, as before it existed
    }
    try {
        if (was_running) host.docker.start_container(c);
    } catch (const Error& e) {
        left = fmt::format("the previous container is back as '{}' but did not start ({})", c, e.message());
        return false;
    }
    forget_set_aside();
    return true;
}

UpgradeResult Run::rolled_back_after(const std::string& why, const OutputError* own) {
    const std::optional<std::string> phase = phases.current();
    phases.fail(why);
    say(fmt::format("{} {}\n", style::red("✗"), terminal_safe_lines(why)));
    say(fmt::format("{} Rolling back...\n", style::yellow("→")));
    std::string left;
    if (!rollback(true, left)) return rollback_failed(why, left);
    say(fmt::format("  {} Rolled back to previous version\n", style::yellow("✓")));
    OutputError error = OutputError::make(own ? own->code : ErrorCode::InternalError, why).with_detail("action", "rolled_back");
    if (phase) error = std::move(error).with_detail("phase", *phase);
    return failure(std::move(error));
}

UpgradeResult Run::rollback_failed(const std::string& why, const std::string& left) {
    // The record of the container set aside stays: the next run puts it back.
    const std::string message =
        fmt::format("{}; the rollback did not bring the previous container back: {}; `kestrolane upgrade {}` puts it "
                    "back once Docker lets it",
                    why, left, opt.target);
    say(fmt::format("  {} Rollback failed: {}\n", style::red("✗"), terminal_safe(left)));
    return failure(OutputError::make(ErrorCode::InternalError, message)
                       .with_detail("action", "rollback_failed")
                       .with_detail("container", current.container));
}

UpgradeResult Run::execute(bool backup, const std::vector<TypedMount>& mounts) {
    if (backup) {
        backup_named_volumes(mounts);
    } else {
        phases.skip_backup();
    }

    if (!host.machine) {
        say("\n");
        if (!prompt::confirm(*host.prompt, "Proceed with upgrade?", true)) {
            say(style::yellow("Cancelled.") + "\n");
            return ended_in_text(0);
        }
        say("\n");
    }

    const std::string& c = current.container;
    const std::string old = c + "_old";
    // One inspect tells the configuration carried over and the id of the
    // container set aside.
    const auto document = inspect_container_document(host.docker, c);
    auto snapshot = snapshot_of(host.docker, *document, c);
    stop_grace = own_stop_grace(snapshot.document);
    // What the back-end cannot carry over (its environment included) is
    // named while the deployment still runs as it was.
    host.docker.check_launch(replacement_config(snapshot, mounts, {}, new_image, new_version));

    phases.start("pull");
    say(fmt::format("{} Pulling new image: {}...\n", style::cyan("→"), terminal_safe(new_image)));
    if (auto pull_error = host.docker.pull_whole_error(new_image)) {
        phases.fail(*pull_error);
        // Docker's error output whole; the machine message alone is trimmed.
        say(fmt::format("{} Failed to pull image: {}\n", style::red("✗"), terminal_safe_lines(*pull_error)));
        return failure(OutputError::make(ErrorCode::ImagePullFailed,
                                         fmt::format("failed to pull image: {}", docker::trim(*pull_error))));
    }
    phases.complete();
    say(fmt::format("  {} Image pulled\n", style::green("✓")));

    phases.start("recreate");
    say(fmt::format("{} Renaming current container for rollback...\n", style::cyan("→")));
    const bool was_running = snapshot.status == "running";
    // What puts the previous container back is on disk before it is
    // stopped: a run killed from here on is mended by the next one.
    SetAside set_aside;
    set_aside.container = c;
    set_aside.aside_name = old;
    set_aside.previous_id = document->id();
    set_aside.previous_running = was_running;
    if (auto uid = std::find_if(snapshot.labels.begin(), snapshot.labels.end(),
                                [](const auto& label) { return label.first == "kl_uid"; });
        uid != snapshot.labels.end())
        set_aside.instance_uid = uid->second;
    set_aside.image = new_image;
    set_aside.version = new_version;
    // What the manifest is owed once the replacement stands, written by
    // whichever run finds it so (an update included) as by this one.
    manifest::ManifestConfigUpdate change;
    change.image = new_image;
    change.template_version = new_version;
    set_aside.manifest_change = SetAsideManifestChange{current.uid, std::move(change)};
    save_set_aside(host.home, set_aside);
    host.docker.stop_container(c, stop_grace);
    if (auto refused = host.docker.rename_container(c, old)) {
        forget_set_aside();
        // A leftover "<name>_old" (an earlier run that ended with its logs
        // viewed) holds the rollback name: nothing may be created over the
        // deployment, which is started again as it was.
        std::string restart_note;
        if (was_running) {
            try {
                host.docker.start_container(c);
            } catch (const Error& e) {
                restart_note = fmt::format("; starting '{}' again failed: {}", c, e.message());
            }
        }
        const std::string message = fmt::format(
            "cannot rename '{}' to '{}' for the rollback: {}{}. Remove or rename the leftover '{}' and run the upgrade "
            "again",
            c, old, *refused, restart_note, old);
        phases.fail(message);
        say(fmt::format("{} {}\n", style::red("✗"), terminal_safe(message)));
        return failure(OutputError::make(ErrorCode::ContainerCreateFailed, message)
                           .with_detail("action", "aborted")
                           .with_detail("leftover", old));
    }

    const std::string network = current.manifest->connection.network;
    std::string create_error;
    bool created = false;
    // Whatever ends the run from here on, short of a Docker that stopped
    // answering, is rolled back as a failed creation is.
    try {
        if (host.docker.network_presence(network) != docker::Presence::present) {
            say(fmt::format("{} Creating network '{}'...\n", style::cyan("→"), terminal_safe(network)));
            host.docker.create_network(network, std::nullopt);
        }
        say(fmt::format("{} Creating upgraded container...\n", style::cyan("→")));
        auto replacement = replacement_config(snapshot, mounts, network, new_image, new_version);
        // The image pulled, read once: the command line leaves its own
        // settings to it, and the read-back expects them.
        if (!replacement.image_config) replacement.image_config = host.docker.image_config(new_image);
        // The image pulled above, not pulled again; Docker's own words when
        // it refuses.
        host.docker.launch_held_image(replacement, docker::LaunchTexts::docker_alone);
        created = true;
        if (auto wrong = read_back(host.docker, c, replacement).why) create_error = *wrong;
    } catch (const Error& e) {
        // A Docker that stopped answering cannot be asked to roll back
        // either: its own words end the run, the set-aside record standing
        // for the next upgrade to mend from.
        if (docker::is_no_answer(e)) throw;
        create_error = e.message();
    } catch (const std::exception& e) {
        create_error = e.what();
    }
    if (!create_error.empty()) {
        phases.fail(create_error);
        say(fmt::format("{} Failed to create new container: {}\n", style::red("✗"), terminal_safe_lines(create_error)));
        say(fmt::format("{} Rolling back...\n", style::yellow("→")));
        std::string left;
        if (!rollback(created, left)) return rollback_failed("failed to create upgraded container: " + create_error, left);
        say(fmt::format("  {} Rolled back to previous version\n", style::yellow("✓")));
        return failure(OutputError::make(ErrorCode::ContainerCreateFailed,
                                         fmt::format("failed to create upgraded container: {}", docker::trim(create_error)))
                           .with_detail("action", "rolled_back")
                           .with_detail("phases_count", std::to_string(phases.records().size())));
    }
    phases.complete();
    std::string new_id;
    deploy::GateResult verdict;
    docker::ContainerDiagnosis diagnosis;
    // A replacement that cannot be recorded or judged is rolled back as one
    // found unhealthy is: the previous container held.
    try {
        if (auto summary = host.docker.inspect_summary(c)) new_id = summary->id;
        if (!new_id.empty()) {
            set_aside.replacement_id = new_id;
            set_aside.manifest_change->change.container_id = new_id.substr(0, 12);
            save_set_aside(host.home, set_aside);
        }

        phases.start("health_check");
        say(fmt::format("{} Waiting for container to start...\n", style::cyan("→")));
        // The deploy's own rule, after the wait for the start: a container
        // that crash-loops under the restart policy set above reads as
        // "running" or "restarting" at any one look. The previous container
        // goes only once the new one holds.
        deploy::GateEnv gate_env;
        gate_env.docker = &host.docker;
        gate_env.now = host.monotonic;
        gate_env.sleep = host.sleep;
        gate_env.waits = host.waits;
        verdict = deploy::replacement_verdict(c, gate_env);
        if (verdict.status != deploy::GateStatus::ok) diagnosis = host.docker.diagnose_container(c);
    } catch (const Error& e) {
        if (docker::is_no_answer(e)) throw;
        return rolled_back_after(chain_text(e), output::find_output_error(e));
    } catch (const std::exception& e) {
        return rolled_back_after(e.what(), nullptr);
    }
    if (verdict.status == deploy::GateStatus::ok) {
        phases.complete();
        say(fmt::format("{} Upgrade successful!\n", style::green("✓")));
        host.docker.force_remove(old);
        UpgradeResult done = update_manifest(new_id, false);
        forget_set_aside();
        return done;
    }
    phases.fail(diagnosis.status);
    const std::string unhealthy = fmt::format("upgraded container unhealthy: {}", diagnosis.status);
    auto rolled_back = [&] {
        return failure(OutputError::make(ErrorCode::ContainerUnhealthy, unhealthy)
                           .with_detail("action", "rolled_back")
                           .with_detail("health", diagnosis.health.value_or("unknown"))
                           .with_detail("readiness", verdict.actual));
    };
    if (host.machine) {
        std::string left;
        if (!rollback(true, left)) return rollback_failed(unhealthy, left);
        return rolled_back();
    }
    say(fmt::format("{} New container has problems!\n", style::yellow("⚠")));
    say(fmt::format("  Status: {}\n", style::red(terminal_safe(diagnosis.status))));
    if (diagnosis.health) say(fmt::format("  Health: {}\n", style::red(terminal_safe(*diagnosis.health))));
    say(fmt::format("  Readiness: {} (expected {})\n", style::red(terminal_safe(verdict.actual)),
                    terminal_safe(verdict.expected)));
    std::string logs = host.docker.container_logs(c, 10);
    say("\n" + style::dimmed("Recent logs:") + "\n");
    auto lines = split_lines(logs);
    // The container's logs are outside text: shown escaped.
    for (std::size_t i = 0; i < lines.size() && i < 10; ++i)
        say(fmt::format("  {}\n", style::dimmed(terminal_safe(lines[i]))));
    say("\n");
    auto choice = prompt::choose(*host.prompt, "What would you like to do?",
                                 {"Rollback to previous version", "Keep new version anyway", "View full logs"}, 0);
    if (choice == 0) {
        say(fmt::format("{} Rolling back...\n", style::yellow("→")));
        std::string left;
        if (!rollback(true, left)) return rollback_failed(unhealthy, left);
        say(fmt::format("  {} Rolled back to previous version\n", style::yellow("✓")));
        return ended_in_text(1);
    }
    if (choice == 1) {
        say("  Keeping new version despite issues.\n");
        host.docker.force_remove(old);
        UpgradeResult done = update_manifest(new_id, true);
        forget_set_aside();
        return done;
    }
    std::string full = host.docker.container_logs(c, 100);
    say("\n" + style::green("=== Container Logs ===") + "\n" + terminal_safe_lines(full) + "\n" +
        style::green("=== End Logs ===") + "\n");
    return ended_in_text(0);
}

UpgradeResult Run::update_manifest(const std::string& new_id, bool kept) {
    phases.start("update_manifest");
    // As it stands now, under the lock: only what the upgrade changes is
    // written over it.
    manifest::LocalManifest m = manifest::load_manifest(host.home, current.uid);
    m.template_.version = new_version;
    m.container.image = new_image;
    m.container.id = new_id.substr(0, 12);
    m.instance.updated_at = manifest::record_timestamp(host.clock());
    manifest::write_manifest(host.home, m.instance.id, m);
    phases.complete();
    say("\n" + style::bold_green("Upgrade complete!") + "\n");
    say(fmt::format("  Previous: {} ({})\n", style::dimmed(terminal_safe(current.version)),
                    style::dimmed(terminal_safe(current.image))));
    say(fmt::format("  Current:  {} ({})\n", style::cyan(terminal_safe(new_version)), terminal_safe(new_image)));
    return success(kept ? "kept_with_issues" : version_changes ? "upgrade_completed" : "refresh_completed");
}

}  // namespace

std::optional<docker::PortMapping> parse_published_port(std::string_view token) {
    auto kv = split_key_value(token);
    if (!kv) return std::nullopt;
    const auto slash = kv->first.find('/');
    auto container_port = port_number(std::string_view(kv->first).substr(0, slash));
    const auto colon = kv->second.rfind(':');
    if (!container_port || colon == std::string::npos) return std::nullopt;
    auto host_port = port_number(std::string_view(kv->second).substr(colon + 1));
    if (!host_port) return std::nullopt;
    docker::PortMapping p;
    p.container_port = *container_port;
    p.host_port = *host_port;
    // The protocol stays: a UDP service recreated as TCP would stop answering.
    if (slash != std::string::npos) p.protocol = kv->first.substr(slash + 1);
    if (colon > 0) p.bind = kv->second.substr(0, colon);
    return p;
}

docker::ContainerLaunchConfig replacement_config(const ContainerSnapshot& snapshot,
                                                 const std::vector<TypedMount>& mounts, const std::string& network,
                                                 const std::string& image, const std::string& new_version) {
    docker::ContainerLaunchConfig c;
    c.name = snapshot.name;
    c.image = image;
    c.network = network;
    c.restart_policy = "unless-stopped";
    for (const auto& token : kl::split_whitespace(snapshot.port_bindings))
        if (auto port = parse_published_port(token)) c.ports.push_back(std::move(*port));
    for (const auto& m : mounts)
        if (!m.source.empty()) c.volumes.push_back({m.source, m.destination, !m.read_write});
    for (const auto& entry : snapshot.env)
        if (auto kv = split_key_value(entry)) c.env.push_back(std::move(*kv));
    for (const auto& [key, value] : snapshot.labels)
        c.labels.emplace_back(key, key == "kl_template_version" ? new_version : value);
    carry_container(c, snapshot, network, image == snapshot.image);
    return c;
}

bool copy_volume_data(docker::Runtime& docker, const std::string& image, const std::string& from,
                      const std::string& to, const std::string& mount) {
    return docker
               .run_throwaway(image, {from + ":/source:ro", to + ":" + mount},
                              {"sh", "-c", "cp -a /source/. " + mount + "/"}, std::chrono::minutes(30))
               .exit_code == 0;
}

UpgradeResult run_upgrade(const UpgradeOptions& options, UpgradeHost& host) {
    Run run(options, host);
    return run.run();
}

}  // namespace kl::update
