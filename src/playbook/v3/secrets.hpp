#pragma once
// The `secrets` section: how each secret's value is produced at deploy time.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/record_fwd.hpp"

namespace kl::playbook::v3 {

enum class SecretKind { hex, alnum, password, uuid, literal };
enum class OnMissing { fail, placeholder };
enum class BuiltinProvider { local, random };

// One source of a secret's chain: a built-in word, or the name of another
// provider ("vault", "env:SMTP_PASS").
struct ProviderRef {
    std::variant<BuiltinProvider, std::string> source;
    friend bool operator==(const ProviderRef&, const ProviderRef&) = default;
};

struct Rotate {
    std::optional<std::string> action;
    std::optional<std::string> schedule;
    friend bool operator==(const Rotate&, const Rotate&) = default;
};

// The most characters a generated secret may have. Any length up to it is
// generated, 0 (the empty text) included; past it a template asks for more
// memory than a secret is worth (a length near 2^64 could never be made).
// It is the bound of the reference language's random texts, and sixteen
// times the longest secret a template of ours asks for.
inline constexpr std::uint64_t kMaxGeneratedSecretLength = 65536;

struct Secret {
    SecretKind kind = SecretKind::hex;
    std::optional<std::uint64_t> length;  // at most kMaxGeneratedSecretLength for hex, alnum, password
    std::optional<std::string> value;
    std::vector<ProviderRef> providers;  // tried in order
    bool persist = true;
    std::optional<Rotate> rotate;
    OnMissing on_missing = OnMissing::fail;
    friend bool operator==(const Secret&, const Secret&) = default;
};

KL_DECLARE_ENUM(SecretKind);
KL_DECLARE_ENUM(OnMissing);
KL_DECLARE_RECORD(Rotate);
KL_DECLARE_RECORD(Secret);

}  // namespace kl::playbook::v3
