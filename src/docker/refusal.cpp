/*
 * Builds the error text and exit status of a refused docker command from one error line. An engine
 * message first gets the daemon prefix, while docker's own error or a pull's error goes in as it
 * is. These paths meet in worded, which picks the extra lines and the status by command.
 */
#include "docker/refusal.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "docker/common.hpp"
#include "docker/forms.hpp"

namespace kl::docker {

std::string daemon_says(std::string_view engine_message) {
    return "Error response from daemon: " + trim(engine_message);
}

bool says_not_found(std::string_view docker_words) {
    // The leading (?i) covers both alternatives, and the match may sit anywhere, so text already
    // carrying the daemon prefix works too. The network name must be free of blanks.
    static const RE2 pattern(R"((?i)no such (object|container|image|volume|network)|network \S+ not found)");
    return RE2::PartialMatch(docker_words, pattern);
}

namespace {

// The command's refusal around `error`, the line docker prints for what
// failed.
CommandRefusal worded(DockerCommand command, std::string_view error, std::string_view subject) {
    // Trimming first gives one line break at the end whether or not the caller's text had one.
    const std::string said = trim(error) + "\n";
    switch (command) {
        case DockerCommand::run:
            return {125, "docker: " + said + "\nRun 'docker run --help' for more information\n"};
        case DockerCommand::run_start: {
            const auto says = [&](std::string_view text) { return error.find(text) != std::string_view::npos; };
            int status = 125;
            // The order decides when a message holds several of these texts: "no such file or
            // directory" beside "permission denied" gives 127. The search is case-sensitive.
            if (says("executable file not found") || says("no such file or directory"))
                status = 127;
            else if (says("permission denied") || says("is a directory"))
                status = 126;
            return {status, "docker: " + said + "\nRun 'docker run --help' for more information\n"};
        }
        case DockerCommand::start: return {1, said + fmt::format("Error: failed to start containers: {}\n", subject)};
        case DockerCommand::rename:
            return {1, said + fmt::format("Error: failed to rename container named {}\n", subject)};
        // `network rm` reports how its removal ended, as one more line.
        case DockerCommand::network_rm: return {1, said + "exit status 1\n"};
        // These print the error line alone. Without a default label, a compiler's switch warnings
        // can point out a newly added command.
        case DockerCommand::create:
        case DockerCommand::restart:
        case DockerCommand::stop:
        case DockerCommand::exec:
        case DockerCommand::inspect:
        case DockerCommand::network_create:
        case DockerCommand::network_connect:
        case DockerCommand::network_disconnect:
        case DockerCommand::volume_create:
        case DockerCommand::volume_rm:
        case DockerCommand::pull:
        case DockerCommand::rm: break;
    }
    return {1, said};
}

}  // namespace

CommandRefusal refused(DockerCommand command, std::string_view engine_message, std::string_view subject) {
    return worded(command, daemon_says(engine_message), subject);
}

CommandRefusal refused_by_docker(DockerCommand command, std::string_view error) {
    // The empty subject suits commands whose wording names none; start and rename would print it
    // in their closing line.
    return worded(command, error, {});
}

std::string unable_to_find_image(std::string_view reference) {
    return fmt::format("Unable to find image '{}' locally", pulled_image_reference(reference));
}

CommandRefusal refused_pull_for(DockerCommand command, std::string_view reference, std::string_view pull_error) {
    CommandRefusal r = worded(command, pull_error, {});
    // For `run` the result reads "Unable to find image ...", then "docker: " with the pull error,
    // then the help hint; the status stays 125.
    r.err = unable_to_find_image(reference) + "\n" + r.err;
    return r;
}

CommandRefusal exec_without_command() {
    return {1,
            "docker: 'docker exec' requires at least 2 arguments\n\n"
            "Usage:  docker exec [OPTIONS] CONTAINER COMMAND [ARG...]\n\n"
            "See 'docker exec --help' for more information\n"};
}

std::string refusal_text(const CommandRefusal& refusal) { return trim(refusal.err); }

}  // namespace kl::docker
