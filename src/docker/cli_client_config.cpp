#include "docker/cli_client_config.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>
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

namespace {

// docker's reader gives up past this depth: such a file is one it reads nothing of.
constexpr std::size_t kDeepestValue = 10000;

// A scan of a JSON text as docker's reader scans it before it reads any
// member: its grammar, any byte from 0x20 up inside a string (invalid UTF-8
// included), every escape of four hex digits (a lone surrogate included),
// at most kDeepestValue levels. Without recursion: the depth is the text's.
class JsonScan {
public:
    explicit JsonScan(std::string_view text) : text_(text) {}

    // One member of the outermost object: the member's own text (its name,
    // the colon and its value) and its name as docker decodes it.
    struct Member {
        std::string_view text;
        std::string name;
    };

    // The first value of the text, from its first byte after white space;
    // false when docker could not read it. The members of an outermost
    // object go to `members`.
    bool value(std::vector<Member>& members) {
        std::vector<char> open;
        std::size_t member_from = 0;
        std::string name;
        // After "{" or ",": a member's name and its colon (kept for a
        // member of the outermost object).
        const auto member_name = [&] {
            skip_space();
            const bool outermost = open.size() == 1;
            if (outermost) {
                member_from = at_;
                name.clear();
            }
            if (at_ >= text_.size() || text_[at_] != '"' || !string(outermost ? &name : nullptr)) return false;
            skip_space();
            if (at_ >= text_.size() || text_[at_] != ':') return false;
            ++at_;
            return true;
        };
        for (;;) {
            skip_space();
            if (at_ >= text_.size()) return false;
            const char c = text_[at_];
            bool done = false;
            if (c == '{' || c == '[') {
                if (open.size() >= kDeepestValue) return false;
                open.push_back(c);
                ++at_;
                skip_space();
                if (at_ < text_.size() && text_[at_] == (c == '{' ? '}' : ']')) {
                    ++at_;
                    open.pop_back();
                    done = true;
                } else if (c == '{' && !member_name()) {
                    return false;
                }
            } else {
                const bool read = c == '"'   ? string(nullptr)
                                  : c == 't' ? literal("true")
                                  : c == 'f' ? literal("false")
                                  : c == 'n' ? literal("null")
                                             : number();
                if (!read) return false;
                done = true;
            }
            // A value ended: the containers it ends, up to the next value.
            while (done) {
                if (open.empty()) return true;
                if (open.size() == 1 && open.front() == '{')
                    members.push_back({text_.substr(member_from, at_ - member_from), name});
                skip_space();
                if (at_ >= text_.size()) return false;
                const char d = text_[at_++];
                if (d == (open.back() == '{' ? '}' : ']')) {
                    open.pop_back();
                    continue;
                }
                if (d != ',') return false;
                if (open.back() == '{' && !member_name()) return false;
                done = false;
            }
        }
    }
    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n'))
            ++at_;
    }
    std::size_t at() const { return at_; }

private:
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // A string; its decoded text into `decoded` when asked for. A surrogate
    // escape decodes as U+FFFD, as docker's reader does with a lone one; no
    // member name that holds one is the name looked for.
    bool string(std::string* decoded) {
        ++at_;  // '"'
        while (at_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                if (decoded) decoded->push_back(static_cast<char>(c));
                ++at_;
                continue;
            }
            if (++at_ >= text_.size()) return false;
            const char e = text_[at_++];
            char plain = 0;
            switch (e) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    char32_t cp = 0;
                    for (int i = 0; i < 4; ++i) {
                        if (at_ >= text_.size() || hex(text_[at_]) < 0) return false;
                        cp = cp * 16 + static_cast<char32_t>(hex(text_[at_++]));
                    }
                    if (decoded) kl::append_utf8(*decoded, cp >= 0xD800 && cp <= 0xDFFF ? U'\uFFFD' : cp);
                    continue;
                }
                default: return false;
            }
            if (decoded) decoded->push_back(plain);
        }
        return false;
    }
    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }
    bool digits() {
        const std::size_t from = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        return at_ > from;
    }
    bool number() {
        if (text_[at_] == '-') ++at_;
        if (at_ >= text_.size()) return false;
        if (text_[at_] == '0') {
            ++at_;
        } else if (!digits()) {
            return false;
        }
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            if (!digits()) return false;
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            if (!digits()) return false;
        }
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<std::string> configuration_without_proxies(std::string_view text) {
    // docker reads the first JSON value and leaves what follows it. A text
    // it cannot read gives it no member at all: it warns and goes on with
    // none, proxies included, whatever the file holds.
    JsonScan scan(text);
    scan.skip_space();
    if (scan.at() >= text.size() || text[scan.at()] != '{') return std::nullopt;
    std::vector<JsonScan::Member> members;
    if (!scan.value(members)) return std::nullopt;
    bool found = false;
    std::string kept;
    for (const auto& member : members) {
        if (folds_to_proxies(member.name)) {
            found = true;
            continue;
        }
        if (!kept.empty()) kept += ",";
        kept += member.text;
    }
    if (!found) return std::nullopt;
    // Every other member as it was written, byte for byte: what docker reads
    // of them stays what it read. What follows the value docker never reads.
    return "{" + kept + "}";
}

