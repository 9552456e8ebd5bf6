/*
 * Turns the state of the configuration into one answer with a machine form and a human form.
 * Control runs from run_status to collect_status, which loads the configuration and asks probe_key
 * for a verdict; the resulting ConfigStatusData then feeds both the YAML payload and human_text.
 * Load errors and probe errors of type Error become field values instead of leaving the command,
 * so a partly filled struct is a normal result.
 */
#include "cli/commands/config.hpp"

#include <fmt/core.h>

#include <filesystem>
#include <system_error>

#include "api/client.hpp"
#include "api/config.hpp"
#include "api/config_file.hpp"
#include "argparse/argparse.hpp"
#include "cli/answer.hpp"
#include "cli/context.hpp"
#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "core/utf8.hpp"
#include "core/log.hpp"
#include "http/url_credentials.hpp"
#include "output/style.hpp"
#include "records/record.hpp"

namespace kl::cli::config {

// Just the two omit_if_absent() fields vanish when empty. key_valid stays in the payload without a
// value, so a consumer has to cope with three states.
KL_DEFINE_RECORD(ConfigStatusData, "ConfigStatusData",
    KL_FIELD("initialized", initialized),
    KL_FIELD("api_url", api_url).omit_if_absent(),
    KL_FIELD("key_valid", key_valid),
    KL_FIELD("templates_dir", templates_dir).omit_if_absent(),
    KL_FIELD("config_path", config_path));

namespace {

std::optional<bool> probe_key(Context& ctx, const api::Config& config) {
    // Held in an optional so that building the client and sending the request get separate try
    // blocks: the same Error type means false in the first and no verdict in the second.
    std::optional<api::ApiClient> client;
    try {
        client.emplace(ctx.api_client(config));
    } catch (const Error&) {
        // A client that cannot be built (bad address or key) means the key
        // cannot be used: invalid.
        return false;
    }
    try {
        http::Response res = client->get("/api/v1/templates?limit=1");
        // For example 204 gives true, 401 gives false, and 302 or 503 falls through to nullopt.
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

std::string human_text(const ConfigStatusData& data) {
    std::string out = style::bold_cyan("Kestrolane Configuration") + "\n";
    out += fmt::format("  Config path: {}\n", terminal_safe(data.config_path));
    if (!data.initialized) {
        out += fmt::format("  Status:      {} (run {} to configure)\n", style::yellow("not initialized"),
                           style::bold("`kestrolane init`"));
        return out;
    }
    out += fmt::format("  Status:      {}\n", style::green("initialized"));
    out += fmt::format("  API URL:     {}\n", terminal_safe(data.api_url.value_or("")));
    // The test for an empty optional has to come first, because the second condition dereferences
    // key_valid.
    std::string key = !data.key_valid    ? style::yellow("unknown (probe failed)")
                      : *data.key_valid ? style::green("valid")
                                        : style::red("invalid");
    out += fmt::format("  API key:     {}\n", key);
    if (data.templates_dir) out += fmt::format("  Templates:   {}\n", terminal_safe(*data.templates_dir));
    return out;
}

}  // namespace

void define(argparse::Command& cmd) {
    cmd.long_about = cmd.about +
                     ".\n\nSubcommands surface the resolved client configuration in the v2 envelope schema. The "
                     "implementation is still to come: for now the command routes to a placeholder handler that "
                     "simply reports success.\n\nExamples: kestrolane config status";
}

namespace {
constinit kl::log::Logger config_log{"kestrolane::config"};
}  // namespace

ConfigStatusData collect_status(Context& ctx) {
    ConfigStatusData data;
    data.config_path = ctx.roots.config_file().string();
    api::Config config;
    try {
        config = api::load_config(ctx.roots);
    } catch (const Error& e) {
        // A missing or unreadable config.yaml is what "not initialized" means;
        // one that exists but cannot be read says why.
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link counts as existing and is
        // logged. With ec passed, a failed lookup reports through the type instead of throwing out
        // of this handler.
        if (std::filesystem::symlink_status(ctx.roots.config_file(), ec).type() != std::filesystem::file_type::not_found)
            config_log->warn("{}: {}", e.message(), e.root_cause());
        return data;
    }
    data.templates_dir = config.templates_dir;
    // A blank address counts as not initialized, and no probe is sent. templates_dir is already
    // set by then, so it reaches the payload although human_text returns before printing it.
    if (kl::trim_unicode_whitespace(config.api_url).empty()) return data;
    data.initialized = true;
    // The address may carry a password in its user information: shown masked.
    data.api_url = kl::http::mask_credentials(config.api_url);
    // The probe gets the loaded config, not the masked address kept in data, since a masked
    // password could not authenticate.
    data.key_valid = probe_key(ctx, config);
    return data;
}

Answer run_status(Context& ctx, const Status&) {
    ConfigStatusData data = collect_status(ctx);
    // The lambda captures data by value because the local is gone once this function returns.
    return Answer::payload("config.status", records::to_yaml_value(data), [data] { return human_text(data); });
}

}  // namespace kl::cli::config
