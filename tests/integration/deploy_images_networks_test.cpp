// On the private engine: internal networks get the first free /24 beside the
// engine's own bridge (10.213.0.0/24), a component network is never another
// tenant's, and template images are built from a context directory and from
// a git repository.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/process.hpp"
#include "deploy/containers/images.hpp"
#include "deploy/containers/networks.hpp"
#include "docker/runtime.hpp"
#include "support/another_tenant.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "eval/context.hpp"
#include "playbook/v3/template.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

using kl::test::docker_cmd;
namespace v3 = kl::playbook::v3;

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

TEST(EngineInternalNetworks, FirstFreeSlashTwentyFourThenReusedOnRedeploy) {
    kl::test::docker_host();
    kl::test::EngineLitter litter;
    const std::string uid = kl::test::unique_name("kl-uid");
    v3::TemplateV3 t;
    t.internal_networks = {{"db"}};
    litter.also_network(uid + "_db");
    auto runtime = docker::open_runtime();

    eval::EvalContext ctx;
    prepare_instance_networks(t, uid, ctx, true, *runtime);
    EXPECT_EQ(ctx.networks.at("db").name, uid + "_db");
    EXPECT_EQ(ctx.networks.at("db").subnet, "10.213.1.0/24");
    EXPECT_EQ(trimmed(docker_cmd({"network", "inspect", "-f", "{{range .IPAM.Config}}{{.Subnet}}{{end}}", uid + "_db"}).out),
              "10.213.1.0/24");

    eval::EvalContext again;
    prepare_instance_networks(t, uid, again, true, *runtime);
    EXPECT_EQ(again.networks.at("db").subnet, "10.213.1.0/24");
}

// A network a component names with the first digits of another tenant's
// network id (Docker reads a name it does not know as an id prefix) is the
// instance's own: a plan records no subnet for it, the apply creates it and
// reads its subnet from it, on both back-ends; the tenant's network is left
// as it was.
class EngineComponentNetworks : public ::testing::TestWithParam<docker::Backend> {};

TEST_P(EngineComponentNetworks, ANameThatBeginsAnotherNetworksIdIsTheInstancesOwn) {
    kl::test::docker_host();
    kl::test::AnotherTenant tenant;
    kl::test::EngineLitter litter;
    kl::test::BackendRuntime runtime(GetParam());
    const std::string name = tenant.network().id.substr(0, 12);
    v3::TemplateV3 t;
    v3::Component c;
    c.id = "web";
    c.networks = {name};
    t.components = std::vector<v3::Component>{c};
    const auto before = tenant.snapshot();

    eval::EvalContext plan;
    prepare_instance_networks(t, "uid", plan, false, *runtime);
    EXPECT_EQ(plan.networks.count(name), 0u) << plan.networks.at(name).subnet;
    EXPECT_TRUE(network_is_missing(*runtime, name));

    eval::EvalContext applied;
    prepare_instance_networks(t, "uid", applied, true, *runtime);
    const auto ours = docker_cmd({"network", "inspect", "--format", "{{.Id}} {{range .IPAM.Config}}{{.Subnet}}{{end}}", name});
    ASSERT_TRUE(ours.success()) << ours.err;
    const std::string id = ours.out.substr(0, ours.out.find(' '));
    litter.also_network(id);
    EXPECT_NE(id, tenant.network().id);
    ASSERT_EQ(applied.networks.count(name), 1u);
    EXPECT_EQ(applied.networks.at(name).subnet, trimmed(ours.out.substr(id.size() + 1)));
    EXPECT_FALSE(network_is_missing(*runtime, name));
    EXPECT_FALSE(ensure_network(*runtime, name)) << "present now: not created again";
    EXPECT_EQ(kl::test::snapshot_changes(before, tenant.snapshot()), "");
}

INSTANTIATE_TEST_SUITE_P(Backends, EngineComponentNetworks,
                         ::testing::Values(docker::Backend::engine_api, docker::Backend::command_line),
                         [](const ::testing::TestParamInfo<docker::Backend>& info) {
                             return info.param == docker::Backend::engine_api ? "EngineApi" : "CommandLine";
                         });

class EngineBuild : public ::testing::Test {
protected:
    void SetUp() override { kl::test::docker_host(); }

    // The first step copies a file whose content is the image's own name, so
    // two builds running side by side share no cached intermediate image: the
    // engine removes one build's untagged parents with its image, and a
    // parallel build reusing them from the cache fails with "unknown parent
    // image ID".
    void write_context(const std::filesystem::path& dir, const std::string& image) {
        kl::test::write_text(dir / "Dockerfile", "FROM " + kl::test::test_image() +
                                                     "\nCOPY marker /marker\nARG FLAVOUR\nLABEL flavour=$FLAVOUR\n");
        kl::test::write_text(dir / "marker", image + "\n");
    }
    std::string label_of(const std::string& image) {
        return trimmed(docker_cmd({"image", "inspect", "-f", "{{index .Config.Labels \"flavour\"}}", image}).out);
    }

    kl::test::EngineLitter litter;
    kl::test::TempDir dir;
    std::unique_ptr<docker::Runtime> runtime = docker::open_runtime();
    eval::EvalContext ctx;
};

TEST_F(EngineBuild, FromAContextDirectory) {
    const std::string image = litter.image("kl-ctx");
    write_context(dir.path(), image);
    v3::Build b;
    b.context = dir.path().string();
    b.args = {{"FLAVOUR", "${input.flavour}"}};
    ctx.inputs["flavour"] = "vanilla";
    EXPECT_FALSE(image_exists_locally(*runtime, image));
    EXPECT_EQ(build_template_image(b, image, ctx, *runtime), "contexto " + dir.path().string());
    EXPECT_TRUE(image_exists_locally(*runtime, image));
    EXPECT_EQ(label_of(image), "vanilla");
    EXPECT_EQ(build_template_image(b, image, ctx, *runtime), std::nullopt);  // present: not rebuilt
}

TEST_F(EngineBuild, FromAGitRepository) {
    const auto repo = dir.path() / "repo";
    std::filesystem::create_directories(repo);
    const std::string image = litter.image("kl-git");
    write_context(repo, image);
    for (std::vector<std::string> git : {std::vector<std::string>{"init", "-q", "-b", "release"},
                                         {"add", "."},
                                         {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "x"}}) {
        kl::ProcessSpec spec;
        spec.argv = {"git", "-C", repo.string()};
        spec.argv.insert(spec.argv.end(), git.begin(), git.end());
        ASSERT_TRUE(kl::run_process(spec).success()) << git[0];
    }
    kl::test::ScopedEnv tmp("TMPDIR", (dir.path()).string());
    v3::Build b;
    b.git = v3::GitSource{"file://" + repo.string(), "release"};
    b.args = {{"FLAVOUR", "cloned"}};
    EXPECT_EQ(build_template_image(b, image, ctx, *runtime), "git file://" + repo.string() + "@release");
    EXPECT_EQ(label_of(image), "cloned");
    EXPECT_FALSE(std::filesystem::exists(git_checkout_dir(b.git->repo, "release")));  // removed after the build
}

}  // namespace
}  // namespace kl::deploy
