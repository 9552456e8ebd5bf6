#pragma once
// Where a running container departs from what its species template would
// deploy (volumes, environment, networks, ports, image), one item per point
// in a fixed order, and the warnings about the container itself. Pure: it
// reads the observed spec and the parsed template, never the host.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "adopt/observed_spec.hpp"

namespace kl::playbook::v3 {
struct TemplateV3;
}

namespace kl::adopt {

enum class AdoptDimension { Volumes, Env, Networks, Ports, Image };

// "Volumes", "Env", "Networks", "Ports", "Image".
std::string_view dimension_name(AdoptDimension dimension);

struct AdoptDriftItem {
    std::string anchor;                  // mount path, variable, network, port, "image"/"image_repo"
    std::optional<std::string> local;    // the container's value
    std::optional<std::string> template_value;
    std::string code;                    // missing_locally, source_differs, ...
    AdoptDimension dimension = AdoptDimension::Volumes;
    bool operator==(const AdoptDriftItem&) const = default;
};

std::vector<AdoptDriftItem> analyze_adoption_drift(const ObservedSpec& observed,
                                                   const playbook::v3::TemplateV3& tpl);

struct AdoptWarning {
    std::string code;
    std::string detail;
    bool operator==(const AdoptWarning&) const = default;
};

std::vector<AdoptWarning> adopt_warnings(const ObservedSpec& observed, const std::string& species);

// {"env": [...], "image": [...], "networks": [...], "ports": [...],
// "volumes": [...]}: each item {anchor, code, local, template}; values of the
// env dimension are always null (they may be secrets).
nlohmann::json drift_items_to_json(const std::vector<AdoptDriftItem>& items);

}  // namespace kl::adopt
