#pragma once
// A template fetched from the vorn server brought into the legacy template
// document, so that the commands of the older family describe every template
// the same way whatever its source. The conversion settles the template's
// identity from whichever naming fields the server filled, supplies what the
// server may leave out, drops placeholder key and config files, folds the
// config files into the key files and moves the deploy hooks into the
// actions. It works in memory, never fails and logs under
// `kestrolane::api::client`.

#include "api/template.hpp"
#include "playbook/legacy_template.hpp"

namespace kl::templates {

// The whole document. Each call draws a new random suffix for the specimen,
// so two conversions of one template differ only there.
playbook::Template convert_api_template(api::ApiTemplate source);

// One input: names, type and texts kept, its default carried as the YAML
// value of the same shape, a generation length (from `generate`, else
// `generate_options`) as the detailed form with the "alphanumeric" charset.
playbook::InputSpec convert_api_input(api::ApiInputSpec source);

}  // namespace kl::templates
