#pragma once
// Reading captured program output: as trimmed text, and split into lines,
// fields and blank-separated words.

#include <string>
#include <string_view>
#include <vector>

namespace kl {

// The output's bytes as UTF-8 (invalid bytes replaced) without surrounding
// white space.
std::string trimmed_output(std::string_view bytes);

// The lines of `text`: split at "\n", a "\r" before it dropped, no empty
// line after a final "\n" (the empty text has none).
std::vector<std::string> split_lines(std::string_view text);
// The fields of `text` between the `separator`s (one more field than there
// are separators).
std::vector<std::string> split_fields(std::string_view text, char separator);
// The same fields as views into `text`, which must outlive them.
std::vector<std::string_view> split_at(std::string_view text, char separator);
// The runs of non-blank characters of `text`, in order.
std::vector<std::string> split_whitespace(std::string_view text);

}  // namespace kl
