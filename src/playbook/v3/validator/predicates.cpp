/*
 * Decides whether the JSON values matched by a rule's path satisfy the rule's predicate.
 * evaluate_predicate dispatches on the keyword and returns nothing when the predicate holds, or
 * the text of the first failure it meets. The keyword helpers rest on a few shared tests:
 * json_equal for strict equality, matches_key_spec for required keys with optional operators, and
 * recursive searches for types and values. An empty match list is meaningful and is treated
 * differently from keyword to keyword. The functions keep no state between calls, apart from a
 * constant list of code host domains.
 */
#include "playbook/v3/validator/predicates.hpp"

#include <curl/curl.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/utf8.hpp"
#include "eval/text.hpp"
#include "playbook/v3/validator/needs_checks.hpp"

namespace kl::validator {

using nlohmann::json;

// One-line JSON for messages. Invalid UTF-8 is replaced instead of making `dump` throw, so
// reporting a bad value cannot itself fail.
std::string compact_json(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Strict equality in which integers and floats never match: 1 and 1.0 differ, whereas the
// library's own `==` would call them equal. Integers compare by value whichever signedness they
// are stored with, and the same rules hold at every depth of arrays and objects.
bool json_equal(const json& a, const json& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() != b.is_number_float()) return false;
        if (a.is_number_float()) return a.get<double>() == b.get<double>();
        if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        // Mixed signedness: a negative number must be ruled out before the cast, or -1 would
        // become 18446744073709551615 and equal that unsigned value.
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            const json& u = a.is_number_unsigned() ? a : b;
            const json& s = a.is_number_unsigned() ? b : a;
            return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    // Comes after the number branch because a signed 5 and an unsigned 5 have different `type()`
    // values yet are equal here.
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal(a[i], b[i])) return false;
        return true;
    }
    // With equal sizes, finding every key of `a` in `b` is enough; `b` cannot hold an extra one.
    // Key order plays no role.
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !json_equal(*it, *other)) return false;
        }
        return true;
    }
    return a == b;
}

// Null, false, zero, and empty text, lists and mappings are falsy. The text "false" and the list
// `[0]` are truthy, because only emptiness is tested for them.
bool json_truthy(const json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_float()) return value.get<double>() != 0;
    // An unsigned value too large for a signed 64-bit integer changes its value in this conversion
    // but never becomes zero, so the test still holds.
    if (value.is_number()) return value.get<std::int64_t>() != 0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object()) return !value.empty();
    return true;
}

namespace {

// Membership under json_equal, so 1 is not found in `[1.0]`. A `list` that is not an array
// contains nothing.
bool contains_equal(const json& list, const json& actual) {
    if (!list.is_array()) return false;
    for (const auto& item : list)
        if (json_equal(item, actual)) return true;
    return false;
}

// Unanchored search; none when the expression does not compile.
std::optional<bool> regex_search(const std::string& pattern, const std::string& text, std::string* error = nullptr) {
    // `Quiet` keeps RE2 from logging a bad pattern; the caller learns of it through the empty
    // result and, if asked for, `error`.
    RE2 re(pattern, RE2::Quiet);
    if (!re.ok()) {
        if (error) *error = re.error();
        return std::nullopt;
    }
    return RE2::PartialMatch(text, re);
}

// Names the keys of `spec` without their expected values, for failure messages.
std::string key_list(const json& spec) {
    std::vector<std::string> names;
    for (auto it = spec.begin(); it != spec.end(); ++it) names.push_back(it.key());
    return bracketed_names(names);
}

// Null both when `object` is not a mapping and when the key is absent; a key present with a null
// value gives a pointer to that null. Callers rely on this difference. The pointer refers into
// `object` and lives no longer than it does.
const json* member(const json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(name));
    return it == object.end() ? nullptr : &*it;
}

bool is_text(const json* v) { return v && v->is_string(); }

}  // namespace

