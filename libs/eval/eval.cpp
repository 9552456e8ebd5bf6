/*
 * Evaluates reference expressions against an EvalContext and splices their values into text.
 * interpolate cuts out each ${...} unit, which is lexed, parsed into a tree and walked by
 * eval_node; that in turn uses resolve_path for paths and apply_builtin for calls. Inside,
 * failures travel as thrown EvalError values, and the public functions catch them and return an
 * outcome with an ok flag. The context is only read, and the one thing kept between calls is a
 * token buffer per thread.
 */
#include "eval/eval.hpp"

#include <string>
#include <vector>

#include "eval/builtins.hpp"
#include "eval/reflang/lex.hpp"

namespace kl::eval {

namespace {

using reflang::Expr;
using reflang::ExprKind;
using reflang::Namespace;

std::string joined(const std::vector<std::string>& segments) {
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) out.push_back('.');
        out += segments[i];
    }
    return out;
}

// Reports the full path as written, whichever segment failed to resolve.
[[noreturn]] void unknown_path(const Expr& e) {
    throw EvalError::unknown_namespace_path(reflang::namespace_word(e.ns), joined(e.segments));
}

// Returns a reference into the map, so nothing is copied until the caller builds its value. A
// missing key throws, naming the whole path of `e` rather than just the key.
template <class Map>
const typename Map::mapped_type& lookup(const Expr& e, const Map& map, const std::string& key) {
    const auto it = map.find(key);
    if (it == map.end()) unknown_path(e);
    return it->second;
}

// A known field without a value is null, not an error, so `default` can replace it; an unknown key
// throws instead.
EvalValue optional_text(const std::optional<std::string>& v) {
    return v ? EvalValue::string(*v) : EvalValue::null();
}

// Turns a path into a value. The length tests are minimums that must come before the segments are
// indexed; segments beyond those a namespace reads are ignored, so input.a.b gives the same value
// as input.a.
EvalValue resolve_path(const Expr& e, const EvalContext& ctx) {
    const auto& seg = e.segments;
    const std::size_t n = seg.size();
    switch (e.ns) {
        case Namespace::Input:
            if (n < 1) unknown_path(e);
            return EvalValue::string(lookup(e, ctx.inputs, seg[0]));
        case Namespace::Secrets:
            if (n < 1) unknown_path(e);
            return EvalValue::string(lookup(e, ctx.secrets, seg[0]));
        case Namespace::Env:
            if (n < 1) unknown_path(e);
            return EvalValue::string(lookup(e, ctx.env, seg[0]));
        case Namespace::Context:
            if (n < 1) unknown_path(e);
            // Values from this namespace keep their own type, whereas inputs, secrets and env
            // entries are strings.
            return lookup(e, ctx.context_values, seg[0]);
        case Namespace::Needs: {
            if (n < 2) unknown_path(e);
            const NeedContext& need = lookup(e, ctx.needs, seg[0]);
            const std::string& field = seg[1];
            // The fixed names are tried before the extra fields, so an extra field called "host"
            // is hidden by the need's own host.
            if (field == "class") return EvalValue::string(need.class_name);
            if (field == "option") return EvalValue::string(need.option);
            if (field == "host") return optional_text(need.host);
            if (field == "asset_uid") return optional_text(need.asset_uid);
            return EvalValue::string(lookup(e, need.extra, field));
        }
        case Namespace::Asset: {
            if (n < 2) unknown_path(e);
            const TextMap& asset = lookup(e, ctx.assets, seg[0]);
            return EvalValue::string(lookup(e, asset, seg[1]));
        }
        case Namespace::Instance: {
            if (n < 1) unknown_path(e);
            if (seg[0] == "uid") return EvalValue::string(ctx.instance_uid);
            if (seg[0] == "deployed_at") return EvalValue::string(ctx.deployed_at);
            if (seg[0] == "app_version") return EvalValue::string(ctx.app_version);
            // An unknown field of a known network drops out of this block and reaches the throw
            // below.
            if (seg[0] == "networks") {
                if (n < 3) unknown_path(e);
                const NetworkContext& net = lookup(e, ctx.networks, seg[1]);
                if (seg[2] == "name") return EvalValue::string(net.name);
                if (seg[2] == "subnet") return EvalValue::string(net.subnet);
            }
            unknown_path(e);
        }
        case Namespace::Tenant: {
            // Without a tenant, every tenant path is an error rather than null; the test also
            // guards the dereferences below.
            if (!ctx.tenant || n < 1) unknown_path(e);
            if (seg[0] == "id") return EvalValue::string(ctx.tenant->id);
            if (seg[0] == "hostname") return optional_text(ctx.tenant->hostname);
            unknown_path(e);
        }
        case Namespace::System: {
            if (n < 1) unknown_path(e);
            if (seg[0] == "hostname") return EvalValue::string(ctx.hostname);
            if (seg[0] == "ip") return EvalValue::string(ctx.host_ip);
            if (seg[0] == "id") return EvalValue::string(ctx.host_id);
            if (seg[0] == "arch") return EvalValue::string(ctx.arch);
            // Memory beyond the signed range cannot occur on a real host; keep
            // the value rather than wrap it.
            if (seg[0] == "memory_mb") {
                return EvalValue::integer(static_cast<std::int64_t>(
                    std::min<std::uint64_t>(ctx.memory_mb, static_cast<std::uint64_t>(INT64_MAX))));
            }
            if (seg[0] == "cpus") return EvalValue::integer(ctx.cpus);
            unknown_path(e);
        }
        case Namespace::Self: {
            if (n < 1) unknown_path(e);
            if (seg[0] == "species") return EvalValue::string(ctx.species);
            if (seg[0] == "container" && n >= 2) {
                if (seg[1] == "name") return EvalValue::string(ctx.container_name);
                if (seg[1] == "network") return EvalValue::string(ctx.container_network);
            }
            // Another spelling of instance.uid, read from the same field.
            if (seg[0] == "instance" && n >= 2 && seg[1] == "uid") return EvalValue::string(ctx.instance_uid);
            if (seg[0] == "route" && n >= 3) {
                const RouteContext& route = lookup(e, ctx.routes, seg[1]);
                if (seg[2] == "host") return EvalValue::string(route.host);
                if (seg[2] == "url") return EvalValue::string(route.url);
                if (seg[2] == "port") return EvalValue::integer(route.port);
            }
            unknown_path(e);
        }
    }
    unknown_path(e);
}

