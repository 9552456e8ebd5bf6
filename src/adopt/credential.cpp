#include "adopt/credential.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <map>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "docker/common.hpp"
#include "docker/runtime.hpp"

namespace kl::adopt {

namespace {

// The probe's time limit: a database that does not answer a local login in
// this long cannot be proved.
constexpr std::chrono::seconds kProbeLimit{60};

// Texts of a probe that never reached the database: docker or the
// container is missing, or the client program is not in the image.
constexpr std::array<std::string_view, 6> kNotRunMarkers = {
    "Cannot connect to the Docker daemon", "No such container", "OCI runtime exec failed",
    "executable file not found",           "is not running",    "not found"};

std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

}  // namespace

const std::vector<std::string>& admin_password_env_keys(std::string_view species) {
    static const std::map<std::string, std::vector<std::string>, std::less<>> keys = {
        {"mariadb", {"MARIADB_ROOT_PASSWORD", "MYSQL_ROOT_PASSWORD"}},
        {"mysql", {"MYSQL_ROOT_PASSWORD"}},
        {"postgresql", {"POSTGRES_PASSWORD"}},
        {"mongodb", {"MONGO_INITDB_ROOT_PASSWORD"}},
        {"redis", {"REDIS_PASSWORD"}},
    };
    static const std::vector<std::string> none;
    auto it = keys.find(species);
    return it == keys.end() ? none : it->second;
}

bool is_secret_like_env_key(std::string_view key, std::string_view species) {
    static constexpr std::array<std::string_view, 11> words = {"PASSWORD", "SECRET",  "TOKEN",      "APIKEY",
                                                               "API_KEY",  "PRIVATE", "CREDENTIAL", "PASSWD",
                                                               "PWD",      "_PW",     "SIGNING"};
    const std::string up = upper(key);
    if (std::any_of(words.begin(), words.end(), [&](std::string_view w) { return up.find(w) != std::string::npos; }))
        return true;
    const auto& admin = admin_password_env_keys(species);
    return std::find(admin.begin(), admin.end(), key) != admin.end();
}

// Each script reads the password as one line and logs in over TCP to
// 127.0.0.1 (a local socket may trust any password) as the user in "$1",
// which is an argument of its own, never part of the script text.
std::string admin_probe_script(std::string_view species) {
    if (species == "postgresql")
        return "IFS= read -r P && PGPASSWORD=\"$P\" exec psql -h 127.0.0.1 -U \"$1\" -c 'SELECT 1'";
    if (species == "mysql" || species == "mariadb")
        return "IFS= read -r P; export MYSQL_PWD=\"$P\"; if command -v mariadb >/dev/null 2>&1; then exec mariadb "
               "-h 127.0.0.1 -u\"$1\" -e 'SELECT 1'; else exec mysql -h 127.0.0.1 -u\"$1\" -e 'SELECT 1'; fi";
    if (species == "mongodb")
        return "IFS= read -r P && MONGO_USER=\"$1\" MONGO_PWD=\"$P\" exec mongosh --quiet --host 127.0.0.1 --eval "
               "'if (!db.getSiblingDB(\"admin\").auth(process.env.MONGO_USER, process.env.MONGO_PWD)) quit(1)'";
    if (species == "redis")
        return "IFS= read -r P && R=$(REDISCLI_AUTH=\"$P\" redis-cli -h 127.0.0.1 PING) && [ \"$R\" = PONG ]";
    return {};
}

std::string admin_user(std::string_view species, const std::function<const std::string*(const std::string&)>& env) {
    auto configured = [&](const char* key, const char* fallback) {
        const std::string* value = env(key);
        return value && !value->empty() ? *value : std::string(fallback);
    };
    if (species == "postgresql") return configured("POSTGRES_USER", "postgres");
    if (species == "mongodb") return configured("MONGO_INITDB_ROOT_USERNAME", "root");
    return "root";
}

ProbeVerdict run_admin_probe(docker::Runtime& docker, const std::string& container, std::string_view species,
                             const std::string& user, const std::string& password) {
    docker::Runtime::ExecRun probe;
    probe.container = container;
    probe.argv = {"sh", "-c", admin_probe_script(species), "sh", user};
    probe.input = password + "\n";
    probe.limit = kProbeLimit;
    // A probe that runs out of time was started and waited for: it fails as
    // a wait, never as a docker that could not be started.
    constexpr const char* kWaitFailed = "falha ao aguardar o docker exec de verificação";
    const docker::Runtime::RunOutcome run = docker::invoking(
        "falha ao iniciar docker exec para verificar credencial admin (docker ausente ou inacessível?)", kWaitFailed,
        [&] { return docker.exec_with_input(probe); });
    if (run.timed_out) throw Error::with_payload("Timeout error", docker::NoAnswer{}).context(kWaitFailed);
    if (run.exit_code == 0) return ProbeVerdict::accepted;
    const auto marked = [](const std::string& text) {
        return std::any_of(kNotRunMarkers.begin(), kNotRunMarkers.end(),
                           [&](std::string_view m) { return text.find(m) != std::string::npos; });
    };
    // docker writes its own failure to start the process in the container
    // ("OCI runtime exec failed", exit 126: no `sh` in the image) to its
    // stdout: a probe that never ran, never a refused password.
    const bool said_on_stdout = !marked(run.err) && marked(run.out);
    if (run.exit_code == 127 || marked(run.err) || said_on_stdout) {
        const std::string said(trim_unicode_whitespace(utf8_lossy(said_on_stdout ? run.out : run.err)));
        throw Error(fmt::format("docker exec falhou antes de rodar a verificação em '{}' (species '{}'): {}",
                                container, species, said));
    }
    return ProbeVerdict::refused;
}

}  // namespace kl::adopt
