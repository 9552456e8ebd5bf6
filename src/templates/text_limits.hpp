#pragma once
// How large a template's text may be.

#include <cstddef>

namespace kl::templates {

// The most a template's text holds, read from a file or from the snapshot a
// deploy keeps of it. A server reply that carries a template holds no more
// (its body is held whole within the same bound), so every template a
// deploy takes is read back whole by the commands that read its snapshot.
inline constexpr std::size_t template_text_max_bytes = std::size_t{64} << 20;

// The most a cached template's entity tag file is read for. The tag came in
// a reply's head, which the HTTP transport takes no larger than 256 KiB; a
// larger file was not written by the cache, and is passed over like an
// unreadable one (the request then asks for the whole template).
inline constexpr std::size_t etag_file_max_bytes = std::size_t{1} << 20;

}  // namespace kl::templates
