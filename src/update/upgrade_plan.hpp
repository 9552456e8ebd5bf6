#pragma once
// What an upgrade would do, built before anything changes: the image and
// version it moves to, the mounts the new container keeps, the storage the
// new template declares, what the volume backup covers and the configuration
// the template requires. A dry run prints it (keys in Portuguese: scripts
// read them).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "update/snapshot.hpp"

namespace kl::api {
struct ApiTemplate;
}

namespace kl::update {

struct PlanPair {
    std::string atual;
    std::string nova;
};

struct PlanVolume {
    std::string destino;
    std::string tipo;
    bool rw = false;
    bool anonimo = false;
};

struct PlanStorage {
    std::string destino;
    std::string kind;
    std::optional<std::string> backup_tag;
};

struct UpgradePlan {
    PlanPair imagem;
    PlanPair versao_template;
    std::vector<PlanVolume> volumes;
    std::vector<PlanStorage> storage_declarado;
    std::uint64_t volumes_nomeados = 0;
    std::vector<std::string> binds_nao_copiados;
    std::vector<std::string> env_exigida;
};

UpgradePlan build_upgrade_plan(const std::string& current_image, const std::string& new_image,
                               const std::string& current_version, const std::string& new_version,
                               const std::vector<TypedMount>& mounts, const api::ApiTemplate& tmpl);

// {"plano": {...}} as two-space indented JSON with a final line break; every
// object's keys in ascending order; ASCII only (other characters as \u
// escapes).
std::string dry_run_document(const UpgradePlan& plan);

// A volume name Docker made up: 64 hexadecimal digits.
bool is_anonymous_volume_name(std::string_view name);

}  // namespace kl::update
