#include "adopt/adoption_store.hpp"

#include <fmt/core.h>

#include <system_error>

#include "core/error.hpp"
#include "core/files.hpp"

namespace kl::adopt {

namespace fs = std::filesystem;

void write_adoption_record(const fs::path& root, const manifest::AdoptionRecord& record) {
    manifest::validate_uid(record.uid);
    // An empty root puts the record in the working directory, whose mode is
    // not ours to change.
    if (!root.empty()) {
        std::error_code ec;
        fs::create_directories(root, ec);
        // The system's words alone: the adopt command names the record.
        if (ec) throw Error(ec.message());
        // Records name customer containers and their local settings: only
        // the owner reads them.
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec) throw Error(ec.message());
    }
    // A new record is the owner's alone; one rewritten keeps the mode it has.
    write_file_atomic_keeping_mode(manifest::adoption_record_path(root, record.uid),
                                   manifest::adoption_record_to_json(record), 0600);
}

}  // namespace kl::adopt
