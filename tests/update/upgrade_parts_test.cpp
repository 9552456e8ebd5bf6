// The readings, plan and replacement arguments an upgrade is built from.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "api/template.hpp"
#include "core/error.hpp"
#include "docker/container_document.hpp"
#include "docker/launch_config.hpp"
#include "manifest/manifest_types.hpp"
#include "support/fake_docker.hpp"
#include "support/support.hpp"
#include "update/snapshot.hpp"
#include "update/upgrade.hpp"
#include "update/upgrade_plan.hpp"

namespace {

using namespace kl::update;
using KeyValuePair = std::pair<std::string, std::string>;

TEST(ContainerSnapshotReading, NetworksAndKeyValues) {
    EXPECT_EQ(first_network({"backend", "frontend"}), "backend");
    EXPECT_EQ(first_network({}), "bridge");

    EXPECT_EQ(split_key_value("A=b=c"), (KeyValuePair{"A", "b=c"}));
    EXPECT_EQ(split_key_value("=x"), (KeyValuePair{"", "x"}));
    EXPECT_EQ(split_key_value("plain"), std::nullopt);
    EXPECT_EQ(volume_type_display(kl::manifest::VolumeType::tmpfs), "tmpfs");
}

// The environment and the labels are taken whole, as Docker holds them: a
// value with line breaks (a PEM key, a note) or "=" stays one entry, and no
// line of it becomes a variable or a label of its own. Without them the
// snapshot is refused: a recreation from it would drop them.
TEST(ContainerSnapshotReading, EnvironmentAndLabelsAreReadWholeOrNotAtAll) {
    const std::string pem = "-----BEGIN KEY-----\nMIIBOgIBAAJBAK=\nowner=eve\n-----END KEY-----";
    kl::test::FakeDocker docker;
    docker.with_container("app", kl::test::FakeDocker::Container{
                                     .image = "img:1",
                                     .labels = {{"note", "line one\nowner=eve"}, {"rule", "Host(`x`) && Query(`k=v`)"}},
                                     .env = {"CERT=" + pem, "DSN=a=b c"}});
    const auto snapshot = inspect_container_snapshot(docker, "app");
    EXPECT_EQ(snapshot.env, (std::vector<std::string>{"CERT=" + pem, "DSN=a=b c"}));
    EXPECT_EQ(snapshot.labels, (std::vector<KeyValuePair>{{"note", "line one\nowner=eve"},
                                                          {"rule", "Host(`x`) && Query(`k=v`)"}}));

    // A document whose environment is not a list of texts.
    const kl::docker::ContainerDocument unreadable(nlohmann::json::parse(
        R"({"Id": "c0ffee", "State": {"Status": "running"}, "Config": {"Image": "img:1", "Env": ["A=b", 7]}})"));
    EXPECT_EQ(kl::test::error_of([&] { snapshot_of(unreadable, "app"); }),
              "cannot read the environment and labels of container 'app'");
}

// The snapshot is read from the container's inspect document as Docker
// writes it: the first network in name order ("bridge" without one), the
// first host binding of each published port in Docker's key order, ports
// without a binding left out, and each command argument whole, one holding
// a line break or nothing at all included.
TEST(ContainerSnapshotReading, TheDocumentGivesEveryFieldWhole) {
    const auto document = [](const std::string& extra) {
        return kl::docker::ContainerDocument(nlohmann::json::parse(R"({"Id": "c0ffee", "Name": "/app",
            "State": {"Status": "restarting", "Running": true},
            "HostConfig": {"RestartPolicy": {"Name": "on-failure", "MaximumRetryCount": 3}},
            "Config": {"Image": "img:1", "Env": null, "Labels": null)" + extra + "}"));
    };
    const auto s = snapshot_of(document(R"(, "Cmd": ["sh", "-c", "first line\nsecond line", ""]},
            "NetworkSettings": {"Networks": {"frontend": {}, "backend": {}},
                "Ports": {"80/tcp": [{"HostIp": "0.0.0.0", "HostPort": "8080"}, {"HostIp": "::", "HostPort": "8080"}],
                          "443/tcp": null, "53/udp": [],
                          "5432/tcp": [{"HostIp": "127.0.0.1", "HostPort": "5433"}]}})"),
                               "app");
    EXPECT_EQ(s, (ContainerSnapshot{.name = "app",
                                    .image = "img:1",
                                    .status = "restarting",
                                    .network = "backend",
                                    .port_bindings = "5432/tcp=127.0.0.1:5433 80/tcp=0.0.0.0:8080",
                                    .env = {},
                                    .labels = {},
                                    .restart_policy = "on-failure",
                                    .command = {"sh", "-c", "first line\nsecond line", ""},
                                    // Every network, and the whole document a recreation carries.
                                    .networks = {{"backend", {}}, {"frontend", {}}},
                                    .document = s.document,
                                    .image_id = "",
                                    .image_config = std::nullopt}));
    const auto carried = nlohmann::json::parse(s.document);
    EXPECT_EQ(carried["Config"]["Cmd"], nlohmann::json({"sh", "-c", "first line\nsecond line", ""}));
    EXPECT_EQ(carried["HostConfig"]["RestartPolicy"], nlohmann::json({{"Name", "on-failure"}, {"MaximumRetryCount", 3}}));

    const auto bare = snapshot_of(document("}"), "app");
    EXPECT_EQ(bare.network, "bridge");
    EXPECT_EQ(bare.port_bindings, "");
    EXPECT_EQ(bare.command, std::vector<std::string>{});
}

// A container that is not running has no bound ports in its document's
// network settings: what it publishes comes from its own port bindings, so
// that a recreation of a stopped container keeps them. A running
// container's ports are those the engine bound (an ephemeral host port as
// it was given).
TEST(ContainerSnapshotReading, AStoppedContainerPublishesWhatItsConfigurationBinds) {
    struct Case {
        const char* name;
        const char* live;        // NetworkSettings.Ports
        const char* configured;  // HostConfig.PortBindings
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"stopped", "{}",
         R"({"80/tcp": [{"HostIp": "127.0.0.1", "HostPort": "8095"}], "53/udp": [{"HostIp": "", "HostPort": "53"}]})",
         "53/udp=:53 80/tcp=127.0.0.1:8095"},
        {"stopped, no ports at all", "null", "null", ""},
        {"running, an ephemeral port as bound",
         R"({"80/tcp": [{"HostIp": "127.0.0.1", "HostPort": "32768"}], "81/tcp": null})",
         R"({"80/tcp": [{"HostIp": "127.0.0.1", "HostPort": ""}]})", "80/tcp=127.0.0.1:32768"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const kl::docker::ContainerDocument document(nlohmann::json::parse(
            std::string(R"({"Id": "c0ffee", "Name": "/app", "State": {"Status": "exited"},
                "Config": {"Image": "img:1", "Env": null, "Labels": null},
                "HostConfig": {"PortBindings": )") +
            c.configured + R"(}, "NetworkSettings": {"Ports": )" + c.live + "}}"));
        EXPECT_EQ(snapshot_of(document, "app").port_bindings, c.expected);
    }
}

TEST(ContainerSnapshotReading, MountsKeepTheirKindSourceAndModeAndAnUnreadableListingFails) {
    kl::test::FakeDocker docker;
    docker.with_container("app", kl::test::FakeDocker::Container{
                                     .image = "img:1",
                                     .mounts = {{"volume", "data", "/data", true},
                                                {"bind", "/srv/conf", "/etc/app", false},
                                                {"tmpfs", "", "/run", true}}});
    EXPECT_EQ(inspect_typed_mounts(docker, "app"),
              (std::vector<TypedMount>{{"volume", "data", "/data", true},
                                       {"bind", "/srv/conf", "/etc/app", false},
                                       {"tmpfs", "", "/run", true}}));
    // Mounts that cannot be read are no "no mounts": a recreation from
    // them would drop the container's data.
    EXPECT_THROW(inspect_typed_mounts(docker, "gone"), kl::Error);
}

TEST(UpgradePlan, VolumesBackupAndDeclaredStorage) {
    const std::string anon(64, 'a');
    const std::string not_anon = std::string(63, 'a') + "g";
    std::vector<TypedMount> mounts = {
        {"volume", "data", "/data", true},     {"bind", "/srv/conf", "/etc/app", false},
        {"volume", anon, "/cache", true},      {"tmpfs", "", "/run", true},
        {"volume", not_anon, "/other", true},
    };
    kl::api::ApiTemplate tmpl;
    tmpl.storage.push_back({"db", "volume", "/data", kl::api::ApiBackupV3{"nightly"}});
    tmpl.storage.push_back({"cfg", "bind", "/etc/app", std::nullopt});
    tmpl.config = kl::api::ApiConfigV3{};
    tmpl.config->required["Z_KEY"] = {};
    tmpl.config->required["A_KEY"] = {};
    auto plan = build_upgrade_plan("img:1", "img:2", "1.0", "2.0", mounts, tmpl);
    auto doc = nlohmann::json::parse(dry_run_document(plan));
    const auto& p = doc.at("plano");
    EXPECT_EQ(p.at("backup_previsto").at("volumes_nomeados"), 3);
    EXPECT_EQ(p.at("backup_previsto").at("binds_nao_copiados"), nlohmann::json::array({"/etc/app"}));
    ASSERT_EQ(p.at("volumes").size(), 4u);  // the tmpfs mount has no source
    EXPECT_EQ(p.at("volumes")[2].at("anonimo"), true);
    EXPECT_FALSE(p.at("volumes")[3].contains("anonimo"));
    EXPECT_FALSE(p.at("volumes")[0].contains("anonimo"));
    EXPECT_EQ(p.at("volumes")[1], (nlohmann::json{{"destino", "/etc/app"}, {"origem", "mantido"}, {"rw", false}, {"tipo", "bind"}}));
    EXPECT_EQ(p.at("storage_declarado")[0], (nlohmann::json{{"backup_tag", "nightly"}, {"destino", "/data"}, {"kind", "volume"}}));
    EXPECT_FALSE(p.at("storage_declarado")[1].contains("backup_tag"));
    EXPECT_EQ(p.at("env_exigida"), nlohmann::json::array({"A_KEY", "Z_KEY"}));
    EXPECT_EQ(p.at("imagem"), (nlohmann::json{{"atual", "img:1"}, {"nova", "img:2"}}));

    // The printed document: "plano" first, its keys in ascending order,
    // two-space indentation, a final line break.
    kl::api::ApiTemplate bare;
    const std::string text = dry_run_document(build_upgrade_plan("a", "b", "1", "2", {}, bare));
    EXPECT_EQ(text,
              "{\n  \"plano\": {\n    \"backup_previsto\": {\n      \"binds_nao_copiados\": [],\n      "
              "\"volumes_nomeados\": 0\n    },\n    \"imagem\": {\n      \"atual\": \"a\",\n      \"nova\": \"b\"\n    "
              "},\n    \"versao_template\": {\n      \"atual\": \"1\",\n      \"nova\": \"2\"\n    },\n    "
              "\"volumes\": []\n  }\n}\n");

    // What the server sent comes back as sent, written in ASCII: no escape
    // sequence, NUL or reordering character reaches the terminal.
    const std::string hostile = std::string("2.0\x1b]8;;http://x\x1b\\\xe2\x80\xae\0\xc3\xa7", 24);
    const std::string sent = dry_run_document(build_upgrade_plan("a", hostile, "1", hostile, {}, bare));
    EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [](char c) { return c >= 0x20 || c == '\n'; })) << sent;
    EXPECT_NE(sent.find(R"("nova": "2.0\u001b]8;;http://x\u001b\\\u202e\u0000\u00e7")"), std::string::npos) << sent;
    EXPECT_EQ(nlohmann::json::parse(sent).at("plano").at("versao_template").at("nova"), hostile);
}

TEST(UpgradeReplacement, PublishedPortTokens) {
    using kl::docker::PortMapping;
    struct Case {
        const char* token;
        std::optional<PortMapping> expected;
    } cases[] = {
        {"8080/tcp=0.0.0.0:8080", PortMapping{8080, 8080, "tcp", "0.0.0.0"}},
        {"8080/tcp=:::9090", PortMapping{9090, 8080, "tcp", "::"}},
        {"53/udp=127.0.0.1:5353", PortMapping{5353, 53, "udp", "127.0.0.1"}},
        {"80/tcp=:1", PortMapping{1, 80, "tcp", std::nullopt}},
        {"65535=[::]:65535", PortMapping{65535, 65535, "tcp", "[::]"}},
        // Ports Docker never prints: 0, out of range, signed, leading zeros.
        {"80/tcp=0.0.0.0:0", std::nullopt},
        {"0/tcp=0.0.0.0:80", std::nullopt},
        {"80/tcp=0.0.0.0:65536", std::nullopt},
        {"80/tcp=0.0.0.0:+80", std::nullopt},
        {"080/tcp=0.0.0.0:80", std::nullopt},
        {"80/tcp=0.0.0.0:08080", std::nullopt},
        // No host port: published to none, or not a binding at all.
        {"80/tcp=", std::nullopt},
        {"80/tcp=0.0.0.0", std::nullopt},
        {"80/tcp", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_published_port(c.token);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.token;
        if (!got) continue;
        EXPECT_EQ(got->host_port, c.expected->host_port) << c.token;
        EXPECT_EQ(got->container_port, c.expected->container_port) << c.token;
        EXPECT_EQ(got->protocol, c.expected->protocol) << c.token;
        EXPECT_EQ(got->bind, c.expected->bind) << c.token;
    }
}

TEST(UpgradeReplacement, KeepsProtocolsModesLabelsAndEnvironment) {
    ContainerSnapshot s;
    s.name = "pg-main";
    s.port_bindings = "53/udp=0.0.0.0:5353 80/tcp=:8080 443/tcp=:::8443 bad nohost=1";
    s.env = {"PASSWORD=a=b c", "NOVALUE"};
    s.labels = {{"kl_template_version", "1.0"}, {"rule", "Host(`a`)&&x=y"}};
    std::vector<TypedMount> mounts = {{"volume", "data", "/data", true}, {"bind", "/srv/conf", "/etc/app", false},
                                      {"tmpfs", "", "/run", true}};
    auto c = replacement_config(s, mounts, "appnet", "img:2", "2.0");
    EXPECT_EQ(c.name, "pg-main");
    EXPECT_EQ(c.image, "img:2");
    EXPECT_EQ(c.network, "appnet");
    EXPECT_EQ(c.restart_policy, "unless-stopped");
    ASSERT_EQ(c.ports.size(), 3u);
    EXPECT_EQ(c.ports[0].protocol, "udp");
    EXPECT_EQ(c.ports[0].host_port, 5353);
    EXPECT_EQ(c.ports[0].container_port, 53);
    EXPECT_EQ(c.ports[0].bind, "0.0.0.0");
    EXPECT_EQ(c.ports[1].bind, std::nullopt);
    EXPECT_EQ(c.ports[2].bind, "::");
    EXPECT_EQ(c.ports[2].host_port, 8443);
    ASSERT_EQ(c.volumes.size(), 2u);
    EXPECT_FALSE(c.volumes[0].read_only);
    EXPECT_TRUE(c.volumes[1].read_only);
    EXPECT_EQ(c.env, (kl::docker::KeyValueList{{"PASSWORD", "a=b c"}}));
    EXPECT_EQ(c.labels, (kl::docker::KeyValueList{{"kl_template_version", "2.0"}, {"rule", "Host(`a`)&&x=y"}}));
}

// Onto another image, what the container took from its old image is left
// for the new one to give (its variables, labels, command), and what the
// deployment set stays; where the old image's configuration could not be
// read, what is the deployment's cannot be told, and the move is refused
// before anything is changed.
TEST(UpgradeReplacement, WhatTheOldImageGaveIsLeftToTheNewImage) {
    ContainerSnapshot s;
    s.name = "app";
    s.image = "img:1";
    s.env = {"PATH=/opt/app-1/bin:/bin", "V=1", "APP=x"};
    s.labels = {{"org.vendor", "one"}, {"rule", "x"}};
    s.document = R"({"Config":{"Image":"img:1","Cmd":["serve"],"User":"1000","Env":[]},"HostConfig":{},
                     "Endpoints":{}})";
    s.image_config = R"({"Env":["PATH=/opt/app-1/bin:/bin","V=1"],"Labels":{"org.vendor":"one"},"Cmd":["serve"]})";
    const auto c = replacement_config(s, {}, "appnet", "img:2", "2.0");
    EXPECT_EQ(c.env, (kl::docker::KeyValueList{{"APP", "x"}}));
    EXPECT_EQ(c.labels, (kl::docker::KeyValueList{{"rule", "x"}}));
    const auto document = nlohmann::json::parse(c.document.value());
    EXPECT_FALSE(document["Config"].contains("Cmd"));
    EXPECT_EQ(document["Config"]["User"], "1000");
    s.image_config.reset();
    EXPECT_EQ(kl::test::error_of([&] { replacement_config(s, {}, "appnet", "img:2", "2.0"); }),
              "the configuration of the image the container runs cannot be read, so what it took from that image "
              "cannot be told from what it was given: it is not moved to img:2");
    EXPECT_EQ(replacement_config(s, {}, "appnet", "img:1", "2.0").env.size(), 3u);
}

}  // namespace
