/*
 * Makes a value for a declared secret by choosing an alphabet and length for its kind and drawing
 * random text, or by returning the declared literal. Each call draws anew, so the caller must keep
 * the result.
 */
#include "secrets/generate.hpp"

#include "eval/random.hpp"
#include "playbook/v3/secrets.hpp"
#include "secrets/provider_error.hpp"

namespace kl::secrets {

namespace {

using kl::playbook::v3::SecretKind;

constexpr std::size_t kDefaultTextLength = 32;
constexpr std::size_t kDefaultPasswordLength = 24;

}  // namespace

std::string generate_password(std::size_t length) {
    return kl::eval::random_text(kl::eval::kPasswordAlphabet, length);
}

std::string generate_secret_value(const kl::playbook::v3::Secret& secret) {
    // An explicit length wins over the default, so a password declared with 40 gets 40 characters,
    // not 24. The uuid and literal kinds ignore it.
    auto length_or = [&](std::size_t fallback) {
        return secret.length ? static_cast<std::size_t>(*secret.length) : fallback;
    };
    switch (secret.kind) {
        case SecretKind::hex: return kl::eval::random_text(kl::eval::kHexAlphabet, length_or(kDefaultTextLength));
        case SecretKind::alnum: return kl::eval::random_text(kl::eval::kAlnumAlphabet, length_or(kDefaultTextLength));
        case SecretKind::password: return generate_password(length_or(kDefaultPasswordLength));
        case SecretKind::uuid: return kl::eval::random_uuid();
        case SecretKind::literal:
            // Only an absent value is an error; one that is present but empty is returned as it
            // is.
            if (!secret.value)
                throw SecretProviderError{SecretProviderError::Kind::generic_provider_failed,
                                          "literal kind requires `value`"}
                    .to_error();
            return *secret.value;
    }
    return {};
}

}  // namespace kl::secrets
