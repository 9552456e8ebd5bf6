/*
 * Builds the arguments for a deploy, runs it as a child process and turns the outcome into data
 * the caller can branch on. run_deploy_child takes its arguments from deploy_child_arguments and
 * reports success, failure with the child's text, or a timeout. The text of a failure is what
 * summarize_deploy_output reads: it finds the last JSON line and picks out the failed phase, an
 * error message and the gates that did not pass. The JSON helpers answer a missing key or a wrong
 * type with nothing, so odd output gives a thinner summary, not an exception.
 */
#include "adopt/deploy_child.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/process.hpp"
#include "core/text_lines.hpp"
#include "core/utf8.hpp"
#include "core/json_text.hpp"
#include "manifest/deploy_lock.hpp"

namespace kl::adopt {

namespace {

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

const nlohmann::json* array_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_array() ? &*it : nullptr;
}

// The last line that is a JSON document beginning with '{'.
std::optional<nlohmann::json> last_json_line(const std::string& output) {
    const std::vector<std::string> lines = split_lines(output);
    // Searched backwards, so the latest document wins. A line that opens with '{' but does not
    // parse, such as one cut short, is passed over and the search goes on upwards.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const std::string_view trimmed = trim_unicode_whitespace(*line);
        if (trimmed.empty() || trimmed.front() != '{') continue;
        auto value = kl::parse_json_or_discarded(trimmed);
        if (!value.is_discarded()) return value;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> split_inputs(const std::vector<std::string>& inputs) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& input : inputs) {
        const std::size_t eq = input.find('=');
        if (eq == std::string::npos) continue;
        out.emplace_back(input.substr(0, eq), input.substr(eq + 1));
    }
    return out;
}

std::vector<std::string> deploy_child_arguments(const DeployChild& child) {
    std::vector<std::string> args = {"--output", "json", "deploy", "--species", child.species,
                                     "--instance-uid", child.instance_uid, "--apply"};
    if (child.templates_dir) {
        args.push_back("--templates-dir");
        args.push_back(child.templates_dir->string());
    }
    for (const auto& [key, value] : child.inputs) {
        args.push_back("--input");
        // Joins again what split_inputs took apart: "A=b=c" was split into "A" and "b=c" and comes
        // back unchanged.
        args.push_back(key + "=" + value);
    }
    return args;
}

DeployRun run_deploy_child(const DeployChild& child) {
    ProcessSpec spec;
    spec.argv.push_back(child.executable.string());
    for (std::string& a : deploy_child_arguments(child)) spec.argv.push_back(std::move(a));
    spec.inherit_stdin = true;
    spec.timeout = std::chrono::seconds(child.window_seconds);
    // The descriptor and the variable go together: the variable tells the child under which number
    // it finds the lock.
    if (child.lock_descriptor) {
        spec.pass_fd = *child.lock_descriptor;
        spec.env[manifest::child_lock_variable] = std::to_string(kPassedFd);
    }
    const auto start = std::chrono::steady_clock::now();
    ProcessResult r = with_context("invocando o deploy", [&] { return run_process(spec); });
    const auto seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
    // Tested before the exit code, so a child killed at the end of its window counts as timed out
    // whatever code it left.
    if (r.timed_out) return DeployTimedOut{};
    if (r.exit_code == 0) return DeploySucceeded{seconds};
    return DeployFailed{utf8_lossy(r.out) + utf8_lossy(r.err), seconds};
}

std::optional<ReplaceFailure> summarize_deploy_output(const std::string& output) {
    auto envelope = last_json_line(output);
    if (!envelope || !envelope->is_object() || !envelope->contains("data")) return std::nullopt;
    const nlohmann::json& data = (*envelope)["data"];
    ReplaceFailure failure;
    const nlohmann::json* failed = nullptr;
    if (const nlohmann::json* phases = array_member(data, "phases"))
        for (const nlohmann::json& phase : *phases)
            if (text_member(phase, "status") == "failed") {
                failed = &phase;
                break;
            }
    if (failed) failure.fase = text_member(*failed, "phase");
    if (failed) failure.erro = text_member(*failed, "error");
    // Reached when no phase failed or the failed one carries no error text; the envelope's own
    // error message is used then.
    if (!failure.erro) {
        auto error = envelope->find("error");
        if (error != envelope->end()) failure.erro = text_member(*error, "message");
    }
    if (const nlohmann::json* gates = array_member(data, "gates"))
        for (const nlohmann::json& gate : *gates) {
            auto status = text_member(gate, "status");
            // A gate without a status text is dropped, while an unknown status is kept as a check
            // that did not pass.
            if (!status || *status == "ok" || *status == "skipped") continue;
            failure.checks.push_back({text_member(gate, "gate").value_or("?"), *status,
                                      text_member(gate, "expected"), text_member(gate, "actual")});
        }
    return failure;
}

}  // namespace kl::adopt
