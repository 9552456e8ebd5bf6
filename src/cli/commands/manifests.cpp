#include "cli/commands/manifests.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/core.h>
#include <optional>
#include <system_error>

#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/terminal_safe.hpp"
#include "docker/runtime.hpp"
#include "manifest/deploy_lock.hpp"
#include "manifest/storage.hpp"
#include "output/style.hpp"
#include "output/table.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, manifests::Show& r) {
    b.field(r.id, positional("id").with_help("Manifest ID (e.g., mysql_abc123)"));
}

template <class B>
void fields(B& b, manifests::Delete& r) {
    b.field(r.id, positional("id").with_help("Manifest ID to delete"));
    b.field(r.force, option("force").with_short('f').with_help("Force deletion without confirmation"));
}

KL_CLI_ARGS(manifests::Show);
KL_CLI_ARGS(manifests::Delete);

namespace manifests {

namespace fs = std::filesystem;
namespace st = kl::style;

namespace {

// What Docker said of the container at this listing: its state, "not
// found" when Docker says it has no such container, "unknown" when Docker
// could not be asked or did not answer. The status stored in the manifest is
// what held when it was written, never the container's state now.
std::string live_status(const kl::manifest::ManifestSummary& s) {
    switch (s.live) {
        case docker::Presence::present: return s.state.status;
        case docker::Presence::absent: return "not found";
        case docker::Presence::unknown: break;
    }
    return "unknown";
}

}  // namespace

Answer run_list(Context& ctx, const List&) {
    std::string out = st::bold_cyan("Saved manifests:") + "\n";
    std::vector<kl::manifest::ManifestSummary> summaries;
    try {
        summaries = kl::manifest::list_manifests_with_status(ctx.roots.home, *ctx.docker);
    } catch (const Error& e) {
        // The heading shows before the failure.
        return Answer::failed_after(std::move(out), "", e);
    }
    if (summaries.empty()) return Answer::text(std::move(out) + "  " + st::yellow("No manifests found.") + "\n");
    for (const auto& s : summaries) {
        const std::string status = live_status(s);
        // The manifest's texts and Docker's state, as they were written.
        const std::string shown_status = terminal_safe(status);
        out += fmt::format("  {} - {} ({}) [{}]\n", st::cyan(terminal_safe(s.instance.id)),
                           terminal_safe(s.instance.name), terminal_safe(s.template_.id),
                           status == "running" ? st::green(shown_status) : st::red(shown_status));
    }
    return Answer::text(std::move(out));
}

Answer run_show(Context& ctx, const Show& args) {
    kl::safe_component(args.id, "manifest id");
    auto m = kl::manifest::load_manifest(ctx.roots.home, args.id);
    // The manifest's texts, as whoever wrote the file left them.
    std::string out = st::bold_green("Manifest Details") + "\n";
    out += output::rule(40) + "\n";
    out += "  ID:        " + st::cyan(terminal_safe(m.instance.id)) + "\n";
    out += "  Name:      " + terminal_safe(m.instance.name) + "\n";
    out += "  Template:  " + terminal_safe(m.template_.id) + "\n";
    out += "  Created:   " + terminal_safe(m.instance.created_at) + "\n";
    out += "\n" + st::bold_green("Container") + "\n";
    out += "  Name:      " + terminal_safe(m.container.name) + "\n";
    out += "  Image:     " + terminal_safe(m.container.image) + "\n";
    out += "\n" + st::bold_green("Connection") + "\n";
    out += "  Host:      " + terminal_safe(m.connection.host) + "\n";
    out += "  Port:      " + std::to_string(m.connection.port) + "\n";
    out += "  Network:   " + terminal_safe(m.connection.network) + "\n";
    out += "\n" + st::bold_green("State") + "\n";
    out += "  Status:    " + terminal_safe(m.state.status) + "\n";
    out += "  Health:    " + terminal_safe(m.state.health) + "\n";
    return Answer::text(std::move(out));
}

Answer run_delete(Context& ctx, const Delete& args) {
    kl::safe_component(args.id, "manifest id");
    if (!args.force &&
        !ctx.confirm(fmt::format("Delete manifest '{}'? (container will NOT be removed)", terminal_safe(args.id))))
        return Answer::text(st::yellow("Cancelled.") + "\n");
    fs::path dir = kl::manifest::manifests_dir(ctx.roots.home);
    fs::path path = dir / args.id;
    auto not_found = [&] { return Error(fmt::format("Manifest not found: {}", args.id)); };
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) throw not_found();
    // A link that leads nowhere names no manifest; it is looked through
    // only to tell that, and is never followed to remove anything.
    if (fs::is_symlink(status) && !fs::exists(fs::status(path, ec))) throw not_found();

    if (!fs::is_directory(status)) {
        // A file or a symbolic link in the instance's place goes itself;
        // what a link points to is never touched.
        if (::unlink(path.c_str()) != 0) {
            if (errno == ENOENT) throw not_found();
            throw Error(std::strerror(errno));
        }
    } else {
        // An instance directory is removed only while no deploy, undeploy or
        // env change holds it. Under the lock it is first renamed aside (a
        // name no listing reads), so that whoever takes the lock next starts
        // a fresh directory instead of losing its files to the removal.
        auto lock = kl::manifest::DeployLock::acquire_existing(ctx.roots.home, args.id);
        if (!lock) throw not_found();
        fs::path aside = dir / fmt::format(".{}.deleting-{}", args.id, ::getpid());
        if (::rename(path.c_str(), aside.c_str()) != 0) {
            if (errno == ENOENT) throw not_found();
            // Nothing moved: the system's text is the whole error.
            throw Error(std::strerror(errno));
        }
        // A lock taker whose path lookup raced the rename may still create a
        // lock file in the directory set aside (it then finds the instance
        // gone): remove again what it added.
        for (int attempt = 0; attempt < 20; ++attempt) {
            ec.clear();
            fs::remove_all(aside, ec);
            if (ec != std::errc::directory_not_empty) break;
        }
        // What could not be removed lies under the name set aside, which no
        // listing shows: only this error tells where it is.
        if (ec) throw Error(fmt::format("{}: {}", aside.string(), ec.message()));
    }
    return Answer::text(st::green("\u2713") + " Manifest '" + terminal_safe(args.id) + "' deleted.\n");
}

}  // namespace manifests
}  // namespace kl::cli
