/*
 * Cuts two paths into views of their segments and calls one inside the other when the shorter list
 * is a leading run of the longer. The views point into the caller's text, which must outlive them.
 */
#include "adopt/path_tree.hpp"

#include <algorithm>

namespace kl::adopt {

std::vector<std::string_view> split_path_segments(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

PathRelation compare_path_trees(std::string_view first, std::string_view second) {
    const auto a = split_path_segments(first);
    const auto b = split_path_segments(second);
    if (a == b) return PathRelation::same;
    // Strictly fewer segments keeps std::equal within a: /data/x/y has four, /data/x three.
    if (b.size() < a.size() && std::equal(b.begin(), b.end(), a.begin())) return PathRelation::first_inside_second;
    if (a.size() < b.size() && std::equal(a.begin(), a.end(), b.begin())) return PathRelation::second_inside_first;
    return PathRelation::unrelated;
}

}  // namespace kl::adopt
