#pragma once
// What the field tables of the sections share beyond the declared records:
// the codecs read by hand (the image union, the lenient actions list) and
// the rule on generated secrets.

#include <map>
#include <string>

#include "playbook/v3/template.hpp"
#include "records/record.hpp"

template <>
struct kl::records::Codec<kl::playbook::v3::Image> {
    static void read(Reader& r, kl::playbook::v3::Image& out);
    static void write(const kl::playbook::v3::Image& v, YamlValue& out);
    static bool empty(const kl::playbook::v3::Image&) { return false; }
};

template <>
struct kl::records::Codec<kl::playbook::v3::TemplateActions> {
    static void read(Reader& r, kl::playbook::v3::TemplateActions& out);
    static void write(const kl::playbook::v3::TemplateActions& v, YamlValue& out);
    static bool empty(const kl::playbook::v3::TemplateActions& v) { return v.parsed.empty() && v.rejected.empty(); }
};

namespace kl::playbook::v3::detail {

// A generated secret's length must be one it can be built with; the error
// names the secret and stands at its `length` (secrets_fields.cpp).
void check_secret_lengths(const std::map<std::string, Secret>& secrets);

}  // namespace kl::playbook::v3::detail
