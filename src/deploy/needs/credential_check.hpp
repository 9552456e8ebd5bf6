#pragma once
// After a need is provisioned, the consumer's own credentials are tried
// against the provider's database from inside the provider container; a
// rejected login re-runs the provider's `on_provision` function within the
// record's auto-correct budget. Every check leaves one
// "asset_credential_desync" entry on the run's auto-correction list.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "deploy/needs/provision_need.hpp"

namespace kl::deploy::needs {

// The shell script that logs in to `engine` with $KL_U, $KL_P and $KL_DB;
// none for an engine without one (names are matched exactly).
std::optional<std::string> login_probe_script(std::string_view engine);

struct LoginProbe {
    enum class Verdict { accepted, rejected, not_run };
    Verdict verdict = Verdict::accepted;
    std::string reason;  // not_run: why docker could not be started
};

// Runs the probe of `engine` in `container` through `docker`
// (Runtime::exec_with_env): the credentials travel only in the exec's
// environment, never on a command line.
LoginProbe check_consumer_login(std::string_view engine, const std::string& container, const std::string& user,
                                const std::string& password, const std::string& database, kl::docker::Runtime& docker);

struct CredentialCheck {
    std::string need;
    std::string on_provision;
    std::string user;
    std::string password;
    std::string database;
    // The record's auto_correct budget; none without a record.
    std::optional<std::uint32_t> budget;
    // Provisions the need again, exactly as the first time.
    std::function<ProvisionedNeed()> reprovision;
    // The re-provisioning notice.
    std::function<void(std::string_view)> err;
    // The run's Docker runtime, which runs the login probe.
    kl::docker::Runtime* docker = nullptr;
};

// Checks the login and re-provisions while it is rejected; `provisioned`
// becomes the latest provisioning's result. Throws kl::Error "aborting
// deploy: need `N` — credencial do consumidor rejeitada ..." when the budget
// runs out or a re-provisioning fails (its entry is recorded first).
void check_consumer_credentials(const CredentialCheck& check, ProvisionedNeed& provisioned);

}  // namespace kl::deploy::needs
