#pragma once
// Where a species template is read from and which release channel the
// catalogue is asked for: plain choices the command line hands to the
// template loader.

namespace kl::templates {

enum class TemplateLoadSource { local, remote };

// The release channel asked of the catalogue: only tested versions, or all.
enum class TemplateChannel { stable, all };

}  // namespace kl::templates
