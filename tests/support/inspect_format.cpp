/*
 * Renders a small subset of Go-style templates over a JSON document, and gives no answer at all
 * for a template or value outside that subset. render_format cuts the format into literal text and
 * actions, Parser turns those items into a tree of Nodes, and run walks the tree, appending to one
 * output string. Each action's tokens become an Expression, which computes a Value from the
 * current dot and the variable scopes. Unsupported, thrown at any depth, unwinds to render_format
 * and becomes nullopt, so partly rendered output is never returned.
 */
#include "support/inspect_format.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "support/engine_client.hpp"

namespace kl::test::engine {

namespace {

using Json = nlohmann::ordered_json;

// Raised for whatever this renderer leaves to the docker program.
struct Unsupported {};

// Maps the engine answers with keys in order, whose values the docker
// program holds as maps too: `json` writes them as they came.
bool map_field(const std::string& field) {
    return field == "Labels" || field == "Options" || field == "PortBindings" || field == "ExposedPorts";
}

// A value on its way through an expression. When `text` is set, `json` must hold a string, because
// printed and call read it as one without checking. `field` matters only to the `json` function,
// which accepts certain objects by the name they were reached by.
struct Value {
    Json json;
    std::string field;     // the last field name it was reached by
    bool text = false;     // already text (what `json` and `println` give)
};

// Floating point numbers and null are left out on purpose: callers treat whatever is not scalar as
// something they may have to refuse.
bool scalar(const Json& j) { return j.is_string() || j.is_boolean() || j.is_number_integer() || j.is_number_unsigned(); }

// Maps of strings (labels, options) and port bindings print alike from the
// engine's document and from the docker program's types.
bool plain_inside(const Json& j) {
    // An object passed directly is refused here, even an empty one; call admits objects separately
    // through map_field. Null is accepted at this level but not as an array element, since the
    // check below takes only scalars and port bindings.
    if (j.is_null() || scalar(j)) return true;
    if (j.is_array())
        return std::all_of(j.begin(), j.end(), [](const Json& e) {
            if (scalar(e)) return true;
            // A binding must have exactly these two keys: {"HostIp":"","HostPort":"80"} passes,
            // while a third key makes the whole array unsupported.
            if (!e.is_object() || e.size() != 2 || !e.contains("HostIp") || !e.contains("HostPort")) return false;
            return e["HostIp"].is_string() && e["HostPort"].is_string();
        });
    return false;
}

// Writes compact JSON recursively, keeping object keys in the order the document holds them.
// Strings and keys both go through go_json_string, so that their escaping agrees; numbers,
// booleans and null need no escaping and use dump.
std::string go_json(const Json& j) {
    if (j.is_string()) return go_json_string(j.get<std::string>());
    if (j.is_array()) {
        std::string out = "[";
        for (std::size_t i = 0; i < j.size(); ++i) out += (i ? "," : "") + go_json(j[i]);
        return out + "]";
    }
    if (j.is_object()) {
        std::string out = "{";
        bool first = true;
        for (const auto& [k, v] : j.items()) {
            out += (first ? "" : ",") + go_json_string(k) + ":" + go_json(v);
            first = false;
        }
        return out + "}";
    }
    return j.dump();
}

// The text an action leaves in the output. Integers are limited by size, so 999999 prints and
// 1000000 throws; null, floats, arrays and objects throw as well. Since eq and println build on
// this, the same limits apply to their arguments.
std::string printed(const Value& v) {
    if (v.text) return v.json.get<std::string>();
    const Json& j = v.json;
    if (j.is_string()) return j.get<std::string>();
    if (j.is_boolean()) return j.get<bool>() ? "true" : "false";
    // Numbers the docker program may hold as floating point print in
    // exponent form from a million up: only small ones print here.
    if (j.is_number_integer() && std::llabs(j.get<long long>()) < 1000000) return std::to_string(j.get<long long>());
    if (j.is_number_unsigned() && j.get<unsigned long long>() < 1000000) return std::to_string(j.get<unsigned long long>());
    throw Unsupported{};
}

// Template truth, as `if` needs it: null, false, zero, the empty string and empty containers are
// false, everything else is true.
bool truth(const Json& j) {
    if (j.is_null()) return false;
    if (j.is_boolean()) return j.get<bool>();
    if (j.is_number()) return j.get<double>() != 0;
    // The library's empty() is false for any string, even "", so strings have to be tested by
    // their own content.
    if (j.is_string()) return !j.get<std::string>().empty();
    return !j.empty();
}

// ---- the template's expressions ----

struct Token {
    // A Fields token carries a whole chain with its dots, such as ".State.Running", and "." alone
    // for the dot itself. A Variable keeps its "$", which is also how the scopes key it.
    enum Kind { Open, Close, String, Number, Variable, Fields, Name, Declare, Comma } kind;
    std::string text;
};

// Splits one action into tokens: `eq $c.Name "web"` gives Name eq, Variable $c, Fields .Name and
// String web. A character with no branch here, such as the pipe of a pipeline or a minus sign,
// makes the template unsupported.
std::vector<Token> tokens_of(const std::string& s) {
    std::vector<Token> out;
    std::size_t i = 0;
    // Checks the bound itself, so the loops below can run up to the end of the string. The cast is
    // needed because isalnum is undefined for negative char values.
    const auto name_char = [&](std::size_t at) {
        return at < s.size() && (std::isalnum(static_cast<unsigned char>(s[at])) || s[at] == '_');
    };
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || c == '\t') {
            ++i;
        } else if (c == '(' || c == ')' || c == ',') {
            out.push_back({c == '(' ? Token::Open : c == ')' ? Token::Close : Token::Comma, std::string(1, c)});
            ++i;
        } else if (c == ':' && i + 1 < s.size() && s[i + 1] == '=') {
            out.push_back({Token::Declare, ":="});
            i += 2;
        } else if (c == '"') {
            std::string text;
            ++i;
            while (i < s.size() && s[i] != '"') {
                // Escapes are not interpreted, so a literal containing a backslash is refused
                // instead of being rendered with different text.
                if (s[i] == '\\') throw Unsupported{};
                text += s[i++];
            }
            if (i == s.size()) throw Unsupported{};
            ++i;
            out.push_back({Token::String, text});
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            std::string text;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) text += s[i++];
            out.push_back({Token::Number, text});
        } else if (c == '$') {
            std::string text = "$";
            ++i;
            while (name_char(i)) text += s[i++];
            out.push_back({Token::Variable, text});
        } else if (c == '.') {
            // A chain of fields, or the dot alone.
            std::string text;
            while (i < s.size() && s[i] == '.') {
                text += s[i++];
                while (name_char(i)) text += s[i++];
            }
            out.push_back({Token::Fields, text});
        } else if (std::isalpha(static_cast<unsigned char>(c))) {
            std::string text;
            while (name_char(i)) text += s[i++];
            out.push_back({Token::Name, text});
        } else {
            throw Unsupported{};
        }
    }
    return out;
}

