#include "templates/sources.hpp"

#include <fmt/core.h>

#include <system_error>

#include "api/client.hpp"
#include "api/config.hpp"
#include "api/config_file.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/symlink_end.hpp"
#include "core/utf8.hpp"
#include "corrections/auto_correction.hpp"
#include "playbook/v3/template_io.hpp"
#include "roots/roots.hpp"
#include "templates/candidates.hpp"
#include "templates/error_text.hpp"
#include "templates/species.hpp"
#include "templates/text_limits.hpp"

namespace kl::templates {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeveloperCatalog = "/proj/kestrolane/vorn/factory/catalog";
constexpr std::string_view kOfflineReason = "--offline (revalidação do template pulada a pedido do operador)";

std::vector<fs::path> search_dirs(const std::optional<fs::path>& templates_dir, const fs::path& home) {
    if (templates_dir) return {*templates_dir};
    return default_template_dirs(home);
}

// The first directory of the list that holds a file for the species; a
// directory that cannot be listed ends the search with its error.
std::optional<fs::path> search(const std::vector<fs::path>& dirs, const std::string& species) {
    for (const auto& dir : dirs)
        if (auto found = find_species_file(dir, species)) return found;
    return std::nullopt;
}

std::string read_template_file(const fs::path& path) {
    return with_context(fmt::format("failed to read template file {}", display_path(path)),
                        [&] { return kl::read_utf8_file(path, template_text_max_bytes); });
}

// Whether `text` may replace a stored copy: a reply that does not read as a
// template must not cost the copy that still works.
bool reads_as_template(const std::string& text) {
    if (!kl::is_valid_utf8(text)) return false;
    try {
        playbook::v3::read_template_text(text);
        return true;
    } catch (const Error&) {
        return false;
    }
}

void record_failover(const std::string& species, std::string detail) {
    corrections::record_auto_correction({"template_source_failover", species,
                                         corrections::AutoCorrectionOutcome::fixed, 1, std::move(detail)});
}

// The directory of `file` is the client's own templates directory: both
// compared with links and relative steps resolved, or as written when either
// cannot be resolved.
bool in_own_templates_dir(const fs::path& file, const fs::path& home) {
    const fs::path dir = file.parent_path();
    if (dir.empty()) return false;
    const fs::path own = home / "templates";
    std::error_code dir_error, own_error;
    const fs::path dir_real = fs::canonical(dir, dir_error);
    const fs::path own_real = fs::canonical(own, own_error);
    if (!dir_error && !own_error) return dir_real == own_real;
    return dir == own;
}

std::optional<std::string> read_etag(const fs::path& path) {
    std::optional<std::string> text;
    try {
        text = kl::read_file_if_exists(path, etag_file_max_bytes);
    } catch (const Error&) {
        return std::nullopt;  // an unreadable tag only costs a whole reply
    }
    if (!text) return std::nullopt;
    std::string tag(kl::trim_unicode_whitespace(*text));
    if (tag.empty()) return std::nullopt;
    return tag;
}

// The fetched body, which must be text: a template is read as UTF-8
// everywhere after this.
std::string body_text(api::RawTemplateFetch& reply) {
    if (!kl::is_valid_utf8(reply.body))
        throw Error("stream did not contain valid UTF-8").context("Failed to read raw template body");
    return std::move(reply.body);
}

// Brings the copy and its tag to what the catalogue sent. The old tag is
// emptied first (an empty tag vouches for nothing), so a failure on the way
// never leaves a new body beside the tag of the old one, nor a new tag beside
// the old body (a later 304 would vouch for the wrong text). Where either
// file is a link, both are written through their links, into the files
// they name: a copy linked from a shared templates directory is another
// home's copy too. Neither is written where a file would end beside another
// copy's: a tag beside a body this write does not reach would vouch for a
// text that home does not hold, and a body beside a tag it does not reach
// would be vouched for by the old tag. A chain of links that cannot be
// followed writes neither. Both files are written as a plain write leaves
// them: an existing one keeps its mode, a new one gets the umask's. Failures
// are left behind on purpose: the caller serves the fetched body either way,
// and the next revalidation simply asks again.
void refresh_copy(const fs::path& path, const fs::path& etag_path, const std::string& local_text,
                  const std::string& body, const std::optional<std::string>& etag) {
    if (!written_as_a_pair(path, etag_path)) return;
    fs::path body_file, tag_file;
    try {
        body_file = kl::symlink_end(path);
        tag_file = kl::symlink_end(etag_path);
    } catch (const Error&) {
        return;
    }
    if (body != local_text) {
        try {
            std::error_code ec;
            if (fs::exists(tag_file, ec)) kl::write_file_atomic_keeping_mode(tag_file, "");
            if (ec) return;
            kl::write_file_atomic_keeping_mode(body_file, body);
        } catch (const Error&) {
            return;
        }
    }
    try {
        if (etag) {
            kl::write_file_atomic_keeping_mode(tag_file, *etag);
        } else {
            std::error_code ec;
            fs::remove(etag_path, ec);
        }
    } catch (const Error&) {
        // See above: without a tag the next request asks for the whole text.
    }
}

}  // namespace

