// Internal network allocation and the networks components name, against a
// stand-in docker and `ip`: which /24 is chosen, how refusals are retried,
// and what the evaluation context records.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "deploy/containers/networks.hpp"
#include "docker/runtime.hpp"
#include "eval/context.hpp"
#include "playbook/v3/template.hpp"
#include "support/fake_docker.hpp"
#include "support/fake_engine.hpp"
#include "support/scripted_docker.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

using Args = std::vector<std::string>;
using kl::test::ScriptedDocker;

Ipv4Net net(const char* cidr) { return *parse_cidr(cidr); }

TEST(Cidr, Parsing) {
    // A /25 keeps only the top bit of the last octet, so 200 (128 + 72) becomes 128. Networks
    // therefore compare by their base address and not by the address written.
    EXPECT_EQ(parse_cidr("10.213.5.200/25"), (Ipv4Net{(10u << 24) | (213u << 16) | (5u << 8) | 128u, 25}));
    // A prefix of zero keeps no address bits. It needs care in any mask arithmetic, as shifting a
    // 32-bit value by 32 is undefined in C++.
    EXPECT_EQ(parse_cidr("0.0.0.0/0"), (Ipv4Net{0, 0}));
    // A plus sign before the prefix is accepted as long as digits follow it; the bare "/+" is
    // among the refusals below.
    EXPECT_EQ(parse_cidr("192.168.1.7/+32"), (Ipv4Net{(192u << 24) | (168u << 16) | (1u << 8) | 7u, 32}));
    // One refusal per rule: the prefix is required and at most 32, there are exactly four octets
    // of at most 255 without a leading zero, nothing may trail the number, and IPv6 is not read at
    // all.
    for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0/8", "10.0.0.256/8", "fd00::/64", "10.0.0.0/", "10.0.0.0/+",
                            "010.0.0.0/8", "10.0.0.0/8x", "default", "10.0.0.0.0/8", "1000.0.0.0/8"})
        EXPECT_FALSE(parse_cidr(bad)) << bad;
}

TEST(Cidr, FirstFreeSubnet) {
    struct Case {
        std::vector<const char*> taken;
        // Empty when every candidate is taken, which callers have to tell apart from a subnet.
        std::optional<std::string> expected;
    } cases[] = {
        {{}, "10.213.0.0/24"},
        {{"10.213.0.0/24", "10.214.0.0/16"}, "10.213.1.0/24"},
        {{"10.213.0.0/24", "10.213.1.0/25", "10.213.2.128/25", "10.213.3.7/32"}, "10.213.4.0/24"},
        {{"10.213.0.0/23", "10.213.2.0/24", "10.213.3.0/24", "10.213.4.0/24", "10.213.5.128/25"}, "10.213.6.0/24"},
        {{"10.213.0.0/16"}, std::nullopt},
        {{"10.0.0.0/8"}, std::nullopt},
        {{"0.0.0.0/0"}, std::nullopt},
        {{"172.16.0.0/12", "192.168.0.0/16"}, "10.213.0.0/24"},
    };
    for (const auto& c : cases) {
        std::vector<Ipv4Net> taken;
        for (const char* t : c.taken) taken.push_back(net(t));
        // The failure message names just the first taken network; the guard is needed because
        // front() on an empty vector is undefined.
        EXPECT_EQ(first_free_subnet(taken), c.expected) << (c.taken.empty() ? "" : c.taken.front());
    }
}

