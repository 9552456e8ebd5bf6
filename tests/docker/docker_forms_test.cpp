// The order and forms of the docker program's listings, which the Engine
// API back-end gives as the command line prints them. The expected lists
// are what `docker volume ls`, `docker network ls`, `docker port` and
// `docker ps` printed for these names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "docker/forms.hpp"

namespace kl::docker {
namespace {

TEST(DockerOrder, SortsAsTheDockerProgramListsNames) {
    struct Case {
        const char* what;
        std::vector<std::string> given;
        std::vector<std::string> docker_order;
    };
    const std::vector<Case> cases = {
        // `docker volume ls` of volumes created in the order v10 v1 v2 v3 v9.
        {"numbers by value", {"v10", "v1", "v2", "v3", "v9"}, {"v1", "v2", "v3", "v9", "v10"}},
        // Digits before any other character, a shorter run of one value
        // first, a name that begins another first, bytes otherwise.
        {"volume ls",
         {"vol10", "vol01", "vol1", "vol001", "vol1a", "vol1b", "Vol2", "vol-x", "vol_x", "vol.x", "10vol"},
         {"10vol", "Vol2", "vol1", "vol1a", "vol1b", "vol01", "vol001", "vol10", "vol-x", "vol.x", "vol_x"}},
        {"network ls",
         {"net10", "net1", "net2", "Net3", "a-b", "ab_c", "bridge", "host", "none"},
         {"Net3", "a-b", "ab_c", "bridge", "host", "net1", "net2", "net10", "none"}},
        // `docker port` of -p 9000:9000/udp -p 443:443 -p 80:80 -p 100:100 -p 8080:80.
        {"port lines",
         {"100/tcp -> 0.0.0.0:100", "100/tcp -> [::]:100", "443/tcp -> 0.0.0.0:443", "443/tcp -> [::]:443",
          "80/tcp -> 0.0.0.0:80", "80/tcp -> 0.0.0.0:8080", "80/tcp -> [::]:80", "80/tcp -> [::]:8080",
          "9000/udp -> 0.0.0.0:9000", "9000/udp -> [::]:9000"},
         {"80/tcp -> 0.0.0.0:80", "80/tcp -> 0.0.0.0:8080", "80/tcp -> [::]:80", "80/tcp -> [::]:8080",
          "100/tcp -> 0.0.0.0:100", "100/tcp -> [::]:100", "443/tcp -> 0.0.0.0:443", "443/tcp -> [::]:443",
          "9000/udp -> 0.0.0.0:9000", "9000/udp -> [::]:9000"}},
        // Numbers longer than any integer still compare by value.
        {"long numbers",
         {"v123456789012345678901234567890", "v99999999999999999999999999999", "v"},
         {"v", "v99999999999999999999999999999", "v123456789012345678901234567890"}},
        // A name beyond ASCII compares by its bytes.
        {"utf-8", {"vé", "vz", "v9"}, {"v9", "vz", "vé"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(in_docker_order(c.given), c.docker_order);
        EXPECT_EQ(in_docker_order(c.docker_order), c.docker_order);
    }
    // A strict order: no name before itself.
    for (const char* name : {"v1", "v01", "", "x-9"}) EXPECT_FALSE(docker_less(name, name)) << name;
}

TEST(DockerForms, ImagesAsDockerPsShowsThem) {
    const std::string id = "sha256:01cc8a06d820e627656a08b33a4ac6ba947bc08e8170cef5c1c5f6a2c8a8f6d7";
    struct Case {
        std::string image;  // what the container was created from, as the engine lists it
        std::string shown;  // what `docker ps` shows
    };
    const std::vector<Case> cases = {
        {"docker.io/library/other:2", "other:2"},
        {"docker.io/kl-test/busybox:1", "kl-test/busybox:1"},
        {"kl-test/busybox:1", "kl-test/busybox:1"},
        {"busybox", "busybox"},
        {"index.docker.io/library/busybox:1.36", "busybox:1.36"},
        {"registry.example.com:5000/library/app:3", "registry.example.com:5000/library/app:3"},
        {"localhost/app", "localhost/app"},
        // A digest is left out, a tag kept.
        {"busybox:1.36@sha256:0123456789012345678901234567890123456789012345678901234567890123", "busybox:1.36"},
        {"docker.io/library/busybox@sha256:0123456789012345678901234567890123456789012345678901234567890123",
         "busybox"},
        // Created from the image's id, whole or a prefix of twelve: its short id.
        {id, "01cc8a06d820"},
        {id.substr(7), "01cc8a06d820"},
        {"01cc8a06d820", "01cc8a06d820"},
        // What is no reference stays as the engine gave it.
        {"Upper/Case:1", "Upper/Case:1"},
        {"", "<no image>"},
    };
    for (const auto& c : cases) EXPECT_EQ(listed_image(c.image, id), c.shown) << c.image;
}

TEST(DockerForms, ReferencesAsDockerNamesThemWhenItPulls) {
    struct Case {
        std::string given;
        std::string familiar;
        std::string pulled;
    };
    const std::vector<Case> cases = {
        {"nosuch/image:1", "nosuch/image:1", "nosuch/image:1"},
        {"nosuch/image", "nosuch/image", "nosuch/image:latest"},
        {"docker.io/library/nosuch:2", "nosuch:2", "nosuch:2"},
        {"nosuch/image@sha256:0123456789012345678901234567890123456789012345678901234567890123",
         "nosuch/image@sha256:0123456789012345678901234567890123456789012345678901234567890123",
         "nosuch/image@sha256:0123456789012345678901234567890123456789012345678901234567890123"},
        {"localhost:5000/app", "localhost:5000/app", "localhost:5000/app:latest"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(familiar_image_reference(c.given), c.familiar) << c.given;
        EXPECT_EQ(pulled_image_reference(c.given), c.pulled) << c.given;
    }
    EXPECT_EQ(short_id("sha256:01cc8a06d820e627656a08b33a4ac6ba947bc08e8170cef5c1c5f6a2c8a8f6d7"), "01cc8a06d820");
}

// What `docker create -- <reference> true` printed for each reference on
// the private engine before it asked the engine (nothing where the engine
// was asked).
TEST(DockerReference, RefusesWhatTheDockerProgramRefusesBeforeAskingTheEngine) {
    const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const struct Case {
        std::string reference;
        std::optional<std::string> refusal;
    } cases[] = {
        {"Bad:Image", "invalid reference format: repository name (library/Bad) must be lowercase"},
        {"kl-test/busybox:1 ", "invalid reference format"},
        {"", "invalid reference format"},
        {"-x", "invalid reference format"},
        {"a//b", "invalid reference format"},
        {"busybox:bad tag", "invalid reference format"},
        {"localhost/Foo", "invalid reference format: repository name (Foo) must be lowercase"},
        {"example.com/Foo/bar", "invalid reference format: repository name (Foo/bar) must be lowercase"},
        {"foo/Bar:1", "invalid reference format: repository name (foo/Bar) must be lowercase"},
        {"index.docker.io/Foo", "invalid reference format: repository name (library/Foo) must be lowercase"},
        {"busybox@sha256:abc", "invalid reference format"},
        {"busybox@sha256:" + hex.substr(0, 63) + "F", "invalid checksum digest format"},
        {"busybox@md5:" + hex.substr(0, 32), "unsupported digest algorithm"},
        // The engine is asked about these.
        {"UPPER/lower", std::nullopt},
        {"Example.com:5000/foo", std::nullopt},
        {"sha256:" + hex, std::nullopt},
        {hex, std::nullopt},
        {"kl-test/busybox:1", std::nullopt},
        {"busybox@sha256:" + hex, std::nullopt},
        {"127.0.0.1:5000/a/b-c__d.e:v1.2-rc_3", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(reference_refusal(c.reference), c.refusal) << "[" << c.reference << "]";
}

}  // namespace
}  // namespace kl::docker
