#pragma once
// Whether a template can deploy with nobody at a terminal and nothing kept
// from earlier runs: secrets need a source that works unattended, hooks an
// action something implements with the command and paths it runs with, needs
// options whose provisioning functions get every parameter they require, and
// a network appliance the Docker socket.

#include <vector>

#include "playbook/v3/validator/findings.hpp"
#include "playbook/v3/validator/needs_checks.hpp"

namespace kl::validator {

// The findings in check order (secrets, hooks, needs, appliance socket),
// always ending with the one info that names what no static check can see.
// Reads only the template and the already fetched providers.
std::vector<ValidationFinding> check_headless_deployability(const playbook::v3::TemplateV3& t,
                                                            const ProviderTemplates& providers);

}  // namespace kl::validator
