/*
 * Lists, shows and deletes saved manifests as text. run_manifests looks at which command the
 * variant holds and calls list, show or remove, each writing to the stream it was given. Deletion
 * asks its question through the ConfirmFn passed in, so a caller can answer without a terminal.
 * Failures travel up as exceptions, and the entry in kl::cli supplies standard output and the
 * default question on the terminal.
 */
#include "cli/v2/manifests.hpp"

#include "cli/commands.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <variant>
#include <optional>
#include <system_error>

#include "core/error.hpp"
#include "core/files.hpp"
#include "manifest/deploy_lock.hpp"
#include "manifest/paths.hpp"
#include "manifest/storage.hpp"
#include "output/style.hpp"

namespace kl::cli::v2 {

namespace fs = std::filesystem;
namespace st = kl::style;

namespace {

// Appends the sign n times because it takes three bytes in UTF-8, while the fill constructor of
// std::string repeats a single char: rule(40) is 40 signs but 120 bytes.
std::string rule(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "\u2500";
    return s;
}

void list(std::ostream& out) {
    out << st::bold_cyan("Saved manifests:") << "\n";
    auto summaries = kl::manifest::list_manifests_with_status();
    if (summaries.empty()) {
        out << "  " << st::yellow("No manifests found.") << "\n";
        return;
    }
    for (const auto& s : summaries) {
        const std::string& status = s.state.status;
        out << "  " << st::cyan(s.instance.id) << " - " << s.instance.name << " (" << s.template_.id << ") ["
            << (status == "running" ? st::green(status) : st::red(status)) << "]\n";
    }
}

void show(const std::string& id, std::ostream& out) {
    kl::safe_component(id, "manifest id");
    auto m = kl::manifest::load_manifest(id);
    out << st::bold_green("Manifest Details") << "\n";
    out << rule(40) << "\n";
    out << "  ID:        " << st::cyan(m.instance.id) << "\n";
    out << "  Name:      " << m.instance.name << "\n";
    out << "  Template:  " << m.template_.id << "\n";
    out << "  Created:   " << m.instance.created_at << "\n";
    out << "\n" << st::bold_green("Container") << "\n";
    out << "  Name:      " << m.container.name << "\n";
    out << "  Image:     " << m.container.image << "\n";
    out << "\n" << st::bold_green("Connection") << "\n";
    out << "  Host:      " << m.connection.host << "\n";
    out << "  Port:      " << m.connection.port << "\n";
    out << "  Network:   " << m.connection.network << "\n";
    out << "\n" << st::bold_green("State") << "\n";
    out << "  Status:    " << m.state.status << "\n";
    out << "  Health:    " << m.state.health << "\n";
}

void remove(const manifests::Delete& args, std::ostream& out, const ConfirmFn& confirm) {
    // Has to come before the id is joined to manifests_dir, since an id such as "../x" would name
    // a path outside it. The return value is not used, so a refusal has to arrive as an exception.
    kl::safe_component(args.id, "manifest id");
    // With force the question is not asked at all. Existence is looked up only after a yes, and a
    // no is a normal return, so the exit status stays 0.
    if (!args.force &&
        !confirm(fmt::format("Delete manifest '{}'? (container will NOT be removed)", args.id))) {
        out << st::yellow("Cancelled.") << "\n";
        return;
    }
    fs::path path = kl::manifest::manifests_dir() / args.id;
    std::error_code ec;
    // symlink_status does not follow links, so a link counts as a link and not as a directory: no
    // lock is taken for it, and remove_all removes the link and leaves its target.
    auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) throw Error(fmt::format("Manifest not found: {}", args.id));

    // An instance directory is removed only while no deploy, undeploy or env
    // change holds it: the lock is taken here and kept until the removal ends.
    std::optional<kl::manifest::DeployLock> lock;
    if (fs::is_directory(status)) lock = kl::manifest::DeployLock::acquire(kl::manifest::home_dir(), args.id);

    fs::remove_all(path, ec);
    if (ec) throw Error(fmt::format("{}: {}", path.string(), ec.message()));
    out << st::green("\u2713") << " Manifest '" << args.id << "' deleted.\n";
}

}  // namespace

bool confirm_on_terminal(const std::string& question) {
    // The question goes to standard error and the answer comes from standard input, so both have
    // to be terminals; standard output may be redirected.
    if (!::isatty(STDIN_FILENO) || !::isatty(STDERR_FILENO))
        throw Error("cannot ask for confirmation: standard input is not a terminal (use --force)");
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    // End of input is an error and not a "no"; an empty line is a "no".
    if (!std::getline(std::cin, answer)) throw Error("cannot ask for confirmation: standard input closed");
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

int run_manifests(const ManifestsCommand& command, std::ostream& out, const ConfirmFn& confirm) {
    if (std::holds_alternative<manifests::List>(command)) list(out);
    if (auto* s = std::get_if<manifests::Show>(&command)) show(s->id, out);
    if (auto* d = std::get_if<manifests::Delete>(&command)) remove(*d, out, confirm);
    return 0;
}

}  // namespace kl::cli::v2

namespace kl::cli {

int run_manifests(ManifestsCommand command) { return v2::run_manifests(command, std::cout); }

}  // namespace kl::cli
