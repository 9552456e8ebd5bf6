// kestrolane: deploys and operates application instances as Docker
// containers behind a Traefik reverse proxy.

#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/dispatch.hpp"
#include "cli/startup.hpp"

int main(int argc, char** argv) {
    kl::startup::prepare_process();
    std::vector<std::string> args(argv, argv + argc);
    return kl::startup::run(
        args, [](const std::vector<std::string>& a) { return kl::cli::parse_command_line(a); },
        [](kl::cli::Cli cli) { return kl::cli::dispatch(std::move(cli)); });
}