// Tests one operator of a condition against the actual value. An operator not known here does not
// hold, so a misspelt one makes the condition unmet instead of raising an error.
bool condition_operator_holds(std::string_view op, const json& operand, const json& actual, ConditionUse use) {
    if (op == "regex") {
        if (!actual.is_string()) return false;
        const std::string pattern = operand.is_string() ? operand.get<std::string>() : std::string();
        // A pattern that does not compile counts as no match.
        return regex_search(pattern, actual.get_ref<const std::string&>()).value_or(false);
    }
    if (op == "not_value") return !json_equal(actual, operand);
    if (op == "equals") return json_equal(actual, operand);
    if (op == "one_of") return contains_equal(operand, actual);
    // "Exists" here means not null. `exists: false` therefore holds for a null value, and an
    // operand that is not a boolean is read as true.
    if (op == "exists") return operand.is_boolean() ? (!actual.is_null()) == operand.get<bool>() : !actual.is_null();
    // Recognised only for this use; under any other the operator falls through to the final false.
    // It holds when the two lists share at least one element.
    if (op == "contains_any_of" && use == ConditionUse::should_be_true_if) {
        if (!operand.is_array() || !actual.is_array() || actual.empty()) return false;
        for (const auto& item : actual)
            if (contains_equal(operand, item)) return true;
        return false;
    }
    return false;
}

// Tells whether `value` is a mapping that has every key of `spec` with an acceptable value; extra
// keys in `value` are ignored. An empty `spec` mapping is met by any mapping.
bool matches_key_spec(const json& value, const json& spec) {
    if (!value.is_object()) return false;
    if (!spec.is_object()) return false;
    for (auto it = spec.begin(); it != spec.end(); ++it) {
        const json* actual = member(value, it.key());
        // An absent key fails even under `not_value` or `not_in`; those judge a value that is
        // there.
        if (!actual) return false;
        const json& expected = *it;
        // An expected mapping is read as operators only if all its keys are operator names.
        // `{regex: "^a"}` is a pattern test, while `{regex: "^a", port: 1}` is compared literally
        // as a whole, and so is an empty mapping.
        bool operators = expected.is_object() && !expected.empty();
        if (operators) {
            for (auto op = expected.begin(); op != expected.end(); ++op) {
                const std::string& name = op.key();
                if (name != "regex" && name != "not_value" && name != "one_of" && name != "not_in") operators = false;
            }
        }
        if (!operators) {
            if (!json_equal(*actual, expected)) return false;
            continue;
        }
        // All operators given for a key must hold together, for example a `regex` narrowed by a
        // `not_in`.
        for (auto op = expected.begin(); op != expected.end(); ++op) {
            const std::string& name = op.key();
            const json& operand = *op;
            bool holds = false;
            if (name == "regex") {
                holds = operand.is_string() && actual->is_string() &&
                        regex_search(operand.get<std::string>(), actual->get<std::string>()).value_or(false);
            } else if (name == "not_value") {
                holds = !json_equal(*actual, operand);
            } else if (name == "one_of") {
                holds = contains_equal(operand, *actual);
            } else {  // not_in
                // An operand that is not a list contains nothing, so `not_in` then holds for every
                // value.
                holds = !contains_equal(operand, *actual);
            }
            if (!holds) return false;
        }
    }
    return true;
}

// The pointers are dereferenced unchecked, so none may be null. An empty list gives false.
bool any_matches_key_spec(const std::vector<const json*>& values, const json& spec) {
    for (const json* v : values)
        if (matches_key_spec(*v, spec)) return true;
    return false;
}

// Looks for a mapping whose `type` is the given text, at any depth. A mapping with another `type`,
// or one that is not text, does not end the search: its own values are still visited, so `{type:
// "a", inner: {type: "b"}}` has both types.
bool entry_has_type(const json& value, std::string_view type) {
    if (value.is_object()) {
        const json* t = member(value, "type");
        if (is_text(t) && t->get_ref<const std::string&>() == type) return true;
        for (const auto& item : value)
            if (entry_has_type(item, type)) return true;
        return false;
    }
    if (value.is_array()) {
        for (const auto& item : value)
            if (entry_has_type(item, type)) return true;
    }
    return false;
}

// Deep search that tries the value as a whole before its children, so `wanted` may itself be a
// list or mapping. Only values are compared, not mapping keys, and text must be equal in full
// rather than contained.
bool value_contains(const json& value, const json& wanted) {
    if (json_equal(value, wanted)) return true;
    if (value.is_object() || value.is_array()) {
        for (const auto& item : value)
            if (value_contains(item, wanted)) return true;
    }
    return false;
}

