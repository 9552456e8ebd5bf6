/*
 * Checks an instance for secrets still on placeholders, for a clash with an adopted container and
 * for containers its template no longer declares. The adoption check exists in two forms: one
 * throws to stop a deploy, and the other calls it and turns the refusal into preflight findings,
 * so both judge by the same rule and print the same text. That second form also loads the adoption
 * record itself, because the throwing check lets an unreadable one pass. The remaining functions
 * build their results from their arguments alone.
 */
#include "deploy/guards.hpp"

#include <fmt/core.h>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "manifest/adoption_record.hpp"
#include "templates/error_text.hpp"

namespace kl::deploy {

using observe::ActionRequired;

namespace {

// `<valor>` stays literal for the operator to fill in: uid "app-1" and key "DB_PASS" give
// `kestrolane env set app-1 DB_PASS <valor>`.
std::string env_set_command(std::string_view instance_uid, std::string_view key) {
    return fmt::format("kestrolane env set {} {} <valor>", instance_uid, key);
}

}  // namespace

std::string placeholder_value(std::string_view key) { return fmt::format("{}{}", "KESTROLANE_PLACEHOLDER_", key); }

// Both lists get one entry per key, so they have equal length and the same index speaks of the
// same secret. Duplicate keys are not merged.
std::pair<std::vector<PreflightFinding>, std::vector<ActionRequired>> placeholder_secret_findings(
    std::string_view species, std::string_view instance_uid, const std::vector<std::string>& keys) {
    std::pair<std::vector<PreflightFinding>, std::vector<ActionRequired>> out;
    for (const auto& key : keys) {
        std::string placeholder = placeholder_value(key);
        // Built once and used in both the finding and the action item, so the two cannot suggest
        // different commands.
        std::string command = env_set_command(instance_uid, key);
        out.first.push_back(PreflightFinding{
            fmt::format("secret `{}` não resolveu por nenhuma fonte — deploy segue com o placeholder `{}` "
                        "(on_missing: placeholder); a aplicação NÃO funciona com esse valor",
                        key, placeholder),
            fmt::format("defina o valor real: `{}` (ou `--from-stdin`) e refaça o deploy: "
                        "`kestrolane deploy --species {} --instance-uid {} --apply`",
                        command, species, instance_uid),
            "secret_placeholder",
            PreflightSeverity::warning,
            false,
        });
        out.second.push_back(ActionRequired{"secret_placeholder", key, command});
    }
    return out;
}

void check_adopted_container_conflict(const std::filesystem::path& adopted_root, std::string_view instance_uid,
                                      bool recreate_adopted) {
    // With the override the record is not even loaded, so this call can then report neither a
    // conflict nor a load failure.
    if (recreate_adopted) return;
    std::optional<kl::manifest::AdoptionRecord> record;
    try {
        record = kl::manifest::AdoptionRecord::load(adopted_root, instance_uid);
    } catch (const kl::Error&) {
        // An unreadable record is the pipeline's own guard's to report.
        return;
    }
    // A container named exactly like the uid is the one the deploy would itself address, so no
    // second container arises. For uid "db-1", a record naming "db-1" passes and one naming
    // "postgres" is refused.
    if (!record || record->container == instance_uid) return;
    throw kl::Error(fmt::format(
        "recusando deploy: a instância `{0}` foi adotada como o container `{1}`, que continua rodando com esse nome — "
        "labels de container são imutáveis, então `kestrolane adopt` NUNCA o recria. Mas `kestrolane deploy` sempre "
        "nomeia o container primário como `{0}`, que é um nome DIFERENTE de `{1}`. Prosseguir criaria um SEGUNDO "
        "container (`{0}`) montando o MESMO diretório de dados que `{1}` já usa — dois servidores de dados escrevendo "
        "no mesmo datadir simultaneamente, risco real de corrupção, não um redeploy.\n\nOpções:\n- Se `{1}` ainda está "
        "rodando e você NÃO quer recriar: nada a fazer aqui — ele continua servindo sob o nome dele; não rode este "
        "deploy para `{0}`.\n- Se você quer DE PROPÓSITO substituir `{1}` por um container novo chamado `{0}` "
        "(assumindo o risco): pare/remova `{1}` você mesmo primeiro — este comando não faz isso — e rode de novo com "
        "`--recreate-adopted`.",
        instance_uid, record->container));
}

// Takes the caught error instead of loading the record again, so the text describes the very
// failure that the caller met.
std::string adoption_record_unreadable_message(std::string_view instance_uid, const kl::Error& error) {
    return fmt::format("registro de adoção de `{}` existe mas não pôde ser lido: {} — abortando para não recriar o "
                       "container a partir do template puro (perderia volume/senha/rede registrados na adoção)",
                       instance_uid, kl::templates::full_chain(error));
}

std::vector<PreflightFinding> adoption_guard_findings(const std::filesystem::path& adopted_root,
                                                      std::string_view instance_uid, bool recreate_adopted) {
    std::vector<PreflightFinding> findings;
    // Runs the throwing check and hands back its text, or nothing when it passes. `skip` stands in
    // for `recreate_adopted`, so the same check can be asked with and without the override.
    auto conflict = [&](bool skip) -> std::optional<std::string> {
        try {
            check_adopted_container_conflict(adopted_root, instance_uid, skip);
        } catch (const kl::Error& e) {
            return kl::templates::full_chain(e);
        }
        return std::nullopt;
    };
    // With `recreate_adopted` set this call always passes, which leads to the branch that looks
    // for an overridden conflict.
    if (auto refusal = conflict(recreate_adopted)) {
        findings.push_back({*refusal, std::nullopt, "adopted_container_conflict", PreflightSeverity::blocking, false});
    } else if (recreate_adopted) {
        // Asked again without the override, to learn whether it lifted anything. An operator who
        // passes the flag where no conflict exists gets no warning.
        if (auto overridden = conflict(false))
            findings.push_back(
                {*overridden, std::nullopt, "adopted_container_conflict", PreflightSeverity::warning, true});
    }
    try {
        // Loaded only to see whether it throws; the value is dropped. `recreate_adopted` plays no
        // part, so the override does not lift an unreadable record.
        kl::manifest::AdoptionRecord::load(adopted_root, instance_uid);
    } catch (const kl::Error& e) {
        findings.push_back({adoption_record_unreadable_message(instance_uid, e), std::nullopt,
                            "adoption_record_unreadable", PreflightSeverity::blocking, false});
    }
    return findings;
}

// Works by exclusion: what cannot be tied to a named component is left out, and the rest is
// copied. With ids {"web"}, a container labelled "worker" is returned and one labelled " web" is
// not. An empty id set makes each named container with a usable label an orphan.
std::vector<kl::docker::ListedContainer> find_orphan_containers(const std::vector<kl::docker::ListedContainer>& listing,
                                                                const std::set<std::string>& component_ids) {
    std::vector<kl::docker::ListedContainer> orphans;
    for (const auto& container : listing) {
        const auto label = container.labels.find("qvr.labels/component");
        if (label == container.labels.end()) continue;
        // Blanks around a label are no reason to remove a container: " web"
        // is still the template's web, and a blank label names no component.
        const std::string_view component = kl::trim_unicode_whitespace(label->second);
        // "<no value>" is what Go templates, used by Docker's formatted output, print for a
        // missing key, so it means no label and not a component of that name.
        if (kl::trim_unicode_whitespace(container.name).empty() || component.empty() || component == "<no value>")
            continue;
        if (component_ids.count(std::string(component))) continue;
        orphans.push_back(container);
    }
    return orphans;
}

}  // namespace kl::deploy
