// The adoption record's field tables. An `env` entry has three written forms
// (a bare string, an array, an object); the object form is its own record
// and the entry's reader tries the forms in turn.

#include "manifest/adoption_record.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <system_error>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/json_text.hpp"
#include "core/terminal_safe.hpp"
#include "core/utf8.hpp"
#include "records/record.hpp"

namespace kl::manifest {

namespace {

struct OverrideEnvObject {
    std::string key;
    std::optional<std::string> value;
};

KL_RECORD(OverrideEnvObject, "OverrideEnv",
    KL_FIELD("key", key),
    KL_FIELD("value", value));

}  // namespace

}  // namespace kl::manifest

namespace kl::records {

template <>
struct Codec<kl::manifest::OverrideEnv> {
    static void read(Reader& r, kl::manifest::OverrideEnv& out) {
        EventStream node = r.buffer_node();
        std::string bare;
        if (try_read(node, bare)) {
            out = {std::move(bare), std::nullopt};
            return;
        }
        kl::manifest::OverrideEnvObject object;
        if (try_read(node, object)) {
            out = {std::move(object.key), std::move(object.value)};
            return;
        }
        throw ReadError("data did not match any variant of untagged enum OverrideEnvRepr");
    }
    static void write(const kl::manifest::OverrideEnv& v, YamlValue& out) {
        Codec<kl::manifest::OverrideEnvObject>::write({v.key, v.value}, out);
    }
    static bool empty(const kl::manifest::OverrideEnv&) { return false; }
};

}  // namespace kl::records

namespace kl::manifest {

KL_RECORD(OverrideMount, "OverrideMount",
    KL_FIELD("target", target),
    KL_FIELD("source", source));

KL_RECORD(Overrides, "Overrides",
    KL_FIELD("volumes", volumes).with_default(),
    KL_FIELD("env", env).with_default(),
    KL_FIELD("networks", networks).with_default(),
    KL_FIELD("image_repo", image_repo),
    KL_FIELD("image_tag", image_tag));

KL_RECORD(AdoptionRecord, "AdoptionRecord",
    KL_FIELD("uid", uid),
    KL_FIELD("container", container),
    KL_FIELD("class", class_),
    KL_FIELD("species", species),
    KL_FIELD("version", version),
    KL_FIELD("network", network),
    KL_FIELD("adopted_at", adopted_at),
    KL_FIELD("overrides", overrides).with_default());

AdoptionRecord adoption_record_from_json(std::string_view text) {
    return kl::records::read_json_buffered<AdoptionRecord>(text);
}

std::string adoption_record_to_json(const AdoptionRecord& record) {
    return kl::records::to_json(record, kl::records::JsonLayout::pretty);
}

namespace fs = std::filesystem;

namespace {

bool is_uid_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

[[noreturn]] void invalid_uid(std::string_view message, std::string_view uid) {
    // A refused uid is whatever a caller typed: its control characters
    // (line breaks, terminal escape sequences) are shown escaped, every
    // other character as it is.
    const std::string shown = terminal_safe(uid);
    throw Error::with_payload(fmt::format("{}\"{}\"", message, shown), IoErrorKind::invalid_input);
}

// The record in `text`, or nullopt when it is not UTF-8 or not a record.
std::optional<AdoptionRecord> parse_record(const std::string& text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    try {
        return adoption_record_from_json(text);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

void validate_uid(std::string_view uid) {
    if (uid.empty()) throw Error::with_payload("uid não pode ser vazio", IoErrorKind::invalid_input);
    if (uid == "." || uid == "..") invalid_uid("uid inválido: ", uid);
    if (uid.front() == '.') invalid_uid("uid não pode começar com '.': ", uid);
    if (uid.find_first_of("/\\") != std::string_view::npos) invalid_uid("uid não pode conter separador de caminho: ", uid);
    if (!std::all_of(uid.begin(), uid.end(), is_uid_char)) invalid_uid("uid contém caractere inválido: ", uid);
}

fs::path adoption_record_path(const fs::path& root, std::string_view uid) {
    return root / fmt::format("{}.json", uid);
}

std::vector<AdoptionRecord> AdoptionRecord::list_all(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec == std::errc::no_such_file_or_directory) return {};
    // The system's words alone: callers name the registry in theirs.
    if (ec) throw Error(ec.message());
    std::vector<AdoptionRecord> records;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A directory read that fails ends the listing: the entries after it
        // are never seen. Returning the records read so far would leave the
        // rest unlisted, and gc would take their containers for orphans and
        // remove them, so the failure is the listing's.
        if (ec) break;
        // ".json" alone is a hidden file without extension, not a record.
        if (it->path().filename().extension() != ".json") continue;
        std::optional<std::string> text;
        try {
            // No larger than the record reader takes: a larger file is no
            // record, and is not read whole to find that out.
            text = read_file_if_exists(it->path(), max_json_text_bytes);
        } catch (const Error&) {
            continue;  // a directory named *.json, a file we may not read, or one too large
        }
        if (!text) continue;  // removed while listing
        if (auto record = parse_record(*text)) records.push_back(std::move(*record));
    }
    if (ec) throw Error(ec.message());
    std::stable_sort(records.begin(), records.end(),
                     [](const AdoptionRecord& a, const AdoptionRecord& b) { return a.uid < b.uid; });
    return records;
}

std::optional<AdoptionRecord> AdoptionRecord::load(const fs::path& root, std::string_view uid) {
    validate_uid(uid);
    // Callers name the record in their own words: a failure carries the
    // system's, or the reader's, alone.
    auto text = read_regular_file(adoption_record_path(root, uid), max_json_text_bytes);
    if (!text) return std::nullopt;
    if (!is_valid_utf8(*text)) throw Error::with_payload("stream did not contain valid UTF-8", IoErrorKind::invalid_data);
    try {
        return adoption_record_from_json(*text);
    } catch (const Error& e) {
        // The reader's whole chain, marked as a file that holds no record.
        const auto& chain = e.chain();
        Error invalid = Error::with_payload(chain.back(), IoErrorKind::invalid_data);
        for (auto m = chain.rbegin() + 1; m != chain.rend(); ++m) invalid.context(*m);
        throw invalid;
    }
}

}  // namespace kl::manifest
