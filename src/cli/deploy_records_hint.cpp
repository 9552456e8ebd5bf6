#include "cli/deploy_records_hint.hpp"

#include <fmt/core.h>

#include <cstddef>
#include <system_error>

#include "core/files.hpp"
#include "manifest/paths.hpp"
#include "output/style.hpp"

namespace kl::cli {

namespace fs = std::filesystem;

std::string deploy_records_hint(const fs::path& home) {
    std::error_code ec;
    fs::directory_iterator it(home / "manifests", ec);
    std::size_t count = 0;
    // A directory that cannot be read counts nothing: the hint is advice,
    // never a reason for the command to fail.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string uid = it->path().filename().string();
        std::error_code file_ec;
        if (kl::is_safe_component(uid) && fs::is_regular_file(kl::manifest::deploy_record_path(home, uid), file_ec))
            ++count;
    }
    if (count == 0) return "";
    return fmt::format("{} {} instance(s) with a deploy record: examine them with {}\n", kl::style::cyan("→"), count,
                       kl::style::cyan("kestrolane drift --all"));
}

}  // namespace kl::cli
