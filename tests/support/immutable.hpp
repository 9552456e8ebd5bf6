#pragma once
// The file system's immutable and append-only attributes, through the real lsattr and chattr
// (ext4 and the right to set it are needed; /tmp here is ext4).

#include <filesystem>
#include <string>

namespace kl::test {

bool has_immutable_flag(const std::filesystem::path& path);

// Sets or clears the attribute that chattr names by `flag` ('i' immutable,
// 'a' append-only); the error output of chattr when that fails, else "".
std::string set_attribute(const std::filesystem::path& path, char flag, bool on);
inline std::string set_immutable(const std::filesystem::path& path, bool on) { return set_attribute(path, 'i', on); }

// Clears the attribute when it goes: a file left immutable or append-only by
// a failed test would outlive its temp directory.
struct Thaw {
    std::filesystem::path path;
    char flag = 'i';
    ~Thaw() { set_attribute(path, flag, false); }
};

}  // namespace kl::test