using Scope = std::vector<std::map<std::string, Value>>;

// Evaluates one action's tokens directly, without building a tree. The position `at` is passed by
// reference and moves past whatever each method consumes, while `end` is an exclusive bound that
// keeps a parenthesised part inside its parentheses.
class Expression {
public:
    Expression(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}
    bool empty() const { return tokens_.empty(); }

    Value evaluate(const Value& dot, const Scope& scope) const {
        std::size_t at = 0;
        Value v = command(at, dot, scope, tokens_.size());
        // Every token must have been used. In `.A .B` the command stops after .A with one token
        // left, and a stray closing parenthesis is caught the same way.
        if (at != tokens_.size()) throw Unsupported{};
        return v;
    }

private:
    // One command: a function and its arguments, or one operand.
    Value command(std::size_t& at, const Value& dot, const Scope& scope, std::size_t end) const {
        // A leading name is a call that takes operands up to the end or a closing parenthesis. A
        // name is not accepted as an operand, so a nested call must be parenthesised, as in `len
        // (index . "a")`.
        if (at < end && tokens_[at].kind == Token::Name) {
            const std::string function = tokens_[at++].text;
            std::vector<Value> args;
            while (at < end && tokens_[at].kind != Token::Close) args.push_back(operand(at, dot, scope, end));
            return call(function, args);
        }
        return operand(at, dot, scope, end);
    }

