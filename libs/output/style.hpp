#pragma once
// The one colour helper for human output. Colour is on unless NO_COLOR is set
// to a non-empty value; widths of coloured text must be computed on the plain
// text (see visible_width).

#include <string>
#include <string_view>

namespace kl::style {

bool colour_enabled();

std::string red(std::string_view s);
std::string green(std::string_view s);
std::string yellow(std::string_view s);
std::string cyan(std::string_view s);
std::string white(std::string_view s);
std::string bright_cyan(std::string_view s);
std::string bold(std::string_view s);
std::string dimmed(std::string_view s);
std::string bold_red(std::string_view s);
std::string bold_green(std::string_view s);
std::string bold_cyan(std::string_view s);
std::string blue(std::string_view s);

// Characters shown on the terminal: UTF-8 code points outside ANSI escapes.
std::size_t visible_width(std::string_view s);
// `s` followed by spaces up to `width` visible characters (never truncated).
std::string pad_right(std::string_view s, std::size_t width);

}  // namespace kl::style