// Only the first word of a line counts, and only when it is a complete CIDR. A route marked
// linkdown still reserves its subnet, so docker0 is kept although its link is down.
TEST(Cidr, RouteLines) {
    struct Case {
        const char* output;
        std::vector<const char*> expected;
    } cases[] = {
        {"default via 192.168.1.1 dev eth0 proto dhcp metric 100 \n"
         "172.17.0.0/16 dev docker0 proto kernel scope link src 172.17.0.1 linkdown \n"
         "192.168.1.0/24 dev eth0 proto kernel scope link src 192.168.1.23 metric 100 \n",
         {"172.17.0.0/16", "192.168.1.0/24"}},
        // Indented, tab-cut and CRLF lines; a last line without its newline.
        {"\n  10.8.0.0/24\tdev tun0\r\n\t10.9.0.0/16\r\n10.213.4.0/22", {"10.8.0.0/24", "10.9.0.0/16", "10.213.4.0/22"}},
        // Host bits are cleared, as the subnet in use is the whole network.
        {"10.213.7.9/24 dev br0\n", {"10.213.7.0/24"}},
        // A line naming no subnet first gives nothing: default and
        // multipath lines, a bare host address, a route type before the
        // destination.
        {"default proto static\n\tnexthop via 10.1.0.1 dev eth0 weight 1\n10.213.2.9 dev tun0\n"
         "blackhole 10.99.0.0/16\n10.1.0.0/16x dev eth0\n",
         {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<Ipv4Net> expected;
        for (const char* e : c.expected) expected.push_back(net(e));
        // Vectors compare element by element, so the subnets must also come out in the order of
        // the lines.
        EXPECT_EQ(parse_route_lines(c.output), expected) << c.output;
    }
}

// Builds the smallest template the allocation reads: the ids of internal networks, and for each
// component the list of network names it asks for.
playbook::v3::TemplateV3 template_with(std::vector<std::string> internal, std::vector<std::vector<std::string>> component_networks) {
    playbook::v3::TemplateV3 t;
    for (auto& id : internal) t.internal_networks.push_back({id});
    std::vector<playbook::v3::Component> components;
    for (auto& nets : component_networks) {
        playbook::v3::Component c;
        // The size is read before the push, so ids run c0, c1 and so on without repeats.
        c.id = "c" + std::to_string(components.size());
        c.networks = nets;
        components.push_back(c);
    }
    // With no components the field stays unset, which is not the same as one component with an
    // empty list: pass {} for the first and {{}} for the second.
    if (!components.empty()) t.components = components;
    return t;
}

// A docker whose networks live in $STATE/net-<name> files holding their
// subnet; "ls" lists them, "inspect" prints subnets (or, asked for the id
// and name, "id-<name>" and the name), "create" records one. $STATE/refuse
// holds how many creates to refuse with an overlap first.
const char* kNetworkDocker = R"sh(
case "$1 $2" in
'network ls') for f in "$STATE"/net-*; do [ -f "$f" ] && echo "${f##*/net-}"; done;;
'network inspect')
  if [ "$3" = --format ]; then
    [ -f "$STATE/net-$6" ] && { printf 'id-%s\t%s\n' "$6" "$6"; exit 0; }
    echo "Error response from daemon: network $6 not found" >&2; exit 1
  fi
  if [ "$3" = -f ]; then shift 4; else shift 2; fi
  rc=0; for n in "$@"; do [ "$n" = -- ] && continue
    if [ -f "$STATE/net-$n" ]; then cat "$STATE/net-$n"; else echo "Error: No such network: $n" >&2; rc=1; fi
  done; exit $rc;;
'network create')
  if [ -f "$STATE/refuse" ] && [ "$(cat "$STATE/refuse")" -gt 0 ]; then
    echo $(( $(cat "$STATE/refuse") - 1 )) > "$STATE/refuse"
    echo 'Error response from daemon: invalid pool request: Pool OVERLAPS with other one on this address space' >&2; exit 1
  fi
  [ -f "$STATE/fail" ] && { cat "$STATE/fail" >&2; exit 1; }
  if [ "$3" = --subnet ]; then echo "$4 " > "$STATE/net-$5"; else echo "172.30.9.0/24 " > "$STATE/net-$3"; fi;;
esac
)sh";

class InstanceNetworks : public ::testing::Test {
protected:
    // Several subnets go into one string separated by spaces, the shape docker's inspect format
    // prints them in. The name is the full docker name, such as u_db, and not the template's id.
    void network(const std::string& name, const std::string& subnets) {
        kl::test::write_text(docker.state() / ("net-" + name), subnets + "\n");
    }
    void state(const std::string& file, const std::string& text) { kl::test::write_text(docker.state() / file, text); }
    // Covers all creates since the test began, so a second run in the same test adds to the count
    // of the first.
    std::vector<Args> creates() const { return docker.calls_starting({"network", "create"}); }

