#include "support/traefik_standin.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kl::test {

namespace {

// Where the engine listens on this host, for the stand-in's socket bind.
std::string engine_socket() {
    const std::string host = docker_host();
    const std::string scheme = "unix://";
    return host.starts_with(scheme) ? host.substr(scheme.size()) : "/var/run/docker.sock";
}

bool port_taken(const std::string& docker_error) {
    return docker_error.find("port is already allocated") != std::string::npos ||
           docker_error.find("address already in use") != std::string::npos;
}

void skip_test(const std::string& why) { GTEST_SKIP() << why; }

}  // namespace

std::optional<std::string> start_traefik_standin(EngineLitter& litter, const std::filesystem::path& store_dir) {
    std::filesystem::create_directories(store_dir);
    // Tagging again is harmless: every stand-in runs the same image.
    auto tag = docker_cmd({"tag", test_image(), kTraefikStubImage});
    EXPECT_TRUE(tag.success()) << tag.err;
    const std::string name = litter.container("kl-traefik");
    // busybox's httpd refuses options it does not know: "--" hands it the
    // storage flag as a plain argument, where Traefik's lookups still read it.
    auto r = docker_cmd({"run", "-d", "--name", name, "-p", "127.0.0.1:80:80", "-v", store_dir.string() + ":/le", "-v",
                         engine_socket() + ":/var/run/docker.sock", "--tmpfs", "/www", kTraefikStubImage, "httpd", "-f",
                         "-p", "80", "-h", "/www", "--", "--certificatesresolvers.le.acme.storage=/le/acme.json"});
    if (!r.success() && port_taken(r.err)) {
        skip_test("port 80 of 127.0.0.1 is taken, so the Traefik stand-in cannot publish it: " + r.err);
        return std::nullopt;
    }
    EXPECT_TRUE(r.success()) << r.err;
    return name;
}

}  // namespace kl::test