// A null `component` means the owner does not matter; otherwise the entry must name exactly that
// component.
bool entry_is_action(const json& entry, std::string_view action, const std::string* component) {
    if (!entry.is_object()) return false;
    // The first of `action`, `slug` and `type` that is present decides alone. With `{action: "x",
    // slug: "y"}` the entry is x and never y, and an `action` that is not text matches nothing
    // even if `slug` would.
    const json* name = member(entry, "action");
    if (!name) name = member(entry, "slug");
    if (!name) name = member(entry, "type");
    if (!is_text(name) || name->get_ref<const std::string&>() != action) return false;
    if (!component) return true;
    const json* owner = member(entry, "component");
    return is_text(owner) && owner->get_ref<const std::string&>() == *component;
}

// Entries that are not mappings, or whose `id` is absent or not text, are skipped without a word,
// so the result can be shorter than the component list. Duplicates are kept.
std::vector<std::string> component_ids(const json& components) {
    std::vector<std::string> ids;
    if (!components.is_array()) return ids;
    for (const auto& c : components) {
        const json* id = member(c, "id");
        if (is_text(id)) ids.push_back(id->get<std::string>());
    }
    return ids;
}

std::optional<std::string> check_route_component(const std::vector<std::string>& ids, const json& entry) {
    if (!entry.is_object()) return "non-object route entry";
    const json* component = member(entry, "component");
    if (!is_text(component) || component->get_ref<const std::string&>().empty())
        return "route missing `component:` field";
    // With no known ids there is nothing to compare the name with, so any non-empty name is
    // accepted.
    if (ids.empty()) return std::nullopt;
    const std::string& name = component->get_ref<const std::string&>();
    for (const auto& id : ids)
        if (id == name) return std::nullopt;
    return "route references unknown component `" + name + "` (known: " + bracketed_names(ids) + ")";
}

// Built on first use and shared afterwards. The order is the one shown in the failure message of
// code_host_failure.
const std::vector<std::string>& code_host_domains() {
    static const std::vector<std::string> domains = {
        "github.com",    "gitlab.com",    "bitbucket.org",   "codeberg.org", "sr.ht",
        "gitea.com",     "launchpad.net", "sourceforge.net", "framagit.org", "notabug.org",
    };
    return domains;
}

namespace {

// The host a URL parser finds in the text, if the text is a URL with one.
std::optional<std::string> url_host(const std::string& text) {
    // The handle is released on every return path. `CURLU_NON_SUPPORT_SCHEME` lets links with
    // schemes curl cannot transfer, such as `ssh`, be parsed for their host all the same. Text
    // without a scheme is refused here and left to the caller's fallback.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    char* host = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return std::nullopt;
    // Host names compare without case, as URL parsers normalise them.
    std::string out = kl::ascii_lower(host);
    // The text was allocated by curl and must be freed with its own function, which is possible
    // only after the copy above.
    curl_free(host);
    if (out.empty()) return std::nullopt;
    return out;
}

// What stands before the path, query or fragment: when the text begins with
// a scheme, what follows its ":", the run of "/" and "\" after it included
// (parsers differ on how many slashes they need and on whether a backslash
// is one: "https:/evil.com\@github.com" is github.com to one, evil.com to
// another); else from its start. A "://" inside the path or query is no
// scheme.
std::string_view authority_part(std::string_view text) {
    const std::size_t colon = text.find(':');
    const auto scheme_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.';
    };
    // The colon must stand before any path, query or fragment and follow a letter-led run of
    // scheme characters. In `github.com/a:b` it comes after the slash, so the text is taken from
    // its start. `colon > 0` also guarantees that `text[0]` exists.
    if (colon != std::string_view::npos && colon > 0 && colon < text.find_first_of("/?#") &&
        ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')) &&
        std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), scheme_char)) {
        text.remove_prefix(colon + 1);
        // The end is searched for only past the leading slashes, or the first "/" of "//" would
        // end the authority at once. When nothing but slashes is left the search gives `npos`,
        // which `min` brings back to the text's length.
        return text.substr(0, text.find_first_of("/?#", std::min(text.size(), text.find_first_not_of("/\\"))));
    }
    return text.substr(0, text.find_first_of("/?#"));
}

