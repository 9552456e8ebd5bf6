/*
 * Turns the text answers of `docker ps` and `docker inspect` into structs, picks the proxy's
 * container from them, and hashes the configuration files of a directory. The functions that take
 * a ContainerSource check the engine's success flag and then hand its output to a matching reader,
 * which needs no engine. Finding the instance chains both: a listing gives one candidate, whose
 * name is inspected and whose mounts give the paths. The directory scan stands apart and works
 * only through Fs.
 */
#include "edgewarden/discovery.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/utf8.hpp"
#include "core/json_text.hpp"

namespace kl::edgewarden {

namespace {

using json = nlohmann::json;

// An absent path and a value that is not a string both give an empty string, so callers cannot
// tell them from an empty value. The contains test comes first because at() throws on a missing
// path.
std::string text_at(const json& v, const char* pointer) {
    const json::json_pointer p(pointer);
    if (!v.contains(p)) return {};
    const json& t = v.at(p);
    return t.is_string() ? t.get<std::string>() : std::string();
}

// "a=1, b=2" gives a → 1 and b → 2. Only the first "=" divides a piece, so "k=x=y" keeps "x=y" as
// its value, and a repeated key keeps its last value.
std::map<std::string, std::string> parse_label_text(const std::string& text) {
    std::map<std::string, std::string> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        std::string_view piece = std::string_view(text).substr(pos, comma == std::string::npos ? std::string::npos
                                                                                              : comma - pos);
        // One past the end is what stops the loop after the last piece, since a position equal to
        // the size still counts as an empty piece.
        pos = comma == std::string::npos ? text.size() + 1 : comma + 1;
        std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        out.insert_or_assign(std::string(kl::trim_unicode_whitespace(piece.substr(0, eq))),
                             std::string(kl::trim_unicode_whitespace(piece.substr(eq + 1))));
    }
    return out;
}

// The part after the last ".", unless that dot starts the name.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    // The last dot of ".." is at index 1, so the test below would let it through with an empty
    // extension.
    if (name == "..") return std::nullopt;
    std::size_t dot = name.rfind('.');
    // ".hidden" has no extension, "a.tar.gz" has "gz", and "a." has one that is present but empty.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

}  // namespace

std::vector<ContainerSummary> discover_containers(ContainerSource& source,
                                                  const std::optional<std::string>& label_filter) {
    EngineAnswer res = kl::with_context("running `docker ps`", [&] { return source.list_running(label_filter); });
    // A refusal is an answer, not an exception, so it has to be turned into an error here before
    // the output is read.
    if (!res.success) throw kl::Error("docker ps failed: " + res.err);
    return read_container_rows(res.out);
}

std::vector<ContainerSummary> read_container_rows(std::string_view listing) {
    std::string out = kl::utf8_lossy(listing);
    std::vector<ContainerSummary> rows;
    std::size_t pos = 0;
    // The strict comparison keeps a final line break from adding a row, and empty output gives no
    // rows. A blank line in the middle still goes to the parser.
    while (pos < out.size()) {
        std::size_t nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? out.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        json row;
        try {
            row = kl::parse_json(line);
        } catch (kl::Error& e) {
            throw std::move(e).context("parsing docker ps row: " + line);
        }
        ContainerSummary s;
        // A row that is valid JSON but not an object still adds an entry with empty fields, so the
        // result has one entry per line.
        if (row.is_object()) {
            s.id = text_at(row, "/ID");
            s.names = text_at(row, "/Names");
            s.image = text_at(row, "/Image");
            s.labels = parse_label_text(text_at(row, "/Labels"));
        }
        rows.push_back(std::move(s));
    }
    return rows;
}

ContainerDetails inspect_container(ContainerSource& source, const std::string& container) {
    EngineAnswer res = kl::with_context("running `docker inspect`", [&] { return source.inspect(container); });
    if (!res.success) throw kl::Error("docker inspect failed: " + res.err);
    return read_container_details(res.out);
}

