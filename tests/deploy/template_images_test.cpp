// The image a deploy runs: variant resolution, the build section on the
// command line (against a stand-in docker) and the pull that only warns.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/error.hpp"
#include "deploy/containers/images.hpp"
#include "docker/runtime.hpp"
#include "eval/context.hpp"
#include "playbook/v3/template.hpp"
#include "core/fault.hpp"
#include "playbook/v3/validator/build_source.hpp"
#include "support/fake_docker.hpp"
#include "support/scripted_docker.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

using Args = std::vector<std::string>;
using kl::test::ScriptedDocker;
using kl::validator::ImageVariantNotFound;
using kl::validator::resolve_component_image;
namespace v3 = kl::playbook::v3;

// Follows an image from its reference to docker: which variant is chosen, where a git checkout
// goes, when and how a build runs, and what a failed pull says. The command line tests talk to a
// shell script in docker's place, whose recorded calls are compared and whose behaviour is
// switched by marker files in its state directory. The last test hands the same functions an
// in-memory runtime, which shows that requests and answers pass through the runtime given.
TEST(ComponentImage, VariantsAndComponents) {
    v3::TemplateV3 t;
    // `full` is the variant marked as default, so a request without a variant gives its tag,
    // app:1.
    t.image.form = v3::ImageVariants{"app", {{"slim", "1-slim", false, {}}, {"full", "1", true, {}}}, false};
    v3::Component own;
    own.image = v3::Image{std::string("worker:3")};
    // Has no image of its own and so falls back to the template's variants.
    v3::Component inherits;

    struct Case {
        const v3::Component* component;
        std::optional<std::string> variant;
        const char* expected;  // a result, or the error's text
    } cases[] = {
        {nullptr, std::nullopt, "app:1"},
        {nullptr, "slim", "app:1-slim"},
        {&inherits, "full", "app:1"},
        {&own, "gpu", "worker:3"},  // a plain reference ignores the variant
        {nullptr, "gpu", "failed to resolve image: image variant not found: gpu"},
        {nullptr, "", "failed to resolve image: image variant not found: "},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            got = resolve_component_image(t, c.component, c.variant);
        } catch (const kl::Error& e) {
            // The message goes into the same variable as a result, so one column serves both; the
            // payload check makes sure that it is this kind of error and not another with similar
            // text.
            got = e.message();
            EXPECT_TRUE(e.payload<ImageVariantNotFound>());
        }
        EXPECT_EQ(got, c.expected);
    }

    // Now no variant is marked as default, and the message says "(default)" for the missing name.
    // An empty variant is different: it counts as a requested name, so its message ends after the
    // colon.
    t.image.form = v3::ImageVariants{"app", {{"slim", "1-slim", false, {}}}, false};
    EXPECT_EQ(kl::test::error_message([&] { resolve_component_image(t, nullptr, std::nullopt); }),
              "failed to resolve image: image variant not found: (default)");
}

TEST(GitCheckoutDir, EveryCharacterButLettersAndDigitsBecomesADash) {
    kl::test::ScopedEnv tmp("TMPDIR", "/var/tmp/x");
    struct Case {
        std::string repo, ref, name;
    };
    const Case cases[] = {
        {"https://git.example.com:8443/team/app.git", "v1.2_rc", "https---git-example-com-8443-team-app-git-v1-2-rc"},
        // One "-" per character, whatever its length in bytes.
        {"r", "v\xc3\xa9", "r-v-"},
        {"/srv/d\xc3\xa9p\xc3\xb4t", "\xe2\x82\xac\xf0\x9f\x98\x80", "-srv-d-p-t---"},
    };
    // Repository and ref are joined by a dash of their own. For `r` and `vé` that gives "r", "-",
    // "v-": the two bytes of é make one dash, so the text has to be walked by code point.
    for (const auto& c : cases)
        EXPECT_EQ(git_checkout_dir(c.repo, c.ref), "/var/tmp/x/kestrolane-build-" + c.name) << c.repo << "@" << c.ref;
    // nullopt removes the variable, which shows the fallback to /tmp. Both guards undo their
    // change in reverse order at the end of the test.
    kl::test::ScopedEnv unset("TMPDIR", std::nullopt);
    EXPECT_EQ(git_checkout_dir("r", "main"), "/tmp/kestrolane-build-r-main");
}

