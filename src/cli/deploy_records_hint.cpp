#include "cli/deploy_records_hint.hpp"

#include <fmt/core.h>

#include <cstddef>
#include <system_error>

#include "core/error.hpp"
#include "core/files.hpp"
#include "manifest/deploy_record.hpp"
#include "output/style.hpp"

namespace kl::cli {

namespace fs = std::filesystem;

std::string deploy_records_hint(const fs::path& home) {
    std::error_code ec;
    fs::directory_iterator it(home / "manifests", ec);
    std::size_t count = 0;
    // A directory that cannot be read counts nothing: the hint is advice,
    // never a reason for the command to fail.
    const kl::manifest::DeployRecordStore records(home);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string uid = it->path().filename().string();
        if (!kl::is_safe_component(uid)) continue;
        try {
            if (records.record_file(uid) == fs::file_type::regular) ++count;
        } catch (const Error&) {
            // A record reached through a link is none the store would read.
        }
    }
    if (count == 0) return "";
    return fmt::format("{} {} instance(s) with a deploy record: examine them with {}\n", kl::style::cyan("→"), count,
                       kl::style::cyan("kestrolane drift --all"));
}

}  // namespace kl::cli