    // Members are initialised in the order declared, so the scripted docker exists before
    // open_runtime() is called, and it outlives the runtime on the way down. Keep this order.
    ScriptedDocker docker{kNetworkDocker};
    std::unique_ptr<docker::Runtime> runtime = docker::open_runtime();
    eval::EvalContext ctx;
};

// The bridge network holds .0 and the br0 route .1. The tun0 line is a bare host address without a
// prefix, so it reserves nothing and .2 goes to the first network, .3 to the second.
TEST_F(InstanceNetworks, TakesTheFirstFreeSlashTwentyFourAgainstNetworksAndRoutes) {
    docker.with_ip_routes("default via 10.0.2.2 dev eth0\n10.213.1.0/24 dev br0 proto kernel\n10.213.2.9 dev tun0\r\n");
    network("bridge", "10.213.0.0/24 fd00::/64");
    // The flag after ctx selects applying (true) or planning (false). The docker name is the uid,
    // an underscore and the template's id, while ctx is keyed by the id alone.
    prepare_instance_networks(template_with({"db", "cache"}, {}), "uid1", ctx, true, *runtime);
    EXPECT_EQ(creates(), (std::vector<Args>{{"network", "create", "--subnet", "10.213.2.0/24", "uid1_db"},
                                            {"network", "create", "--subnet", "10.213.3.0/24", "uid1_cache"}}));
    ASSERT_EQ(ctx.networks.size(), 2u);
    EXPECT_EQ(ctx.networks.at("db").name, "uid1_db");
    EXPECT_EQ(ctx.networks.at("db").subnet, "10.213.2.0/24");
    EXPECT_EQ(ctx.networks.at("cache").subnet, "10.213.3.0/24");
    // The inventory is one listing and one inspect of every id.
    EXPECT_EQ(docker.calls_starting({"network", "ls"}).size(), 2u);
    // The first such inspect ran before any create, so bridge is its only argument. The listing is
    // repeated for the second network, when uid1_db is already there to be counted.
    EXPECT_EQ(docker.calls_starting({"network", "inspect", "-f"}).at(0),
              (Args{"network", "inspect", "-f", "{{range .IPAM.Config}}{{.Subnet}} {{end}}", "bridge"}));
}

// A refusal counter of 1 turns down the first create and lets the second through, so .0 is given
// up and .1 recorded. The refused candidate is skipped without another look at the host.
TEST_F(InstanceNetworks, OverlapRefusalsMoveToTheNextCandidateUpToEightAttempts) {
    docker.with_ip_routes("");
    state("refuse", "1\n");
    prepare_instance_networks(template_with({"db"}, {}), "uid1", ctx, true, *runtime);
    EXPECT_EQ(creates(), (std::vector<Args>{{"network", "create", "--subnet", "10.213.0.0/24", "uid1_db"},
                                            {"network", "create", "--subnet", "10.213.1.0/24", "uid1_db"}}));
    EXPECT_EQ(ctx.networks.at("db").subnet, "10.213.1.0/24");
    EXPECT_EQ(docker.calls_starting({"network", "ls"}).size(), 1u);  // not gathered again

    // Eight refusals use up exactly eight attempts; a ninth create would have succeeded, so this
    // pins the limit. It takes a new id, since uid1_db now exists and would not be created again.
    state("refuse", "8\n");
    EXPECT_EQ(kl::test::error_of([&] { prepare_instance_networks(template_with({"q"}, {}), "uid1", ctx, true, *runtime); }),
              "não consegui um /24 livre para a rede interna `uid1_q` depois de 8 tentativas");
    EXPECT_EQ(creates().size(), 2u + 8u);
}

