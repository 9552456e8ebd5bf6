#pragma once
// Files that only inform, replaced whole without the cost of making it
// durable.

#include <filesystem>
#include <string_view>

namespace kl {

// write_file_atomic (core/files.hpp) without its two fsyncs: a reader still
// sees the old content or the new whole, but a crash may leave the old one
// (or none) in place. For a file whose loss costs nothing, such as a note
// naming who holds a lock.
void write_file_replaced(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

}  // namespace kl
