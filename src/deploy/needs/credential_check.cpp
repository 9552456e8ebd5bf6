/*
 * Tries the consumer's login from inside the provider container and, while it is rejected,
 * provisions the need again. The species picks the shell script, and the script's exit status
 * decides the verdict. A species without a script, or a probe that docker could not start, is
 * recorded as skipped and the deploy goes on. A rejected login enters a loop that alternates
 * re-provisioning and probing until the login is accepted, the budget is used up or a
 * re-provisioning fails; the last two are recorded and then thrown as an error.
 */
#include "deploy/needs/credential_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/error.hpp"
#include "corrections/auto_correction.hpp"
#include "docker/runtime.hpp"
#include "output/style.hpp"

namespace kl::deploy::needs {

namespace {

using kl::corrections::AutoCorrection;
using kl::corrections::AutoCorrectionOutcome;

// `attempts` counts re-provisionings, not probes, so an entry settled by the first probe carries
// 0.
void record(const std::string& target, AutoCorrectionOutcome outcome, std::uint32_t attempts, std::string detail) {
    kl::corrections::record_auto_correction(
        AutoCorrection{"asset_credential_desync", target, outcome, attempts, std::move(detail)});
}

}  // namespace

// The shell in the container expands the variables inside double quotes, so a quote or dollar sign
// in a password stays data and is not parsed as script text.
std::optional<std::string> login_probe_script(std::string_view engine) {
    if (engine == "mysql" || engine == "mariadb")
        return std::string(
            "MYSQL_PWD=\"$KL_P\" mysql --connect-timeout=5 -h 127.0.0.1 -u\"$KL_U\" -e 'SELECT 1' \"$KL_DB\" "
            ">/dev/null 2>&1 \\\n"
            " || MYSQL_PWD=\"$KL_P\" mariadb --connect-timeout=5 -h 127.0.0.1 -u\"$KL_U\" -e 'SELECT 1' \"$KL_DB\" "
            ">/dev/null 2>&1");
    // Connects to the container's own network address: the official image trusts loopback
    // connections, where a wrong password would be accepted too.
    if (engine == "postgres" || engine == "postgresql")
        return std::string(
            "PGPASSWORD=\"$KL_P\" psql -h \"$(hostname -i | cut -d' ' -f1)\" -U \"$KL_U\" -d \"$KL_DB\" -c 'SELECT 1' "
            ">/dev/null 2>&1");
    // The database is also the authentication database, so the user has to be defined in it.
    if (engine == "mongodb")
        return std::string(
            "mongosh --quiet -u \"$KL_U\" -p \"$KL_P\" --authenticationDatabase \"$KL_DB\" \"$KL_DB\" --eval "
            "'db.runCommand({ping:1}).ok' >/dev/null 2>&1");
    return std::nullopt;
}

LoginProbe check_consumer_login(std::string_view engine, const std::string& container, const std::string& user,
                                const std::string& password, const std::string& database, kl::docker::Runtime& docker) {
    auto script = login_probe_script(engine);
    // The default probe reads as accepted, so a caller that must tell "no script" from "login
    // works" has to ask login_probe_script itself first.
    if (!script) return {};
    try {
        // The scripts give the database client five seconds to connect; a
        // probe still running long after that reads as a rejected login.
        const kl::docker::TakeoverRun result =
            docker.exec_with_env(container, {{"KL_U", user}, {"KL_P", password}, {"KL_DB", database}},
                                 {"sh", "-c", *script}, std::chrono::minutes(2));
        if (result.success()) return {};
        return {LoginProbe::Verdict::rejected, {}};
    } catch (const kl::Error& e) {
        return {LoginProbe::Verdict::not_run, kl::chain_text(e)};
    }
}

void check_consumer_credentials(const CredentialCheck& check, ProvisionedNeed& provisioned) {
    // Without a user or password there is no login to try, and no entry is recorded.
    if (check.user.empty() || check.password.empty()) return;
    const std::string target = fmt::format("{}@{}", check.need, provisioned.asset_uid);
    const std::string engine = provisioned.asset.species;
    if (!login_probe_script(engine)) {
        record(target, AutoCorrectionOutcome::skipped, 0, fmt::format("species `{}` sem verificador de login", engine));
        return;
    }
    // At least one re-provisioning is allowed: no budget and a budget of 0 both give 1.
    const std::uint32_t budget = std::max<std::uint32_t>(check.budget.value_or(1), 1);
    const std::string container = provisioned.asset.container_name;
    auto probe = [&] {
        if (!check.docker) return LoginProbe{LoginProbe::Verdict::not_run, "no Docker runtime was handed to the check"};
        return check_consumer_login(engine, container, check.user, check.password, check.database, *check.docker);
    };
    LoginProbe first = probe();
    // A probe that could not run proves nothing either way: the entry says
    // so instead of counting it as an accepted login.
    if (first.verdict == LoginProbe::Verdict::not_run) {
        record(target, AutoCorrectionOutcome::skipped, 0, fmt::format("docker client not started: {}", first.reason));
        return;
    }
    if (first.verdict == LoginProbe::Verdict::accepted) {
        record(target, AutoCorrectionOutcome::not_needed, 0, {});
        return;
    }
    std::string detail;
    std::uint32_t n = 1;
    // With a budget of 2 and a login that stays rejected, n=1 re-provisions, probes and goes on,
    // and n=2 does the same and then stops. A re-provisioning that throws ends the loop at once,
    // whatever budget is left.
    for (;; ++n) {
        check.err(fmt::format("{} need '{}': consumidor não autentica no asset — re-executando `{}` para sincronizar a "
                              "credencial\n",
                              kl::style::bold_cyan("→"), check.need, check.on_provision));
        try {
            provisioned = check.reprovision();
        } catch (const kl::Error& e) {
            detail = fmt::format("fix falhou (tentativa {}): {}", n, kl::chain_text(e));
            break;
        }
        LoginProbe again = probe();
        if (again.verdict == LoginProbe::Verdict::not_run) {
            record(target, AutoCorrectionOutcome::skipped, n,
                   fmt::format("docker client not started: {}", again.reason));
            return;
        }
        if (again.verdict == LoginProbe::Verdict::accepted) {
            record(target, AutoCorrectionOutcome::fixed, n, {});
            return;
        }
        if (n >= budget) {
            detail = fmt::format(
                "condição reapareceu após {} fix(es) — tratado como erro externo/de código, sem retry", n);
            break;
        }
    }
    record(target, AutoCorrectionOutcome::handler_failed, n, detail);
    throw kl::Error(fmt::format("aborting deploy: need `{}` — credencial do consumidor rejeitada pelo asset `{}` mesmo "
                                "após re-provisionar (handler_failed, classe External): {}",
                                check.need, provisioned.asset_uid, detail));
}

}  // namespace kl::deploy::needs
