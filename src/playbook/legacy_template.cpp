// Reading and writing whole legacy templates, and the pieces of server
// templates read leniently.

#include <spdlog/logger.h>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "playbook/legacy_template.hpp"
#include "records/record.hpp"

namespace kl::playbook {
namespace {

const std::shared_ptr<spdlog::logger>& template_log() {
    static const auto log = kl::log::get("kestrolane::playbook::legacy_template");
    return log;
}

const std::shared_ptr<spdlog::logger>& server_log() {
    static const auto log = kl::log::get("kestrolane::api::client");
    return log;
}

// Server data can hold passwords: its errors name where and what kind of
// value, never the value.
records::ReadOptions redacted() {
    records::ReadOptions o;
    o.redact_values = true;
    return o;
}

// Reads each element as T; one that does not read is left out with a
// warning naming its position and the reason.
template <class T>
std::vector<T> read_each(const std::vector<nlohmann::json>& values, std::string_view what) {
    std::vector<records::DroppedItem> dropped;
    std::vector<T> out =
        records::read_stream_items<T>(records::json_value_events(nlohmann::json(values)), dropped, redacted());
    for (const records::DroppedItem& d : dropped)
        server_log()->warn("server template {} [{}] skipped: {}", what, d.index, d.reason);
    return out;
}

}  // namespace

Template Template::from_yaml(std::string_view text) {
    records::ReadOptions options;
    options.start_position = records::StartPosition::offset;
    options.errors_at_node = true;
    options.null_tag_on_plain_null_forms = true;
    Template t = records::read_yaml<Template>(text, options);
    for (const records::DroppedItem& d : t.dropped_actions) template_log()->warn("action skipped: {}", d.reason);
    return t;
}

std::string Template::to_yaml() const { return records::to_yaml(*this); }

nlohmann::json Template::to_json_value() const {
    nlohmann::json out;
    records::to_json_value(*this, out);
    return out;
}

std::optional<ComponentSpec> parse_component_spec_json(nlohmann::json value) {
    try {
        return records::read_json_value<ComponentSpec>(value, redacted());
    } catch (const kl::Error& e) {
        server_log()->warn("component JSON parse failed: {}; falling back to YAML round-trip", e.message());
    }
    // The YAML reading takes any scalar where a text is expected, which the
    // server's numbers and flags in texts need; its own failure ends here.
    try {
        return records::read_yaml<ComponentSpec>(value.dump());
    } catch (const kl::Error&) {
    } catch (const nlohmann::json::exception&) {
    }
    return std::nullopt;
}

std::vector<Rule> read_rules_json(const std::vector<nlohmann::json>& values) {
    return read_each<Rule>(values, "rule");
}

std::vector<PreDeployAction> read_pre_deploy_json(const std::vector<nlohmann::json>& values) {
    return read_each<PreDeployAction>(values, "pre_deploy hook");
}

std::vector<PostDeployAction> read_post_deploy_json(const std::vector<nlohmann::json>& values) {
    return read_each<PostDeployAction>(values, "post_deploy hook");
}

}  // namespace kl::playbook
