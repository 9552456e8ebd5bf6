#pragma once
// Credentials in a configured server address, hidden for whatever shows it.

#include <string>
#include <string_view>

namespace kl::http {

// `url` with a user and password (or a user alone) shown as "***", and the
// value of every query parameter named as a credential ("token",
// "api_key", "secret", "password", "signature", ...) as "***", for the
// terminal, every error that quotes an address and every report of the
// configured address; the URL unchanged when it carries none. One that does
// not parse loses what stands before the "@" of its authority all the same.
std::string mask_credentials(std::string_view url);

}  // namespace kl::http
