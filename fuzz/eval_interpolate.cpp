// Lexes, parses and evaluates arbitrary text as one unit, and interpolates it
// as a template string. Nothing may crash, hang or allocate without bound, and
// the lexer's offsets must stay inside the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "eval/eval.hpp"
#include "eval/reflang/lex.hpp"
#include "eval/reflang/parse.hpp"

namespace {

const kl::eval::EvalContext& context() {
    static const kl::eval::EvalContext ctx = [] {
        kl::eval::EvalContext c;
        c.inputs = {{"a", "x"}, {"name", "shop"}, {"n", "3"}, {"empty", ""}};
        c.secrets = {{"s", "secret"}};
        c.env = {{"HOME", "/root"}};
        c.context_values["k"] = kl::eval::EvalValue::floating(1.5);
        kl::eval::NeedContext db;
        db.class_name = "database";
        db.extra = {{"port", "5432"}};
        c.needs["db"] = db;
        c.assets["pg"] = {{"host", "pg"}};
        c.routes["web"] = kl::eval::RouteContext{"h", "https://h", 443};
        c.networks["n"] = kl::eval::NetworkContext{"n", "10.0.0.0/24"};
        c.tenant = kl::eval::TenantContext{"t", std::nullopt};
        return c;
    }();
    return ctx;
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void lex_parse_evaluate(std::string_view unit) {
    const auto lexed = kl::eval::reflang::lex(unit);
    if (!lexed.ok) {
        check(lexed.error.offset <= unit.size() && lexed.error.end <= unit.size());
        (void)lexed.error.message();
        return;
    }
    std::size_t last_end = 0;
    for (const auto& t : lexed.tokens) {
        check(t.start >= last_end && t.end > t.start && t.end <= unit.size());
        last_end = t.end;
        (void)t.debug_form();
    }
    check(lexed.tokens.back().kind == kl::eval::reflang::TokenKind::RBrace);
    const auto parsed = kl::eval::reflang::parse(lexed.tokens);
    if (!parsed.ok) {
        check(parsed.error.offset <= unit.size());
        (void)parsed.error.message();
        return;
    }
    const auto value = kl::eval::evaluate(parsed.expr, context());
    if (value.ok) {
        (void)value.value.text();
        (void)value.value.debug_form();
    } else {
        (void)value.error.message();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    lex_parse_evaluate(text);
    lex_parse_evaluate("${" + std::string(text));
    const auto r = kl::eval::interpolate(text, context());
    if (!r.ok) check(r.text.empty());
    return 0;
}
