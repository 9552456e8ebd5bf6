// The field tables of the `config` section: inputs, their checks and the
// wizard layout.

#include "playbook/v3/detail/codecs.hpp"

namespace kl::playbook::v3 {

// Each text equals its enumerator's name. A new InputType needs a pair here too.
KL_DEFINE_ENUM(InputType, "InputType", {InputType::string, "string"}, {InputType::hostname, "hostname"},
        {InputType::email, "email"}, {InputType::url, "url"}, {InputType::bytes, "bytes"},
        {InputType::integer, "integer"}, {InputType::boolean, "boolean"}, {InputType::select, "select"},
        {InputType::password, "password"}, {InputType::identifier, "identifier"}, {InputType::path, "path"});

// The pattern is taken as text and the bounds as they stand; the table does not compare min with
// max.
KL_DEFINE_RECORD(Validation, "Validation",
    KL_FIELD("pattern", pattern),
    KL_FIELD("min", min),
    KL_FIELD("max", max),
    KL_FIELD("message", message),
    KL_REJECT_UNKNOWN);

KL_DEFINE_RECORD(DnsPreflight, "DnsPreflight",
    KL_FIELD("record", record),
    KL_FIELD("must_resolve_to", must_resolve_to),
    KL_REJECT_UNKNOWN);

// The status goes into an unsigned 16-bit member, so a negative such as -1 is to be treated as out
// of range.
KL_DEFINE_RECORD(HttpPreflight, "HttpPreflight",
    KL_FIELD("url", url),
    KL_FIELD("expected_status", expected_status).negative_out_of_range(),
    KL_REJECT_UNKNOWN);

// The same rule for negatives applies to the port. Values up to 65535 fit the member.
KL_DEFINE_RECORD(TcpPreflight, "TcpPreflight",
    KL_FIELD("host", host),
    KL_FIELD("port", port).negative_out_of_range(),
    KL_REJECT_UNKNOWN);

KL_DEFINE_RECORD(Preflight, "Preflight",
    KL_FIELD("dns", dns),
    KL_FIELD("http", http),
    KL_FIELD("tcp", tcp),
    KL_REJECT_UNKNOWN);

// The key `default` is a C++ keyword, hence the member default_value. condition and when are read
// into separate members, so the choice between them is still open after reading. options is not
// tied to type select.
KL_DEFINE_RECORD(Input, "Input",
    KL_FIELD("type", type),
    KL_FIELD("default", default_value),
    KL_FIELD("help", help),
    KL_FIELD("aliases", aliases).with_default(),
    KL_FIELD("options", options).with_default(),
    KL_FIELD("validation", validation),
    KL_FIELD("preflight", preflight),
    KL_FIELD("secret", secret).with_default(),
    KL_FIELD("condition", condition),
    KL_FIELD("when", when),
    KL_FIELD("derive", derive),
    KL_FIELD("editable", editable),
    KL_REJECT_UNKNOWN);

KL_DEFINE_RECORD(WizardGroupDecl, "WizardGroupDecl",
    KL_FIELD("id", id),
    KL_FIELD("label", label),
    KL_FIELD("collapsed", collapsed).with_default(),
    KL_REJECT_UNKNOWN);

// The names listed under inputs are not looked up in the tiers at this point.
KL_DEFINE_RECORD(WizardLayoutDecl, "WizardLayoutDecl",
    KL_FIELD("group", group),
    KL_FIELD("inputs", inputs).with_default(),
    KL_REJECT_UNKNOWN);

KL_DEFINE_RECORD(WizardBlock, "WizardBlock",
    KL_FIELD("groups", groups).with_default(),
    KL_FIELD("layout", layout).with_default(),
    KL_REJECT_UNKNOWN);

// A section with only `required` leaves the other two maps empty, while wizard stays unset, not an
// empty block.
KL_DEFINE_RECORD(Config, "Config",
    KL_FIELD("required", required).with_default(),
    KL_FIELD("optional", optional).with_default(),
    KL_FIELD("advanced", advanced).with_default(),
    KL_FIELD("wizard", wizard),
    KL_REJECT_UNKNOWN);

}  // namespace kl::playbook::v3