EvalValue eval_node(const Expr& e, const EvalContext& ctx);

// Evaluates both sides, then compares their text forms, so a number equals a string that spells it
// the same way.
bool compare(const Expr& e, const EvalContext& ctx) {
    const EvalValue left = eval_node(e.children[0], ctx);
    const EvalValue right = eval_node(e.children[1], ctx);
    // Comparisons are on text forms; strings are compared in place.
    std::string lbuf, rbuf;
    // The assignment yields the buffer itself, so the reference binds either to the string inside
    // the value or to a buffer that lives to the end of the function, not to a temporary.
    const std::string& l = left.type() == EvalValue::Type::String ? left.as_string() : (lbuf = left.text());
    const std::string& r = right.type() == EvalValue::Type::String ? right.as_string() : (rbuf = right.text());
    switch (e.op) {
        case reflang::CompareOp::Eq: return l == r;
        case reflang::CompareOp::NotEq: return l != r;
        // The left side is the text searched. An empty right side is found in any text, so the
        // result is then true.
        case reflang::CompareOp::Contains: return l.find(r) != std::string::npos;
    }
    return false;
}

EvalValue eval_node(const Expr& e, const EvalContext& ctx) {
    switch (e.kind) {
        case ExprKind::Literal:
            return e.literal;
        case ExprKind::Path:
            return resolve_path(e, ctx);
        case ExprKind::ProviderRead:
            // Such nodes have to be replaced by their values before the tree gets here.
            throw EvalError::provider_read_at_eval_time();
        case ExprKind::Call: {
            std::vector<EvalValue> args;
            args.reserve(e.children.size());
            // Arguments are evaluated from left to right before the call, and the first failure
            // ends it. So `default` does not rescue a path with a missing key: the lookup throws
            // before `default` runs.
            for (const Expr& child : e.children) args.push_back(eval_node(child, ctx));
            return apply_builtin(e.text, args);
        }
        case ExprKind::If:
            // Only the chosen branch is evaluated, so a path missing from the context does no harm
            // in the other one.
            return eval_node(eval_node(e.children[0], ctx).truthy() ? e.children[1] : e.children[2], ctx);
        case ExprKind::Compare:
            return EvalValue::boolean(compare(e, ctx));
    }
    throw EvalError::malformed_template("unknown node");
}