std::string_view TemplateFreshness::text() const {
    switch (kind) {
        case Kind::verified: return "verified";
        case Kind::unverified_offline: return "unverified-offline";
        case Kind::local_authoritative: return "local-authoritative";
    }
    return "verified";
}

SourceSetup source_setup(const roots::Roots& roots) {
    return {roots.home, [roots] {
                api::Config config = with_context("failed to load client config for remote template fetch",
                                                  [&] { return api::load_config(roots); });
                return api::ApiClient::create(config);
            }};
}

std::vector<fs::path> default_template_dirs(const fs::path& home) {
    return {fs::path(kDeveloperCatalog), home / "templates"};
}

fs::path locate_local_template_file(TemplateLoadSource source, const std::string& species,
                                    const std::optional<fs::path>& templates_dir, const fs::path& home) {
    if (source == TemplateLoadSource::remote)
        throw Error("--fix requires --source local (remote templates have no writable source)");
    check_species(species);
    if (auto found = search(search_dirs(templates_dir, home), species)) return *found;
    throw Error(fmt::format("no local template file found for species `{}` to apply --fix", species));
}

LocalTemplate read_local_template(const std::string& species, const std::optional<fs::path>& templates_dir,
                                  const fs::path& home) {
    check_species(species);
    const auto dirs = search_dirs(templates_dir, home);
    if (auto found = search(dirs, species)) return {*found, read_template_file(*found)};
    std::string list;
    for (const auto& dir : dirs) {
        if (!list.empty()) list += ", ";
        list += kl::debug_quoted(display_path(dir));
    }
    throw Error(fmt::format("no local template found for species `{}` under [{}]", species, list));
}

std::string fetch_template_remote(const SourceSetup& setup, const std::string& species, bool channel_all) {
    check_species(species);
    api::ApiClient client = setup.catalogue();
    return with_context(fmt::format("failed to fetch template `{}` from vorn API", species), [&] {
        api::RawTemplateFetch reply = client.fetch_raw_template(species, std::nullopt, channel_all);
        if (reply.not_modified)
            throw Error(fmt::format("servidor respondeu 304 para `{}` sem que um ETag tivesse sido enviado", species));
        return body_text(reply);
    });
}

