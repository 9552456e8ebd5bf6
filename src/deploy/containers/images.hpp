#pragma once
// The images a deploy's containers run: built on the host when the template
// asks for it, pulled before creation, and identified once created.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kl::docker {
class Runtime;
}
namespace kl::eval {
struct EvalContext;
}
namespace kl::playbook::v3 {
struct Build;
}

namespace kl::deploy {

// The checkout directory of a git build source: TMPDIR (else /tmp) joined
// with "kestrolane-build-<repo>@<ref>", every character of "<repo>@<ref>"
// other than an ASCII letter or digit turned into "-".
std::string git_checkout_dir(const std::string& repo, const std::string& ref);

// The template's build section: tags `image_ref` from a context directory
// or a shallow clone of a git repository (`git` from PATH). Nothing is built
// when the image is already there, unless `always`. Returns what was built
// ("contexto <dir>" or "git <repo>@<ref>"), or nothing.
//
// Throws the build section's problem, "build: contexto `<dir>` não existe
// no host alvo", a failed clone (with the hint that a private repository
// needs the host's own credentials) or "docker build de `<ref>` (<source>)
// falhou:" followed by the last 12 lines of its error output.
std::optional<std::string> build_template_image(const playbook::v3::Build& build, const std::string& image_ref,
                                                const eval::EvalContext& ctx, docker::Runtime& docker);

// `docker pull <image_ref>` through `docker` unless offline. A failure only
// warns on `warn` (the run's stderr): the container may still be created
// from a local image.
void pull_image(docker::Runtime& docker, const std::string& image_ref, bool offline,
                const std::function<void(std::string_view)>& warn);

bool image_exists_locally(docker::Runtime& docker, const std::string& image_ref);

// Docker's id of the image a created container runs; nothing when unknown.
std::optional<std::string> container_image_id(docker::Runtime& docker, const std::string& container);

}  // namespace kl::deploy