TEST_F(InstanceNetworks, ExhaustionAndOtherRefusals) {
    // One route over the whole range leaves no candidate, so the run ends before docker is asked
    // to create anything.
    docker.with_ip_routes("10.213.0.0/16 dev wg0\n");
    EXPECT_EQ(kl::test::error_of([&] { prepare_instance_networks(template_with({"db"}, {}), "u", ctx, true, *runtime); }),
              "faixa de redes internas 10.213.0.0/16 esgotada neste host");
    EXPECT_TRUE(creates().empty());

    docker.with_ip_routes("");
    // A refusal that is not about overlap ends the run at the first candidate, with docker's words
    // trimmed of their surrounding blanks.
    state("fail", "  Error response from daemon: plugin not found  \n");
    EXPECT_EQ(kl::test::error_of([&] { prepare_instance_networks(template_with({"db"}, {}), "u", ctx, true, *runtime); }),
              "docker network create `u_db` --subnet 10.213.0.0/24 falhou: Error response from daemon: plugin not found");
    state("fail", "Error response from daemon: network with name u_db already exists\n");
    // Taken for success: the subnet is then read from the network, which
    // this stand-in does not have.
    EXPECT_EQ(kl::test::error_of([&] { prepare_instance_networks(template_with({"db"}, {}), "u", ctx, true, *runtime); }),
              "rede interna `u_db` não tem subnet IPv4 depois de criada");
    // Now the network is there and its own subnet is used, not the first free one. The fail file
    // still refuses every create, so the success comes from reading what exists.
    network("u_db", "10.213.7.0/24");
    EXPECT_NO_THROW(prepare_instance_networks(template_with({"db"}, {}), "u", ctx, true, *runtime));
    EXPECT_EQ(ctx.networks.at("db").subnet, "10.213.7.0/24");
}

// A network that already exists is kept as it is: with no IPv4 subnet to record the run fails, and
// no replacement is created.
TEST_F(InstanceNetworks, ExistingNetworkWithOnlyAnIpv6SubnetFails) {
    docker.with_ip_routes("");
    network("u_v6", "fd00:1::/64");
    EXPECT_EQ(kl::test::error_of([&] { prepare_instance_networks(template_with({"v6"}, {}), "u", ctx, true, *runtime); }),
              "rede interna `u_v6` não tem subnet IPv4 depois de criada");
    EXPECT_TRUE(creates().empty());
}

// A plan still inspects, so networks that exist show their real subnet. An internal one yet to be
// made gets a placeholder text, while a component's missing network is left out of ctx altogether.
// No routes are scripted, as no subnet is chosen.
TEST_F(InstanceNetworks, PlanCreatesNothingAndStillRecords) {
    network("u_known", "10.213.9.0/24");
    network("shared", "172.20.0.0/16");
    prepare_instance_networks(template_with({"db", "known"}, {{"shared", "db", "absent"}}), "u", ctx, false, *runtime);
    EXPECT_TRUE(creates().empty());
    EXPECT_TRUE(docker.calls_starting({"network", "ls"}).empty());
    ASSERT_EQ(ctx.networks.size(), 3u);
    EXPECT_EQ(ctx.networks.at("db").subnet, "(subnet definido no --apply)");
    EXPECT_EQ(ctx.networks.at("known").subnet, "10.213.9.0/24");
    EXPECT_EQ(ctx.networks.at("shared").name, "shared");
    EXPECT_EQ(ctx.networks.at("shared").subnet, "172.20.0.0/16");
    EXPECT_FALSE(ctx.networks.count("absent"));
}

TEST_F(InstanceNetworks, ComponentNetworksAreEnsuredOnceInByteOrder) {
    docker.with_ip_routes("");
    network("beta", "172.21.0.0/16");
    prepare_instance_networks(template_with({"db"}, {{"zeta", "db", "beta"}, {"beta", "Alpha", "zeta"}}), "u", ctx, true,
                              *runtime);
    EXPECT_EQ(creates(), (std::vector<Args>{{"network", "create", "--subnet", "10.213.0.0/24", "u_db"},
                                            {"network", "create", "Alpha"},
                                            {"network", "create", "zeta"}}));
    EXPECT_EQ(ctx.networks.at("db").name, "u_db");  // the component's "db" is the internal network
    EXPECT_EQ(ctx.networks.at("Alpha").subnet, "172.30.9.0/24");
    EXPECT_EQ(ctx.networks.at("beta").subnet, "172.21.0.0/16");
}

TEST(InstanceNetworksNone, TemplateWithoutNetworksRunsNothing) {
    ScriptedDocker docker;
    eval::EvalContext ctx;
    // The inner braces make one component that names no network. Even the listing is skipped then,
    // and opening the runtime runs no docker command either.
    prepare_instance_networks(template_with({}, {{}}), "u", ctx, true, *docker::open_runtime());
    EXPECT_TRUE(ctx.networks.empty());
    EXPECT_TRUE(docker.calls().empty());
}

