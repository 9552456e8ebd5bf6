#pragma once
// A container's labels as a listing gives them: each key once, in key
// order, held side by side in one vector. A listing of many containers
// holds one of these per row: a tree of labels per row cost a node, and its
// allocation, per label.

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kl::docker {

class Labels {
public:
    using value_type = std::pair<std::string, std::string>;
    using const_iterator = std::vector<value_type>::const_iterator;

    Labels() = default;
    // A key given twice keeps its later value.
    Labels(std::initializer_list<value_type> labels);
    // A map's labels, as they stand.
    Labels(const std::map<std::string, std::string>& labels);
    // Labels already in key order, each key once (a reader that sorted
    // them itself).
    static Labels of_sorted(std::vector<value_type> labels);

    const_iterator begin() const { return labels_.begin(); }
    const_iterator end() const { return labels_.end(); }
    std::size_t size() const { return labels_.size(); }
    bool empty() const { return labels_.empty(); }

    const_iterator find(std::string_view key) const;
    std::size_t count(std::string_view key) const { return find(key) != end() ? 1 : 0; }
    bool contains(std::string_view key) const { return find(key) != end(); }
    // The value of `key`; std::out_of_range when there is none.
    const std::string& at(std::string_view key) const;
    // The value of `key`, added empty in its place when there is none.
    std::string& operator[](std::string_view key);
    void insert_or_assign(std::string_view key, std::string value) { (*this)[key] = std::move(value); }
    void clear() { labels_.clear(); }

    std::map<std::string, std::string> as_map() const { return {labels_.begin(), labels_.end()}; }

    bool operator==(const Labels&) const = default;

private:
    const_iterator lower_bound(std::string_view key) const;
    std::vector<value_type> labels_;
};

}  // namespace kl::docker
