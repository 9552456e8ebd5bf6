/*
 * Turns the arguments of `init` into the saved configuration and reports where it went. run_init
 * cleans the address with normalise_api_url, fills a Config, writes it, then answers with coloured
 * text for humans or a success record for the other formats.
 */
#include "cli/v2/init.hpp"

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

std::string normalise_api_url(std::string_view api_url) {
    std::string_view url = api::trim_whitespace(api_url);
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    // Tested after the slashes are gone, so an input of only "/" is refused as empty too.
    if (url.empty())
        throw Error(fmt::format("api_url vazia — informe a URL da API (ex: {})", api::kExampleApiUrl));
    // rfind with position 0 is a prefix test. A scheme in capitals fails it and is then refused
    // below, because the address still contains "://".
    if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) return std::string(url);
    if (url.find("://") != std::string_view::npos)
        throw Error(fmt::format("api_url com esquema inválido ({}) — use http:// ou https://", url));
    return "https://" + std::string(url);
}

int run_init(const Init& args, output::OutputFormat format) {
    if (format == output::OutputFormat::human)
        output::write_stdout(style::cyan("Initializing Kestrolane configuration...") + "\n");

    // Runs before write_config, so a refused address leaves an existing configuration as it was.
    std::string api_url = normalise_api_url(args.api_url);
    api::Config config;
    config.api_url = api_url;
    config.api_key = args.api_key;
    config.default_role = "production";
    config.default_group = "default";
    config.templates_dir = args.templates_dir;
    api::write_config(config);

    std::string path = api::config_path().string();
    if (format == output::OutputFormat::human) {
        std::string out = fmt::format("{} Configuration saved to {}\n", style::green("✓"), path);
        out += fmt::format("  API URL: {}\n", api_url);
        if (args.templates_dir) out += fmt::format("  Templates: {}\n", *args.templates_dir);
        out += style::yellow("Run 'kestrolane check' to verify Docker installation.") + "\n";
        output::write_stdout(out);
        return 0;
    }
    InitData data{true, api_url, path, args.templates_dir};
    nlohmann::ordered_json value;
    records::to_json_value(data, value);
    output::print_success("init", std::move(value), format);
    return 0;
}

}  // namespace kl::cli::v2

