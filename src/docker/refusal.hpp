#pragma once
// What the docker program prints when the engine refuses one of its
// commands: "Error response from daemon: " and the engine's message, the
// lines a command adds around it, and its exit status. The command line
// back-end passes docker's own answer on; the Engine API back-end words
// every refusal that can reach an operator here, so that one host reads
// one way whichever back-end asked.

#include <string>
#include <string_view>

namespace kl::docker {

// "Error response from daemon: <message>", the message trimmed.
std::string daemon_says(std::string_view engine_message);

// Whether Docker's words (the engine's message, or what the docker program
// printed) say the object asked about is not there: "No such object",
// "No such container", "No such image", "no such volume", "network ... not
// found", in any letter case. Nothing else does, a 404 of another kind (a
// path the engine does not serve) included.
bool says_not_found(std::string_view docker_words);

// The docker commands whose refusals the program reports.
enum class DockerCommand {
    create,
    run,
    // the start of the container a `run` created
    run_start,
    start,
    restart,
    stop,
    rename,
    exec,
    inspect,
    network_create,
    network_connect,
    network_disconnect,
    network_rm,
    volume_create,
    volume_rm,
    pull,
    rm,
};

// How one docker command ended on a refusal: its exit status and its
// standard error as docker writes it (each line ending in "\n").
struct CommandRefusal {
    int exit_code = 1;
    std::string err;
};

// The refusal of `command` for the engine's `message`. `subject` is what
// docker names in a line of its own after the daemon's: the container a
// `start` could not start or a `rename` could not rename (as it was given
// to docker). `run` exits 125, and so does the start of its container but
// for a program that is missing (127) or may not be run (126); every other
// command exits 1.
CommandRefusal refused(DockerCommand command, std::string_view engine_message, std::string_view subject = {});

// The refusal of `command` that docker words itself before it asks the
// engine (a reference it cannot read): `error` as the command prints it.
CommandRefusal refused_by_docker(DockerCommand command, std::string_view error);

// The line `create` and `run` print before pulling an image the engine
// does not hold: "Unable to find image '<reference>' locally", the
// reference as docker pulls it (pulled_image_reference).
std::string unable_to_find_image(std::string_view reference);

// A `create` or `run` whose image the engine did not hold and could not
// pull: the line above, then the pull's error (as `docker pull` prints it:
// the daemon's refusal, or what the pull's progress reported) as the
// command words a refusal.
CommandRefusal refused_pull_for(DockerCommand command, std::string_view reference, std::string_view pull_error);

// `docker exec <container>` without a command: docker refuses it itself,
// before the engine is asked.
CommandRefusal exec_without_command();

// The text a refusal ends a step's message with: its standard error
// without the blanks and line breaks around it.
std::string refusal_text(const CommandRefusal& refusal);

}  // namespace kl::docker
