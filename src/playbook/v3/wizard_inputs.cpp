/*
 * Flattens the three config tiers into one list for the wizard. Each input is copied into a flat
 * entry with its type translated and its values turned into text, and the tier it was stored under
 * becomes a field of that entry.
 */
#include "playbook/v3/wizard_inputs.hpp"

namespace kl::playbook::v3 {
namespace {

// The switch has no default, so compilers can warn when a new type lacks a case. The return after
// it covers values outside the enum, which read as strings.
wizard::InputType wizard_type(InputType t) {
    switch (t) {
        case InputType::string: return wizard::InputType::String;
        case InputType::hostname: return wizard::InputType::Hostname;
        case InputType::email: return wizard::InputType::Email;
        case InputType::url: return wizard::InputType::Url;
        case InputType::bytes: return wizard::InputType::Bytes;
        case InputType::integer: return wizard::InputType::Integer;
        case InputType::boolean: return wizard::InputType::Boolean;
        case InputType::select: return wizard::InputType::Select;
        case InputType::password: return wizard::InputType::Password;
        case InputType::identifier: return wizard::InputType::Identifier;
        case InputType::path: return wizard::InputType::Path;
    }
    return wizard::InputType::String;
}

// The tier comes from the caller, according to the map being walked. Aliases are not carried over.
wizard::FlatInput flat(const std::string& name, const Input& in, wizard::InputTier tier) {
    wizard::FlatInput f;
    f.name = name;
    for (const auto& option : in.options)
        if (auto text = records::text_form(option)) f.options.push_back(std::move(*text));
    f.help = in.help;
    if (in.default_value) f.default_value = records::text_form(*in.default_value);
    f.derive = in.derive;
    f.when = in.when ? in.when : in.condition;
    if (in.validation) f.validation = wizard::InputValidation{in.validation->pattern, in.validation->message};
    f.secret = in.secret;
    f.editable = in.editable;
    f.tier = tier;
    f.type = wizard_type(in.type);
    return f;
}

}  // namespace

// The derive-cycle gate builds its graph from this list too, so an input left out here would also
// be missing there.
std::vector<wizard::FlatInput> wizard_inputs(const Config& config) {
    std::vector<wizard::FlatInput> out;
    out.reserve(config.required.size() + config.optional.size() + config.advanced.size());
    for (const auto& [name, in] : config.required) out.push_back(flat(name, in, wizard::InputTier::Required));
    for (const auto& [name, in] : config.optional) out.push_back(flat(name, in, wizard::InputTier::Optional));
    for (const auto& [name, in] : config.advanced) out.push_back(flat(name, in, wizard::InputTier::Advanced));
    return out;
}

}  // namespace kl::playbook::v3
