#include "cli/v2/init.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "api/client.hpp"
#include "api/config.hpp"
#include "api/config_file.hpp"
#include "api/paths.hpp"
#include "api/text.hpp"
#include "cli/v2/config.hpp"
#include "core/error.hpp"
#include "output/style.hpp"

namespace kl::cli::v2 {

std::string normalise_api_url(std::string_view api_url) {
    std::string_view url = api::trim_whitespace(api_url);
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    if (url.empty())
        throw Error(fmt::format("api_url vazia — informe a URL da API (ex: {})", api::kExampleApiUrl));
    if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) return std::string(url);
    if (url.find("://") != std::string_view::npos)
        throw Error(fmt::format("api_url com esquema inválido ({}) — use http:// ou https://", url));
    return "https://" + std::string(url);
}

int run_init(const InitArgs& args, output::OutputFormat format) {
    if (format == output::OutputFormat::human) fmt::print("{}\n", style::cyan("Initializing Kestrolane configuration..."));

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
        fmt::print("{} Configuration saved to {}\n", style::green("✓"), path);
        fmt::print("  API URL: {}\n", api_url);
        if (args.templates_dir) fmt::print("  Templates: {}\n", *args.templates_dir);
        fmt::print("{}\n", style::yellow("Run 'kestrolane check' to verify Docker installation."));
        std::fflush(stdout);
        return 0;
    }
    InitData data{true, api_url, path, args.templates_dir};
    print_success_envelope("init", records::to_yaml_value(data), format);
    return 0;
}

}  // namespace kl::cli::v2
