#pragma once
// A local manifest as a deployment's tests write it under a home directory:
// one instance of a species, its container, template version, network and
// published port, with optional inputs and volumes.

#include <cstdint>
#include <filesystem>
#include <string>

namespace kl::test {

struct ManifestFixture {
    std::string uid;
    std::string species;
    std::string container;
    std::string image;
    std::string version = "1.0";
    std::string network = "appnet";
    std::uint16_t port = 0;
    // Block lines under `inputs:` ("  key: value\n"); empty for none.
    std::string inputs{};
    // Block list lines under `volumes:` ("- name: ...\n"); empty for none.
    std::string volumes{};
    // Creation, update and last check time.
    std::string at = "2024-04-30T09:00:00+00:00";
};

std::string manifest_fixture_text(const ManifestFixture& m);
// Writes it as <home>/manifests/<uid>/manifest.yaml.
void write_manifest_fixture(const std::filesystem::path& home, const ManifestFixture& m);

}  // namespace kl::test
