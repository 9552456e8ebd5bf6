#pragma once
// Override paths of template profiles: dotted keys with bracketed indexes,
// "[]" to append to a list, and a trailing "+" to append at the path's end.
//
//   runtime.env.LOG_LEVEL        set a key
//   routes[0].port               replace inside the first route
//   runtime.cap_add+             append to a list (created when absent)
//   config.required.DB[0]+       keys config, required, DB, index 0, appending

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kl::profile_merge {

struct ProfileMergeError {
    enum class Kind : std::uint8_t { Unknown, SerializationFailed, InvalidPath, TypeMismatch };
    Kind kind = Kind::InvalidPath;
    std::string text;      // Unknown: the profile; SerializationFailed: the cause; InvalidPath: the description
    std::string path;      // TypeMismatch
    std::string expected;  // TypeMismatch: "mapping" or "sequence"
    std::string got;       // TypeMismatch: the node's type name

    static ProfileMergeError unknown(std::string profile);
    static ProfileMergeError serialization_failed(std::string cause);
    static ProfileMergeError invalid_path(std::string description);
    static ProfileMergeError type_mismatch(std::string path, std::string expected, std::string got);

    std::string message() const;
    // As the program's error, carrying this value as its payload.
    kl::Error to_error() const;
};

struct ProfilePathSegment {
    enum class Kind : std::uint8_t { key, index, append };
    Kind kind = Kind::key;
    std::string key;
    std::uint64_t index = 0;

    friend bool operator==(const ProfilePathSegment&, const ProfilePathSegment&) = default;
};

struct ProfilePath {
    std::vector<ProfilePathSegment> segments;
    bool append = false;   // the path ended in "+"
    std::string display;   // the path without its "+" (and the "." before it), as errors name it
};

// Throws kl::Error carrying InvalidPath for a path that names nothing.
ProfilePath parse_override_path(std::string_view path);

}  // namespace kl::profile_merge
