/*
 * Prints a readiness report in two parts, Docker first and then the client configuration.
 */
#include "cli/v2/check.hpp"

#include <iostream>

#include "core/error.hpp"
#include "docker/docker.hpp"
#include "output/style.hpp"

namespace kl::cli::v2 {

int run_check(const ApiUrlLoader& load_api_url, std::ostream& out) {
    out << style::cyan("Checking system requirements...") << "\n";
    // Flushed so the label is visible while the Docker check is still running.
    out << "Docker: " << std::flush;
    if (docker::is_available()) {
        // Fetched before "Available" is printed and outside any try, so a failure here leaves the
        // function and the configuration part is not printed.
        std::string version = docker::version();
        out << style::green("Available") << " (" << version << ")\n";
    } else {
        out << style::red("Not available") << "\n";
        out << "  Run 'kestrolane apply' to install Docker via implant.\n";
    }

    out << "Configuration: ";
    std::string api_url;
    bool found = false;
    try {
        api_url = load_api_url();
        // Reached only when the loader returned; a throw leaves `found` false.
        found = true;
    } catch (const std::exception&) {
        // A missing or unreadable configuration is reported as "Not found".
    }
    if (found) {
        out << style::green("Found") << "\n";
        out << "  API URL: " << api_url << "\n";
    } else {
        out << style::yellow("Not found") << "\n";
        out << "  Run 'kestrolane init --api-url <URL> --api-key <KEY>' to configure.\n";
    }
    out << std::flush;
    // Missing Docker or configuration is reported in the text only, not in the exit status.
    return 0;
}

int run_check(const ApiUrlLoader& load_api_url) { return run_check(load_api_url, std::cout); }

}  // namespace kl::cli::v2
