/*
 * Finds a species' template file by probing fixed names rather than filtering a listing, and
 * judges whether a cached body and its tag may be written through links. The lookup tries the
 * directory itself first and lists its sub-directories only when that gives nothing. The pair
 * check resolves both links and then looks at the neighbours of each end.
 */
#include "templates/candidates.hpp"

#include <fmt/core.h>

#include "core/error.hpp"
#include "core/symlink_end.hpp"
#include "core/utf8.hpp"

namespace kl::templates {

namespace fs = std::filesystem;

std::string display_path(const fs::path& path) { return kl::utf8_lossy(path.native()); }

namespace {

// Status failures, a dangling link among them, yield a type that is not regular, so such a
// candidate is skipped without throwing.
bool is_regular_file_followed(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(p, ec));
}

bool is_directory_followed(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::status(p, ec));
}

std::optional<fs::path> in_one_directory(const fs::path& dir, const std::string& species,
                                         const std::function<bool(const fs::path&)>& accept) {
    for (const char* ext : {".yaml", ".yml"}) {
        fs::path candidate = dir / (species + ext);
        // `accept` runs on regular files alone, and a refused .yaml still lets the .yml beside it
        // be tried.
        if (is_regular_file_followed(candidate) && (!accept || accept(candidate))) return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_species_file(const fs::path& dir, const std::string& species,
                                          const std::function<bool(const fs::path&)>& accept) {
    std::error_code ec;
    (void)fs::status(dir, ec);
    if (ec) return std::nullopt;
    if (auto found = in_one_directory(dir, species, accept)) return found;

    fs::directory_iterator it(dir, ec);
    if (ec) throw Error(ec.message()).context(fmt::format("failed to read {}", display_path(dir)));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        const fs::path sub = it->path();
        if (!is_directory_followed(sub)) continue;
        if (auto found = in_one_directory(sub, species, accept)) return found;
    }
    // An entry that could not be read ends the iteration with its error.
    if (ec) throw Error(ec.message());
    return std::nullopt;
}

bool written_as_a_pair(const std::filesystem::path& body, const std::filesystem::path& tag) {
    namespace fs = std::filesystem;
    try {
        // Whether `beside`, a file a reader pairs with the one written, is
        // absent or is `written` itself.
        const auto pairs = [](const fs::path& beside, const fs::path& written) {
            std::error_code ec;
            // A missing neighbour leaves `ec` clear and passes; a failed status check sets it and
            // refuses the pair.
            if (!fs::exists(beside, ec)) return !ec;
            return fs::equivalent(beside, written, ec) && !ec;
        };
        const fs::path tag_end = kl::symlink_end(tag);
        // The suffix is appended to the stem because a species may hold dots: "redis.7.etag" must
        // pair with "redis.7.yaml", not "redis.yaml".
        const fs::path stem = tag_end.parent_path() / tag_end.stem();
        return pairs(fs::path(stem) += ".yaml", body) && pairs(fs::path(stem) += ".yml", body) &&
               pairs(fs::path(kl::symlink_end(body)).replace_extension("etag"), tag);
    } catch (const Error&) {
        return false;
    }
}

}  // namespace kl::templates