LoadedTemplate revalidate_local_template(const SourceSetup& setup, const std::string& species, const fs::path& path,
                                         const std::string& text, bool channel_all, bool offline) {
    const std::string shown = display_path(path);
    if (!in_own_templates_dir(path, setup.home)) return {text, TemplateFreshness::local_authoritative(shown)};
    if (offline) return {text, TemplateFreshness::unverified_offline(std::string(kOfflineReason), shown)};

    fs::path etag_path = path;
    etag_path.replace_extension("etag");
    const std::optional<std::string> etag = read_etag(etag_path);

    try {
        check_species(species);
        api::ApiClient client = setup.catalogue();
        api::RawTemplateFetch reply =
            with_context(fmt::format("failed to revalidate template `{}` against vorn API", species), [&] {
                api::RawTemplateFetch r = client.fetch_raw_template(species, etag, channel_all);
                if (!r.not_modified) r.body = body_text(r);
                return r;
            });
        if (reply.not_modified) return {text, TemplateFreshness::verified()};
        if (reads_as_template(reply.body)) refresh_copy(path, etag_path, text, reply.body, reply.etag);
        return {std::move(reply.body), TemplateFreshness::verified()};
    } catch (const Error& e) {
        const std::string reason = full_chain(e);
        record_failover(species, fmt::format("catálogo indisponível para revalidar o template ({}); usando a cópia "
                                             "local em {} — freshness=unverified-offline",
                                             reason, shown));
        return {text, TemplateFreshness::unverified_offline(reason, shown)};
    }
}

std::string load_template_local_or_remote(const SourceSetup& setup, const std::string& species,
                                          const std::optional<fs::path>& templates_dir, bool channel_all) {
    std::string fetched;
    try {
        return read_local_template(species, templates_dir, setup.home).text;
    } catch (Error& local) {
        try {
            fetched = fetch_template_remote(setup, species, channel_all);
        } catch (const Error& remote) {
            throw std::move(local).context(fmt::format("remote fallback also failed: {}", remote.message()));
        }
    }
    // Kept for the next run, best effort: the text is served either way.
    if (reads_as_template(fetched)) {
        const fs::path dir = templates_dir.value_or(setup.home / "templates");
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (!ec) {
            try {
                kl::write_file_atomic_keeping_mode(dir / (species + ".yaml"), fetched);
            } catch (const Error&) {
                // Not kept: the next run fetches again.
            }
        }
    }
    return fetched;
}

LoadedTemplate load_template_with_failover(const SourceSetup& setup, TemplateLoadSource source,
                                           const std::string& species, const std::optional<fs::path>& templates_dir,
                                           bool channel_all, bool offline) {
    check_species(species);
    if (source == TemplateLoadSource::remote) {
        if (offline) {
            LocalTemplate local = read_local_template(species, templates_dir, setup.home);
            return {std::move(local.text),
                    TemplateFreshness::unverified_offline(std::string(kOfflineReason), display_path(local.path))};
        }
        try {
            return {fetch_template_remote(setup, species, channel_all), TemplateFreshness::verified()};
        } catch (Error& remote) {
            LocalTemplate local;
            try {
                local = read_local_template(species, templates_dir, setup.home);
            } catch (const Error& local_error) {
                throw std::move(remote).context(
                    fmt::format("failover local também falhou: {}", full_chain(local_error)));
            }
            const std::string reason = full_chain(remote);
            const std::string where = display_path(local.path);
            record_failover(species,
                            fmt::format("catálogo indisponível ({}); usando cópia local em {} — "
                                        "freshness=unverified-offline",
                                        reason, where));
            return {std::move(local.text), TemplateFreshness::unverified_offline(reason, where)};
        }
    }

    std::optional<fs::path> path;
    try {
        path = locate_local_template_file(TemplateLoadSource::local, species, templates_dir, setup.home);
    } catch (const Error&) {
        // Not found here (or a directory that cannot be listed): the
        // catalogue is the other source, unless the operator said offline.
    }
    if (path) {
        std::string text = read_template_file(*path);
        return revalidate_local_template(setup, species, *path, text, channel_all, offline);
    }
    if (offline) {
        LocalTemplate local = read_local_template(species, templates_dir, setup.home);
        return revalidate_local_template(setup, species, local.path, local.text, channel_all, true);
    }
    return {load_template_local_or_remote(setup, species, templates_dir, channel_all), TemplateFreshness::verified()};
}

}  // namespace kl::templates
