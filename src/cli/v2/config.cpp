#include "cli/v2/config.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "api/client.hpp"
#include "api/config.hpp"
#include "api/config_file.hpp"
#include "api/paths.hpp"
#include "api/text.hpp"
#include "core/error.hpp"
#include "output/style.hpp"

namespace kl::cli::v2 {

namespace {

// RFC 3339 in UTC with "Z"; a fraction of 3, 6 or 9 digits only when the
// sub-second part is not zero.
std::string utc_timestamp_now() {
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::floor<std::chrono::seconds>(now);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
    std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            out += fmt::format(".{:06}", nanos / 1'000);
        else
            out += fmt::format(".{:09}", nanos);
    }
    return out + "Z";
}

std::optional<bool> probe_key(const api::Config& config) {
    std::optional<api::ApiClient> client;
    try {
        client.emplace(api::ApiClient::create(config));
    } catch (const Error&) {
        // A client that cannot be built (bad address or key) means the key
        // cannot be used: invalid.
        return false;
    }
    try {
        api::HttpResponse res = client->get("/api/v1/templates?limit=1");
        if (res.status >= 200 && res.status <= 299) return true;
        if (res.status >= 400 && res.status <= 499) return false;
        // Neither accepted nor refused ("validate_key got non-auth status"):
        // no verdict.
        return std::nullopt;
    } catch (const Error&) {
        // "validate_key probe failed": no verdict either.
        return std::nullopt;
    }
}

}  // namespace

void print_success_envelope(std::string_view command, const records::YamlValue& data, output::OutputFormat format) {
    records::YamlValue client = records::YamlValue::mapping();
    client.append_entry("name", "kestrolane");
    client.append_entry("version", std::string(api::kClientVersion));
    records::YamlValue env = records::YamlValue::mapping();
    env.append_entry("success", true);
    env.append_entry("timestamp", utc_timestamp_now());
    env.append_entry("schema_version", "2.0");
    env.append_entry("client", std::move(client));
    env.append_entry("command", std::string(command));
    env.append_entry("data", data);
    std::string text;
    try {
        text = format == output::OutputFormat::yaml ? records::emit_yaml(env) : records::emit_json(env) + "\n";
    } catch (const std::exception& e) {
        throw Error(fmt::format("failed to print envelope: {}", e.what()));
    }
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        throw Error("failed to print envelope: write to stdout failed");
}

ConfigStatusData collect_config_status() {
    ConfigStatusData data;
    data.config_path = api::config_path().string();
    api::Config config;
    try {
        config = api::load_config();
    } catch (const Error&) {
        // A missing or unreadable config.yaml is what "not initialized" means.
        return data;
    }
    data.templates_dir = config.templates_dir;
    if (api::trim_whitespace(config.api_url).empty()) return data;
    data.initialized = true;
    data.api_url = config.api_url;
    data.key_valid = probe_key(config);
    return data;
}

int run_config_status(output::OutputFormat format) {
    ConfigStatusData data = collect_config_status();
    if (format != output::OutputFormat::human) {
        print_success_envelope("config.status", records::to_yaml_value(data), format);
        return 0;
    }
    std::string out = style::bold_cyan("Kestrolane Configuration") + "\n";
    out += fmt::format("  Config path: {}\n", data.config_path);
    if (!data.initialized) {
        out += fmt::format("  Status:      {} (run {} to configure)\n", style::yellow("not initialized"),
                           style::bold("`kestrolane init`"));
    } else {
        out += fmt::format("  Status:      {}\n", style::green("initialized"));
        out += fmt::format("  API URL:     {}\n", data.api_url.value_or(""));
        std::string key = !data.key_valid        ? style::yellow("unknown (probe failed)")
                          : *data.key_valid ? style::green("valid")
                                            : style::red("invalid");
        out += fmt::format("  API key:     {}\n", key);
        if (data.templates_dir) out += fmt::format("  Templates:   {}\n", *data.templates_dir);
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace kl::cli::v2
