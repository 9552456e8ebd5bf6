#include "deploy/containers/images.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/error.hpp"
#include "core/process.hpp"
#include "core/utf8_chars.hpp"
#include "docker/common.hpp"
#include "docker/runtime.hpp"
#include "eval/eval.hpp"
#include "playbook/v3/build.hpp"
#include "playbook/v3/validator/build_source.hpp"

namespace kl::deploy {

namespace fs = std::filesystem;

namespace {

// A clone of a public repository takes seconds; a stalled one must not hold
// the deploy forever.
constexpr std::chrono::minutes kCloneLimit{15};

// Build sources are interpolated; a reference that does not render is used
// as written.
std::string rendered(const eval::EvalContext& ctx, const std::string& text) {
    auto r = eval::render_reflang(ctx, text);
    return r.ok ? r.text : text;
}

// The last `n` lines of `text` (a carriage return before a line feed
// dropped; no empty line for a final line feed), joined by line feeds.
std::string last_lines(const std::string& text, std::size_t n) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        pos = end + 1;
    }
    std::string out;
    for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
        if (!out.empty()) out += '\n';
        out += lines[i];
    }
    return out;
}

void remove_tree(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);  // a checkout left behind is removed by the next build
}

// Clones `repo` at `ref` into `dir`. The repository goes after "--" and may
// not begin with "-", so that a template can never hand git an option.
void clone(const std::string& repo, const std::string& ref, const fs::path& dir) {
    if (repo.empty() || repo.front() == '-')
        throw Error(fmt::format("build.git.repo `{}`: precisa ser uma URL ou caminho de repositório, sem `-` inicial",
                                repo));
    kl::ProcessSpec spec;
    spec.argv = {"git", "clone", "--depth", "1", "--branch", ref, "--", repo, dir.string()};
    // Non-interactive: a repository that asks for a password fails instead
    // of waiting on a terminal nobody watches.
    spec.env = {{"GIT_TERMINAL_PROMPT", "0"}};
    spec.timeout = kCloneLimit;
    auto r = with_context("invocando `git clone` para o build", [&] { return kl::run_process(spec); });
    if (!r.success())
        throw Error(fmt::format(
            "git clone de `{}` no ref `{}` falhou: {}\n(repositório privado depende de credencial do HOST — chave ssh "
            "do usuário do deploy ou credential helper do git)",
            repo, ref, r.timed_out ? "tempo esgotado" : docker::trim(docker::decode_utf8(r.err))));
}

}  // namespace

std::string git_checkout_dir(const std::string& repo, const std::string& ref) {
    // One "-" per character: the ref "vé" ends the name in "v-".
    const auto keep = [](char32_t c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    const std::string stem = kl::replace_characters(repo + "@" + ref, keep, "-");
    const char* tmp = std::getenv("TMPDIR");
    return (fs::path(tmp && *tmp ? tmp : "/tmp") / ("kestrolane-build-" + stem)).string();
}

std::optional<std::string> build_template_image(const playbook::v3::Build& build, const std::string& image_ref,
                                                const eval::EvalContext& ctx, docker::Runtime& docker) {
    if (auto problem = validator::check_build_source(build)) throw Error(validator::describe(*problem));
    if (!build.always && image_exists_locally(docker, image_ref)) return std::nullopt;

    std::string dir, description;
    std::optional<fs::path> checkout;
    if (build.git) {
        const std::string repo = rendered(ctx, build.git->repo);
        const std::string ref = rendered(ctx, build.git->ref);
        checkout = git_checkout_dir(repo, ref);
        remove_tree(*checkout);
        clone(repo, ref, *checkout);
        dir = checkout->string();
        description = fmt::format("git {}@{}", repo, ref);
    } else if (build.context) {
        dir = rendered(ctx, *build.context);
        description = fmt::format("contexto {}", dir);
    } else {
        throw Error("build: sem origem declarada");
    }
    std::error_code ec;
    if (!fs::exists(fs::status(dir, ec)) || ec)
        throw Error(fmt::format("build: contexto `{}` não existe no host alvo", dir));

    docker::ImageBuild request;
    request.tag = image_ref;
    request.dockerfile = (fs::path(dir) / build.dockerfile).string();
    request.target = build.target;
    for (const auto& [key, value] : build.args) request.args.emplace_back(key, rendered(ctx, value));
    request.context = dir;
    auto r = with_context("invocando `docker build`", [&] { return docker.build_image(request); });
    if (checkout) remove_tree(*checkout);
    if (!r.success())
        throw Error(fmt::format("docker build de `{}` ({}) falhou:\n{}", image_ref, description,
                                last_lines(docker::decode_utf8(r.err), 12)));
    return description;
}

void pull_image(docker::Runtime& docker, const std::string& image_ref, bool offline,
                const std::function<void(std::string_view)>& warn) {
    if (offline) return;
    kl::ProcessResult r;
    try {
        r = docker.pull_image(image_ref);
    } catch (const Error& e) {
        warn(fmt::format("WARNING: não foi possível executar `docker pull {}`: {}; prosseguindo com a imagem local "
                         "se existir\n",
                         image_ref, e.message()));
        return;
    }
    if (r.success()) return;
    const std::string status =
        r.signal != 0 ? fmt::format("signal: {}", r.signal) : fmt::format("exit status: {}", r.exit_code);
    warn(fmt::format("WARNING: `docker pull {}` falhou (status {}); prosseguindo com a imagem local se existir: {}\n",
                     image_ref, status, docker::trim(docker::decode_utf8(r.err))));
}

bool image_exists_locally(docker::Runtime& docker, const std::string& image_ref) {
    return docker.image_presence(image_ref) == docker::Presence::present;
}

std::optional<std::string> container_image_id(docker::Runtime& docker, const std::string& container) {
    return docker.container_image_id(container);
}

}  // namespace kl::deploy