    Value operand(std::size_t& at, const Value& dot, const Scope& scope, std::size_t end) const {
        if (at >= end) throw Unsupported{};
        const Token& t = tokens_[at++];
        Value v;
        switch (t.kind) {
            case Token::String: return Value{t.text, "", true};
            case Token::Number: return Value{Json(std::stoll(t.text)), "", false};
            case Token::Fields: return fields(dot, t.text);
            // Breaks instead of returning, so that the check after the switch can apply a
            // following chain, as in `$c.Name`.
            case Token::Variable: v = variable(t.text, scope); break;
            case Token::Open: {
                // Skip to the matching close, then evaluate what is inside.
                std::size_t depth = 1, close = at;
                // The loop leaves `close` one past the matching parenthesis. For `len ( index .
                // "a" )`, tokens 0 to 5, it starts at 2 and ends at 6, so the inner command runs
                // over tokens 2 to 4 and evaluation resumes at 6.
                for (; close < end && depth; ++close) {
                    if (tokens_[close].kind == Token::Open) ++depth;
                    if (tokens_[close].kind == Token::Close) --depth;
                }
                if (depth) throw Unsupported{};
                std::size_t inner = at;
                v = command(inner, dot, scope, close - 1);
                // The inner command must reach the closing parenthesis exactly; leftovers inside
                // it are as unsupported as leftovers at the top level.
                if (inner != close - 1) throw Unsupported{};
                at = close;
                break;
            }
            default: throw Unsupported{};
        }
        // A variable or a parenthesised value may be followed by fields.
        if (at < end && tokens_[at].kind == Token::Fields && tokens_[at].text != ".") v = fields(v, tokens_[at++].text);
        return v;
    }

    static Value variable(const std::string& name, const Scope& scope) {
        // Searches from the innermost scope outwards, so a range's variable hides one of the same
        // name further out.
        for (auto level = scope.rbegin(); level != scope.rend(); ++level)
            if (auto found = level->find(name); found != level->end()) return found->second;
        throw Unsupported{};
    }

    // Follows a chain one name at a time: for ".State.Running" it takes "State" from positions 1
    // to 5, then "Running" from 7. A missing field throws instead of giving null, since the docker
    // program would print its type's zero value.
    static Value fields(Value v, const std::string& chain) {
        if (chain == ".") return v;
        std::size_t at = 1;
        // The bound includes chain.size() so that a trailing dot yields an empty name, which the
        // check below refuses: ".A." comes back with `at` equal to 3.
        while (at <= chain.size()) {
            const std::size_t next = chain.find('.', at);
            const std::string field = chain.substr(at, next == std::string::npos ? std::string::npos : next - at);
            if (field.empty() || v.text || !v.json.is_object() || !v.json.contains(field)) throw Unsupported{};
            // Copied out first, because assigning to `v` replaces the object that contains this
            // child.
            Json inner = v.json[field];
            v = Value{std::move(inner), field, false};
            if (next == std::string::npos) break;
            at = next + 1;
        }
        return v;
    }

    // Each branch tests the argument count along with the name, so a known function with a wrong
    // count falls through to the final throw.
    static Value call(const std::string& function, const std::vector<Value>& args) {
        if (function == "json" && args.size() == 1) {
            const Json& j = args[0].json;
            if (args[0].text) return Value{go_json_string(j.get<std::string>()), "", true};
            // An object is written only when reached by one of the map_field names and when its
            // values are plain: `json .Config.Labels` can be answered, `json .Config` cannot.
            const bool as_map = j.is_object() && map_field(args[0].field) &&
                                std::all_of(j.begin(), j.end(), [](const Json& e) { return plain_inside(e); });
            if (!plain_inside(j) && !as_map) throw Unsupported{};
            return Value{go_json(j), "", true};
        }
        // Applies the keys from left to right, so `index .Ports "80/tcp" 0` looks up the port and
        // then its first binding. Object keys must be text, such as a literal; a string taken from
        // the document, a range's key variable included, is refused. The result has no field name,
        // so `json` will not write an object obtained this way.
        if (function == "index" && args.size() >= 2) {
            Value v = args[0];
            for (std::size_t i = 1; i < args.size(); ++i) {
                const Value& key = args[i];
                if (v.text) throw Unsupported{};
                if (v.json.is_object() && key.text) {
                    const std::string k = key.json.get<std::string>();
                    if (!v.json.contains(k)) throw Unsupported{};
                    Json inner = v.json[k];
                    v = Value{std::move(inner), "", false};
                } else if (v.json.is_array() && !key.text && key.json.is_number_integer()) {
                    const auto n = key.json.get<long long>();
                    // A negative or too large index has no answer here; the test comes before the
                    // cast, which would turn a negative number into a huge position.
                    if (n < 0 || static_cast<std::size_t>(n) >= v.json.size()) throw Unsupported{};
                    Json inner = v.json[static_cast<std::size_t>(n)];
                    v = Value{std::move(inner), "", false};
                } else {
                    throw Unsupported{};
                }
            }
            return v;
        }
        // Text is measured in bytes and null counts as 0. A string read from the document is not
        // text in this sense and is refused.
        if (function == "len" && args.size() == 1) {
            const Json& j = args[0].json;
            if (args[0].text) return Value{Json(static_cast<long long>(j.get<std::string>().size())), "", false};
            if (j.is_array() || j.is_object() || j.is_null()) return Value{Json(static_cast<long long>(j.size())), "", false};
            throw Unsupported{};
        }
        if ((function == "eq" || function == "ne") && args.size() == 2) {
            // Sorts both operands into strings, booleans or integers, and only operands of the
            // same kind are compared. Without this, the string "1" and the number 1 would look
            // equal, because the comparison is made on printed text.
            const auto kind = [](const Value& v) {
                if (v.text || v.json.is_string()) return 's';
                if (v.json.is_boolean()) return 'b';
                if (v.json.is_number_integer() || v.json.is_number_unsigned()) return 'i';
                throw Unsupported{};
            };
            if (kind(args[0]) != kind(args[1])) throw Unsupported{};
            const bool same = printed(args[0]) == printed(args[1]);
            return Value{Json(function == "eq" ? same : !same), "", false};
        }
        // Joins the arguments with single spaces and ends with a line feed: `println "a" 1` gives
        // "a 1" and a newline. With no arguments only the newline remains.
        if (function == "println") {
            std::string out;
            for (std::size_t i = 0; i < args.size(); ++i) out += (i ? " " : "") + printed(args[i]);
            return Value{out + "\n", "", true};
        }
        throw Unsupported{};
    }

