#include "self_update/probe.hpp"

#include <fmt/core.h>

#include <system_error>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"
#include "self_update/system.hpp"

namespace kl::self_update {

VersionRun run_version(const std::filesystem::path& executable, std::chrono::milliseconds limit) {
    kl::ProcessSpec spec;
    // A path without "/" would be looked up on the search path, and another
    // program of that name would answer for this file.
    std::string path = executable.string();
    if (path.find('/') == std::string::npos) path = "./" + path;
    spec.argv = {path, "--version"};
    spec.timeout = limit;
    kl::ProcessResult res;
    try {
        res = kl::run_process(spec);
    } catch (const kl::Error& e) {
        const auto* code = e.payload<std::error_code>();
        return {VersionRun::Result::not_started, code ? code->message() : e.message(), {}};
    }
    if (res.timed_out) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        return {VersionRun::Result::failed, fmt::format("sem resposta em {} s", seconds), {}, true};
    }
    if (!res.success()) {
        std::string written = kl::utf8_lossy(res.err);
        std::string err = written;
        // A program that fails silently still gets a cause: how it ended.
        if (trim_ascii(err).empty())
            err = res.signal != 0 ? fmt::format("encerrado pelo sinal {}", res.signal)
                                  : fmt::format("saiu com o código {}", res.exit_code);
        return {VersionRun::Result::failed, std::move(err), std::move(written)};
    }
    return {VersionRun::Result::ok, std::string(trim_ascii(kl::utf8_lossy(res.out))), {}};
}

}  // namespace kl::self_update
