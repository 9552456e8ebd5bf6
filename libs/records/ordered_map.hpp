#pragma once
// A map by name that keeps document order: an entry stays where its name
// first appeared, and a name given again replaces the value in place. Reads
// like any map (keys as text, "a map" for a scalar or sequence, an empty
// node is an empty map) and can keep a record's unknown keys.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/record.hpp"

namespace kl::records {

template <class T>
class OrderedMap {
public:
    using Entry = std::pair<std::string, T>;

    // Inserts at the end, or replaces the value of a present name in place.
    T& insert_or_assign(std::string name, T value) {
        auto [it, fresh] = index_.try_emplace(name, entries_.size());
        if (!fresh) return entries_[it->second].second = std::move(value);
        entries_.emplace_back(std::move(name), std::move(value));
        return entries_.back().second;
    }

    const T* find(std::string_view name) const {
        auto it = index_.find(std::string(name));
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    T* find(std::string_view name) {
        auto it = index_.find(std::string(name));
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    bool contains(std::string_view name) const { return find(name) != nullptr; }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() {
        entries_.clear();
        index_.clear();
    }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    auto begin() { return entries_.begin(); }
    auto end() { return entries_.end(); }
    const Entry& operator[](std::size_t i) const { return entries_[i]; }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

template <class T>
struct Codec<OrderedMap<T>> {
    static void read(Reader& r, OrderedMap<T>& out) {
        out.clear();
        if (!begin_mapping(r)) return;
        while (next_entry(r)) {
            std::string key = read_map_key(r);
            T value{};
            read_node(r, value);
            r.pop_path();
            out.insert_or_assign(std::move(key), std::move(value));
        }
    }
    static void write(const OrderedMap<T>& v, YamlValue& out) {
        out = YamlValue::mapping();
        for (const auto& [k, item] : v) {
            YamlValue w;
            Codec<T>::write(item, w);
            out.append_entry(YamlValue(k), std::move(w));
        }
    }
    static bool empty(const OrderedMap<T>& v) { return v.empty(); }
};

template <class T>
struct KeptInto<OrderedMap<T>> {
    static void insert(Reader& r, OrderedMap<T>& kept, std::string key, KeptTags tags) {
        T v{};
        read_kept_node(r, v, tags);
        kept.insert_or_assign(std::move(key), std::move(v));
    }
};

}  // namespace kl::records
