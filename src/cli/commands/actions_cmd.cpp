#include "cli/commands/actions_cmd.hpp"

#include <fmt/core.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "actions/rows.hpp"
#include "actions/target.hpp"
#include "api/client.hpp"
#include "api/config.hpp"
#include "api/config_file.hpp"
#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "output/error_code.hpp"
#include "output/output_error.hpp"
#include "output/style.hpp"
#include "records/record.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, actions::List& r) {
    b.field(r.target, option("target").with_help("Target: species name, container name, or UID"));
    b.field(r.source, option("source").with_default("remote").with_help("Template source for action definitions"));
}

KL_CLI_ARGS(actions::List);

namespace actions {

void define(argparse::Command& cmd) {
    cmd.long_about = with_examples(cmd.about, "kestrolane actions list --target mysql");
}

Answer run_list(Context& ctx, const List& args) {
    namespace style = kl::style;
    const api::Config config = api::load_config(ctx.roots);
    const auto source = args.source == TemplateSource::local ? kl::actions::ActionSource::local
                                                             : kl::actions::ActionSource::remote;
    kl::actions::TargetTemplate resolved;
    try {
        resolved = kl::actions::resolve_target_template(*ctx.docker, args.target, config, ctx.roots, source,
                                                        ctx.api_client);
    } catch (const Error& e) {
        if (ctx.format == output::OutputFormat::human) throw;
        auto error = output::OutputError::make(
            output::ErrorCode::TemplateNotFound,
            fmt::format("Failed to resolve actions for '{}': {}", args.target, e.message()));
        Answer answer = Answer::failure("actions", std::move(error), nullptr, std::make_shared<const Error>(e));
        answer.unprintable_context.clear();
        return answer;
    }
    nlohmann::json rows = nlohmann::json::array();
    kl::actions::ManualActionRows walk(resolved.actions);
    while (auto row = walk.next()) rows.push_back(std::move(*row));
    nlohmann::json data{{"target", args.target}, {"species", resolved.species}, {"actions", rows}};
    auto human = [rows, target = args.target, species = resolved.species] {
        // The target as typed, the template's slugs and descriptions.
        std::string out = fmt::format("{} actions for {} ({}):\n", rows.size(), style::cyan(terminal_safe(target)),
                                      terminal_safe(species));
        for (const auto& row : rows) {
            const auto& slug = row["slug"];
            const auto& description = row["description"];
            const std::string shown_slug = slug.is_string() ? terminal_safe(slug.get<std::string>()) : "?";
            out += fmt::format("  {} — {}{}\n", style::cyan(shown_slug),
                               terminal_safe(description.is_string() ? description.get<std::string>() : ""),
                               row["dangerous"] == true ? style::red(" [dangerous]") : "");
        }
        return out;
    };
    Answer answer = Answer::payload("actions", records::json_to_yaml(data), human);
    answer.unprintable_context.clear();
    return answer;
}

}  // namespace actions

}  // namespace kl::cli
