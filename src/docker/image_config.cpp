#include "docker/image_config.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "docker/api.hpp"
#include "docker/api_detail.hpp"
#include "docker/cli.hpp"
#include "docker/common.hpp"
#include "docker/runtime.hpp"

namespace kl::docker {

namespace {

// The `Id` and `Config` of an image document (or of the first of a list of
// them).
std::optional<std::pair<std::string, std::string>> config_of(const std::string& text) {
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    const auto& image = doc.is_array() && !doc.empty() ? doc.front() : doc;
    if (!image.is_object() || !image.contains("Config") || !image["Config"].is_object()) return std::nullopt;
    const auto& id = image.contains("Id") ? image["Id"] : nlohmann::json();
    return std::pair{id.is_string() ? id.get<std::string>() : std::string(), image["Config"].dump()};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> api::image_config(Engine& engine, const std::string& image) {
    if (!is_probe_name(image)) return std::nullopt;
    const auto reply = engine.get_status("/images/" + escape(image) + "/json", detail::request_limits());
    if (reply.status != 200) return std::nullopt;
    return config_of(reply.body);
}

std::optional<std::pair<std::string, std::string>> cli::image_config(const std::string& image) {
    if (!is_probe_name(image)) return std::nullopt;
    // "--" keeps a reference read from a document from being taken as an option.
    const auto r = run_docker({"image", "inspect", "--", image}, CallLimits::query);
    if (!r.success()) return std::nullopt;
    return config_of(r.out);
}

}  // namespace kl::docker
