#pragma once
// The file system's immutable attribute, through the real lsattr and chattr
// (ext4 and the right to set it are needed; /tmp here is ext4).

#include <filesystem>
#include <string>

namespace kl::test {

bool has_immutable_flag(const std::filesystem::path& path);

// Sets or clears it; the error output of chattr when that fails, else "".
std::string set_immutable(const std::filesystem::path& path, bool on);

// Clears the attribute when it goes: a file left immutable by a failed test
// would outlive its temp directory.
struct Thaw {
    std::filesystem::path path;
    ~Thaw() { set_immutable(path, false); }
};

}  // namespace kl::test
