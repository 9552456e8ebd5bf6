/*
 * Fills a fixed YAML template from the fixture's fields and writes the result under the home
 * directory.
 */
#include "support/manifest_fixture.hpp"

#include <fmt/core.h>

#include "support/support.hpp"

namespace kl::test {

std::string manifest_fixture_text(const ManifestFixture& m) {
    // The inputs and volumes placeholders sit directly before the next key, so a non-empty value
    // must end with a line feed or `connection:` and `state:` would join its last line. Empty ones
    // become `{}` and `[]` on the key's own line. Doubled braces are fmt's escape for literal
    // ones.
    return fmt::format(R"(schema_version: '1.0'
instance:
  id: {uid}
  name: {species}
  created_at: {at}
  updated_at: {at}
template:
  id: tpl_{species}
  version: '{version}'
inputs:{inputs}connection:
  host: {container}
  port: {port}
  network: {network}
container:
  id: abc
  name: {container}
  image: {image}
  ports: []
  labels: {{}}
  restart_policy: unless-stopped
networks:
  created: []
  joined: []
volumes:{volumes}state:
  status: running
  health: 'null'
  last_check: {at}
adopted: false
container_created_at: null
)",
                       fmt::arg("uid", m.uid), fmt::arg("species", m.species), fmt::arg("at", m.at),
                       fmt::arg("version", m.version), fmt::arg("inputs", m.inputs.empty() ? " {}\n" : "\n" + m.inputs),
                       fmt::arg("container", m.container), fmt::arg("port", m.port), fmt::arg("network", m.network),
                       fmt::arg("image", m.image), fmt::arg("volumes", m.volumes.empty() ? " []\n" : "\n" + m.volumes));
}

void write_manifest_fixture(const std::filesystem::path& home, const ManifestFixture& m) {
    write_text(home / "manifests" / m.uid / "manifest.yaml", manifest_fixture_text(m));
}

}  // namespace kl::test
