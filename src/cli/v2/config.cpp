/*
 * Gathers the state of the client configuration into one record, then prints it either as a
 * machine payload or as aligned text. Collection stops early when the configuration cannot be
 * loaded or has no address, so the key is probed only for an initialized client. Both output forms
 * are made from the same record.
 */
#include "cli/v2/config.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/config.hpp"
#include "api/config_file.hpp"
#include "api/paths.hpp"
#include "api/text.hpp"
#include "core/error.hpp"
#include "output/print.hpp"
#include "output/style.hpp"

namespace kl::cli::v2 {

namespace {

// Three outcomes: true, false, or empty for no verdict. Building the client and sending the
// request have separate try blocks because a failure means "invalid" in the first and "unknown" in
// the second. For example, 200 gives true, 401 gives false and 503 gives an empty value.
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
        http::Response res = client->get("/api/v1/templates?limit=1");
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

ConfigStatusData collect_config_status() {
    ConfigStatusData data;
    // Set before loading, so the path is reported even when the load fails.
    data.config_path = api::config_path().string();
    api::Config config;
    try {
        config = api::load_config();
    } catch (const Error&) {
        // A missing or unreadable config.yaml is what "not initialized" means.
        return data;
    }
    data.templates_dir = config.templates_dir;
    // An address of only spaces counts as not initialized; the templates directory, already
    // copied, still reaches the machine payload.
    if (api::trim_whitespace(config.api_url).empty()) return data;
    data.initialized = true;
    data.api_url = config.api_url;
    data.key_valid = probe_key(config);
    return data;
}

int run_config_status(output::OutputFormat format) {
    ConfigStatusData data = collect_config_status();
    if (format != output::OutputFormat::human) {
        nlohmann::ordered_json value;
        records::to_json_value(data, value);
        output::print_success("config.status", std::move(value), format);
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
        // The empty case is tested first, because dereferencing `key_valid` without a verdict
        // would be undefined.
        std::string key = !data.key_valid        ? style::yellow("unknown (probe failed)")
                          : *data.key_valid ? style::green("valid")
                                            : style::red("invalid");
        out += fmt::format("  API key:     {}\n", key);
        if (data.templates_dir) out += fmt::format("  Templates:   {}\n", *data.templates_dir);
    }
    output::write_stdout(out);
    return 0;
}

}  // namespace kl::cli::v2

