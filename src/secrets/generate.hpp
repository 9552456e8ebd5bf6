#pragma once
// Fresh values for the secrets a v3 template declares. Nothing here touches
// the disk: storing a generated value is the caller's business.

#include <cstddef>
#include <string>

namespace kl::playbook::v3 {
struct Secret;
}

namespace kl::secrets {

// `length` characters drawn uniformly from the 74-symbol password alphabet.
std::string generate_password(std::size_t length);

// One value for `secret` by its kind: hex and alnum (32 characters unless
// `length` says otherwise), password (24), a version 4 UUID, or the literal
// `value`. A literal without `value` throws the SecretProviderError
// "provider failed: literal kind requires `value`".
std::string generate_secret_value(const kl::playbook::v3::Secret& secret);

}  // namespace kl::secrets
