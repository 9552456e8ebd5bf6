// Any template text, YAML or not, must give a source map without failing;
// every contract rule applied to what it reads must give findings placed
// inside the text; and its first line used as a profile override path must
// either apply or fail with the merge's own error, never crash. The static
// checks of the validation protocol and, for a text that reads as a
// template, the headless checks give only well-formed findings.

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "playbook/v3/profile_merge/apply.hpp"
#include "playbook/v3/template_io.hpp"
#include "playbook/v3/validator/headless.hpp"
#include "playbook/v3/validator/protocol.hpp"
#include "playbook/v3/validator/contract.hpp"
#include "playbook/v3/validator/rules.hpp"
#include "playbook/v3/validator/source_map.hpp"
#include "records/record.hpp"

namespace {

const kl::validator::ContractIr& contract() {
    static const kl::validator::ContractIr c = kl::validator::load_embedded_contract();
    return c;
}

std::vector<const kl::validator::RuleIr*> all_rules() {
    std::vector<const kl::validator::RuleIr*> out;
    for (const auto& r : contract().universal_rules) out.push_back(&r);
    for (const auto& [_, a] : contract().archetypes) {
        for (const auto& r : a.required_blocks) out.push_back(&r);
        for (const auto& r : a.prohibited) out.push_back(&r);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const kl::validator::SourceMap map = kl::validator::build_source_map(text);
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';

    kl::records::YamlValue doc;
    nlohmann::json root;
    try {
        doc = kl::records::parse_yaml(text);
        kl::records::yaml_to_json(doc, root);
    } catch (const std::exception&) {
        return 0;  // not a template document; the map alone was the test
    }
    try {
        kl::profile_merge::apply_override(doc, text.substr(0, text.find('\n')), kl::records::YamlValue("x"));
    } catch (const kl::Error& e) {
        if (!e.payload<kl::profile_merge::ProfileMergeError>()) std::abort();
    }
    static const std::vector<const kl::validator::RuleIr*> rules = all_rules();
    std::vector<kl::validator::ValidationFinding> findings;
    for (const auto* rule : rules) kl::validator::apply_rule(root, *rule, "universal", findings);
    for (auto& f : findings) {
        f = kl::validator::locate_finding(std::move(f), &map);
        if (f.rule_id.empty() || f.message.empty()) std::abort();
        if (f.location && (f.location->line == 0 || f.location->line > lines || f.location->column == 0)) std::abort();
    }
    for (const auto& f : kl::validator::run_protocol_checks(doc, text))
        if (f.severity != kl::validator::Severity::warn || f.rule_id.empty() || f.location) std::abort();
    std::optional<kl::playbook::v3::TemplateV3> tpl;
    try {
        tpl = kl::playbook::v3::read_template_value(doc);
    } catch (const kl::Error&) {
        return 0;
    }
    const auto headless = kl::validator::check_headless_deployability(*tpl, {});
    if (headless.empty() || headless.back().rule_id != "headless_not_checkable") std::abort();
    return 0;
}
