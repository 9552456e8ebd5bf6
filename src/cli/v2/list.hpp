#pragma once
// `list` without a subcommand: the deployments that have a saved manifest,
// each with its live container status; a table for humans, an envelope with
// command "list" for machines.

#include <iosfwd>
#include <string>

#include "output/format.hpp"

namespace kl::cli::v2 {

// The species a template id names: "tpl_<species>_<rest>" or the id itself.
std::string species_of_template(const std::string& template_id);

// Prints to `out`; returns 0, or throws kl::Error for the dispatcher.
int run_list(kl::output::OutputFormat format, std::ostream& out);

}  // namespace kl::cli::v2
