#pragma once
// `check`: is the host ready — does a Docker engine answer (and which version
// it runs), and is the client configuration there. Human text only.

#include <functional>
#include <iosfwd>
#include <string>

namespace kl::cli::v2 {

// Loads the client configuration and returns its api_url; throws when the
// configuration is missing or unreadable.
using ApiUrlLoader = std::function<std::string()>;

// Prints the report on `out` and returns the exit status (0). Throws kl::Error
// when Docker answers but no version can be obtained from it.
int run_check(const ApiUrlLoader& load_api_url, std::ostream& out);
int run_check(const ApiUrlLoader& load_api_url);

}  // namespace kl::cli::v2
