#include "update/upgrade_plan.hpp"

#include <nlohmann/json.hpp>

#include "api/template.hpp"

namespace kl::update {

bool is_anonymous_volume_name(std::string_view name) {
    if (name.size() != 64) return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

UpgradePlan build_upgrade_plan(const std::string& current_image, const std::string& new_image,
                               const std::string& current_version, const std::string& new_version,
                               const std::vector<TypedMount>& mounts, const api::ApiTemplate& tmpl) {
    UpgradePlan plan;
    plan.imagem = {current_image, new_image};
    plan.versao_template = {current_version, new_version};
    for (const auto& m : mounts) {
        if (m.source.empty()) continue;
        const bool volume = m.kind == "volume";
        plan.volumes.push_back({m.destination, m.kind, m.read_write, volume && is_anonymous_volume_name(m.source)});
        if (volume) {
            ++plan.volumes_nomeados;
        } else {
            plan.binds_nao_copiados.push_back(m.destination);
        }
    }
    for (const auto& s : tmpl.storage)
        plan.storage_declarado.push_back({s.mount, s.kind, s.backup ? s.backup->tag : std::nullopt});
    if (tmpl.config)
        for (const auto& [name, value] : tmpl.config->required) plan.env_exigida.push_back(name);
    return plan;
}

std::string dry_run_document(const UpgradePlan& plan) {
    // nlohmann::json keeps object keys sorted, which is the order the plan
    // is documented in.
    using nlohmann::json;
    json volumes = json::array();
    for (const auto& v : plan.volumes) {
        json entry = {{"destino", v.destino}, {"tipo", v.tipo}, {"rw", v.rw}, {"origem", "mantido"}};
        if (v.anonimo) entry["anonimo"] = true;
        volumes.push_back(std::move(entry));
    }
    json p = {
        {"imagem", {{"atual", plan.imagem.atual}, {"nova", plan.imagem.nova}}},
        {"versao_template", {{"atual", plan.versao_template.atual}, {"nova", plan.versao_template.nova}}},
        {"volumes", std::move(volumes)},
        {"backup_previsto",
         {{"volumes_nomeados", plan.volumes_nomeados}, {"binds_nao_copiados", plan.binds_nao_copiados}}},
    };
    if (!plan.storage_declarado.empty()) {
        json storage = json::array();
        for (const auto& s : plan.storage_declarado) {
            json entry = {{"destino", s.destino}, {"kind", s.kind}};
            if (s.backup_tag) entry["backup_tag"] = *s.backup_tag;
            storage.push_back(std::move(entry));
        }
        p["storage_declarado"] = std::move(storage);
    }
    if (!plan.env_exigida.empty()) p["env_exigida"] = plan.env_exigida;
    // The document reaches a terminal in the human format too: every
    // character beyond ASCII is written as its \u escape (the same JSON
    // value), so nothing the server sent can reorder the lines shown;
    // control characters are escaped in JSON anyway.
    return json{{"plano", std::move(p)}}.dump(2, ' ', true) + "\n";
}

}  // namespace kl::update
