// On the private engine: internal networks get the first free /24 beside the
// engine's own bridge (10.213.0.0/24), and template images are built from a
// context directory and from a git repository.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/process.hpp"
#include "deploy/containers/images.hpp"
#include "deploy/containers/networks.hpp"
#include "docker/runtime.hpp"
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