// Returns why the value is not a link to a known code host, or nothing when it is. Surrounding
// whitespace is ignored for the decision, but messages quote the text as written.
std::optional<std::string> code_host_failure(const json& value) {
    if (!value.is_string()) return "non-string value cannot be a code host: " + compact_json(value);
    const std::string& raw = value.get_ref<const std::string&>();
    const std::string text(kl::eval::trim_unicode_whitespace(raw));
    if (text.empty()) return "cannot parse host from `" + raw + "`";
    // A backslash before the path is read by some URL parsers as the path's
    // start and by others as part of the user or host: the host cannot be
    // told, so the link is refused rather than judged by one reading.
    if (authority_part(text).find('\\') != std::string_view::npos) return "cannot parse host from `" + raw + "`";
    std::string host;
    // Text that curl does not parse, such as `github.com/team/repo`, is cut at the first "/", "?"
    // or "#", leaving `github.com` as the host.
    if (auto parsed = url_host(text)) host = *parsed;
    else host = text.substr(0, text.find_first_of("/?#"));
    if (host.empty()) return "cannot parse host from `" + raw + "`";
    std::string expected;
    for (const auto& domain : code_host_domains()) {
        if (host == domain) return std::nullopt;
        // A subdomain passes only if a dot stands right before the domain: `x.gitea.com` is
        // accepted, `xgitea.com` is not. The size test comes first, as it keeps the offsets below
        // from wrapping round.
        if (host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
            host[host.size() - domain.size() - 1] == '.')
            return std::nullopt;
        // The list for the message grows as domains are ruled out, so it is complete exactly when
        // the loop ends without a match.
        if (!expected.empty()) expected += ", ";
        expected += domain;
    }
    return "host `" + host + "` is not a known code host (expected one of: " + expected + ")";
}

// What is counted depends on how many values matched. One matched list of three items counts 3,
// and one scalar, null included, counts 1; two matched lists count 2 whatever they hold, because
// then the matches themselves are the items.
std::uint64_t count_of(const std::vector<RuleMatch>& matches) {
    if (matches.size() != 1) return matches.size();
    const json& v = *matches.front().value;
    return v.is_array() || v.is_object() ? v.size() : 1;
}

std::string count_message(std::string_view bound, std::uint64_t n, std::uint64_t count) {
    return "expected " + std::string(bound) + " " + std::to_string(n) + " item(s), found " + std::to_string(count);
}

// Works in two ways. If every match is a boolean, exactly one must be true: false, true, false
// passes, and a lone false fails with "found 0". Otherwise there must be a single match, and if
// that is a list or mapping it must have one element.
std::optional<std::string> exactly_one_failure(const std::vector<RuleMatch>& matches) {
    const std::size_t n = matches.size();
    if (n == 0) return "expected exactly one, found 0";
    // Stays true for an empty match list too, which is why zero matches are dealt with beforehand.
    bool all_bool = true;
    std::size_t trues = 0;
    for (const auto& m : matches) {
        if (!m.value->is_boolean()) all_bool = false;
        else if (m.value->get<bool>()) ++trues;
    }
    if (all_bool) {
        if (trues == 1) return std::nullopt;
        return "expected exactly one, found " + std::to_string(trues);
    }
    if (n > 1) return "expected exactly one, found " + std::to_string(n);
    const json& v = *matches.front().value;
    if ((v.is_array() || v.is_object()) && v.size() != 1) return "expected exactly one, found " + std::to_string(v.size());
    return std::nullopt;
}

// One entry must meet the whole `spec` by itself; keys spread over several entries do not add up.
std::optional<std::string> must_contain_failure(const std::vector<RuleMatch>& matches, const json& spec) {
    if (matches.empty()) return "expected container to include keys, but path missing";
    if (matches.size() > 1) {
        for (const auto& m : matches)
            if (matches_key_spec(*m.value, spec)) return std::nullopt;
        return "no entry matches required keys " + key_list(spec);
    }
    // A lone match may be the list itself or a single entry, so a list is searched item by item
    // and anything else is tested directly.
    const json& v = *matches.front().value;
    if (v.is_array()) {
        for (const auto& item : v)
            if (matches_key_spec(item, spec)) return std::nullopt;
    } else if (matches_key_spec(v, spec)) {
        return std::nullopt;
    }
    return "missing required keys " + key_list(spec);
}