fs::path client_configuration_dir() {
    if (const char* dir = std::getenv("DOCKER_CONFIG"); dir && *dir) return dir;
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".docker";
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return fs::path(entry->pw_dir) / ".docker";
    return ".docker";
}

namespace {

// The text docker reads as its client configuration, or none when it reads
// none: no file, or one it cannot read (it warns and goes on with none).
// Throws kl::Error when docker reads it but it is larger than a copy is made of.
std::optional<std::string> configuration_docker_reads(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::size_t>(st.st_size) > kLongestConfiguration)
        throw Error(fmt::format("docker's client configuration {} cannot be copied without its proxies for the "
                                "container: it is larger than the {} a copy is made of",
                                file.string(), kl::size_text(kLongestConfiguration)));
    try {
        return kl::read_regular_file(file, kLongestConfiguration);
    } catch (const Error&) {
        // What this run cannot read, docker, run as the same user beside it,
        // cannot read either: it warns and takes no proxies from it.
        return std::nullopt;
    }
}

// Where the copies are made: the system's temporary directory, named in
// this program's words when it cannot be used.
fs::path temporary_directory() {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) {
        const char* named = std::getenv("TMPDIR");
        throw Error(fmt::format("cannot make a directory for docker's client configuration without proxies: the "
                                "temporary directory{} cannot be used: {}",
                                named && *named ? fmt::format(" '{}' (TMPDIR)", named) : std::string(), ec.message()));
    }
    return temp;
}

}  // namespace

ConfigurationWithoutProxies::ConfigurationWithoutProxies() {
    std::error_code no_temp;
    if (const fs::path temp = fs::temp_directory_path(no_temp); !no_temp) remove_left_behind(temp);
    const fs::path from = client_configuration_dir();
    const fs::path file = from / "config.json";
    const std::optional<std::string> text = configuration_docker_reads(file);
    if (!text) return;
    const std::optional<std::string> without = configuration_without_proxies(*text);
    if (!without) return;
    const fs::path temp = temporary_directory();
    std::string made = (temp / fmt::format("{}{}.XXXXXX", kMadePrefix, ::getpid())).string();
    if (::mkdtemp(made.data()) == nullptr)
        throw Error(fmt::format("cannot make a directory for docker's client configuration without proxies in {}: {}",
                                temp.string(), std::error_code(errno, std::generic_category()).message()));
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

namespace {

std::mutex prepared_mutex;
std::unique_ptr<ConfigurationWithoutProxies> prepared;

}  // namespace

void prepare_configuration_for_creation() {
    auto made = std::make_unique<ConfigurationWithoutProxies>();
    const std::lock_guard lock(prepared_mutex);
    prepared = std::move(made);
}

std::unique_ptr<ConfigurationWithoutProxies> configuration_for_creation() {
    {
        const std::lock_guard lock(prepared_mutex);
        if (prepared) return std::move(prepared);
    }
    return std::make_unique<ConfigurationWithoutProxies>();
}

}  // namespace kl::docker::cli
