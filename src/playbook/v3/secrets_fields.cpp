// The field tables of the secrets, and their provider chains: each entry a
// built-in word or another provider's name.

#include "playbook/v3/detail/codecs.hpp"

namespace kl::playbook::v3 {
namespace {

// The built-in shape: the word, or a one-entry mapping of the word (or its
// place, 0 or 1) to null.
std::optional<BuiltinProvider> builtin_provider(const records::YamlValue& content) {
    // Reads one scalar as a built-in: the word itself, or its place, where 0 is local and 1 is
    // random. The kind is checked before as_u64(), so other number kinds give no match.
    auto word = [](const records::YamlValue& v) -> std::optional<BuiltinProvider> {
        if (v.is_string()) {
            if (v.as_string() == "local") return BuiltinProvider::local;
            if (v.as_string() == "random") return BuiltinProvider::random;
        } else if (v.kind() == records::YamlValue::Kind::unsigned_int && v.as_u64() < 2) {
            return v.as_u64() == 0 ? BuiltinProvider::local : BuiltinProvider::random;
        }
        return std::nullopt;
    };
    // A bare scalar counts just as a word. A place number is accepted as a mapping key alone, so
    // `0` by itself gives no match.
    if (content.is_string()) return word(content);
    // Accepts `{local: null}` and `{1: null}`, but not `{local: 5}`. The size test comes first, so
    // entry 0 exists when it is read.
    if (content.is_mapping() && content.size() == 1 && content.value_at(0).is_null()) return word(content.key_at(0));
    return std::nullopt;
}

}  // namespace

KL_DEFINE_ENUM(SecretKind, "SecretKind", {SecretKind::hex, "hex"}, {SecretKind::alnum, "alnum"},
        {SecretKind::password, "password"}, {SecretKind::uuid, "uuid"}, {SecretKind::literal, "literal"});
KL_DEFINE_ENUM(OnMissing, "OnMissing", {OnMissing::fail, "fail"}, {OnMissing::placeholder, "placeholder"});

KL_DEFINE_RECORD(Rotate, "Rotate",
    KL_FIELD("action", action),
    KL_FIELD("schedule", schedule),
    KL_REJECT_UNKNOWN);

}  // namespace kl::playbook::v3

// Placed before Secret's table, whose `providers` entries are ProviderRef values: C++ wants an
// explicit specialisation declared before its first use. It also has to stand outside
// kl::playbook::v3, since Codec belongs to kl::records.
template <>
struct kl::records::Codec<kl::playbook::v3::ProviderRef> {
    static void read(Reader& r, playbook::v3::ProviderRef& out) {
        // The entry is buffered and read as a generic value first, because its shape decides which
        // alternative it is.
        EventStream node = buffer_generic_value(r);
        Reader buffered(node);
        YamlValue content;
        // Repeated keys are kept, so a mapping that names `local` twice has two entries and fails
        // the one-entry test.
        read_yaml_value(buffered, content, RepeatedKeys::keep);
        // Built-ins are tried before plain names, so the text `local` becomes the enumerator and
        // not a string. Any other text, such as `env:SMTP_PASS`, is stored as it stands, and other
        // shapes are refused.
        if (auto word = playbook::v3::builtin_provider(content)) {
            out.source = *word;
        } else if (content.is_string()) {
            out.source = content.as_string();
        } else {
            throw union_mismatch("ProviderRef");
        }
    }
    // Writes the plain word for a built-in, whichever form was read: `{0: null}` comes back as
    // `local`.
    static void write(const playbook::v3::ProviderRef& v, YamlValue& out) {
        if (const auto* word = std::get_if<playbook::v3::BuiltinProvider>(&v.source))
            out = YamlValue(std::string(enum_name_of(*word)));
        else
            out = YamlValue(std::get<std::string>(v.source));
    }
    // An entry counts as present whatever it holds, even an empty name.
    static bool empty(const playbook::v3::ProviderRef&) { return false; }
    // Anything but local is named "random", so a new BuiltinProvider needs a change here as well
    // as in builtin_provider.
    static std::string_view enum_name_of(playbook::v3::BuiltinProvider p) {
        return p == playbook::v3::BuiltinProvider::local ? "local" : "random";
    }
};

namespace kl::playbook::v3 {

// `providers` has no default, although the struct starts with an empty list. The upper bound on
// `length` is not in this table, because it depends on `kind`; check_secret_lengths applies it.
KL_DEFINE_RECORD(Secret, "Secret",
    KL_FIELD("kind", kind),
    KL_FIELD("length", length).negative_out_of_range(),
    KL_FIELD("value", value),
    KL_FIELD("providers", providers),
    KL_FIELD("persist", persist).with_default(),
    KL_FIELD("rotate", rotate),
    KL_FIELD("on_missing", on_missing).with_default(),
    KL_REJECT_UNKNOWN);

namespace detail {

// Checks secrets that have already been read, in the order of their names, and throws at the first
// one that is too long.
void check_secret_lengths(const std::map<std::string, Secret>& secrets) {
    for (const auto& [name, secret] : secrets) {
        bool generated = secret.kind == SecretKind::hex || secret.kind == SecretKind::alnum ||
                         secret.kind == SecretKind::password;
        // A `length` on a uuid or literal secret is not checked, and neither is one that is
        // absent.
        if (!generated || !secret.length) continue;
        // The bound itself is allowed: 65536 passes and 65537 is refused. The error carries the
        // secret's name and `length` as keys, so it points at the value.
        if (*secret.length > kMaxGeneratedSecretLength)
            throw records::ReadError(records::msg::invalid_value(
                                         "integer `" + std::to_string(*secret.length) + "`",
                                         "a `length` of at most " + std::to_string(kMaxGeneratedSecretLength) +
                                             " for secret `" + name + "`"))
                .at_key(name)
                .at_key("length");
    }
}

}  // namespace detail
}  // namespace kl::playbook::v3