// Takes a unit with its ${ and } still on, as interpolate cuts it. Lexing and parsing failures
// both become ParseFailed errors.
EvalValue eval_unit_or_throw(std::string_view unit, const EvalContext& ctx) {
    // Shared by the units evaluated on this thread, so the tokens hold good only until the next
    // unit is lexed; here parsing ends before evaluation starts.
    thread_local std::vector<reflang::Token> tokens;
    reflang::LexError lex_error{reflang::LexErrorKind::UnterminatedExpression};
    if (!reflang::lex_into(unit, tokens, lex_error)) {
        throw EvalError::parse_failed(reflang::ParseError::from_lex(std::move(lex_error)).message());
    }
    reflang::ParseResult parsed = reflang::parse(tokens);
    if (!parsed.ok) throw EvalError::parse_failed(parsed.error.message());
    return eval_node(parsed.expr, ctx);
}

}  // namespace

// Catches EvalError alone; other exceptions, such as a failed allocation, pass to the caller. On
// failure the value keeps its default.
EvalOutcome evaluate(const reflang::Expr& expr, const EvalContext& ctx) {
    EvalOutcome out;
    try {
        out.value = eval_node(expr, ctx);
        out.ok = true;
    } catch (EvalError& e) {
        out.error = std::move(e);
    }
    return out;
}

EvalOutcome evaluate_unit(std::string_view unit, const EvalContext& ctx) {
    EvalOutcome out;
    try {
        out.value = eval_unit_or_throw(unit, ctx);
        out.ok = true;
    } catch (EvalError& e) {
        out.error = std::move(e);
    }
    return out;
}

// Copies literal text and puts values in place of units. In "a${input.x}b" the dollar is at 1 and
// the closing brace at 10, so the unit is the 10 bytes from 1 and copying resumes at 11. If one
// unit fails, the partial result is dropped and just the error is returned.
TextOutcome interpolate(std::string_view text, const EvalContext& ctx) {
    TextOutcome out;
    std::string result;
    result.reserve(text.size());
    std::size_t spliced = 0;
    try {
        std::size_t pos = 0;
        while (pos < text.size()) {
            // Only "${" opens a unit; a lone dollar sign is copied as text.
            const std::size_t dollar = text.find("${", pos);
            if (dollar == std::string_view::npos) {
                result.append(text.substr(pos));
                break;
            }
            result.append(text.substr(pos, dollar - pos));
            // The unit ends where its braces balance; braces inside quoted
            // strings count too.
            int depth = 0;
            std::size_t end = std::string_view::npos;
            // Starts at the opening brace itself, so depth becomes 1 before a closing brace can
            // lower it.
            for (std::size_t i = dollar + 1; i < text.size(); ++i) {
                if (text[i] == '{') {
                    ++depth;
                } else if (text[i] == '}' && --depth == 0) {
                    end = i;
                    break;
                }
            }
            if (end == std::string_view::npos) {
                throw EvalError::malformed_template("unmatched `${` at byte " + std::to_string(dollar));
            }
            const EvalValue value = eval_unit_or_throw(text.substr(dollar, end - dollar + 1), ctx);
            const std::size_t before = result.size();
            value.append_text(result);
            // Counts the text from values over all units together; the literal text around them is
            // not counted.
            spliced += result.size() - before;
            if (spliced > kMaxTextBytes) {
                throw EvalError::malformed_template("values longer than " + std::to_string(kMaxTextBytes) +
                                                    " bytes in total");
            }
            // Continues in the source text after the unit, so a "${" inside an inserted value
            // stays plain text and is not evaluated.
            pos = end + 1;
        }
        out.text = std::move(result);
        out.ok = true;
    } catch (EvalError& e) {
        out.error = std::move(e);
    }
    return out;
}

// Puts either the rendered text or the error message in the same member, so callers must look at
// the flag before using it.
RenderOutcome render_reflang(const EvalContext& ctx, std::string_view text) {
    TextOutcome r = interpolate(text, ctx);
    if (r.ok) return {true, std::move(r.text)};
    return {false, r.error.message()};
}

}  // namespace kl::eval
