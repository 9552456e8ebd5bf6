#pragma once
// The inputs of a run as the deploy record keeps them: which inputs may be
// stored and reused, the effective inputs of a redeploy, and the
// idempotency key that says whether two deploys asked for the same thing.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/deploy_args.hpp"

namespace kl::playbook::v3 {
struct TemplateV3;
}

namespace kl::deploy {

// Whether the template declares `key` as an input that is neither secret nor
// a password; the first of its required, optional and advanced inputs that
// has the key decides.
bool is_persistable_input(const kl::playbook::v3::TemplateV3& t, std::string_view key);

struct ReusedInputs {
    KeyValuePairs effective;         // the reused pairs (key order), then the explicit ones
    std::vector<std::string> reused;  // the keys taken from the record
};

// The stored inputs still persistable and not given again, followed by the
// explicit ones in their order.
ReusedInputs reuse_inputs(const kl::playbook::v3::TemplateV3& t, const std::map<std::string, std::string>& stored,
                          const KeyValuePairs& explicit_inputs);

// "sha256:" and the hex SHA-256 of "tpl:" and the template hash, then for
// each input (and ("__profile__", profile) when a profile is given) sorted by
// key and value, 0x1F "in:" key "=" value, then for each secret name in byte
// order, 0x1F "sec:" name.
std::string idem_key(std::string_view template_hash, const KeyValuePairs& inputs,
                     const std::optional<std::string>& profile, const std::vector<std::string>& secret_names);

}  // namespace kl::deploy
