/*
 * Runs a function that a provider asset's template declares, and reads the secrets such a call
 * needs. A call finds the function, completes and checks its parameters, expands placeholders in
 * the command and target, then goes through the Docker runtime and has its output parsed for
 * KEY=value lines. Function failures are built as an AssetFunctionError and thrown as a kl::Error
 * that carries it as payload. The caller supplies the admin credential as text, so it has to be
 * resolved before the call.
 */
#include "deploy/needs/asset_functions.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/error.hpp"
#include "core/text_lines.hpp"
#include "core/utf8.hpp"
#include "docker/common.hpp"
#include "docker/runtime.hpp"
#include "playbook/v3/template.hpp"
#include "records/record.hpp"
#include "secrets/store.hpp"

namespace kl::deploy::needs {

namespace {

using kl::playbook::v3::AssetFunction;
using kl::playbook::v3::CommandKind;
using kl::playbook::v3::ParamType;

// A provider function creates a database or a user; one that has not
// finished in this time is hung, not slow.
constexpr std::chrono::minutes kFunctionTimeout{10};

// For the kinds described by a detail alone; exit code and expected type keep their defaults.
// Being noreturn, it lets callers go on as if the failed condition could not hold.
[[noreturn]] void fail(AssetFunctionError::Kind kind, std::string detail) {
    AssetFunctionError e;
    e.kind = kind;
    e.detail = std::move(detail);
    throw e.to_error();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty pattern matches at every position, so the loop below would never end.
    if (from.empty()) return;
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // The search resumes after the inserted text, so a replacement that contains the pattern
        // is not expanded again in this pass and the loop ends.
        at += to.size();
    }
}

bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts 1 to 63 ASCII letters, digits and underscores, not starting with a digit: "app_1"
// passes, "1app" and "my-db" do not.
bool is_identifier(std::string_view v) {
    if (v.empty() || v.size() > 63) return false;
    if (!ascii_alpha(v[0]) && v[0] != '_') return false;
    for (char c : v)
        if (!ascii_alpha(c) && !ascii_digit(c) && c != '_') return false;
    return true;
}

// Looks at the form only, not the magnitude: "-5" and "007" pass, while "+5", "1.0" and a lone "-"
// fail.
bool is_integer(std::string_view v) {
    if (!v.empty() && v[0] == '-') v.remove_prefix(1);
    if (v.empty()) return false;
    for (char c : v)
        if (!ascii_digit(c)) return false;
    return true;
}

// Consumer input reaches the provider's command through these values: a
// parameter declared as an identifier, a number or a flag must be one, so
// no value can add words or quotes to what the provider runs.
void check_parameter_type(const std::string& name, ParamType type, const std::string& value) {
    // Stays null while the value is acceptable; otherwise it names the type for the error message.
    const char* expected = nullptr;
    switch (type) {
        case ParamType::identifier:
            if (!is_identifier(value)) expected = "identifier";
            break;
        case ParamType::integer:
            if (!is_integer(value)) expected = "integer";
            break;
        case ParamType::boolean:
            if (value != "true" && value != "false") expected = "boolean";
            break;
        case ParamType::secret:
        case ParamType::string:
            break;
    }
    if (expected == nullptr) return;
    AssetFunctionError e;
    e.kind = AssetFunctionError::Kind::invalid_parameter;
    e.detail = name;
    e.type = expected;
    throw e.to_error();
}

// A default reaches the provider's command as the template wrote it: a
// version 1.10 stays "1.10" and a mask 0x1F stays "0x1F". Only a parameter
// declared an integer takes a whole number's decimal digits, the one form
// its check and the provider read. A value under a tag of its own
// ("!ver 1.10") is none of the plain kinds: it goes as its YAML text, tag
// included.
std::string default_text(const records::YamlValue& value, ParamType type) {
    switch (value.kind()) {
        case records::YamlValue::Kind::boolean:
            return value.as_bool() ? "true" : "false";
        case records::YamlValue::Kind::unsigned_int:
            // The parsed number is written out again in decimal, so 0x1F becomes "31", which
            // passes the integer check where the text "0x1F" would fail.
            if (type == ParamType::integer) return std::to_string(value.as_u64());
            return *records::text_form(value);
        case records::YamlValue::Kind::signed_int:
            if (type == ParamType::integer) return std::to_string(value.as_i64());
            return *records::text_form(value);
        case records::YamlValue::Kind::floating:
            return *records::text_form(value);
        case records::YamlValue::Kind::string:
            return value.as_string();
        default:
            // Values with no plain scalar form are emitted as YAML and trimmed, so that
            // surrounding line breaks do not become part of the argument.
            try {
                return std::string(kl::trim_unicode_whitespace(records::emit_yaml(value)));
            } catch (const std::exception&) {
                return {};  // a value that cannot be written stands for nothing
            }
    }
}

// Given values win over defaults, and a required parameter that was not given fails even if it
// declares a default. An optional one with neither stays absent, so its placeholder is left in the
// command as written.
FunctionParams complete_parameters(const AssetFunction& function, const FunctionParams& given) {
    FunctionParams params = given;
    for (const auto& [name, declared] : function.params) {
        if (params.count(name)) continue;
        if (declared.required) fail(AssetFunctionError::Kind::missing_parameter, name);
        if (declared.default_value) params.emplace(name, default_text(*declared.default_value, declared.type));
    }
    // A second pass, after the defaults are filled in, so a template's own default must satisfy
    // the declared type just as a given value must.
    for (const auto& [name, declared] : function.params) {
        auto it = params.find(name);
        if (it != params.end()) check_parameter_type(name, declared.type, it->second);
    }
    return params;
}

// The returns are parsed from the converted text, not the raw bytes, so they agree with the stdout
// text handed back beside them.
AssetFunctionOutput function_output(std::string out, std::string err) {
    AssetFunctionOutput output;
    output.stdout_text = kl::utf8_lossy(out);
    output.stderr_text = kl::utf8_lossy(err);
    output.returns = parse_function_returns(output.stdout_text);
    return output;
}

// The exit code is the function's own when it ran and failed, 1 when Docker refused the call, and
// -1 when no answer came in time.
[[noreturn]] void docker_failed(int exit_code, std::string detail) {
    AssetFunctionError e;
    e.kind = AssetFunctionError::Kind::docker_failed;
    e.exit_code = exit_code;
    e.detail = std::move(detail);
    throw e.to_error();
}

// One call of the function through the runtime: `docker exec` into the
// target or a throw-away container of the target image (the Engine API, or
// the command line). A failing function carries its exit code and error
// output; Docker refusing (no such container) fails as the command line's
// exec does, with status 1; a target the program refuses before asking
// Docker fails as that refusal on both back-ends; a docker executable that
// cannot start is a spawn failure; no answer within the limit says so.
template <class Call>
AssetFunctionOutput run_through(kl::docker::Runtime& docker, Call&& call) {
    kl::docker::ExecOutput result;
    try {
        result = call();
    } catch (const kl::Error& e) {
        // Refused names and timeouts are recognised before the back-end is looked at because both
        // can occur on either one. Tested later, a timeout on the command line would be reported
        // as a failure to start docker.
        if (kl::docker::is_refused_name(e)) fail(AssetFunctionError::Kind::refused, e.message());
        if (kl::docker::is_no_answer(e))
            docker_failed(-1, fmt::format("no answer within {} minutes", kFunctionTimeout.count()));
        if (docker.backend() == kl::docker::Backend::command_line)
            fail(AssetFunctionError::Kind::spawn_failed, e.root_cause());
        docker_failed(1, kl::chain_text(e));
    }
    // The function's whole error output, as it wrote it: nothing trimmed.
    if (result.exit_code != 0) docker_failed(result.exit_code, kl::utf8_lossy(result.err));
    return function_output(std::move(result.out), std::move(result.err));
}

}  // namespace

