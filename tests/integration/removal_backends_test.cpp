// The runtime's listings and removals for undeploy and gc answer the same
// through the Engine API and through the command line, on the private engine.

#include <gtest/gtest.h>

#include <algorithm>

#include "docker/api.hpp"
#include "docker/cli.hpp"
#include "docker/cli_host_listings.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"

namespace kl::docker {
namespace {

using kl::test::docker_cmd;

bool listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Both back-ends query the same live objects, so the read-only checks come first and the
// successful removals of the container, its network and the labelled volume come last. The two
// refusal texts are compared while the container still runs.
TEST(RemovalBackends, ListingsAndRemovalsAgree) {
    kl::test::docker_host();
    kl::test::EngineLitter litter;
    const std::string uid = litter.instance("rmb");
    const std::string net = litter.network("rmb-net");
    const std::string name = uid + "-c";
    // The long sleep keeps the container up, which the "running" state, the attached-container
    // count and the later exec all depend on.
    ASSERT_TRUE(docker_cmd({"run", "-d", "--name", name, "--network", net, "--label", "qvr.labels/uid=" + uid,
                            "--label", "qvr.labels/spec=v3", kl::test::test_image(), "sleep", "600"})
                    .success());
    ASSERT_TRUE(docker_cmd({"volume", "create", "--label", "qvr.labels/uid=" + uid, uid + "-v"}).success());
    auto engine = api::Engine::open();

    const auto by_api = api::list_containers(engine, "qvr.labels/uid=" + uid);
    const auto by_cli = cli::list_containers("qvr.labels/uid=" + uid);
    // These sizes are asserted, not just expected, because the lines below index element 0 of both
    // lists.
    ASSERT_EQ(by_api.size(), 1u);
    ASSERT_EQ(by_cli.size(), 1u);
    EXPECT_EQ(by_api[0].name, name);
    EXPECT_EQ(by_cli[0].name, name);
    EXPECT_EQ(by_api[0].state, "running");
    EXPECT_EQ(by_cli[0].state, "running");
    EXPECT_EQ(by_api[0].labels, by_cli[0].labels);
    // rfind with position 0 can match only at the start, so this is a prefix test: a full id
    // "abc123" against a short id "abc" gives 0, and any mismatch gives npos.
    EXPECT_EQ(by_api[0].id.rfind(by_cli[0].id, 0), 0u);  // the command line shows the short id

    // With no label filter the list may hold containers of other tests, so the check looks for one
    // matching row instead of a size. The name is compared first because labels.at throws on a row
    // without the uid label.
    const auto everything = cli::list_containers(std::nullopt);
    EXPECT_TRUE(std::any_of(everything.begin(), everything.end(), [&](const ContainerRow& r) {
        return r.name == name && r.labels.at("qvr.labels/uid") == uid;
    }));

    EXPECT_TRUE(listed(api::network_names(engine), net));
    EXPECT_TRUE(listed(cli::network_names(cli::query_runner()), net));
    EXPECT_EQ(api::network_container_count(engine, net), 1u);
    EXPECT_EQ(cli::network_container_count(net), 1u);
    // A missing network yields nullopt, which stays distinct from a count of 0 for a network that
    // exists but is empty.
    EXPECT_EQ(api::network_container_count(engine, net + "-missing"), std::nullopt);
    EXPECT_EQ(cli::network_container_count(net + "-missing"), std::nullopt);

    EXPECT_TRUE(listed(api::volume_names(engine, true), uid + "-v"));
    EXPECT_TRUE(listed(cli::volume_names(true), uid + "-v"));
    // By label: only the volume carrying the instance's uid, not one merely
    // named with its prefix.
    ASSERT_TRUE(docker_cmd({"volume", "create", uid + "-unlabelled"}).success());
    const std::vector<std::string> labelled{uid + "-v"};
    EXPECT_EQ(api::volume_names_labelled(engine, "qvr.labels/uid=" + uid), labelled);
    EXPECT_EQ(cli::volume_names_labelled("qvr.labels/uid=" + uid), labelled);
    // For removals nullopt means success; a refusal comes back as its message text.
    EXPECT_EQ(api::remove_volume(engine, uid + "-unlabelled"), std::nullopt);

    // Refusals read alike: what undeploy looks for in them is in both.
    const auto api_gone = api::remove_container_forced(engine, name + "-missing");
    const auto cli_gone = cli::remove_container_forced(name + "-missing");
    // Both results must hold a value before the lines below dereference them.
    ASSERT_TRUE(api_gone && cli_gone);
    EXPECT_NE(api_gone->find("No such container"), std::string::npos) << *api_gone;
    EXPECT_NE(cli_gone->find("No such container"), std::string::npos) << *cli_gone;
    const auto api_no_volume = api::remove_volume(engine, uid + "-missing");
    const auto cli_no_volume = cli::remove_volume(uid + "-missing");
    ASSERT_TRUE(api_no_volume && cli_no_volume);
    EXPECT_NE(api_no_volume->find("no such volume"), std::string::npos) << *api_no_volume;
    EXPECT_NE(cli_no_volume->find("no such volume"), std::string::npos) << *cli_no_volume;
    // This has to run before the container is removed, since the attachment is what makes the
    // engine refuse.
    EXPECT_TRUE(api::remove_network(engine, net).has_value());  // a container is still attached

    const auto exec = cli::exec_in_container(name, {"sh", "-c", "echo out; echo err >&2; exit 4"}, std::chrono::seconds(30));
    EXPECT_EQ(exec.exit_code, 4);
    EXPECT_EQ(exec.out, "out\n");
    EXPECT_EQ(exec.err, "err\n");

    // The container goes first, by the full id from the listing, which frees the network for the
    // next line.
    EXPECT_EQ(api::remove_container_forced(engine, by_api[0].id), std::nullopt);
    EXPECT_EQ(cli::remove_network(net), std::nullopt);
    EXPECT_EQ(api::remove_volume(engine, uid + "-v"), std::nullopt);
    EXPECT_FALSE(docker_cmd({"inspect", name}).success());
}

}  // namespace
}  // namespace kl::docker
