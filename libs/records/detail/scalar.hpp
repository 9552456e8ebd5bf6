#pragma once
// Resolution of YAML scalars by the 1.2 core rules, shared by the readers
// and the YAML value type.

#include <cstdint>
#include <string>
#include <string_view>

namespace kl::records::detail {

struct Resolved {
    enum class Kind : std::uint8_t { null, boolean, unsigned_int, signed_int, floating, string } kind = Kind::string;
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

bool parse_bool(std::string_view t, bool& out);
bool parse_unsigned(std::string_view t, std::uint64_t& out);
bool parse_negative(std::string_view t, std::int64_t& out);
bool parse_float(std::string_view t, double& out);
// An integer written past the 64-bit range (decimal of any length, or
// 0x/0o/0b that fits 128 bits; optional sign): its value in decimal, "-" ahead when
// negative. False for any other text, integers of 64 bits included.
bool wide_integer(std::string_view t, std::string& decimal);
// A plain, untagged scalar.
Resolved resolve_plain(std::string_view t);
// A scalar with its style and tag ("" when none), as a typed reader sees it.
Resolved resolve_scalar(std::string_view text, bool plain, std::string_view tag);

}  // namespace kl::records::detail
