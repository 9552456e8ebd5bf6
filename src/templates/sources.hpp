#pragma once
// Template source resolution: the YAML text of a species' v3 template from
// the local template directories, the copy kept in the client's own
// templates directory (revalidated against the catalogue with its entity
// tag), or the server's catalogue, falling back from one to the other. Every
// fallback is noted as a "template_source_failover" automatic correction on
// the calling thread's list, and the result says how far the text can be
// trusted.
//
// Every species is checked (check_species) before it becomes a file name or
// a URL part. Copies are replaced atomically and only by a complete reply
// that reads as a template; `offline` never reaches the network.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "templates/load_choice.hpp"

namespace kl::api {
class ApiClient;
}
namespace kl::roots {
struct Roots;
}

namespace kl::templates {

// How a template text relates to the catalogue.
struct TemplateFreshness {
    enum class Kind { verified, unverified_offline, local_authoritative };
    Kind kind = Kind::verified;
    std::string reason;  // unverified_offline: why the catalogue was not asked
    std::string path;    // unverified_offline, local_authoritative: where the copy is

    static TemplateFreshness verified() { return {}; }
    static TemplateFreshness unverified_offline(std::string reason, std::string path) {
        return {Kind::unverified_offline, std::move(reason), std::move(path)};
    }
    static TemplateFreshness local_authoritative(std::string path) {
        return {Kind::local_authoritative, {}, std::move(path)};
    }
    // "verified", "unverified-offline", "local-authoritative".
    std::string_view text() const;
    bool operator==(const TemplateFreshness&) const = default;
};

struct LoadedTemplate {
    std::string text;
    TemplateFreshness freshness;
};

// What resolution needs of the run.
struct SourceSetup {
    // The client's home: its own templates directory is <home>/templates.
    std::filesystem::path home;
    // The catalogue's client, asked for only when a request is about to be
    // sent. Throws kl::Error when config.yaml or the client cannot be had.
    std::function<api::ApiClient()> catalogue;
};

// The home of `roots` and a client built from its config.yaml; a
// configuration that does not load fails with the context "failed to load
// client config for remote template fetch".
SourceSetup source_setup(const roots::Roots& roots);

// The developer catalogue "/proj/kestrolane/vorn/factory/catalog", then
// <home>/templates.
std::vector<std::filesystem::path> default_template_dirs(const std::filesystem::path& home);

// The template file of `species` for `validate --fix`: the first directory
// (`templates_dir` alone, else the default ones) that holds one. Errors:
// "--fix requires --source local (remote templates have no writable source)",
// "no local template file found for species `{}` to apply --fix", and the
// search's own "failed to read {dir}".
std::filesystem::path locate_local_template_file(TemplateLoadSource source, const std::string& species,
                                                 const std::optional<std::filesystem::path>& templates_dir,
                                                 const std::filesystem::path& home);

struct LocalTemplate {
    std::filesystem::path path;
    std::string text;
};

// The local template of `species` and where it was read. Errors: "no local
// template found for species `{}` under [\"dir\", ...]", "failed to read
// template file {}" over the read error (a text that is not UTF-8 included),
// and the search's "failed to read {dir}".
LocalTemplate read_local_template(const std::string& species,
                                  const std::optional<std::filesystem::path>& templates_dir,
                                  const std::filesystem::path& home);

// The catalogue's text of `species`; nothing is stored. Errors carry "failed
// to fetch template `{}` from vorn API" over the client's error (a 304 to a
// request without entity tag included); a configuration or client that
// cannot be had fails with its own error.
std::string fetch_template_remote(const SourceSetup& setup, const std::string& species, bool channel_all);

// How far the local copy at `path` (holding `text`) can be trusted. A copy
// outside <home>/templates is local-authoritative; under `offline` the copy
// is unverified; otherwise the catalogue is asked with the stored entity
// tag. A new body replaces the copy (and its tag) only when it reads as a
// template; when the catalogue cannot be asked the copy is served
// unverified and a failover is recorded. Never fails.
LoadedTemplate revalidate_local_template(const SourceSetup& setup, const std::string& species,
                                         const std::filesystem::path& path, const std::string& text,
                                         bool channel_all, bool offline);

// The local text of `species`, else the catalogue's, which is then kept as
// <species>.yaml in `templates_dir` (else <home>/templates) for the next run
// when it reads as a template. Fails with "remote fallback also failed: {}"
// (the fetch's message) over the local error.
std::string load_template_local_or_remote(const SourceSetup& setup, const std::string& species,
                                          const std::optional<std::filesystem::path>& templates_dir,
                                          bool channel_all);

// The template text of `species` from the chosen source first, falling back
// to the other. With `offline` nothing is fetched: a species without a local
// file is an error.
LoadedTemplate load_template_with_failover(const SourceSetup& setup, TemplateLoadSource source,
                                           const std::string& species,
                                           const std::optional<std::filesystem::path>& templates_dir,
                                           bool channel_all, bool offline);

}  // namespace kl::templates