// The result is true only when this call created the network. One already present gives false
// without a create, which is why the count stays at one after two calls.
TEST(EnsureNetwork, CreatedPresentRaceAndRefusal) {
    kl::test::FakeDocker docker;
    docker.with_network("there");
    EXPECT_FALSE(ensure_network(docker, "there"));
    EXPECT_TRUE(ensure_network(docker, "new"));
    EXPECT_EQ(docker.count("create_network"), 1u);

    // Inspect fails without a word, so each name reads as missing and a create follows. For
    // "raced" the create then reports that the name exists, as if another process had made it in
    // between.
    ScriptedDocker scripted(
        "case \"$1 $2\" in\n"
        "'network inspect') exit 1;;\n"
        "'network create') [ \"$3\" = raced ] && { echo 'Error response from daemon: network with name raced already exists' >&2; exit 1; }\n"
        "  echo 'Error response from daemon: permission denied ' >&2; exit 1;;\n"
        "esac\n");
    auto runtime = docker::open_runtime();
    EXPECT_FALSE(ensure_network(*runtime, "raced"));
    EXPECT_EQ(kl::test::error_of([&] { ensure_network(*runtime, "other"); }),
              "docker network create `other` failed (exit Some(1)): Error response from daemon: permission denied");
    // Exit status 1 with nothing on stderr is enough to read as missing.
    EXPECT_TRUE(network_is_missing(*runtime, "raced"));
}

// Through the Engine API a refused create reads as on the command line:
// docker's exit status and its "Error response from daemon: ..." words.
TEST(EnsureNetwork, EngineApiRefusalsReadAsTheCommandLines) {
    ScriptedDocker ip_only;  // only for its `ip`
    ip_only.with_ip_routes("");
    kl::test::TempDir dir;
    const std::string socket = (dir / "engine.sock").string();
    // The version given in the ping reply becomes the path prefix of later requests, so the
    // listing answers under /v1.47. The test for "raced" has to come before the general POST
    // branch, and whatever is left, the inspects included, gets a 404 that reads as a missing
    // network.
    kl::test::FakeEngine engine(socket, [](const kl::test::FakeRequest& r) {
        if (r.target == "/_ping") return kl::test::FakeReply{200, "OK", {{"Api-Version", "1.47"}}};
        if (r.method == "GET" && r.target == "/v1.47/networks") return kl::test::FakeReply{200, "[]"};
        if (r.method == "POST" && r.body.find(R"("Name":"raced")") != std::string::npos)
            return kl::test::FakeReply{409, R"({"message":"network with name raced already exists"})"};
        if (r.method == "POST") return kl::test::FakeReply{403, R"({"message":"permission denied "})"};
        return kl::test::FakeReply{404, R"({"message":"network not found"})"};
    });
    // With no docker program named in the environment and DOCKER_HOST on the socket,
    // open_runtime() takes the Engine API. Both must be set before it is called.
    kl::test::ScopedEnv engine_api("KESTROLANE_DOCKER_BIN", std::nullopt);
    kl::test::ScopedEnv host("DOCKER_HOST", "unix://" + socket);
    auto runtime = docker::open_runtime();
    // Stops here if another backend was chosen, since the messages below would then say nothing
    // about the API path.
    ASSERT_EQ(runtime->backend(), docker::Backend::engine_api);

    EXPECT_FALSE(ensure_network(*runtime, "raced"));
    EXPECT_EQ(kl::test::error_of([&] { ensure_network(*runtime, "other"); }),
              "docker network create `other` failed (exit Some(1)): Error response from daemon: permission denied");
    eval::EvalContext ctx;
    // The empty listing and empty routes leave .0 as the candidate. A 403 is no overlap, so the
    // error names that first subnet and nothing is retried.
    EXPECT_EQ(kl::test::error_of([&] { prepare_instance_networks(template_with({"db"}, {}), "u", ctx, true, *runtime); }),
              "docker network create `u_db` --subnet 10.213.0.0/24 falhou: Error response from daemon: permission denied");
}

}  // namespace
}  // namespace kl::deploy
