// What a template's key file may ask for and the sidecars read back: any
// name, container path and mode (three fields separated by NUL bytes) is
// either refused or gives one plain file name for an absolute path without
// ':' or a ".." segment (UTF-8 text) and a known mode; the path written into
// a sidecar reads back unchanged; and any sidecar text reads without crashing.

#include <cstdlib>
#include <string>
#include <string_view>

#include "api/template.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/utf8.hpp"
#include "update/key_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    kl::update::sidecar_container_path(text);

    std::string fields[3];
    std::size_t field = 0;
    for (char c : text) {
        if (c == '\0' && field < 2) ++field;
        else fields[field].push_back(c);
    }
    kl::api::ApiKeyFile key_file;
    key_file.name = fields[0];
    key_file.container_path = fields[1];
    if (!fields[2].empty()) key_file.mode = fields[2];
    std::string file;
    try {
        file = kl::update::key_file_host_name(key_file);
    } catch (const kl::Error&) {
        return 0;
    }
    const std::string& path = key_file.container_path;
    if (!kl::is_safe_component(file)) std::abort();
    if (path.empty() || path.front() != '/' || path.find(':') != std::string::npos || !kl::is_valid_utf8(path))
        std::abort();
    if (path == "/.." || path.find("/../") != std::string::npos ||
        (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0))
        std::abort();
    if (key_file.mode && *key_file.mode != "ro" && *key_file.mode != "rw") std::abort();
    auto back = kl::update::sidecar_container_path(kl::update::sidecar_text("0", path, "t", std::nullopt));
    if (!back || *back != path) std::abort();
    return 0;
}
