#pragma once
// Designated initializers below leave the other fields at their defaults on
// purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// Helpers of the manifest tests: scoped environment variables, a manifest
// text builder and containers in the private engine.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/files.hpp"
#include "core/process.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"

namespace kl::test {

// A hand-written document under tests/fixtures/manifest/.
inline std::string fixture(const std::string& name) {
    return kl::read_file(kl::test::fixtures_dir() / "manifest" / name);
}

struct ManifestSpec {
    std::string id;
    std::string name = "display name";
    std::string template_id = "tpl_mysql_8";
    std::string container = "no-such-container";
    std::string container_id = "abc123";
    std::string image = "mysql:8";
    std::string network = "app-net";
    std::string created_at = "2024-05-01T10:00:00+00:00";
    std::string status = "running";
    std::string health = "healthy";
    std::string inputs = "{}";
    std::string volumes = "[]";
};

inline std::string manifest_text(const ManifestSpec& s) {
    return "schema_version: '1.0'\n"
           "instance:\n  id: " + s.id + "\n  name: " + s.name + "\n  created_at: " + s.created_at +
           "\n  updated_at: " + s.created_at +
           "\n  extra_key: dropped on rewrite\n"
           "template:\n  id: " + s.template_id + "\n  version: '8.0'\n"
           "inputs: " + s.inputs + "\n"
           "connection:\n  host: " + s.container + "\n  port: 3306\n  network: " + s.network + "\n"
           "container:\n  id: " + s.container_id + "\n  name: " + s.container + "\n  image: " + s.image + "\n"
           "volumes: " + s.volumes + "\n"
           "state:\n  status: " + s.status + "\n  health: " + s.health +
           "\n  last_check: 2024-05-01T10:00:00+00:00\n";
}

inline void write_manifest_file(const std::filesystem::path& home, const ManifestSpec& s) {
    write_text(home / "manifests" / s.id / "manifest.yaml", manifest_text(s));
}

// On the private engine whatever DOCKER_HOST names now.
inline kl::ProcessResult docker(std::vector<std::string> args) {
    args.insert(args.begin(), {"-H", docker_host()});
    return docker_cmd(args);
}

// A busybox container of the private engine, removed at the end.
class TestContainer {
public:
    explicit TestContainer(const std::string& stem, bool running = true) : name_(unique_name(stem)) {
        auto r = running ? docker({"run", "-d", "--name", name_, test_image(), "sleep", "300"})
                         : docker({"create", "--name", name_, test_image(), "true"});
        if (!r.success()) throw std::runtime_error("cannot create container: " + r.err);
    }
    ~TestContainer() { docker({"rm", "-f", name_}); }
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

}  // namespace kl::test
