// The checks that keep a purge inside the instance's own tree, and the
// human report of an undeploy.

#include <fmt/format.h>

#include "core/terminal_safe.hpp"
#include "core/utf8.hpp"
#include "deploy/removal/undeploy.hpp"
#include "output/style.hpp"

namespace kl::removal {

namespace fs = std::filesystem;

bool path_within(const fs::path& path, const fs::path& base) {
    const fs::path p = path.lexically_normal(), b = base.lexically_normal();
    auto pi = p.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
        if (bi->empty() && std::next(bi) == b.end()) return true;  // a trailing "/" of the base
        if (pi == p.end() || *pi != *bi) return false;
    }
    return true;
}

namespace {

// The path's components as written: the root counts as one, a "." and an
// empty step (a repeated or trailing "/") none, a ".." one of its own; a
// ".." is never folded into the name before it.
std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p)
        if (!part.empty() && part != ".") out.push_back(part);
    return out;
}

// The path with symbolic links resolved as far as it exists.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : r;
}

}  // namespace

std::optional<std::string> purge_base_refusal(const fs::path& base, const std::string& uid,
                                              const std::string& data_root, const std::string& species) {
    const std::string shown = base.string();
    if (!base.is_absolute()) return fmt::format("recusando purge: base `{}` não é absoluta", shown);
    const fs::path normal = base.lexically_normal();
    const std::vector<fs::path> parts = components(base);
    if (parts.size() < 3)
        return fmt::format("recusando purge: base `{}` rasa demais ({} componentes < 3)", shown, parts.size());
    const fs::path& last = parts.back();
    const bool named = last != ".." && last != "/";
    if (!named || last.string() != uid)
        return fmt::format("recusando purge: último componente de `{}` é {}, esperado `{}`", shown,
                           named ? "Some(" + kl::debug_quoted(last.string()) + ")" : std::string("None"), uid);
    const fs::path root(data_root);
    for (const fs::path& protected_root : {fs::path("/"), root, root / "apps", root / "assets"})
        if (normal == protected_root.lexically_normal() || resolved(normal) == resolved(protected_root))
            return fmt::format("recusando purge: base `{}` é um diretório raiz protegido", shown);
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(normal, ec)))
        return fmt::format("recusando purge: base `{}` é um link simbólico", shown);
    // Inside the instance's own tree, whatever links lead there.
    const fs::path real = resolved(normal);
    const bool in_apps = real == resolved(root / "apps") / uid;
    const bool in_assets = real.parent_path().parent_path() == resolved(root / "assets") &&
                           (species.empty() || real.parent_path().filename() == species) &&
                           real.filename() == uid;
    if (!in_apps && !in_assets)
        return fmt::format("recusando purge: base `{}` fora da árvore da instância (`{}/apps/{}` ou `{}/assets/{}/{}`)",
                           shown, data_root, uid, data_root, species.empty() ? "<species>" : species, uid);
    return std::nullopt;
}

std::string unowned_volume_entry(const std::string& volume) {
    return fmt::format("volume {} (kept: not owned)", volume);
}

UndeployText render_undeploy_human(const UndeployData& d) {
    namespace style = kl::style;
    UndeployText t;
    if (d.dry_run) t.out += style::bold(style::yellow("PLANO (dry-run) — nada foi removido; rode com --apply")) + "\n";
    if (d.nothing_found) {
        t.out += fmt::format("{} nada encontrado pra `{}`\n", style::yellow("warn:"), d.instance_uid);
        return t;
    }
    const auto row = [&](std::string_view type, const std::string& id, std::string_view action) {
        t.out += fmt::format("{:<10} {:<44} {}\n", type, kl::terminal_safe(id), action);
    };
    row("TIPO", "ID", "AÇÃO");
    const char* removal = d.dry_run ? "remover" : "removido";
    for (const auto& c : d.removed_containers) row("container", c, removal);
    for (const auto& n : d.removed_networks) row("network", n, removal);
    for (const auto& v : d.removed_volumes) row("volume", v, removal);
    for (const auto& p : d.removed_paths) row("path", p, removal);
    for (const auto& p : d.decommissioned) row("provider", p, d.dry_run ? "descomissionar" : "descomissionado");
    for (const auto& s : d.skipped) row("-", s, "pulado");
    for (const auto& p : d.preserved) row("storage", p, "preservado");
    // Names, paths and the engine's or a hook's words: outside texts, each
    // line escaped as a whole (they carry no styles of their own).
    t.out += fmt::format("registro: {}\n", kl::terminal_safe(d.record));
    for (const auto& w : d.warnings) t.err += fmt::format("{} {}\n", style::yellow("warn:"), kl::terminal_safe(w));
    for (const auto& r : d.residual_deps)
        t.err += fmt::format("{} dados residuais em asset: {}\n", style::cyan("nota:"), kl::terminal_safe(r));
    for (const auto& e : d.errors) t.err += fmt::format("{} {}\n", style::bold_red("ERRO:"), kl::terminal_safe(e));
    t.summary = fmt::format("{} removidos, {} preservados, {} pulados\n",
                         d.removed_containers.size() + d.removed_networks.size() + d.removed_volumes.size() +
                             d.removed_paths.size(),
                         d.preserved.size(), d.skipped.size());
    return t;
}

}  // namespace kl::removal
