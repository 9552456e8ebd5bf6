#include "certs/timer.hpp"

#include <fmt/core.h>

#include <filesystem>
#include <system_error>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"

namespace kl::certs {

namespace fs = std::filesystem;

namespace {

fs::path timer_executable() {
    for (const char* installed : {"/usr/local/bin/kestrolane", "/usr/bin/kestrolane"}) {
        std::error_code ec;
        if (fs::exists(installed, ec)) return installed;
    }
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw Error(ec.message()).context("não achei o binário do kestrolane para o timer");
    return self;
}

bool up_to_date(const fs::path& path, const std::string& text) {
    try {
        // Never read past the unit's own length: a larger file differs.
        auto current = read_file_if_exists(path, text.size());
        return current && *current == text;
    } catch (const Error&) {
        // An unreadable unit file (or a larger one) is rewritten.
        return false;
    }
}

void systemctl(std::vector<std::string> args) {
    ProcessSpec spec;
    spec.argv = {"systemctl"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.capture_stdout = false;
    spec.capture_stderr = false;
    try {
        run_process(spec);
    } catch (const Error&) {
        // No systemctl (a host without systemd): the unit files are in place
        // for when there is one; nothing else to do.
    }
}

}  // namespace

std::string certs_sync_service_unit(const std::string& executable) {
    return fmt::format(
        "[Unit]\nDescription=Kestrolane: atualiza certificados copiados do Traefik\n\n[Service]\nType=oneshot\n"
        "ExecStart={} certs sync\n",
        executable);
}

std::string certs_sync_timer_unit() {
    return "[Unit]\nDescription=Kestrolane: atualiza certificados copiados do Traefik\n\n[Timer]\nOnBootSec=2min\n"
           "OnUnitActiveSec=10min\n\n[Install]\nWantedBy=timers.target\n";
}

bool install_certs_sync_timer() {
    const std::string executable = utf8_lossy(timer_executable().string());
    const fs::path dir = kSystemdUnitDir;
    const std::string timer_name = fmt::format("{}.timer", kTimerUnitBase);
    const std::pair<fs::path, std::string> units[] = {
        {dir / fmt::format("{}.service", kTimerUnitBase), certs_sync_service_unit(executable)},
        {dir / timer_name, certs_sync_timer_unit()},
    };
    bool written = false;
    for (const auto& unit : units) {
        const fs::path& path = unit.first;
        if (up_to_date(path, unit.second)) continue;
        try {
            write_file_atomic_keeping_mode(path, unit.second);
        } catch (const Error& e) {
            // Named by the unit file, the system's words as the cause.
            throw file_cause(e).context(fmt::format("gravando {}", path.string()));
        }
        written = true;
    }
    if (written) systemctl({"daemon-reload"});
    systemctl({"enable", "--now", timer_name});
    return written;
}

}  // namespace kl::certs
