#include "self_update/probe.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/error.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"

namespace kl::self_update {

namespace {

std::string trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

VersionRun run_version(const std::filesystem::path& executable, std::chrono::milliseconds limit) {
    kl::ProcessSpec spec;
    spec.argv = {executable.string(), "--version"};
    spec.timeout = limit;
    kl::ProcessResult res;
    try {
        res = kl::run_process(spec);
    } catch (const kl::Error& e) {
        const auto* code = e.payload<std::error_code>();
        return {VersionRun::Result::not_started, code ? code->message() : e.message()};
    }
    if (res.timed_out) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        return {VersionRun::Result::failed, fmt::format("sem resposta em {} s", seconds)};
    }
    if (!res.success()) return {VersionRun::Result::failed, kl::utf8_lossy(res.err)};
    return {VersionRun::Result::ok, trim(kl::utf8_lossy(res.out))};
}

}  // namespace kl::self_update