ContainerDetails read_container_details(std::string_view output) {
    json doc;
    try {
        doc = kl::parse_json(output);
    } catch (kl::Error& e) {
        throw std::move(e).context("parsing docker inspect output");
    }
    if (!doc.is_array()) throw kl::Error("invalid type: expected a sequence").context("parsing docker inspect output");
    if (doc.empty()) throw kl::Error("docker inspect returned empty array");
    const json& c = doc[0];
    ContainerDetails d;
    std::string name = text_at(c, "/Name");
    // "/traefik" becomes "traefik". For an empty name or one of slashes only the search returns
    // npos, which substr would reject by throwing; clamping it to the size gives an empty name.
    d.name = name.substr(std::min(name.find_first_not_of('/'), name.size()));
    d.image = text_at(c, "/Config/Image");
    if (c.contains(json::json_pointer("/Mounts")) && c.at(json::json_pointer("/Mounts")).is_array()) {
        for (const json& m : c.at(json::json_pointer("/Mounts")))
            d.mounts.push_back({text_at(m, "/Source"), text_at(m, "/Destination"), text_at(m, "/Mode")});
    }
    const json::json_pointer nets("/NetworkSettings/Networks");
    if (c.contains(nets) && c.at(nets).is_object())
        for (const auto& [key, _] : c.at(nets).items()) d.networks.push_back(key);
    std::sort(d.networks.begin(), d.networks.end());
    const json::json_pointer labels("/Config/Labels");
    // Labels that are missing or null leave the map empty, and a label whose value is not a string
    // is dropped, not stored as empty.
    if (c.contains(labels) && c.at(labels).is_object())
        for (const auto& [key, value] : c.at(labels).items())
            if (value.is_string()) d.labels.emplace(key, value.get<std::string>());
    return d;
}

std::optional<TraefikInstance> find_traefik_instance(ContainerSource& source) {
    // Any failure here only means there is nothing to report as found; the
    // command falls back to the default directory.
    std::optional<ContainerSummary> candidate;
    try {
        std::vector<ContainerSummary> labelled = discover_containers(source, "kl_instance=traefik");
        if (labelled.size() == 1) {
            candidate = labelled.front();
        } else if (labelled.empty()) {
            // The name is tried only when no container carries the label. Two labelled containers
            // leave the candidate unset, even if one of them is called "traefik".
            std::vector<ContainerSummary> named;
            for (ContainerSummary& c : discover_containers(source))
                if (c.names == "traefik") named.push_back(std::move(c));
            if (named.size() == 1) candidate = named.front();
        }
        if (!candidate) return std::nullopt;
        TraefikInstance inst;
        // By its name, as the listing shows it: the engine answers for the
        // container of exactly that name or for none.
        inst.container = inspect_container(source, candidate->names);
        // The first mount with this exact destination wins. A mount of the parent directory does
        // not match and leaves the field unset; the instance is returned all the same.
        for (const ContainerMount& m : inst.container.mounts)
            if (!inst.dynamic_dir && m.destination == "/etc/traefik/dynamic") inst.dynamic_dir = m.source;
        for (const ContainerMount& m : inst.container.mounts)
            if (!inst.static_config_path &&
                (m.destination == "/etc/traefik/traefik.yml" || m.destination == "/etc/traefik/traefik.yaml"))
                inst.static_config_path = m.source;
        return inst;
    } catch (const kl::Error&) {
        // Only kl::Error is treated as "not found"; exceptions of other types pass through to the
        // caller.
        return std::nullopt;
    }
}

DynamicDirScan scan_dynamic_dir(const std::shared_ptr<const Fs>& fs, const std::filesystem::path& dir,
                                const std::vector<std::string>& extensions) {
    if (!fs->is_dir(dir)) throw kl::Error("dynamic dir does not exist: " + dir.string());
    std::vector<std::filesystem::path> entries =
        kl::with_context("listing " + dir.string(), [&] { return fs->read_dir(dir); });
    // The order of the result comes from this sort, so it does not depend on the order in which
    // the directory is read.
    std::sort(entries.begin(), entries.end());
    DynamicDirScan scan{Origin::file(dir), {}};
    for (const std::filesystem::path& path : entries) {
        if (!fs->is_file(path)) continue;
        std::optional<std::string> ext = extension_of(path);
        // Extensions are compared by exact case and without the dot: "yml" accepts a.yml but not
        // a.YML, and an empty list accepts nothing.
        if (!ext || std::find(extensions.begin(), extensions.end(), *ext) == extensions.end()) continue;
        std::string text;
        try {
            text = fs->read_to_string(path);
        } catch (const kl::Error& e) {
            // One unreadable file ends the whole scan, so a caller never gets a partial list. The
            // path is put in front of the reason.
            throw kl::Error("reading " + path.string() + ": " + e.message());
        }
        scan.files.push_back({path, Origin::file(path), kl::sha256_hex(text)});
    }
    return scan;
}

}  // namespace kl::edgewarden
