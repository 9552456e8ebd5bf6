// The container spec's serialized form (member order, omissions, string
// escapes), its digests, the mounts a set of specs plans and the masked copy
// shown to operators. Expected texts are written by hand from the format.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy/container_spec.hpp"

namespace kl::deploy {
namespace {

// Sets every member the JSON tests look at, config_file_mounts included, so the full text below
// can show which ones are written. Env and label keys go in out of order on purpose: by byte value
// 'A' is 0x41, 'Z' 0x5a and '_' 0x5f, so only a byte sort gives the expected order. A new member
// of ContainerSpec that gets serialized should be set here too.
ContainerSpec full_spec() {
    ContainerSpec s;
    s.image = "registry.local/app:1.2";
    s.name = "shop";
    s.env = {{"Z_LAST", "z"}, {"A_FIRST", "a b"}, {"_UNDER", ""}};
    s.labels = {{"qvr.labels/uid", "shop"}, {"Traefik.x", "1"}};
    s.networks = {"shop_backend", "public"};
    s.network_aliases = {{"shop_backend", {"api", "shop-api"}}};
    s.volumes = {"/data/apps/shop/data:/var/lib/app"};
    s.ports = {"5353:5353/udp"};
    s.entrypoint = std::vector<std::string>{"/bin/sh", "-c"};
    s.command = std::vector<std::string>{"exec app"};
    s.restart_policy = "unless-stopped";
    s.network_mode = "bridge";
    s.ip = "10.213.1.5";
    s.dns = {"1.1.1.1"};
    s.tmpfs = {"/run:size=64m"};
    s.user = "1000:1000";
    s.cap_add = {"NET_ADMIN"};
    s.health_flags = {"--health-cmd", "true"};
    s.config_file_mounts = {"/etc/app.conf"};
    return s;
}

TEST(ContainerSpecJson, EveryMemberInItsOrderAndMapsByteSorted) {
    // "Traefik.x" sorts before "qvr..." (upper case first), "_UNDER" after
    // "Z_LAST"; config_file_mounts never appears.
    EXPECT_EQ(container_spec_json(full_spec()),
              R"({"image":"registry.local/app:1.2","name":"shop",)"
              R"("env":{"A_FIRST":"a b","Z_LAST":"z","_UNDER":""},)"
              R"("labels":{"Traefik.x":"1","qvr.labels/uid":"shop"},)"
              R"("networks":["shop_backend","public"],"network_aliases":{"shop_backend":["api","shop-api"]},)"
              R"("volumes":["/data/apps/shop/data:/var/lib/app"],"ports":["5353:5353/udp"],)"
              R"("entrypoint":["/bin/sh","-c"],"command":["exec app"],"restart_policy":"unless-stopped",)"
              R"("network_mode":"bridge","ip":"10.213.1.5","dns":["1.1.1.1"],"tmpfs":["/run:size=64m"],)"
              R"("user":"1000:1000","cap_add":["NET_ADMIN"],"health_flags":["--health-cmd","true"]})");
}

// Env, labels, networks, volumes and ports are written even when empty, as {} or []. The other
// members, such as dns, ip, entrypoint and network_aliases, vanish when unset. Because the digests
// are taken over this text, moving a member from one group to the other changes the hash of
// existing specs.
TEST(ContainerSpecJson, UnsetMembersLeftOutButCommandIsNull) {
    ContainerSpec bare;
    bare.image = "busybox";
    bare.name = "b";
    EXPECT_EQ(container_spec_json(bare),
              R"({"image":"busybox","name":"b","env":{},"labels":{},"networks":[],"volumes":[],"ports":[],"command":null})");
    // An explicitly empty command must stay distinct from an unset one: [] here, null above.
    bare.command = std::vector<std::string>{};
    EXPECT_EQ(container_spec_json(bare),
              R"({"image":"busybox","name":"b","env":{},"labels":{},"networks":[],"volumes":[],"ports":[],"command":[]})");
}

// Indentation applies only to containers with content. Empty ones stay on one line as {} or [], a
// space follows the colon, and no newline ends the text.
TEST(ContainerSpecJson, PrettyFormIndentsByTwoSpaces) {
    ContainerSpec s;
    s.image = "busybox";
    s.name = "b";
    s.env = {{"K", "v"}};
    s.command = std::vector<std::string>{"sleep", "5"};
    EXPECT_EQ(container_spec_json(s, true),
              "{\n"
              "  \"image\": \"busybox\",\n"
              "  \"name\": \"b\",\n"
              "  \"env\": {\n"
              "    \"K\": \"v\"\n"
              "  },\n"
              "  \"labels\": {},\n"
              "  \"networks\": [],\n"
              "  \"volumes\": [],\n"
              "  \"ports\": [],\n"
              "  \"command\": [\n"
              "    \"sleep\",\n"
              "    \"5\"\n"
              "  ]\n"
              "}");
}

TEST(ContainerSpecJson, StringEscapes) {
    struct Case {
        std::string value;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir", R"("C:\\dir")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x0b\x1b\x1f", 5), R"("\u0000\u0001\u000b\u001b\u001f")"},
        {"a/b", R"("a/b")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80\""},
    };
    // Each value travels as the one env entry of an otherwise empty spec, so its escaped text can
    // be spliced into a fixed document. Image and name are written as "" rather than left out.
    for (const auto& c : cases) {
        ContainerSpec s;
        s.env = {{"V", c.value}};
        EXPECT_EQ(container_spec_json(s),
                  R"({"image":"","name":"","env":{"V":)" + c.written +
                      R"(},"labels":{},"networks":[],"volumes":[],"ports":[],"command":null})")
            << c.written;
    }
}

TEST(SpecHash, DigestOfTheCompactForm) {
    // sha256 of {"image":"busybox","name":"b","env":{"K":"\u0001/é"},"labels":{},
    // "networks":[],"volumes":[],"ports":[],"command":null} (bytes as shown,
    // é as its two UTF-8 bytes), taken with sha256sum.
    ContainerSpec s;
    s.image = "busybox";
    s.name = "b";
    // Four bytes: 0x01, '/', 0xc3, 0xa9. The slash is no hex digit, so it ends the first escape.
    // Together they cover one escaped byte and two kinds that must stay raw.
    s.env = {{"K", "\x01/\xc3\xa9"}};
    // The digest comes from an outside tool, so any change to the compact form, even in order or
    // spacing, shows up here; comparing two hashes made by the code itself would miss it.
    EXPECT_EQ(hash_rendered_spec(s), "sha256:025842597c461fbcd4fd1f5f7b2d7bbd48cd8cbe5e948831ae3d0f36fdf62d5c");
}

TEST(SpecHash, WhatChangesTheDigest) {
    ContainerSpec base;
    base.image = "busybox";
    base.name = "b";
    const std::string h = hash_rendered_spec(base);
    // rfind with position 0 can match only at the start, which makes it a prefix check. The size
    // is 7 bytes for "sha256:" plus 64 hex digits for a 32-byte digest.
    EXPECT_EQ(h.rfind("sha256:", 0), 0u);
    EXPECT_EQ(h.size(), 7u + 64u);

    ContainerSpec empty_command = base;
    empty_command.command = std::vector<std::string>{};
    EXPECT_NE(hash_rendered_spec(empty_command), h) << "null and [] are different commands";

    ContainerSpec empty_dns = base;
    empty_dns.dns = {};
    // A filled config_file_mounts leaves the digest alone because it never reaches the serialized
    // text, while a single dns entry below brings in a new member and changes it.
    empty_dns.config_file_mounts = {"/etc/x"};
    EXPECT_EQ(hash_rendered_spec(empty_dns), h) << "left-out members do not count";

    ContainerSpec one_dns = base;
    one_dns.dns = {"9.9.9.9"};
    EXPECT_NE(hash_rendered_spec(one_dns), h);
}

// Swapping two specs gives another set hash, so callers must pass them in a stable order. The
// prefix "sha256-set:" is 11 bytes long and keeps set digests apart from those of single specs.
TEST(SpecHash, SetHashFollowsTheOrder) {
    ContainerSpec a;
    a.name = "a";
    ContainerSpec b;
    b.name = "b";
    const std::string ab = hash_rendered_spec_set({a, b});
    EXPECT_EQ(ab.rfind("sha256-set:", 0), 0u);
    EXPECT_EQ(ab.size(), 11u + 64u);
    EXPECT_NE(ab, hash_rendered_spec_set({b, a}));
    EXPECT_NE(hash_rendered_spec_set({a}), hash_rendered_spec(a)) << "a set of one is still a set";
    // record_spec_hash picks the form by count: one spec gets its plain digest, two get the set
    // digest.
    EXPECT_EQ(record_spec_hash({a}), hash_rendered_spec(a));
    EXPECT_EQ(record_spec_hash({a, b}), ab);
}

TEST(PlannedHostMounts, SourcesTargetsAndNamedVolumes) {
    ContainerSpec web;
    web.name = "shop";
    // Each entry splits at its first colon, so "/data/certs:/certs:ro" gives source "/data/certs"
    // and target "/certs:ro", option included. "no-colon" is dropped, while ":/empty" is kept with
    // an empty source.
    web.volumes = {"/data/apps/shop/data:/var/lib/app", "/data/apps/shop/config/app.conf:/etc/app.conf",
                   "cache:/cache", "./rel:/rel", "no-colon", ":/empty", "/data/certs:/certs:ro"};
    // Takes the app.conf volume out of the plan, because its target matches this path.
    web.config_file_mounts = {"/etc/app.conf"};
    ContainerSpec worker;
    worker.name = "shop_worker";
    worker.volumes = {"/data/apps/shop/data:/var/lib/app"};

    // Results follow the order of the specs, then of their volumes, and the source shared by both
    // containers is listed once for each. The last value marks a named volume: true for "cache",
    // false for the absolute, "./" and empty sources.
    const std::vector<PlannedMount> expected = {
        {"shop", "/var/lib/app", "/data/apps/shop/data", false},
        {"shop", "/cache", "cache", true},
        {"shop", "/rel", "./rel", false},
        {"shop", "/empty", "", false},
        {"shop", "/certs:ro", "/data/certs", false},
        {"shop_worker", "/var/lib/app", "/data/apps/shop/data", false},
    };
    EXPECT_EQ(planned_host_mounts({web, worker}), expected);
}

TEST(MaskedSpec, KnownSecretValuesHiddenEverywhereKeysKept) {
    ContainerSpec s;
    s.image = "busybox";
    s.name = "b";
    // The third entry has a secret's text as its key, to show that masking touches values and not
    // keys.
    s.env = {{"DB_URL", "postgres://app:hunter22@db/app"}, {"PIN", "123"}, {"hunter22", "x"}};
    s.labels = {{"note", "hunter22"}};
    s.command = std::vector<std::string>{"--password=hunter22"};
    s.health_flags = {"--health-cmd", "check hunter22"};

    // Secrets are replaced as substrings, so the rest of the connection URL stays readable. The
    // three-byte "123" is under the limit and is not searched for.
    const ContainerSpec m = masked_spec(s, {"hunter22", "123"});
    EXPECT_EQ(m.env.at("DB_URL"), "postgres://app:***@db/app");
    EXPECT_EQ(m.env.at("PIN"), "123") << "values under 4 bytes stay visible";
    EXPECT_EQ(m.env.count("hunter22"), 1u);
    EXPECT_EQ(m.labels.at("note"), "***");
    EXPECT_EQ(m.command, std::vector<std::string>{"--password=***"});
    // The extra parentheses keep the comma inside the braces from being read by the preprocessor
    // as a separator of macro arguments. The one-element list above needs none.
    EXPECT_EQ(m.health_flags, (std::vector<std::string>{"--health-cmd", "check ***"}));
}

}  // namespace
}  // namespace kl::deploy
