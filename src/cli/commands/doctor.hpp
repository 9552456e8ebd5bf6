#pragma once
// `doctor-traefik`: diagnostic checks of the local Traefik installation.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace kl::edgewarden {
struct DoctorReport;
}

namespace kl::cli {

struct DoctorTraefik {
    std::vector<std::string> only;
    std::vector<std::string> skip;
    std::string dynamic_dir = "/opt/traefik/dynamic";
    bool json = false;
    bool operator==(const DoctorTraefik&) const = default;
};

namespace doctor {

void define(argparse::Command& cmd);

// Finds the proxy and its dynamic directory, reads the directory into a
// snapshot, runs the doctor and answers with its report: the indented JSON
// with --json, else the text. Throws kl::Error when no directory is found
// or it cannot be read; a report is a success whatever it found.
Answer run(Context& ctx, const DoctorTraefik& args);

// The report as the operator reads it.
std::string render_text(const edgewarden::DoctorReport& report, const std::optional<std::string>& container,
                        const std::filesystem::path& dynamic_dir);

}  // namespace doctor

}  // namespace kl::cli
