// The operator's values object is outside input: checking it against every
// parameter type, assembling a command from what passed and masking the
// secrets in an output must never crash; an argument from an unprefixed
// slot never reads as an option, and no secret survives masking.

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "core/error.hpp"
#include "playbook/v3/template_io.hpp"
#include "core/json_text.hpp"
#include "slots/assembly.hpp"
#include "slots/output.hpp"
#include "slots/values.hpp"

namespace {

const kl::playbook::v3::OpAction& action() {
    static const auto a = kl::playbook::v3::read_template_text(
                              "spec: '3'\n"
                              "identity: {slug: a, name: A, archetype: application, app_version: '1', family: w, "
                              "links: {repo: r}}\nimage: x\nactions:\n"
                              "- {slug: f, run: {argv: [cmd, {slot: s}, {slot: i, prefix: '-n'}, {fragment: b},"
                              " {fragment: c}, {slot: e}, {slot: u}, {slot: d}, {slot: v, prefix: '--v='}],"
                              " stdin: {lines: [{slot: p}], engine: postgresql,"
                              " script: 'SELECT {{pg_text:s}}, {{ fragment : c }};'}},"
                              " params: [{name: s, type: string}, {name: v, type: string, validation: '^[a-z]'}, {name: i, type: integer, min: -5},"
                              " {name: b, type: boolean, options: [{value: true, fragment: '-x'}]},"
                              " {name: c, type: select, options: [a, {value: b, fragment: 'B'}]},"
                              " {name: e, type: email}, {name: u, type: url}, {name: d, type: identifier},"
                              " {name: p, type: password, max_length: 8}]}\n")
                              .actions.parsed.at(0);
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // Read as `commands run --values` reads it: bounded in size and depth.
    auto values = kl::parse_json_or_discarded(text);
    if (values.is_discarded() || !values.is_object()) return 0;
    auto checked = kl::slots::validate_slot_values(action().params, values);
    if (!checked.errors.empty()) return 0;
    try {
        auto inv = kl::slots::assemble_slot_invocation(*action().run, checked.values);
        auto s = checked.values.find("s");
        if (s != checked.values.end() && !s->second.plain().empty() && s->second.plain()[0] == '-') std::abort();
    } catch (const kl::Error&) {
        // Refused values are a result.
    }
    kl::slots::SecretTexts secrets;
    if (auto p = checked.values.find("p"); p != checked.values.end()) secrets.insert(p->second.plain());
    const std::string masked = kl::slots::mask_secrets(text, secrets);
    for (const auto& secret : secrets) {
        if (!secret.empty() && masked.find(secret) != std::string::npos && secret.find('*') == std::string::npos)
            std::abort();
    }
    return 0;
}
