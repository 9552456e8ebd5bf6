// Feeds arbitrary bytes to the readers of the older formats: the legacy
// template (YAML), a template file of either layout as the local loader
// reads it, the playbook reply and the pieces of server templates (JSON). A crash, hang or leak is a fault, and so is a record whose written
// form does not read back to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "api/server_manifest.hpp"
#include "core/error.hpp"
#include "playbook/legacy_template.hpp"
#include "records/record.hpp"
#include "templates/legacy_loader.hpp"
#include "scratch_dir.hpp"

namespace {

template <class F>
void refusal_allowed(F&& f) {
    try {
        f();
    } catch (const kl::Error&) {
        // Refusing bad input is the expected outcome.
    }
}

void legacy_template(std::string_view text) {
    using kl::playbook::Template;
    std::optional<Template> t;
    refusal_allowed([&] { t = Template::from_yaml(text); });
    if (!t) return;
    std::string written;
    try {
        written = t->to_yaml();
        // The written form is a fixed point: it reads back and writes again
        // to the same text.
        if (Template::from_yaml(written).to_yaml() != written) __builtin_trap();
    } catch (const kl::Error&) {
        __builtin_trap();
    }
    refusal_allowed([&] { (void)t->to_json_value(); });
    kl::records::YamlValue value = kl::records::parse_yaml(written);
    std::vector<kl::records::DroppedItem> dropped;
    if (const kl::records::YamlValue* actions = value.find("actions")) {
        // The actions of a written template read back whole, as written.
        if (kl::playbook::read_actions_value(*actions, dropped) != t->actions || !dropped.empty()) __builtin_trap();
    }
}

// A template file, translated from the newer layout when it has one and its
// legacy actions migrated, writes a template that reads back as written.
void template_file(std::string_view text) {
    static const std::string path = (kl::fuzz::scratch_dir() / "template.yaml").string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
    std::fclose(f);
    std::optional<kl::playbook::Template> t;
    refusal_allowed([&] { t = kl::templates::load_template_file(path); });
    if (!t) return;
    try {
        const std::string written = t->to_yaml();
        if (kl::playbook::Template::from_yaml(written).to_yaml() != written) __builtin_trap();
    } catch (const kl::Error&) {
        __builtin_trap();
    }
}

void playbook_reply(std::string_view text) {
    std::optional<kl::api::ApiResponse<kl::playbook::v1::Playbook>> reply;
    refusal_allowed([&] { reply = kl::api::read_playbook_reply(text); });
    if (!reply) return;
    try {
        std::string written = kl::records::to_json(reply->payload);
        if (kl::api::read_playbook_reply(R"({"success": true, "playbook": )" + written + "}").payload != reply->payload)
            __builtin_trap();
    } catch (const kl::Error&) {
        __builtin_trap();
    }
}

void server_pieces(std::string_view text) {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return;
    (void)kl::playbook::parse_component_spec_json(value);
    if (!value.is_array()) return;
    std::vector<nlohmann::json> items = value.get<std::vector<nlohmann::json>>();
    (void)kl::playbook::read_rules_json(items);
    (void)kl::playbook::read_pre_deploy_json(items);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    legacy_template(text);
    template_file(text);
    playbook_reply(text);
    server_pieces(text);
    refusal_allowed([&] { (void)kl::playbook::parse_port_spec(text); });
    return 0;
}
