/*
 * Sorts drift items by code and dimension into what is kept and what is rebuilt. record_override
 * appends a kept local value to the overrides, while build_recreation_plan turns accepted items
 * into comment lines, hot fixes and a docker run command taken from the observed container. The
 * plan names its container only by a placeholder, which render_recreation_script replaces with the
 * quoted name when it writes the bash script. Nothing here runs docker; the results are text and
 * records.
 */
#include "adopt/recreation.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>

#include "adopt/credential.hpp"
#include "core/utf8.hpp"
#include "playbook/v3/template.hpp"

namespace kl::adopt {

namespace {

// Stands unquoted in the run command and the hot fixes, since the name put in its place is already
// shell-quoted.
constexpr std::string_view kPlaceholder = "%%CONTAINER%%";

std::string replace_all(std::string text, std::string_view from, const std::string& to) {
    // The search goes on after the inserted text. shell_quote replaces a quote with text that
    // itself holds quotes, so searching again from the same place would never end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

bool is_override_code(std::string_view code) {
    static constexpr std::array<std::string_view, 7> codes = {
        "only_local",      "extra_local",           "value_differs",           "source_differs",
        "version_differs", "nested_below_template", "covered_by_broader_mount"};
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool is_template_default_code(std::string_view code) {
    return code == "template_default_available" || code == "missing_locally";
}

std::optional<std::string> exported_admin_secret(const playbook::v3::TemplateV3& tpl) {
    if (!tpl.provides) return std::nullopt;
    for (const auto& e : tpl.provides->exports) {
        if (e.to != "admin_credentials") continue;
        constexpr std::string_view prefix = "secrets.";
        if (e.from.starts_with(prefix)) return e.from.substr(prefix.size());
        return std::nullopt;
    }
    return std::nullopt;
}

void record_override(manifest::Overrides& overrides, const AdoptDriftItem& item, const std::string& species,
                     const playbook::v3::TemplateV3& tpl) {
    // Items with a template-default code, such as "missing_locally", stop here, because they have
    // no local value to keep.
    if (!is_override_code(item.code)) return;
    switch (item.dimension) {
        case AdoptDimension::Volumes:
            overrides.volumes.push_back({item.anchor, item.local.value_or("")});
            break;
        case AdoptDimension::Env: {
            std::string key = item.anchor;
            // An admin password variable is filed under the secret's name: with an export from
            // "secrets.root_pw" the key becomes "root_pw". Without such an export the variable's
            // own name stays. The secret test below still takes the variable's name, not the new
            // key.
            const auto& admin = admin_password_env_keys(species);
            if (std::find(admin.begin(), admin.end(), item.anchor) != admin.end())
                if (auto name = exported_admin_secret(tpl)) key = *name;
            // An unset value sends the deploy to the secret store under `key`.
            std::optional<std::string> value =
                is_secret_like_env_key(item.anchor, species) ? std::nullopt : item.local;
            overrides.env.push_back({std::move(key), std::move(value)});
            break;
        }
        case AdoptDimension::Networks: overrides.networks.push_back(item.anchor); break;
        case AdoptDimension::Ports: break;
        // The anchor tells which half of the reference differs, so tag and repository are kept
        // independently. A later item with the same anchor replaces the earlier value.
        case AdoptDimension::Image:
            if (item.anchor == "image") overrides.image_tag = item.local;
            if (item.anchor == "image_repo") overrides.image_repo = item.local;
            break;
    }
}

std::string shell_quote(std::string_view value) {
    // Closes the quoted part, adds an escaped quote and opens a new part: it's becomes 'it'\''s'.
    // An empty value becomes '', which still counts as one argument.
    return "'" + replace_all(std::string(value), "'", "'\\''") + "'";
}

std::string debug_optional(const std::optional<std::string>& value) {
    return value ? "Some(" + debug_quoted(*value) + ")" : "None";
}

RecreationPlan build_recreation_plan(const std::vector<AdoptDriftItem>& accepted, const ObservedSpec& observed) {
    RecreationPlan plan;
    for (const AdoptDriftItem& item : accepted) {
        switch (item.dimension) {
            case AdoptDimension::Networks:
                // A missing network can be joined while the container runs, so it becomes a hot
                // fix instead of a reason.
                if (item.code == "missing_locally")
                    plan.hot_fixes.push_back(
                        fmt::format("docker network connect {} {}", shell_quote(item.anchor), kPlaceholder));
                break;
            case AdoptDimension::Env:
                plan.reasons.push_back(fmt::format(
                    "# env / {}: variável '{}' (valor omitido do script — pode ser segredo; revise no $ENVFILE)",
                    item.code, item.anchor));
                plan.todo_lines.push_back(fmt::format(
                    "# TODO: revisar a variável '{}' no $ENVFILE gerado abaixo antes de rodar (código: {})",
                    item.anchor, item.code));
                break;
            case AdoptDimension::Volumes:
                // debug_optional escapes control characters, so a line break inside either value
                // cannot end the comment and turn the rest into a command.
                plan.reasons.push_back(fmt::format("# volume / {}: local={} template={}", item.code,
                                                   debug_optional(item.local), debug_optional(item.template_value)));
                if (item.code == "missing_locally")
                    plan.todo_lines.push_back(fmt::format(
                        "# TODO: volume ausente aceito para {} — defina a origem (host path ou nome do volume) e "
                        "adicione '-v <origem>:{}' ao comando abaixo antes de rodar",
                        item.anchor, item.anchor));
                break;
            case AdoptDimension::Ports:
                plan.reasons.push_back(fmt::format("# port / {}: local={} template={}", item.code,
                                                   debug_optional(item.local), debug_optional(item.template_value)));
                break;
            case AdoptDimension::Image: break;
        }
    }
    plan.needs_recreate = !plan.reasons.empty();
    if (!plan.needs_recreate) return plan;
    std::vector<std::string> lines = {"docker run -d \\", fmt::format("  --name {} \\", kPlaceholder)};
    if (observed.restart) lines.push_back(fmt::format("  --restart {} \\", shell_quote(*observed.restart)));
    for (const auto& [key, value] : observed.labels)
        lines.push_back(fmt::format("  --label {} \\", shell_quote(key + "=" + value)));
    // The first network goes on docker run itself, and the loop after the command connects the
    // others. With networks a, b and c, a is the option and b and c get one connect line each.
    if (!observed.networks.empty())
        lines.push_back(fmt::format("  --network {} \\", shell_quote(observed.networks.front())));
    for (const ObservedMount& m : observed.mounts)
        lines.push_back(fmt::format("  -v {}:{}{} \\", shell_quote(m.source), shell_quote(m.target),
                                    m.read_only ? ":ro" : ""));
    // Ports without a host port are left out. Host port 8080 for container port 80 over tcp gives
    // -p '8080':'80'/'tcp'.
    for (const ObservedPort& p : observed.ports)
        if (p.host_port)
            lines.push_back(fmt::format("  -p {}:{}/{} \\", shell_quote(std::to_string(*p.host_port)),
                                        shell_quote(std::to_string(p.container_port)), shell_quote(p.protocol)));
    // Double quotes let the shell expand the variable when the script runs, so the variables'
    // values never appear in the script text.
    lines.push_back("  --env-file \"$ENVFILE\" \\");
    // The image must come after the options, and it ends the command, so this line has no trailing
    // backslash.
    lines.push_back(fmt::format("  {}", shell_quote(observed.image_repo + ":" + observed.image_tag)));
    std::string run;
    for (const std::string& line : lines) run += line + "\n";
    for (std::size_t i = 1; i < observed.networks.size(); ++i)
        run += fmt::format("docker network connect {} {}\n", shell_quote(observed.networks[i]), kPlaceholder);
    if (!plan.todo_lines.empty()) {
        run += "\n";
        for (const std::string& line : plan.todo_lines) run += line + "\n";
    }
    plan.run_command = std::move(run);
    return plan;
}

std::optional<std::string> render_recreation_script(const RecreationPlan& plan, const std::string& container) {
    // build_recreation_plan sets needs_recreate exactly when there are reasons, so a plan it built
    // that passes this test prints at least one section.
    if (plan.reasons.empty() && plan.hot_fixes.empty()) return std::nullopt;
    const std::string q = shell_quote(container);
    std::string out = "#!/usr/bin/env bash\nset -euo pipefail\n";
    out += "\n# Plano de recriação gerado por `kestrolane adopt` — revise antes de rodar.\n";
    out += fmt::format("# Container: {}\n\n", q);
    if (plan.needs_recreate) {
        out += "# --- Recriação (necessária para os itens abaixo) ---\n";
        for (const std::string& reason : plan.reasons) out += reason + "\n";
        out += "\n";
        out += "ENVFILE=$(mktemp)\n";
        out += "umask 077\n";
        // The EXIT trap also fires when set -e stops the script halfway, so the file with the
        // container's variables is removed then too.
        out += "trap 'rm -f \"$ENVFILE\"' EXIT\n";
        // This must come before docker rm, since the variables are read from the container about
        // to be removed; under set -e a failed inspect ends the script with the container still
        // there. fmt halves the braces, so docker receives {{range .Config.Env}}.
        out += fmt::format("docker inspect --format '{{{{range .Config.Env}}}}{{{{println .}}}}{{{{end}}}}' {} > "
                           "\"$ENVFILE\"\n",
                           q);
        // Frees the name, which the docker run below takes again through --name.
        out += fmt::format("docker rm -f {}\n\n", q);
        out += replace_all(plan.run_command.value_or(""), kPlaceholder, q);
    }
    // Placed after the recreation so that, when a plan has both, the networks are joined to the
    // new container and not to the one just removed.
    if (!plan.hot_fixes.empty()) {
        out += "\n# --- Correções a quente (sem recriar o container) ---\n";
        for (const std::string& fix : plan.hot_fixes) out += replace_all(fix, kPlaceholder, q) + "\n";
    }
    return out;
}

}  // namespace kl::adopt
