/*
 * Builds a command's argument vector first and its standard input second, looking up each value by
 * name in one map that it only reads. A slot puts a value's plain text into a single argument, a
 * fragment element adds text declared with the option, and a script has its typed markers replaced
 * by decoding calls. The engine selects the session prelude, the accepted marker kind and the
 * decoding function, so the three must stay in step. The first problem throws, so a partly built
 * invocation is never returned.
 */
#include "slots/assembly.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "slots/text.hpp"

namespace kl::slots {

namespace {

using playbook::v3::ArgvFragment;
using playbook::v3::ArgvSlot;
using playbook::v3::StdinEngine;

std::string_view engine_name(StdinEngine e) {
    switch (e) {
        case StdinEngine::mysql:
            return "Mysql";
        case StdinEngine::mariadb:
            return "Mariadb";
        case StdinEngine::postgresql:
            return "Postgresql";
    }
    // Reached only by a value outside the enumerators above.
    return "";
}

// MySQL and MariaDB share one marker kind; expand_script refuses the kind of the other family.
std::string_view typed_marker(StdinEngine e) { return e == StdinEngine::postgresql ? "pg_text" : "mysql_text"; }

// The session settings every script of the engine starts with, so that the
// decoded values are read as the plain strings they are.
std::string_view prelude(StdinEngine e) {
    if (e == StdinEngine::postgresql) return "SET standard_conforming_strings = on;\n";
    // The commas added around the list let its first and last modes match too:
    // `A,NO_BACKSLASH_ESCAPES` becomes `,A,NO_BACKSLASH_ESCAPES,`, then `,A,`, and the trim leaves
    // `A`.
    return "SET SESSION sql_mode = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), "
           "',NO_BACKSLASH_ESCAPES,', ','));\n";
}

// The argument must already be encoded: the Base64 alphabet has no quote or backslash, so it
// cannot end the literal around it.
std::string decoding_call(StdinEngine e, const std::string& base64) {
    if (e == StdinEngine::postgresql) return fmt::format("convert_from(decode('{}','base64'),'UTF8')", base64);
    return fmt::format("FROM_BASE64('{}')", base64);
}

std::string expand_script(const std::string& script, StdinEngine engine, const SlotValues& values) {
    if (script.find("${") != std::string::npos)
        throw Error("script contém `${` — substituição por texto não é aceita; use marcadores tipados");
    // Blanks of any script are allowed inside the braces.
    static const RE2 marker(unicode_classes("\\{\\{\\s*([a-z_]+)\\s*:\\s*([A-Za-z_][A-Za-z0-9_]*)\\s*\\}\\}"));
    // Group 1 is the kind and group 2 the name: `{{ pg_text : db }}` gives `pg_text` and `db`.
    std::string out = replace_matches(script, marker, 2, [&](const std::vector<std::string_view>& m) {
        const std::string kind(m[1]);
        const std::string name(m[2]);
        auto it = values.find(name);
        if (it == values.end()) throw Error(fmt::format("marcador `{}:{}` sem valor", kind, name));
        if (kind == "fragment") return option_fragment(it->second, name);
        if (kind == typed_marker(engine)) return decoding_call(engine, kl::base64_encode(it->second.plain()));
        throw Error(fmt::format("marcador `{}` não vale para a engine `{}` (use `{}` ou `fragment`)", kind,
                                engine_name(engine), typed_marker(engine)));
    });
    // Text the pattern did not match, such as `{{db}}` without a kind, is still here; a fragment
    // that brings in `{{` is refused too.
    if (out.find("{{") != std::string::npos) throw Error("script contém `{{` que não é marcador tipado válido");
    return out;
}

}  // namespace

std::string stdin_engine_missing() { return "script de stdin sem `engine`"; }

std::string option_fragment(const SlotValue& value, const std::string& param) {
    switch (value.kind) {
        case SlotValue::Kind::text:
            throw Error(fmt::format(
                "`{}`: fragmento só existe para select/boolean; dado do operador nunca vira fragmento", param));
        case SlotValue::Kind::boolean:
            // A boolean without a fragment contributes nothing, while a choice without one is an
            // error.
            return value.fragment.value_or("");
        case SlotValue::Kind::choice:
            if (!value.fragment)
                throw Error(fmt::format("`{}`: a opção escolhida não declara `fragment` — sem ele o valor cru do "
                                        "operador entraria no comando",
                                        param));
            return *value.fragment;
    }
    return {};
}

SlotInvocation assemble_slot_invocation(const playbook::v3::RunSpec& run, const SlotValues& values) {
    SlotInvocation inv;
    for (const auto& elem : run.argv) {
        if (const auto* literal = std::get_if<std::string>(&elem.form)) {
            inv.argv.push_back(*literal);
        } else if (const auto* slot = std::get_if<ArgvSlot>(&elem.form)) {
            auto it = values.find(slot->slot);
            // An argument without a value is left out together with its prefix.
            if (it == values.end()) continue;
            const std::string& text = it->second.plain();
            if (slot->prefix) {
                // Prefix and value make one element: `--user=` and `ana` give `--user=ana`, and an
                // empty value leaves the prefix alone.
                inv.argv.push_back(*slot->prefix + text);
            } else if (!text.empty() && text.front() == '-') {
                throw Error(fmt::format(
                    "`{}`: valor começa com `-` num elemento de argv sem prefixo — seria lido como opção", slot->slot));
            } else {
                inv.argv.push_back(text);
            }
        } else {
            const auto& frag = std::get<ArgvFragment>(elem.form);
            auto it = values.find(frag.fragment);
            if (it == values.end()) continue;
            const std::string piece = option_fragment(it->second, frag.fragment);
            // Skipped so that no empty argument is passed; with a prefix, the prefix is still
            // added.
            if (piece.empty() && !frag.prefix) continue;
            inv.argv.push_back(frag.prefix.value_or("") + piece);
        }
    }
    if (inv.argv.empty()) throw Error("argv vazio");

    if (!run.standard_input) return inv;
    const auto& spec = *run.standard_input;
    std::string input;
    for (const auto& line : spec.lines) {
        auto it = values.find(line.slot);
        // Unlike an argument, an input line cannot be skipped: the lines after it would move up
        // one place.
        if (it == values.end()) throw Error(fmt::format("`{}`: linha de stdin sem valor", line.slot));
        const std::string& text = it->second.plain();
        // The explicit length 3 keeps the NUL in the searched set; without it the set would end
        // before that character.
        if (text.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
            throw Error(fmt::format("`{}`: valor com quebra de linha ou NUL não pode ir como linha de stdin", line.slot));
        input += text;
        input += '\n';
    }
    if (spec.script) {
        if (!spec.engine) throw Error(stdin_engine_missing());
        // The declared lines come before the prelude, and the prelude before the script whose
        // literals depend on it.
        input += prelude(*spec.engine);
        input += expand_script(*spec.script, *spec.engine, values);
        if (input.empty() || input.back() != '\n') input += '\n';
    }
    inv.stdin = std::move(input);
    return inv;
}

}  // namespace kl::slots