// Every match must be text that the pattern is found in; it is a search, so only `^` and `$` tie
// it to the ends. No matches at all passes.
std::optional<std::string> regex_failure(const std::vector<RuleMatch>& matches, const std::string& pattern) {
    // Compiled once, before the loop, so a broken pattern is reported even when nothing matched.
    RE2 re(pattern, RE2::Quiet);
    if (!re.ok()) return "invalid regex `" + pattern + "`: " + re.error();
    for (const auto& m : matches) {
        if (!m.value->is_string()) return "non-string value cannot match regex `" + pattern + "`";
        const std::string& text = m.value->get_ref<const std::string&>();
        if (!RE2::PartialMatch(text, re)) return "value `" + text + "` does not match regex `" + pattern + "`";
    }
    return std::nullopt;
}

// Compares totals only: with three components and two non-null matches the message says "1 of 3".
// It does not tell which component lacks the field. A template without components has nothing to
// fail.
std::optional<std::string> per_component_failure(const std::vector<RuleMatch>& matches, const json& root) {
    const json* components = member(root, "components");
    if (!components || !components->is_array() || components->empty()) return std::nullopt;
    const std::size_t total = components->size();
    std::size_t present = 0;
    for (const auto& m : matches)
        if (!m.value->is_null()) ++present;
    // This test also keeps the unsigned subtraction below from going under zero when there are
    // more matches than components.
    if (present >= total) return std::nullopt;
    return std::to_string(total - present) + " of " + std::to_string(total) + " component(s) missing the required field";
}

std::optional<std::string> route_component_failure(const std::vector<RuleMatch>& matches, const json& root) {
    const json* components = member(root, "components");
    // Without `components` the id list is empty, which turns off the unknown-name check, yet each
    // route must still carry a `component`.
    const std::vector<std::string> ids = components ? component_ids(*components) : std::vector<std::string>{};
    for (const auto& m : matches) {
        // The rule's path may lead to the route list as a whole or to the single routes; both
        // forms are accepted.
        if (m.value->is_array()) {
            for (const auto& route : *m.value)
                if (auto failure = check_route_component(ids, route)) return failure;
        } else if (auto failure = check_route_component(ids, *m.value)) {
            return failure;
        }
    }
    return std::nullopt;
}

}  // namespace

// Fails only when the whole condition holds and the matched value is falsy. The keys of the
// condition are looked up in the match's `context`, not in the matched value, and all of them must
// hold, so the first one that does not ends the check without a failure.
std::optional<std::string> should_be_true_if_failure(const json& condition, const RuleMatch& match,
                                                     std::string_view rule_path) {
    if (!condition.is_object()) return std::nullopt;
    for (auto it = condition.begin(); it != condition.end(); ++it) {
        const json* actual = member(*match.context, it.key());
        // An absent key makes the condition unmet whatever its operator is; no operator gets to
        // see it.
        if (!actual) return std::nullopt;
        const json& spec = *it;
        // A mapping is always read as operators here, unlike in matches_key_spec, so every key in
        // it must be an operator that holds. Anything else is compared for equality.
        if (spec.is_object()) {
            for (auto op = spec.begin(); op != spec.end(); ++op)
                if (!condition_operator_holds(op.key(), *op, *actual, ConditionUse::should_be_true_if))
                    return std::nullopt;
        } else if (!json_equal(*actual, spec)) {
            return std::nullopt;
        }
    }
    if (json_truthy(*match.value)) return std::nullopt;
    return "value at `" + std::string(rule_path) + "` should be truthy when condition " + compact_json(condition) +
           " holds, got " + compact_json(*match.value);
}

