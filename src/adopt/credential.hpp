#pragma once
// The admin credential of an adopted database: which variables hold its
// password, which variable names look secret, and the probe that proves a
// password against the running database from inside its container.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::docker {
class Runtime;
}

namespace kl::adopt {

// The variables holding the admin password of `species` (exact match), in
// the order they are looked up; empty for a species without a known check.
const std::vector<std::string>& admin_password_env_keys(std::string_view species);

// Whether a variable's value must be kept out of output and records: its
// upper-cased name holds a secret-like word, or it is one of the species'
// admin-password variables.
bool is_secret_like_env_key(std::string_view key, std::string_view species);

// The `sh -c` script that reads the password as one line on stdin and asks
// the database over TCP to 127.0.0.1 as the user in "$1"; empty for a
// species without a known check.
std::string admin_probe_script(std::string_view species);

// The admin user the probe logs in as: the container's configured one
// (POSTGRES_USER, MONGO_INITDB_ROOT_USERNAME), else the image default.
std::string admin_user(std::string_view species, const std::function<const std::string*(const std::string&)>& env);

enum class ProbeVerdict { accepted, refused };

// Runs the probe in `container` with `password` on its stdin (never in its
// arguments). Throws kl::Error when the probe never ran (docker missing, no
// such container, the client missing in the image: exit 127 or a known
// marker in its error output) or could not be started.
ProbeVerdict run_admin_probe(docker::Runtime& docker, const std::string& container, std::string_view species,
                             const std::string& user, const std::string& password);

}  // namespace kl::adopt