// What the detail holds depends on the kind: the parameter's name for the two parameter errors,
// the error output or reason for a Docker failure, and the complete message for a refusal.
std::string AssetFunctionError::message() const {
    switch (kind) {
        case Kind::function_not_found:
            return fmt::format("function not found in asset template: {}", detail);
        case Kind::missing_parameter:
            return fmt::format("missing required parameter: {}", detail);
        case Kind::invalid_parameter:
            return fmt::format("invalid value for parameter `{}`: not a valid {}", detail, type);
        case Kind::docker_failed:
            return fmt::format("docker command failed (exit {}): {}", exit_code, detail);
        case Kind::spawn_failed:
            return fmt::format("failed to spawn child process: {}", detail);
        case Kind::http_not_implemented:
            return "http command kind is not implemented yet";
        case Kind::refused:
            return detail;
    }
    // Reached only if the kind holds a value outside the cases above.
    return detail;
}

// The payload is a copy of this object, so a handler can read the kind and exit code instead of
// parsing the message.
kl::Error AssetFunctionError::to_error() const { return kl::Error::with_payload(message(), *this); }

// Substitutes the asset's own placeholders first, then each parameter under two spellings: with
// db=shop, both "${db}" and "${param_db}" become "shop". A placeholder that matches nothing stays
// in the text unchanged.
std::string expand_function_text(std::string_view text, const DiscoveredAsset& asset,
                                 std::string_view admin_credential, const FunctionParams& params) {
    std::string out(text);
    replace_all(out, "${self.container.name}", asset.container_name);
    replace_all(out, "${self.container.network}", asset.network);
    replace_all(out, "${self.admin_credentials}", admin_credential);
    replace_all(out, "${self.species}", asset.species);
    for (const auto& [name, value] : params) {
        replace_all(out, "${" + name + "}", value);
        replace_all(out, "${param_" + name + "}", value);
    }
    return out;
}

