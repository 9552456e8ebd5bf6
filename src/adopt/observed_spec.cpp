#include "adopt/observed_spec.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace kl::adopt {

namespace {

std::string text_at(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

ObservedMount read_mount(const nlohmann::json& m) {
    ObservedMount out;
    const std::string type = text_at(m, "Type");
    out.kind = type == "bind" ? MountKind::bind : type == "tmpfs" ? MountKind::tmpfs : MountKind::volume;
    out.source = text_at(m, out.kind == MountKind::volume ? "Name" : "Source");
    out.target = text_at(m, "Destination");
    const nlohmann::json* rw = member(m, "RW");
    out.read_only = rw && rw->is_boolean() && !rw->get<bool>();
    return out;
}

}  // namespace

std::pair<std::string, std::string> split_image_ref(std::string_view reference) {
    std::size_t slash = reference.rfind('/');
    std::size_t from = slash == std::string_view::npos ? 0 : slash + 1;
    std::size_t colon = reference.rfind(':');
    if (colon == std::string_view::npos || colon < from) return {std::string(reference), "latest"};
    return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

ObservedSpec synthesize_spec_from_inspect(const nlohmann::json& inspect) {
    ObservedSpec out;
    out.name = text_at(inspect, "Name");
    const std::size_t first = out.name.find_first_not_of('/');
    out.name.erase(0, first == std::string::npos ? out.name.size() : first);
    const nlohmann::json* config = member(inspect, "Config");
    std::tie(out.image_repo, out.image_tag) = split_image_ref(config ? text_at(*config, "Image") : std::string());
    if (const nlohmann::json* labels = config ? member(*config, "Labels") : nullptr; labels && labels->is_object())
        for (const auto& [key, value] : labels->items())
            if (value.is_string()) out.labels[key] = value.get<std::string>();
    if (const nlohmann::json* mounts = member(inspect, "Mounts"); mounts && mounts->is_array())
        for (const nlohmann::json& m : *mounts) out.mounts.push_back(read_mount(m));
    std::stable_sort(out.mounts.begin(), out.mounts.end(),
                     [](const ObservedMount& a, const ObservedMount& b) { return a.target < b.target; });
    if (const nlohmann::json* state = member(inspect, "State"))
        if (const nlohmann::json* running = member(*state, "Running"); running && running->is_boolean())
            out.running = running->get<bool>();
    return out;
}

}  // namespace kl::adopt
