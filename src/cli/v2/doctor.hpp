#pragma once
// doctor-traefik: find the proxy and its dynamic directory, read the
// directory into a snapshot, run the doctor and print its report.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "cli/args.hpp"

namespace kl::edgewarden {
struct DoctorReport;
}

namespace kl::cli::v2 {

// Throws kl::Error when no directory is found or it cannot be read; a
// printed report is a success whatever it found.
int run_doctor_traefik(const DoctorTraefik& args, std::ostream& out);

// The report as the operator reads it.
std::string render_doctor_text(const edgewarden::DoctorReport& report, const std::optional<std::string>& container,
                               const std::filesystem::path& dynamic_dir);

}  // namespace kl::cli::v2
