/*
 * Turns the typed API address, key and optional templates directory into the saved configuration
 * and reports where it went. run() first normalises the address, then fills a Config and writes
 * it, and last builds an answer from a separate InitData that holds the masked address and leaves
 * the API key out.
 */
#include "cli/commands/init.hpp"

#include <fmt/core.h>

#include "api/config.hpp"
#include "api/config_file.hpp"
#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "core/utf8.hpp"
#include "http/url_credentials.hpp"
#include "output/style.hpp"
#include "records/record.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, Init& r) {
    b.field(r.api_url, option("api_url").with_help("API base URL"));
    b.field(r.api_key, option("api_key").with_help("API key for authentication"));
    b.field(r.templates_dir, option("templates_dir").with_help("Local templates directory (optional)"));
}
KL_CLI_ARGS(Init);

namespace init {

// omit_if_absent() drops the `templates_dir` key when no directory was given, instead of writing a
// null.
KL_DEFINE_RECORD(InitData, "InitData",
    KL_FIELD("initialized", initialized),
    KL_FIELD("api_url", api_url),
    KL_FIELD("config_path", config_path),
    KL_FIELD("templates_dir", templates_dir).omit_if_absent());

std::string normalise_api_url(std::string_view api_url) {
    std::string_view url = kl::trim_unicode_whitespace(api_url);
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    if (url.empty())
        throw Error(fmt::format("api_url vazia — informe a URL da API (ex: {})", api::kExampleApiUrl));
    if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) return std::string(url);
    if (url.find("://") != std::string_view::npos)
        throw Error(fmt::format("api_url com esquema inválido ({}) — use http:// ou https://", url));
    return "https://" + std::string(url);
}

Answer run(Context& ctx, const Init& args) {
    // The human text opens with what is being done, shown even when it fails.
    const std::string intro = ctx.format == output::OutputFormat::human
                                  ? style::cyan("Initializing Kestrolane configuration...") + "\n"
                                  : std::string();
    // Declared outside the try because the answer below shows it again.
    std::string api_url;
    try {
        // Runs before the write, so a refused address leaves the existing configuration as it was.
        api_url = normalise_api_url(args.api_url);
        api::Config config;
        config.api_url = api_url;
        config.api_key = args.api_key;
        config.default_role = "production";
        config.default_group = "default";
        config.templates_dir = args.templates_dir;
        api::write_config(ctx.roots, config);
    } catch (const Error& e) {
        // An empty intro means a machine format: the error passes through unchanged. In human
        // format it is returned with the intro in front.
        if (intro.empty()) throw;
        return Answer::failed_after(intro, "", e);
    }

    // The address as saved, its credentials masked as everywhere it is shown.
    InitData data{true, kl::http::mask_credentials(api_url), ctx.roots.config_file().string(), args.templates_dir};
    // What was typed, and the home from the environment, shown escaped.
    return Answer::payload("init", records::to_yaml_value(data), [data, intro] {
        // The function captures copies of `data` and `intro`, since run()'s locals are gone by the
        // time a returned answer is rendered.
        std::string out = intro + fmt::format("{} Configuration saved to {}\n", style::green("✓"),
                                              terminal_safe(data.config_path));
        out += fmt::format("  API URL: {}\n", terminal_safe(data.api_url));
        if (data.templates_dir) out += fmt::format("  Templates: {}\n", terminal_safe(*data.templates_dir));
        out += style::yellow("Run 'kestrolane check' to verify Docker installation.") + "\n";
        return out;
    });
}

}  // namespace init
}  // namespace kl::cli