std::map<std::string, std::string> parse_function_returns(std::string_view stdout_text) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    // The bound includes the end position, so text ending in a line feed yields one last empty
    // line, which is skipped. Once no line feed is left, start moves past the end and stops the
    // loop.
    while (start <= stdout_text.size()) {
        std::size_t end = stdout_text.find('\n', start);
        std::string_view line =
            stdout_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? stdout_text.size() + 1 : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = kl::trim_unicode_whitespace(line);
        if (line.empty() || line.front() == '#') continue;
        // Only the first equals sign splits the line, so "URL=x?a=b" gives the value "x?a=b".
        // "NAME=" is kept with an empty value.
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = kl::trim_unicode_whitespace(line.substr(0, eq));
        std::string_view value = kl::trim_unicode_whitespace(line.substr(eq + 1));
        if (key.empty()) continue;
        // Filters ordinary log output: "exit code = 3" is dropped for the space in its key. Unlike
        // a parameter identifier, a key may begin with a digit and has no length limit.
        bool valid = true;
        for (char c : key)
            if (!ascii_alpha(c) && !ascii_digit(c) && c != '_') valid = false;
        if (!valid) continue;
        // When a key is printed twice, the later line wins.
        out.insert_or_assign(std::string(key), std::string(value));
    }
    return out;
}

// Lookup, parameter checks and expansion all finish before Docker is asked for anything, so an
// unknown function or a bad parameter fails without starting a command.
AssetFunctionOutput invoke_asset_function(const playbook::v3::TemplateV3& tpl, const std::string& name,
                                          const FunctionParams& params, const DiscoveredAsset& asset,
                                          std::string_view admin_credential, kl::docker::Runtime& docker) {
    const std::string& slug = tpl.identity.slug;
    if (!tpl.provides)
        fail(AssetFunctionError::Kind::function_not_found,
             fmt::format("`{}` (asset template `{}` declares no `provides.functions` at all)", name, slug));
    const auto& functions = tpl.provides->functions;
    auto found = functions.find(name);
    if (found == functions.end()) {
        std::string declared;
        // Lists the declared names in the error, so that a misspelt function name can be corrected
        // from the message.
        for (const auto& [fname, f] : functions) declared += (declared.empty() ? "" : ", ") + fname;
        fail(AssetFunctionError::Kind::function_not_found,
             fmt::format("`{}` (asset template `{}` declares: {})", name, slug, declared.empty() ? "none" : declared));
    }
    const AssetFunction& function = found->second;
    const FunctionParams complete = complete_parameters(function, params);
    std::vector<std::string> argv;
    argv.reserve(function.command.argv.size());
    // Each element is expanded on its own, so a value with spaces stays within one argument
    // instead of being split into several.
    for (const auto& element : function.command.argv)
        argv.push_back(expand_function_text(element, asset, admin_credential, complete));
    const std::string target = expand_function_text(function.command.target, asset, admin_credential, complete);
    switch (function.command.kind) {
        case CommandKind::docker_exec:
            // The target names a running container here but an image in the next case. Capturing
            // by reference is fine because the call is made before run_through returns.
            return run_through(docker, [&] { return docker.exec_in_container(target, argv, kFunctionTimeout); });
        case CommandKind::docker_run:
            return run_through(docker, [&] { return docker.run_throwaway(target, {}, argv, kFunctionTimeout); });
        case CommandKind::http:
            break;
    }
    AssetFunctionError e;
    e.kind = AssetFunctionError::Kind::http_not_implemented;
    throw e.to_error();
}