    std::vector<Token> tokens_;
};

// ---- the template's structure ----

struct Node {
    // The kind decides which members are filled: Text uses `text`, the others use `expression`,
    // Range and If have a `body`, and only If can have `otherwise`. The unique_ptr makes a Node
    // movable but not copyable.
    enum Kind { Text, Print, Range, If } kind;
    std::string text;
    std::unique_ptr<Expression> expression;
    std::string key_var, value_var;  // a range's declared variables
    std::vector<Node> body, otherwise;
};

// Recursive descent over `items`, with `at` shared by all levels: a nested call leaves it on the
// action that ended its block, and the caller steps over that action.
struct Parser {
    std::vector<std::pair<bool, std::string>> items;  // (is action, text)
    std::size_t at = 0;

    // Nodes up to an {{end}} or {{else}} (which it leaves to the caller).
    std::vector<Node> nodes(bool nested) {
        std::vector<Node> out;
        while (at < items.size()) {
            const auto& [action, text] = items[at];
            if (!action) {
                out.push_back(Node{Node::Text, text, nullptr, "", "", {}, {}});
                ++at;
                continue;
            }
            auto tokens = tokens_of(text);
            if (tokens.empty()) throw Unsupported{};
            const std::string head = tokens[0].kind == Token::Name ? tokens[0].text : "";
            if (head == "end" || head == "else") {
                // Refuses an end or else with no open block, and also `else if`, which has more
                // than one token.
                if (!nested || tokens.size() != 1) throw Unsupported{};
                return out;
            }
            ++at;
            if (head == "range" || head == "if") {
                Node n{head == "range" ? Node::Range : Node::If, "", nullptr, "", "", {}, {}};
                tokens.erase(tokens.begin());
                // Has to run before the tokens are moved into the Expression, since it strips the
                // declaration from their front.
                if (n.kind == Node::Range) declared(tokens, n);
                n.expression = std::make_unique<Expression>(std::move(tokens));
                if (n.expression->empty()) throw Unsupported{};
                n.body = nodes(true);
                // Indexing token 0 is valid because nodes(true) returns only at an action already
                // found to start with end or else.
                if (at < items.size() && tokens_of(items[at].second)[0].text == "else") {
                    if (n.kind != Node::If) throw Unsupported{};
                    ++at;
                    n.otherwise = nodes(true);
                }
                if (at >= items.size() || tokens_of(items[at].second)[0].text != "end") throw Unsupported{};
                ++at;
                out.push_back(std::move(n));
            } else if (head == "with" || head == "define" || head == "template" || head == "block") {
                throw Unsupported{};
            } else {
                out.push_back(Node{Node::Print, "", std::make_unique<Expression>(std::move(tokens)), "", "", {}, {}});
            }
        }
        // The items ran out inside a range or if, so its end is absent.
        if (nested) throw Unsupported{};
        return out;
    }

