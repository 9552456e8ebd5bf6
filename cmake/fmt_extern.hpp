#pragma once
// Given to every unit ahead of its own text (cmake/build_cost.cmake).
//
// fmt's formatting engine (detail::vformat_to<char>: the format string
// parser, every argument writer, the floating point ones among them) is a
// template that the header defines and the shared library already holds,
// compiled once. Without this declaration a unit that formats into a buffer
// (format_to, a formatter of our own types, fmt::join) compiles the whole
// engine again, optimised, as a weak copy the linker then throws away: a
// fifth of the code generated for some units. With it, such a unit calls
// the library's copy.
#include <fmt/core.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to(buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>,
                                        locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