// Shared setup for builds through the command line. Without marker files the image counts as
// absent and the build succeeds, so a test only writes the marker for the state it needs.
class TemplateBuild : public ::testing::Test {
protected:
    // "image inspect" answers from $STATE/present; "build" fails with 30
    // lines of error output when $STATE/fail exists.
    ScriptedDocker docker{R"sh(
case "$1 $2" in
'image inspect') [ -f "$STATE/present" ] || { echo 'Error: No such image: x' >&2; exit 1; };;
'build -t') if [ -f "$STATE/fail" ]; then i=1; while [ $i -le 30 ]; do printf 'line %s\r\n' $i >&2; i=$((i+1)); done; exit 1; fi;;
esac
)sh"};
    // Members are built in the order of declaration: the script has to be in place before the
    // runtime is opened, so keep `docker` above this line.
    std::unique_ptr<docker::Runtime> runtime = docker::open_runtime();
    kl::test::TempDir context;
    eval::EvalContext ctx;

    // A build with nothing but its context set; each test changes a single copy.
    v3::Build from_context() {
        v3::Build b;
        b.context = context.path().string();
        return b;
    }
};

TEST_F(TemplateBuild, BuildsFromAContextWithRenderedArguments) {
    ctx.inputs["version"] = "2.4";
    auto b = from_context();
    b.dockerfile = "docker/Dockerfile";
    b.target = "runtime";
    // Given out of order to show that the command line lists them by name: A, BROKEN, VERSION. A
    // reference that cannot be resolved is passed on as written and does not stop the build.
    b.args = {{"VERSION", "${input.version}"}, {"BROKEN", "${input.nope}"}, {"A", "plain"}};
    // The returned text names what was built from; nullopt means that no build took place.
    EXPECT_EQ(build_template_image(b, "app:2", ctx, *runtime), "contexto " + context.path().string());
    // The Dockerfile is given relative to the context but passed as a joined path, and the context
    // itself comes last.
    EXPECT_EQ(docker.calls_starting({"build"}),
              (std::vector<Args>{{"build", "-t", "app:2", "-f", (context.path() / "docker/Dockerfile").string(),
                                  "--target", "runtime", "--build-arg", "A=plain", "--build-arg",
                                  "BROKEN=${input.nope}", "--build-arg", "VERSION=2.4", context.path().string()}}));
}

TEST_F(TemplateBuild, PresentImageIsNotRebuiltUnlessAlways) {
    // From here on `image inspect` succeeds, so the image counts as present.
    kl::test::write_text(docker.state() / "present", "");
    auto b = from_context();
    EXPECT_EQ(build_template_image(b, "app:2", ctx, *runtime), std::nullopt);
    EXPECT_TRUE(docker.calls_starting({"build"}).empty());
    // The image is still present, so the one build counted below can only come from this flag.
    b.always = true;
    EXPECT_TRUE(build_template_image(b, "app:2", ctx, *runtime));
    EXPECT_EQ(docker.calls_starting({"build"}).size(), 1u);
}

TEST_F(TemplateBuild, FailuresAndRefusals) {
    kl::test::write_text(docker.state() / "fail", "");
    // The script prints 30 lines and the message keeps the last 12, 19 to 30. The script ends them
    // with \r\n, so the carriage returns have to be gone as well.
    std::string tail = "line 19";
    for (int i = 20; i <= 30; ++i) tail += "\nline " + std::to_string(i);
    EXPECT_EQ(kl::test::error_of([&] { build_template_image(from_context(), "app:2", ctx, *runtime); }),
              "docker build de `app:2` (contexto " + context.path().string() + ") falhou:\n" + tail);

    auto missing = from_context();
    missing.context = (context.path() / "nope").string();
    EXPECT_EQ(kl::test::error_of([&] { build_template_image(missing, "app:2", ctx, *runtime); }),
              "build: contexto `" + *missing.context + "` não existe no host alvo");

    // Normalised, this path would still lie inside the context; it is refused because it contains
    // `..` at all.
    auto unsafe = from_context();
    unsafe.dockerfile = "a/../Dockerfile";
    EXPECT_EQ(kl::test::error_of([&] { build_template_image(unsafe, "app:2", ctx, *runtime); }),
              "build.dockerfile `a/../Dockerfile`: precisa ser relativo ao contexto, sem `..` e sem barra inicial");

    // A text that starts with a dash would be read by git as an option instead of a repository, so
    // it is refused before any command is run.
    v3::Build option_repo;
    option_repo.git = v3::GitSource{"--upload-pack=touch /tmp/pwned", "main"};
    EXPECT_EQ(kl::test::error_of([&] { build_template_image(option_repo, "app:2", ctx, *runtime); }),
              "build.git.repo `--upload-pack=touch /tmp/pwned`: precisa ser uma URL ou caminho de repositório, sem `-` "
              "inicial");
    EXPECT_EQ(docker.calls_starting({"build"}).size(), 1u);  // only the first case reached docker build
}

