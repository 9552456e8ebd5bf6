/*
 * Decides which template inputs may outlive a run, merges the stored ones into a redeploy and
 * hashes a request into one comparable key. The reuse step puts stored keys through the same
 * persistability test, so a key the template has since dropped or made secret is left behind.
 */
#include "deploy/inputs.hpp"

#include <algorithm>
#include <set>

#include "core/digest.hpp"
#include "playbook/v3/template.hpp"

namespace kl::deploy {

bool is_persistable_input(const kl::playbook::v3::TemplateV3& t, std::string_view key) {
    for (const auto* inputs : {&t.config.required, &t.config.optional, &t.config.advanced}) {
        auto it = inputs->find(std::string(key));
        if (it == inputs->end()) continue;
        return !it->second.secret && it->second.type != kl::playbook::v3::InputType::password;
    }
    return false;
}

ReusedInputs reuse_inputs(const kl::playbook::v3::TemplateV3& t, const std::map<std::string, std::string>& stored,
                          const KeyValuePairs& explicit_inputs) {
    std::set<std::string_view> given;
    for (const auto& [key, value] : explicit_inputs) given.insert(key);
    ReusedInputs out;
    for (const auto& [key, value] : stored) {
        // An explicitly given key shuts out its stored value, so the two never both reach the
        // effective list.
        if (given.contains(key) || !is_persistable_input(t, key)) continue;
        out.effective.emplace_back(key, value);
        out.reused.push_back(key);
    }
    out.effective.insert(out.effective.end(), explicit_inputs.begin(), explicit_inputs.end());
    return out;
}

std::string idem_key(std::string_view template_hash, const KeyValuePairs& inputs,
                     const std::optional<std::string>& profile, const std::vector<std::string>& secret_names) {
    KeyValuePairs pairs = inputs;
    if (profile) pairs.emplace_back("__profile__", *profile);
    // Sorting a copy makes the key independent of argument order: hash "ab" with b=2, a=1 feeds
    // "tpl:ab", "in:a=1", "in:b=2", joined by 0x1F.
    std::sort(pairs.begin(), pairs.end());
    std::vector<std::string> secrets = secret_names;
    std::sort(secrets.begin(), secrets.end());

    std::string bytes = "tpl:";
    bytes += template_hash;
    for (const auto& [key, value] : pairs) {
        bytes += '\x1f';
        bytes += "in:";
        bytes += key;
        bytes += '=';
        bytes += value;
    }
    for (const auto& name : secrets) {
        bytes += '\x1f';
        bytes += "sec:";
        bytes += name;
    }
    return "sha256:" + kl::sha256_hex(bytes);
}

}  // namespace kl::deploy
