#pragma once
// How two host paths relate as trees: the same directory, one inside the
// other, or unrelated. Compared segment by segment, so /data/x and /data/xy
// are unrelated, and a trailing '/' does not count.

#include <string>
#include <string_view>
#include <vector>

namespace kl::adopt {

enum class PathRelation { same, first_inside_second, second_inside_first, unrelated };

// Trailing '/' removed, then split on '/' keeping empty segments: "/" is one
// empty segment, "/a//b" is "", "a", "", "b".
std::vector<std::string_view> split_path_segments(std::string_view path);

PathRelation compare_path_trees(std::string_view first, std::string_view second);

}  // namespace kl::adopt
