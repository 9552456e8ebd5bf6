#include "docker/labels.hpp"

#include <algorithm>
#include <stdexcept>

namespace kl::docker {

Labels::Labels(std::initializer_list<value_type> labels) {
    for (const auto& [key, value] : labels) insert_or_assign(key, value);
}

Labels::Labels(const std::map<std::string, std::string>& labels) : labels_(labels.begin(), labels.end()) {}

Labels Labels::of_sorted(std::vector<value_type> labels) {
    Labels out;
    out.labels_ = std::move(labels);
    return out;
}

std::vector<Labels::value_type>::iterator Labels::lower_bound(std::string_view key) {
    return std::lower_bound(labels_.begin(), labels_.end(), key,
                            [](const value_type& label, std::string_view k) { return std::string_view(label.first) < k; });
}

Labels::const_iterator Labels::find(std::string_view key) const {
    const auto at = std::lower_bound(labels_.begin(), labels_.end(), key, [](const value_type& label, std::string_view k) {
        return std::string_view(label.first) < k;
    });
    return at != labels_.end() && at->first == key ? at : labels_.end();
}

const std::string& Labels::at(std::string_view key) const {
    const auto it = find(key);
    if (it == end()) throw std::out_of_range("no label " + std::string(key));
    return it->second;
}

std::string& Labels::operator[](std::string_view key) {
    auto at = lower_bound(key);
    if (at == labels_.end() || at->first != key) at = labels_.emplace(at, std::string(key), std::string());
    return at->second;
}

}  // namespace kl::docker
