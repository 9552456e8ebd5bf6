#pragma once
// Template texts and small helpers of the template-source tests.

#include <filesystem>
#include <string>

#include "core/files.hpp"
#include "support/support.hpp"

namespace kl::test {

// A minimal v3 template whose slug and version are given.
inline std::string v3_text(const std::string& slug, const std::string& version = "1") {
    return "spec: '3'\n"
           "identity: {slug: " + slug + ", name: App, archetype: application, app_version: '" + version +
           "', family: web, links: {repo: r}}\n"
           "image: nginx\n";
}

// The file's bytes, or "<missing>".
inline std::string content_of(const std::filesystem::path& path) {
    return kl::read_file_if_exists(path).value_or("<missing>");
}

}  // namespace kl::test