// The first export to `admin_credentials` decides: from "secrets.ROOT_PW" the name ROOT_PW is cut
// and read from the asset's stored secrets. Later exports to the same name are not consulted.
std::string resolve_admin_credential(const playbook::v3::TemplateV3& tpl, const std::string& asset_uid,
                                     const std::filesystem::path& secrets_root) {
    const std::string& slug = tpl.identity.slug;
    if (tpl.provides) {
        for (const auto& exported : tpl.provides->exports) {
            if (exported.to != "admin_credentials") continue;
            constexpr std::string_view prefix = "secrets.";
            // Tests that the reference starts with the prefix; searching backwards from position 0
            // can match nowhere else.
            if (exported.from.rfind(prefix, 0) != 0)
                fail(AssetFunctionError::Kind::function_not_found,
                     fmt::format("asset template `{}` exports `admin_credentials` from `{}` but only "
                                 "`secrets.<NAME>` references are supported",
                                 slug, exported.from));
            const std::string name = exported.from.substr(prefix.size());
            std::optional<std::string> value;
            try {
                value = kl::secrets::read_instance_secret(secrets_root, asset_uid, name);
            } catch (const kl::Error& e) {
                fail(AssetFunctionError::Kind::spawn_failed, kl::chain_text(e));
            }
            // An absent secret is told apart from a failed read, which was thrown above with its
            // cause. A stored empty value counts as present.
            if (!value)
                fail(AssetFunctionError::Kind::function_not_found,
                     fmt::format("admin credential secret `{}` not persisted for asset `{}` — the asset must be "
                                 "(re)deployed via `kestrolane deploy` so the local provider can materialise the "
                                 "secret on disk",
                                 name, asset_uid));
            return *value;
        }
    }
    // Reached when the template provides nothing or has no matching export. The doubled braces in
    // the format text print as single ones.
    fail(AssetFunctionError::Kind::function_not_found,
         fmt::format("asset template `{}` does not declare an `admin_credentials` export — add `provides.exports[] "
                     "-> {{ from: secrets.<NAME>, to: admin_credentials }}`",
                     slug));
}

// Reads a named secret of the asset without consulting its template. Failures here are plain
// kl::Error values with no AssetFunctionError payload, so only the message tells a failed read
// from a secret that was never stored.
std::string require_asset_secret(const DiscoveredAsset& asset, const std::string& name,
                                 const std::filesystem::path& secrets_root) {
    std::optional<std::string> value;
    try {
        value = kl::secrets::read_instance_secret(secrets_root, asset.uid, name);
    } catch (const kl::Error& e) {
        throw kl::Error(fmt::format("I/O error reading secret `{}` for asset `{}`: {}", name, asset.uid,
                                    kl::chain_text(e)));
    }
    if (!value)
        throw kl::Error(fmt::format("secret `{}` was never persisted for asset `{}` — re-deploy the asset so its "
                                    "local provider materializes the value on disk",
                                    name, asset.uid));
    return *value;
}

}  // namespace kl::deploy::needs
