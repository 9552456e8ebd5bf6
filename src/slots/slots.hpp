#pragma once
// Operator commands ("slots") of an instance: loading them from the
// instance's deploy or adoption record and the template it was deployed
// with, deciding whether a declaration can run here and is shaped safely,
// the hidden credential channel, the deadline, and the run of one command
// from the operator's values to its shaped output.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "playbook/v3/template.hpp"
#include "slots/assembly.hpp"
#include "slots/output.hpp"
#include "slots/values.hpp"

namespace kl::roots {
struct Roots;
}
namespace kl::docker {
class Runtime;
}

namespace kl::slots {

struct LoadedSlots {
    playbook::v3::TemplateV3 template_;
    std::string uid;
    std::string species;
    std::string fonte;  // "snapshot" or "catalogo"
    std::optional<std::string> aviso;
    // Component name to container name; the empty key is the main container.
    std::map<std::string, std::string> containers;
};

// The refusal of a run; `codigo` is one of "nao_encontrado", "indisponivel",
// "exige_confirmacao", "forma_invalida", "valores_invalidos", "credencial",
// "execucao".
struct SlotError {
    std::string codigo;
    std::string mensagem;
    std::vector<SlotValueError> detalhes;
    bool operator==(const SlotError&) const = default;
};

// A SlotError on its way out of the run.
class SlotFailure : public std::exception {
public:
    explicit SlotFailure(SlotError error) : error_(std::move(error)) {}
    SlotFailure(std::string codigo, std::string mensagem) : error_{std::move(codigo), std::move(mensagem), {}} {}
    const SlotError& error() const { return error_; }
    const char* what() const noexcept override { return error_.mensagem.c_str(); }

private:
    SlotError error_;
};

// The built-in commands every instance has, in listing order; their slugs
// are also the container operations a `docker_op` may name.
struct PlatformCommand {
    const char* slug;
    const char* nome;
    bool perigoso;
};
inline constexpr PlatformCommand kPlatformCommands[] = {
    {"restart", "Reiniciar", false},
    {"stop", "Parar", true},
    {"start", "Iniciar", false},
};
const PlatformCommand* find_platform_command(std::string_view slug);

// Where the template text of the instance comes from, and the text. A
// snapshot (<home>/manifests/<uid>/template.yaml) is trusted only when its
// SHA-256 equals `expected_digest`; a mismatch fails, and without a digest or
// a readable snapshot the catalogue's current template is used with a
// warning.
struct TemplateText {
    std::string text;
    std::string fonte;
    std::optional<std::string> aviso;
};
TemplateText read_template_snapshot(const roots::Roots& roots, const std::string& uid, const std::string& species,
                                    const std::optional<std::string>& expected_digest,
                                    const std::optional<std::filesystem::path>& templates_dir);

// Throws kl::Error whose outermost message names what failed; the uid must
// be one safe path component.
LoadedSlots load_instance_slots(const roots::Roots& roots, const std::string& uid,
                                const std::optional<std::filesystem::path>& templates_dir);

// Nothing when this client can run the declaration, else why not.
std::optional<std::string> check_slot_declaration(const playbook::v3::OpAction& action);
// The refusal of a run declaration through which a value could become code,
// a secret could reach a process list, or a credential a dangerous variable.
std::optional<std::string> verificar_forma(const playbook::v3::OpAction& action);
// Throws kl::Error when the component (or, without one, the main container)
// is unknown.
std::string find_slot_container(const std::map<std::string, std::string>& containers,
                                const std::optional<std::string>& component);

// Seconds, 60 by default, at most 1800; never fails.
std::uint64_t parse_slot_timeout(const std::optional<std::string>& timeout);

// The credential's value: from the secret store of the instance. They throw
// kl::Error with the reason.
std::string read_slot_secret(const roots::Roots& roots, const LoadedSlots& slots, const std::string& name);
std::string admin_credential_secret(const roots::Roots& roots, const LoadedSlots& slots);
// "sh", "-c", a script that reads the first stdin line into `variable` (exit
// 70 without one) and then execs the old argv.
std::vector<std::string> wrap_with_credential(const std::vector<std::string>& argv, const std::string& variable);
std::vector<std::string> wrap_admin_credential(const std::vector<std::string>& argv, playbook::v3::StdinEngine engine);
// Adds the credential the command declares (none: unchanged): its value
// becomes the first input line, its text a secret to mask, and the argv is
// wrapped. Throws kl::Error.
void add_credential(const roots::Roots& roots, const LoadedSlots& slots, const playbook::v3::RunSpec& run,
                    SlotInvocation& invocation, SecretTexts& secrets);

// What one run needs besides the loaded instance.
struct RunEnv {
    docker::Runtime& docker;
    const roots::Roots& roots;
    // The fixed root of instance data ("/data"); `output.save_to` must lie
    // under <root>/apps/<uid>/ or <root>/assets/<species>/<uid>/.
    std::filesystem::path save_root = "/data";
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// Runs the command `slug` (a template command, else a platform command)
// with the operator's values (a JSON object). Throws SlotFailure for every
// refusal; a command that ran and failed is an output with sucesso false.
SlotOutput run_slot(const RunEnv& env, const LoadedSlots& slots, const std::string& slug, const nlohmann::json& values,
                    bool confirmed);

}  // namespace kl::slots