    // Takes `$k, $v :=` off the front of a range, so that `range $k, $v := .M` leaves just `.M` to
    // evaluate. A single name receives the element, not the key, and without a declaration the
    // tokens stay as they are.
    static void declared(std::vector<Token>& tokens, Node& n) {
        const auto declare = std::find_if(tokens.begin(), tokens.end(), [](const Token& t) { return t.kind == Token::Declare; });
        if (declare == tokens.end()) return;
        const std::vector<Token> names(tokens.begin(), declare);
        if (names.size() == 1 && names[0].kind == Token::Variable) {
            n.value_var = names[0].text;
        } else if (names.size() == 3 && names[0].kind == Token::Variable && names[1].kind == Token::Comma &&
                   names[2].kind == Token::Variable) {
            n.key_var = names[0].text;
            n.value_var = names[2].text;
        } else {
            throw Unsupported{};
        }
        tokens.erase(tokens.begin(), declare + 1);
    }
};

// Appends the nodes' output to `out`. An if keeps the current dot and scope, while a range gives
// its body a new dot and a new scope for each element.
void run(const std::vector<Node>& nodes, const Value& dot, Scope& scope, std::string& out) {
    for (const Node& n : nodes) {
        switch (n.kind) {
            case Node::Text: out += n.text; break;
            case Node::Print: out += printed(n.expression->evaluate(dot, scope)); break;
            case Node::If: run(truth(n.expression->evaluate(dot, scope).json) ? n.body : n.otherwise, dot, scope, out); break;
            case Node::Range: {
                const Value over = n.expression->evaluate(dot, scope);
                if (over.text) throw Unsupported{};
                std::vector<std::pair<Json, Json>> entries;
                if (over.json.is_array()) {
                    for (std::size_t i = 0; i < over.json.size(); ++i)
                        entries.emplace_back(Json(static_cast<long long>(i)), over.json[i]);
                } else if (over.json.is_object()) {
                    // The document keeps keys in insertion order, but templates visit maps in
                    // sorted order, so {"b":1,"a":2} is visited as a, then b.
                    std::vector<std::string> keys;
                    for (const auto& [k, v] : over.json.items()) keys.push_back(k);
                    std::sort(keys.begin(), keys.end());
                    for (const auto& k : keys) entries.emplace_back(Json(k), over.json[k]);
                } else if (!over.json.is_null()) {
                    throw Unsupported{};
                }
                for (const auto& [key, element] : entries) {
                    // A fresh level per element keeps its variables from outliving the iteration.
                    // No cleanup is needed when the body throws, because the whole scope is
                    // dropped with the render.
                    scope.push_back({});
                    if (!n.key_var.empty()) scope.back()[n.key_var] = Value{key, "", false};
                    if (!n.value_var.empty()) scope.back()[n.value_var] = Value{element, "", false};
                    run(n.body, Value{element, "", false}, scope, out);
                    scope.pop_back();
                }
                break;
            }
        }
    }
}

}  // namespace

std::optional<std::string> render_format(const std::string& format, const nlohmann::ordered_json& document) {
    try {
        Parser parser;
        std::size_t at = 0;
        while (at < format.size()) {
            const std::size_t open = format.find("{{", at);
            if (open == std::string::npos) {
                parser.items.emplace_back(false, format.substr(at));
                break;
            }
            if (open > at) parser.items.emplace_back(false, format.substr(at, open - at));
            const std::size_t close = format.find("}}", open + 2);
            if (close == std::string::npos) return std::nullopt;
            // For "a{{.B}}c", open is 1 and close is 5, so the action is the two characters from
            // 3, ".B", and scanning resumes at 7. The first "}}" ends an action even inside a
            // string literal, which then counts as unterminated.
            const std::string action = format.substr(open + 2, close - open - 2);
            // Trim markers and comments are left to the docker program.
            if (action.empty() || action.front() == '-' || action.back() == '-' || action.front() == '/')
                return std::nullopt;
            parser.items.emplace_back(true, action);
            at = close + 2;
        }
        // The whole template is parsed before anything is rendered, so malformed structure is
        // refused even in a branch that would not run.
        const std::vector<Node> nodes = parser.nodes(false);
        const Value root{document, "", false};
        // The outermost level binds "$" to the whole document, which keeps `$.Name` reachable
        // inside a range where the dot has moved.
        Scope scope{{{"$", root}}};
        std::string out;
        run(nodes, root, scope, out);
        return out;
    } catch (const Unsupported&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace kl::test::engine
