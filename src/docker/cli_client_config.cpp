#include "docker/cli_client_config.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/utf8.hpp"

namespace kl::docker::cli {

namespace fs = std::filesystem;

namespace {

// Far above any configuration an operator writes; docker's own is a few KiB.
constexpr std::size_t kLongestConfiguration = 16 * 1024 * 1024;

// docker matches a member name to its field as Unicode simple case folding
// does: besides ASCII, "ſ" folds with "s" (the one other letter that folds
// into "proxies").
bool folds_to_proxies(const std::string& name) {
    static constexpr std::string_view target = "proxies";
    std::size_t at = 0;
    for (std::size_t i = 0; i < name.size();) {
        const auto decoded = kl::decode_utf8_char(name, i);
        if (decoded.length == 0) return false;
        i += decoded.length;
        char32_t c = decoded.code_point;
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
        if (c == U'\u017F') c = U's';
        if (at >= target.size() || c != static_cast<char32_t>(target[at])) return false;
        ++at;
    }
    return at == target.size();
}

constexpr std::string_view kMadePrefix = "kl-docker-config.";

// The pid a directory this program made is named after, when `name` is one.
std::optional<pid_t> maker_of(const std::string& name) {
    if (name.rfind(kMadePrefix, 0) != 0) return std::nullopt;
    const std::size_t from = kMadePrefix.size(), dot = name.find('.', from);
    if (dot == std::string::npos || dot == from || dot - from > 9) return std::nullopt;
    pid_t pid = 0;
    for (std::size_t i = from; i < dot; ++i) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
        pid = pid * 10 + (name[i] - '0');
    }
    return pid;
}

// A run killed while docker created its container left its copy of the
// configuration (credentials included) behind: a directory of this user's
// whose maker is gone is removed by the next run, its links never followed.
void remove_left_behind(const fs::path& temp) {
    std::error_code ec;
    for (fs::directory_iterator it(temp, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto pid = maker_of(it->path().filename().string());
        if (!pid || *pid <= 0 || *pid == ::getpid()) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

}  // namespace

std::optional<std::string> configuration_without_proxies(std::string_view text) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
    nlohmann::json document;
    // docker reads the first JSON value and leaves what follows it.
    std::istringstream in{std::string(text)};
    try {
        in >> document;
    } catch (const nlohmann::json::exception& e) {
        throw Error(fmt::format("it is no JSON text docker reads alike: {}", e.what()));
    }
    if (!document.is_object()) return std::nullopt;
    bool found = false;
    for (auto it = document.begin(); it != document.end();) {
        if (folds_to_proxies(it.key())) {
            it = document.erase(it);
            found = true;
        } else {
            ++it;
        }
    }
    if (!found) return std::nullopt;
    return document.dump(1, '\t');
}

fs::path client_configuration_dir() {
    if (const char* dir = std::getenv("DOCKER_CONFIG"); dir && *dir) return dir;
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".docker";
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return fs::path(entry->pw_dir) / ".docker";
    return ".docker";
}

ConfigurationWithoutProxies::ConfigurationWithoutProxies() {
    std::error_code no_temp;
    if (const fs::path temp = fs::temp_directory_path(no_temp); !no_temp) remove_left_behind(temp);
    const fs::path from = client_configuration_dir();
    const fs::path file = from / "config.json";
    std::optional<std::string> text;
    std::optional<std::string> without;
    try {
        text = kl::read_regular_file(file, kLongestConfiguration);
        if (!text) return;
        without = configuration_without_proxies(*text);
    } catch (const Error& e) {
        throw Error(fmt::format("docker's client configuration {} cannot be read to keep its proxies out of the "
                                "container: {}",
                                file.string(), e.message()));
    }
    if (!without) return;
    const fs::path temp = fs::temp_directory_path();
    std::string made = (temp / fmt::format("{}{}.XXXXXX", kMadePrefix, ::getpid())).string();
    if (::mkdtemp(made.data()) == nullptr)
        throw Error(fmt::format("cannot make a directory for docker's client configuration without proxies: {}",
                                std::error_code(errno, std::generic_category()).message()));
    dir_ = fs::path(made);
    try {
        std::error_code ec;
        for (fs::directory_iterator it(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (it->path().filename() == "config.json") continue;
            fs::create_symlink(fs::absolute(it->path()), *dir_ / it->path().filename());
        }
        if (ec) throw Error(fmt::format("cannot list {}: {}", from.string(), ec.message()));
        kl::write_file_atomic(*dir_ / "config.json", *without, 0600);
    } catch (const std::exception& e) {
        std::error_code ignored;
        fs::remove_all(*dir_, ignored);
        throw Error(fmt::format("cannot make docker's client configuration without proxies: {}", e.what()));
    }
}

ConfigurationWithoutProxies::~ConfigurationWithoutProxies() {
    if (!dir_) return;
    // Links are removed, never followed: the configuration stays as it was.
    std::error_code ignored;
    fs::remove_all(*dir_, ignored);
}

}  // namespace kl::docker::cli
