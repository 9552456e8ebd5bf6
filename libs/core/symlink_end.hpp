#pragma once
// Writing through a symbolic link.

#include <filesystem>

namespace kl {
// The file a write to `path` should replace: `path` itself, or, when it is a
// symbolic link, the end of its chain of links (followed even when that end
// does not exist yet), so that a rename lands on the target instead of
// replacing the link with a copy. Throws kl::Error for a chain of more than
// 40 links.
std::filesystem::path symlink_end(const std::filesystem::path& path);

}  // namespace kl