TEST(PullImage, OnlyWarns) {
    const auto to_stderr = [](std::string_view text) { kl::write_stderr(text); };
    ScriptedDocker docker("[ \"$1\" = pull ] && { echo 'Error response from daemon: manifest unknown ' >&2; exit 1; }");
    auto runtime = docker::open_runtime();
    ::testing::internal::CaptureStderr();
    // With `true` there is neither a pull nor a warning, as the single recorded call and the
    // single warning below show.
    pull_image(*runtime, "app:9", true, to_stderr);
    pull_image(*runtime, "app:9", false, to_stderr);
    // Docker's output ends in a blank and a newline; it is trimmed before it goes into the
    // one-line warning.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "WARNING: `docker pull app:9` falhou (status exit status: 1); prosseguindo com a imagem local se existir: "
              "Error response from daemon: manifest unknown\n");
    EXPECT_EQ(docker.calls(), (std::vector<Args>{{"pull", "app:9"}}));

    // A binary that cannot be started is another case than one that exits with 1, and has its own
    // text. The runtime has to be opened after this change to notice it.
    kl::test::ScopedEnv bin("KESTROLANE_DOCKER_BIN", "/nonexistent/docker");
    ::testing::internal::CaptureStderr();
    pull_image(*docker::open_runtime(), "app:9", false, to_stderr);
    const std::string warning = ::testing::internal::GetCapturedStderr();
    // The system's own error text stands in the middle, so only the beginning and the end are
    // compared; rfind with position 0 tests for a prefix.
    EXPECT_EQ(warning.rfind("WARNING: não foi possível executar `docker pull app:9`: ", 0), 0u) << warning;
    EXPECT_TRUE(warning.ends_with("; prosseguindo com a imagem local se existir\n")) << warning;
}

// The deploy's build and pull ask the runtime they are given, never a docker
// of their own: the in-memory runtime sees every request and its answers
// reach the texts.
TEST(ImagesThroughTheRuntime, BuildAndPullAskTheGivenRuntime) {
    kl::test::TempDir context;
    kl::test::FakeDocker docker;
    v3::Build build;
    build.context = context.path().string();
    build.target = "runtime";
    eval::EvalContext ctx;
    EXPECT_EQ(build_template_image(build, "app:2", ctx, docker), "contexto " + context.path().string());
    ASSERT_EQ(docker.builds.size(), 1u);
    EXPECT_EQ(docker.builds[0].tag, "app:2");
    // No Dockerfile was named, so the one in the context is used.
    EXPECT_EQ(docker.builds[0].dockerfile, (context.path() / "Dockerfile").string());
    EXPECT_EQ(docker.builds[0].target, "runtime");
    EXPECT_EQ(docker.builds[0].context, context.path().string());
    // The first build left app:2 in the runtime; without this flag the next calls would find it
    // and return before they reach the injected failures.
    build.always = true;
    docker.fail("build_image", kl::test::FakeDocker::Fault::error, 1);
    EXPECT_EQ(kl::test::error_of([&] { build_template_image(build, "app:2", ctx, docker); }),
              "docker build de `app:2` (contexto " + context.path().string() +
                  ") falhou:\ninjected failure of build_image");
    // An error answer is quoted in the message above, whereas no answer at all surfaces as a
    // chain; its outermost link names the command that was tried.
    docker.fail("build_image", kl::test::FakeDocker::Fault::no_answer, 1);
    EXPECT_EQ(kl::test::error_chain([&] { build_template_image(build, "app:2", ctx, docker); }).at(0),
              "invocando `docker build`");

    std::string warned;
    // Appends, so an empty text proves that no warning came, and the text has to be cleared before
    // the next case is compared.
    const auto warn = [&](std::string_view text) { warned += text; };
    pull_image(docker, "app:2", false, warn);  // built above: held
    EXPECT_EQ(warned, "");
    pull_image(docker, "app:9", false, warn);
    EXPECT_EQ(warned, "WARNING: `docker pull app:9` falhou (status exit status: 1); prosseguindo com a imagem local "
                      "se existir: Error response from daemon: manifest for app:9 not found\n");
    warned.clear();
    docker.fail("pull_image", kl::test::FakeDocker::Fault::no_answer, 1);
    pull_image(docker, "app:9", false, warn);
    EXPECT_EQ(warned, "WARNING: não foi possível executar `docker pull app:9`: Docker did not answer pull_image in "
                      "time; prosseguindo com a imagem local se existir\n");
    // One pull for each call: a held image is asked for again, and failed attempts count too.
    EXPECT_EQ(docker.count("pull_image"), 3u);
}

}  // namespace
}  // namespace kl::deploy
