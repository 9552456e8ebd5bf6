#pragma once
// An instance on disk for the slot tests: roots under a temporary
// directory, a deploy record with the digest of its template snapshot, or an
// adoption record with a local template, and stored secrets.

#include <string>

#include "core/digest.hpp"
#include "manifest/adoption_record.hpp"
#include "manifest/deploy_record.hpp"
#include "roots/roots.hpp"
#include "secrets/store.hpp"
#include "support/support.hpp"

namespace kl::slots::testing {

class InstanceDirs {
public:
    InstanceDirs() {
        roots.home = tmp / "home";
        roots.state = tmp / "state";
        roots.secrets = tmp / "secrets";
        roots.adopted = tmp / "adopted";
        roots.cache = tmp / "cache";
    }

    // A deployed instance whose snapshot is `text`; `components` maps a
    // component to its container. The recorded digest is the snapshot's
    // unless `digest` says otherwise.
    void deployed(const std::string& uid, const std::string& species, const std::string& text,
                  const std::map<std::string, std::string>& components = {},
                  std::optional<std::string> digest = std::nullopt) {
        auto record = manifest::DeployRecord::create(uid, species);
        record.template_ref = manifest::TemplateRef{digest.value_or("sha256:" + kl::sha256_hex(text)), "local", "verified"};
        for (const auto& [component, container] : components) record.components[component].container_name = container;
        manifest::DeployRecordStore(roots.home).save(record);
        kl::test::write_text(roots.manifests() / uid / "template.yaml", text);
    }

    // An adopted instance whose species template is `text` in the local
    // templates directory (templates_dir()).
    void adopted(const std::string& uid, const std::string& species, const std::string& container,
                 const std::string& text) {
        manifest::AdoptionRecord r;
        r.uid = uid;
        r.container = container;
        r.species = species;
        kl::test::write_text(roots.adopted / (uid + ".json"), manifest::adoption_record_to_json(r));
        kl::test::write_text(templates_dir() / (species + ".yaml"), text);
    }

    void secret(const std::string& uid, const std::string& name, const std::string& value) {
        secrets::write_instance_secret(roots.secrets, uid, name, value);
    }

    std::filesystem::path templates_dir() const { return tmp / "templates"; }

    kl::test::TempDir tmp;
    roots::Roots roots;
};

}  // namespace kl::slots::testing