// `matches` are the values found at `rule_path`, and `root` is used just by the two keywords that
// need the component list. The result is empty when the predicate holds, otherwise the message for
// the finding.
std::optional<std::string> evaluate_predicate(const Predicate& p, const std::vector<RuleMatch>& matches,
                                              const json& root, std::string_view rule_path) {
    const std::size_t n = matches.size();
    // False on an empty match list. Keywords that forbid something therefore pass when nothing
    // matched, while those that must find something fail.
    auto any_of = [&](auto&& test) {
        for (const auto& m : matches)
            if (test(*m.value)) return true;
        return false;
    };
    // True for no matches as well as for nulls only, so a key written with a null value counts as
    // not existing.
    auto all_null = [&] { return !any_of([](const json& v) { return !v.is_null(); }); };
    const json& operand = p.operand.get();
    switch (p.keyword) {
        case Keyword::must_exist:
            // `must_exist: false` turns the test round and then differs from `not_exists` only in
            // its message.
            if (p.flag) return all_null() ? std::optional<std::string>("expected value to exist") : std::nullopt;
            return all_null() ? std::nullopt : std::optional<std::string>("expected value to NOT exist");
        case Keyword::not_exists:
            return all_null() ? std::nullopt : std::optional<std::string>("expected path to not exist");
        case Keyword::min_count:
            if (count_of(matches) >= p.count) return std::nullopt;
            return count_message("at least", p.count, count_of(matches));
        case Keyword::max_count:
            if (count_of(matches) <= p.count) return std::nullopt;
            return count_message("at most", p.count, count_of(matches));
        case Keyword::exactly:
            if (count_of(matches) == p.count) return std::nullopt;
            return count_message("exactly", p.count, count_of(matches));
        case Keyword::exactly_one: return exactly_one_failure(matches);
        case Keyword::must_contain: return must_contain_failure(matches, operand);
        case Keyword::must_contain_type:
            // The search below would fail on no matches too; testing first gives a message that
            // names the empty path as the cause.
            if (n == 0) return "expected entry with type `" + p.text + "` but path empty";
            if (any_of([&](const json& v) { return entry_has_type(v, p.text); })) return std::nullopt;
            return "no entry with type `" + p.text + "` found";
        case Keyword::must_contain_value:
            if (any_of([&](const json& v) { return value_contains(v, operand); })) return std::nullopt;
            return "no entry containing value " + compact_json(operand) + " found";
        case Keyword::must_not_contain:
            if (any_of([&](const json& v) { return matches_key_spec(v, operand); }))
                return "must not contain keys " + key_list(operand);
            return std::nullopt;
        case Keyword::equals:
            // Needed because the test below looks for a value that differs, and with no values it
            // would find none and let the predicate pass.
            if (n == 0) return "no values to compare against equals";
            if (any_of([&](const json& v) { return !json_equal(v, operand); }))
                return "expected value to equal " + compact_json(operand);
            return std::nullopt;
        case Keyword::not_value:
            if (any_of([&](const json& v) { return json_equal(v, operand); }))
                return "value must not be " + compact_json(operand);
            return std::nullopt;
        case Keyword::one_of:
            // Same reason as for `equals`: without this, an empty match list would count as
            // allowed.
            if (n == 0) return "no values for one_of check";
            if (any_of([&](const json& v) { return !contains_equal(operand, v); })) return "value not in allowed set";
            return std::nullopt;
        case Keyword::regex: return regex_failure(matches, p.text);
        case Keyword::warn_if_present:
            // An empty list or mapping declares nothing: `routes: []` is how
            // a template says it has none.
            if (!any_of([](const json& v) { return !v.is_null() && !((v.is_array() || v.is_object()) && v.empty()); }))
                return std::nullopt;
            return std::optional<std::string>("value is present (warn-if-present)");
        case Keyword::must_be_code_host:
            if (!p.flag) return std::nullopt;
            for (const auto& m : matches)
                if (auto failure = code_host_failure(*m.value)) return failure;
            return std::nullopt;
        case Keyword::should_be_true_if:
            for (const auto& m : matches)
                if (auto failure = should_be_true_if_failure(operand, m, rule_path)) return failure;
            return std::nullopt;
        case Keyword::must_exist_per_component:
            return p.flag ? per_component_failure(matches, root) : std::nullopt;
        case Keyword::each_route_references_component:
            return p.flag ? route_component_failure(matches, root) : std::nullopt;
        // An unsupported rule key fails visibly, so a rule that is not checked cannot look as if
        // it had passed.
        case Keyword::unsupported: return "rule key not yet implemented: " + p.text;
    }
    // Reached only by a keyword value that no case above lists, since every case returns.
    return std::nullopt;
}

}  // namespace kl::validator
