// The Engine API reading of a ContainerCreate: the same container as the
// command line would create from the same texts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "docker/api.hpp"
#include "support/support.hpp"

namespace kl::docker::api {
namespace {

using nlohmann::json;

// Feeds ContainerCreate values to container_create_body and compares the JSON it returns, parsed,
// with the body expected for the engine. The tests start from request(), which sets only the image
// and the name, and add the fields they are about, so an unexpected member in a full comparison
// comes from those fields. Refused texts are checked by their exact error message. The last test
// calls parse_go_duration directly, the reading that turns texts such as "1m30s" into nanoseconds.
ContainerCreate request() {
    ContainerCreate c;
    c.image = "img:1";
    c.name = "web";
    return c;
}

TEST(ContainerCreateBody, FullRequest) {
    auto c = request();
    // The map sorts by name, so "A=" comes before "B=two words" in Env; an empty value still keeps
    // its "=".
    c.env = {{"B", "two words"}, {"A", ""}};
    c.labels = {{"k", "v"}};
    // Only the first network enters the body, as NetworkMode and as the single endpoint with its
    // aliases and address; "back" and its alias "api" must not appear.
    c.networks = {"front", "back"};
    c.network_aliases = {{"front", {"web", "www"}}, {"back", {"api"}}};
    c.ip = "10.213.4.7";
    c.volumes = {"/srv:/data", "cache:/cache:ro"};
    // A port without a host part, "9000", is exposed as "9000/tcp" but gets no entry in
    // PortBindings.
    c.ports = {"8080:80", "127.0.0.1:5353:53/udp", "9000"};
    // Only the first word becomes Entrypoint; the rest goes in front of the command, so Cmd is
    // "-c" followed by "exec httpd".
    c.entrypoint = std::vector<std::string>{"/bin/sh", "-c"};
    c.command = std::vector<std::string>{"exec httpd"};
    c.restart_policy = "unless-stopped";
    c.dns = {"1.1.1.1"};
    c.tmpfs = {"/run", "/tmp:size=64m"};
    c.user = "1000";
    c.cap_add = {"NET_ADMIN"};
    // Durations become nanoseconds: 1m30s is 90 s, hence 90000000000, and 500ms is 500000000.
    c.health_flags = {"--health-cmd", "true", "--health-interval", "1m30s", "--health-timeout", "500ms",
                      "--health-retries", "3", "--health-start-period", "2s"};

    json body = json::parse(container_create_body(c));
    json expected = json::parse(R"({
      "Image": "img:1",
      "Env": ["A=", "B=two words"],
      "Labels": {"k": "v"},
      "User": "1000",
      "Entrypoint": ["/bin/sh"],
      "Cmd": ["-c", "exec httpd"],
      "Healthcheck": {"Test": ["CMD-SHELL", "true"], "Interval": 90000000000, "Timeout": 500000000,
                      "Retries": 3, "StartPeriod": 2000000000},
      "HostConfig": {
        "Binds": ["/srv:/data", "cache:/cache:ro"],
        "Tmpfs": {"/run": "", "/tmp": "size=64m"},
        "Dns": ["1.1.1.1"],
        "CapAdd": ["CAP_NET_ADMIN"],
        "RestartPolicy": {"Name": "unless-stopped"},
        "NetworkMode": "front",
        "PortBindings": {"80/tcp": [{"HostIp": "", "HostPort": "8080"}],
                         "53/udp": [{"HostIp": "127.0.0.1", "HostPort": "5353"}]}
      },
      "ExposedPorts": {"80/tcp": {}, "53/udp": {}, "9000/tcp": {}},
      "NetworkingConfig": {"EndpointsConfig": {"front": {"Aliases": ["web", "www"],
                                                         "IPAMConfig": {"IPv4Address": "10.213.4.7"}}}}
    })");
    EXPECT_EQ(body, expected) << body.dump(2);
}

TEST(ContainerCreateBody, HostModeAndAbsentFields) {
    auto c = request();
    // Host mode drops the networks, the address and the ports set below, from ExposedPorts as well
    // as from PortBindings.
    c.network_mode = "host";
    c.networks = {"front"};
    c.ip = "10.0.0.2";
    c.ports = {"80:80"};
    json body = json::parse(container_create_body(c));
    EXPECT_EQ(body, json::parse(R"({"Image": "img:1", "HostConfig": {"NetworkMode": "host"}})")) << body.dump(2);

    auto plain = request();
    // An entrypoint that is present but empty reads like an absent one, while HostConfig stays in
    // the body even with nothing in it.
    plain.entrypoint = std::vector<std::string>{};
    EXPECT_EQ(json::parse(container_create_body(plain)), json::parse(R"({"Image": "img:1", "HostConfig": {}})"));
}

// Capabilities and port protocols reach the engine as `docker run` hands
// them over (`--cap-add net_admin` gives "CAP_NET_ADMIN", `-p 80/TCP` and
// `-p 81/` give tcp): one container, one form, on either back-end.
TEST(ContainerCreateBody, CapabilitiesAndProtocolsInDockersForm) {
    // Both expected members are JSON texts. The capabilities come out in upper case with the CAP_
    // prefix, sorted and without duplicates: "NET_ADMIN" and "net_admin" give one entry. "ALL"
    // takes no prefix and does not absorb the others.
    struct Case {
        std::vector<std::string> caps, ports;
        const char* cap_add;
        const char* exposed;
    } cases[] = {
        {{"NET_ADMIN", "cap_sys_time", "net_admin"}, {"80/TCP", "81/", "82:82/Udp"},
         R"(["CAP_NET_ADMIN","CAP_SYS_TIME"])", R"({"80/tcp":{},"81/tcp":{},"82/udp":{}})"},
        {{"sys_time", "net_admin", "NET_ADMIN", "CAP_chown"}, {"80"}, R"(["CAP_CHOWN","CAP_NET_ADMIN","CAP_SYS_TIME"])",
         R"({"80/tcp":{}})"},
        {{"ALL", "chown", "All"}, {"53/udp"}, R"(["ALL","CAP_CHOWN"])", R"({"53/udp":{}})"},
    };
    for (const auto& c : cases) {
        auto r = request();
        r.cap_add = c.caps;
        r.ports = c.ports;
        const json body = json::parse(container_create_body(r));
        // A const json must hold the key it is indexed with, so a case needs at least one
        // capability and one port.
        EXPECT_EQ(body["HostConfig"]["CapAdd"], json::parse(c.cap_add)) << body.dump();
        EXPECT_EQ(body["ExposedPorts"], json::parse(c.exposed)) << body.dump();
    }
}

TEST(ContainerCreateBody, TextsItCannotReadAreNamed) {
    struct Case {
        std::vector<std::string> ports;
        std::vector<std::string> health;
        const char* message;
    } cases[] = {
        {{"80:http"}, {}, "cannot read port `80:http` (expected [ip:]host:container[/protocol])"},
        {{"1:2:3:4"}, {}, "cannot read port `1:2:3:4` (expected [ip:]host:container[/protocol])"},
        // The engine would publish on every address instead.
        {{"myhost:8080:80"}, {}, "invalid IP address: myhost"},
        {{"10.0.0.300:8080:80"}, {}, "invalid IP address: 10.0.0.300"},
        {{}, {"--health-cmd"}, "health-check flag `--health-cmd` has no value"},
        {{}, {"--health-foo", "1"}, "unsupported health-check flag `--health-foo`"},
        {{}, {"--health-retries", "-1"}, "cannot read --health-retries `-1`"},
        {{}, {"--health-interval", "5"}, "cannot read --health-interval `5` | `5` is not a duration such as 30s, 1m30s or 500ms"},
    };
    for (const auto& k : cases) {
        auto c = request();
        c.ports = k.ports;
        c.health_flags = k.health;
        // Where a cause lies beneath the message, error_of joins the two with " | ", as in the
        // `--health-interval` case.
        EXPECT_EQ(kl::test::error_of([&] { container_create_body(c); }), k.message);
    }
}

TEST(GoDuration, Table) {
    struct Case {
        const char* text;
        std::int64_t nanos;
    } good[] = {{"0", 0},          {"30s", 30'000'000'000}, {"1m30s", 90'000'000'000}, {"1.5h", 5'400'000'000'000},
                {"250ms", 250'000'000}, {"10us", 10'000},   {"7ns", 7},                {"1h2m3s", 3'723'000'000'000}};
    for (const auto& k : good) EXPECT_EQ(parse_go_duration(k.text), k.nanos) << k.text;
    // A number needs a unit, so "5" is refused although "0" alone is read; signs and spaces are
    // refused too.
    for (const char* bad : {"", "5", "s", "1x", "-1s", ".s", "1m 2s"}) EXPECT_THROW(parse_go_duration(bad), kl::Error) << bad;
    // The 64-bit edge: 2^63 ns and beyond are refused, never wrapped round
    // to a negative duration.
    EXPECT_GT(parse_go_duration("2562047h"), 0);
    // 2562047h is 9223369200 s and still fits below 2^63 ns, about 9223372036.85 s; one hour more
    // does not. The first text is exactly 2^63 ns, one above the maximum the message names.
    for (const char* over : {"2562047h47m16.854775808s", "9223372036854775808ns", "99999999999h", "2562048h"})
        EXPECT_EQ(kl::test::error_of([&] { parse_go_duration(over); }),
                  fmt::format("`{}` is out of range: a duration is at most 2562047h47m16.854775807s", over));
}

}  // namespace
}  // namespace kl::docker::api
