// What the readiness gates read: the proxy's certificate store (through the
// certificate gate itself), the labelled containers' router rules, the
// proxy's log, the database client's table count and healthcheck durations.
// The first byte picks the reader; each checks what it promises.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text_lines.hpp"
#include "deploy/readiness/gates.hpp"
#include "deploy/readiness/probes.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace kl::deploy;

bool plain_host(std::string_view h) {
    if (h.empty()) return false;
    for (char c : h)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
    return true;
}

// The first line names the hosts (comma-separated), the rest is the store.
// The gate passes exactly when the store names every host, waits for the
// missing ones when it reads, and cannot tell when it does not; the names
// read back from a store written with them.
void certificate_store(std::string_view input) {
    const std::size_t nl = input.find('\n');
    const std::string_view store = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    ReadinessTarget target;
    target.container = "app";
    if (nl != 0)
        for (std::string_view h : kl::split_at(input.substr(0, nl), ',')) target.hosts.emplace_back(h);
    if (nl == std::string_view::npos) target.hosts.clear();

    static const std::string path = (kl::fuzz::scratch_dir() / "acme.json").string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (!store.empty() && std::fwrite(store.data(), 1, store.size(), f) != store.size()) std::abort();
    std::fclose(f);

    GateEnv env;
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    env.now = [start] { return start; };
    env.sleep = [](std::chrono::milliseconds) { std::abort(); };  // no wait is left
    env.locate_acme_store = [] { return path; };
    ProbeSettings settings;
    settings.cert_wait_secs = 0;
    const GateResult result = cert_issued_gate(target, settings, env);

    const auto names = acme_store_domains(store);
    bool all = true;
    for (const auto& h : target.hosts) all = all && names && names->count(h);
    const GateStatus expected = target.hosts.empty() ? GateStatus::skipped
                                : !names            ? GateStatus::indeterminate
                                : all               ? GateStatus::ok
                                                    : GateStatus::degraded;
    if (result.status != expected) std::abort();

    if (names) {
        nlohmann::json certs = nlohmann::json::array();
        for (const auto& n : *names) certs.push_back({{"domain", {{"main", n}}}});
        nlohmann::json written = {{"le", {{"Account", nullptr}, {"Certificates", certs}}}};
        // The names came out of a JSON text, so they are UTF-8 and dump.
        if (acme_store_domains(written.dump()) != names) std::abort();
    }
}

// Router rules: never an empty or wildcard host; a plain host reads back
// from a rule written with it.
void router_rule(std::string_view input) {
    for (const auto& h : extract_rule_hosts(input)) {
        if (h.empty() || h.find('*') != std::string::npos) std::abort();
        if (plain_host(h) && extract_rule_hosts("Host(`" + h + "`) && PathPrefix(`/x`)") != std::vector<std::string>{h})
            std::abort();
    }
}

// The proxy's log: the evidence line has no colour codes or white space
// around it, and lines that do not name a provider error change nothing.
void provider_log(std::string_view input) {
    const auto line = provider_error_in_log(input);
    if (line) {
        if (line->find('\x1b') != std::string::npos) std::abort();
        if (!line->empty() && (line->front() == ' ' || line->back() == ' ')) std::abort();
    }
    const std::string padded = "time=\"2024\" level=info msg=\"Configuration loaded from flags.\"\r\n" + std::string(input);
    if (provider_error_in_log(padded) != line) std::abort();
}

// A table count reads back from the output written with it.
void table_count(std::string_view input) {
    if (auto n = read_table_count(input))
        if (read_table_count(std::to_string(*n) + "\r\nWarning: extra") != n) std::abort();
}

// A duration is its count of seconds, written with or without "s".
void duration(std::string_view input) {
    std::uint64_t secs = 0;
    try {
        secs = parse_duration_secs(input);
    } catch (const kl::Error&) {
        return;
    }
    try {
        if (parse_duration_secs(std::to_string(secs)) != secs) std::abort();
        if (parse_duration_secs(std::to_string(secs) + "s") != secs) std::abort();
    } catch (const kl::Error&) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0: certificate_store(input); break;
        case 1: router_rule(input); break;
        case 2: provider_log(input); break;
        case 3: table_count(input); break;
        default: duration(input); break;
    }
    return 0;
}
