/*
 * Keeps labels in a vector sorted by key; lookup and insertion both start from the binary search
 * in lower_bound, which relies on that order.
 */
#include "docker/labels.hpp"

#include <algorithm>
#include <stdexcept>

namespace kl::docker {

Labels::Labels(std::initializer_list<value_type> labels) {
    for (const auto& [key, value] : labels) insert_or_assign(key, value);
}

// A std::map iterates in the same key order, so no sort is needed.
Labels::Labels(const std::map<std::string, std::string>& labels) : labels_(labels.begin(), labels.end()) {}

Labels Labels::of_sorted(std::vector<value_type> labels) {
    Labels out;
    // Order is not checked: unsorted keys would make find miss labels that are present.
    out.labels_ = std::move(labels);
    return out;
}

Labels::const_iterator Labels::lower_bound(std::string_view key) const {
    return std::lower_bound(labels_.begin(), labels_.end(), key,
                            [](const value_type& label, std::string_view k) { return std::string_view(label.first) < k; });
}

Labels::const_iterator Labels::find(std::string_view key) const {
    const auto at = lower_bound(key);
    // Among "a" and "c", "b" lands on "c"; the equality test turns that into end().
    return at != labels_.end() && at->first == key ? at : labels_.end();
}

const std::string& Labels::at(std::string_view key) const {
    const auto it = find(key);
    if (it == end()) throw std::out_of_range("no label " + std::string(key));
    return it->second;
}

std::string& Labels::operator[](std::string_view key) {
    const auto place = lower_bound(key);
    if (place != labels_.end() && place->first == key) return labels_[static_cast<std::size_t>(place - labels_.begin())].second;
    // Inserting at the search position keeps the order, but invalidates references and iterators
    // to later labels, or to all on reallocation.
    return labels_.emplace(place, std::string(key), std::string())->second;
}

}  // namespace kl::docker
