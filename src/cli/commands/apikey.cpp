/*
 * Lists, creates, shows, rotates and revokes API keys held in the store under `ctx.roots.state`.
 * The `fields` templates bind command-line arguments to plain structs, and each `run_` method
 * turns one struct into an `Answer`, as JSON or as text. A new key is encrypted by `new_key`
 * before it is stored, so its plaintext lives only in a local string on its way to the output.
 * Commands that change the store or reveal a value append an audit event before they build their
 * answer. Scopes pass through `terminal_safe` for human output, while JSON carries them as stored.
 */
#include "cli/commands/apikey.hpp"

#include <fmt/core.h>
#include <limits>
#include <nlohmann/json.hpp>

#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "core/utf8.hpp"
#include "output/style.hpp"
#include "prompt/prompt.hpp"
#include "eval/random.hpp"
#include "eval/text.hpp"
#include "secrets/apikey_store.hpp"

namespace kl::cli {

// Templated on the builder, so whatever type walks these arguments meets the same names and help
// texts. Which overload runs depends on the args struct alone.
template <class B>
void fields(B& b, apikey::ListArgs& r) {
    b.field(r.scope, option("scope").with_help("Filter by scope (exact match)"));
    b.field(r.include_revoked, option("include_revoked").with_help("Include revoked keys in the output"));
    b.field(r.json, option("json").with_help(kJsonHelp));
}

template <class B>
void fields(B& b, CreateArgs& r) {
    b.field(r.scope, option("scope").with_help("Scope label (e.g. `qvr-vorn`, `gitops`)"));
    // Kept as raw text here; `ttl_expiry` parses it when `run_create` runs, so a malformed TTL is
    // reported by the command itself.
    b.field(r.ttl, option("ttl").with_help("Time-to-live (e.g. `30d`, `12h`, `45m`, `90s`). Omit for no expiry"));
    b.field(r.json, option("json").with_help(kJsonHelp));
}

template <class B>
void fields(B& b, ShowArgs& r) {
    b.field(r.id, positional("id").with_help("API key id (full UUID or 8-char prefix)"));
    b.field(r.reveal, option("reveal").with_help("Reveal the plaintext value. Requires confirmation"));
    // Read only when `--reveal` is also given; on its own it changes nothing.
    b.field(r.yes, option("yes").with_help("Confirm `--reveal` non-interactively (required in non-TTY)"));
    b.field(r.json, option("json").with_help(kJsonHelp));
}

template <class B>
void fields(B& b, RotateArgs& r) {
    b.field(r.id, positional("id").with_help("API key id to rotate (full UUID or 8-char prefix)"));
    b.field(r.json, option("json").with_help(kJsonHelp));
}

template <class B>
void fields(B& b, RevokeArgs& r) {
    b.field(r.id, positional("id").with_help("API key id to revoke (full UUID or 8-char prefix)"));
    b.field(r.json, option("json").with_help(kJsonHelp));
}

KL_CLI_ARGS(apikey::ListArgs);
KL_CLI_ARGS(CreateArgs);
KL_CLI_ARGS(ShowArgs);
KL_CLI_ARGS(RotateArgs);
KL_CLI_ARGS(RevokeArgs);

namespace apikey {

namespace {

using kl::secrets::ApiKey;
using kl::time::Timestamp;
using Json = nlohmann::json;  // keys in byte order, as every document wants them

// "2025-06-01 08:15:30" (list) and with " UTC" (create, show).
std::string list_time(Timestamp t) {
    // The first 19 characters of an RFC 3339 time run up to the seconds, so any fraction and the
    // zone are dropped. Index 10 is the `T` between date and time.
    std::string text = kl::time::rfc3339(t).substr(0, 19);
    text[10] = ' ';
    return text;
}
std::string long_time(Timestamp t) { return list_time(t) + " UTC"; }

// An unset time becomes an explicit null, so the JSON documents keep the same keys whether or not
// the time is set.
Json time_or_null(const std::optional<kl::secrets::UtcTime>& t) {
    return t ? Json(kl::time::rfc3339(t->at)) : Json(nullptr);
}

// Any status other than the two tested here comes out green, so a new status needs its own branch
// if it should stand out.
std::string coloured_status(const std::string& status) {
    if (status == "revoked") return style::red(status);
    if (status == "expired") return style::yellow(status);
    return style::green(status);
}

// The block that shows a new key's plaintext, the only time it is shown.
std::string value_shown_once(std::string_view heading, const std::string& value) {
    return "\n" + style::bold(style::yellow(heading)) + "\n  " + style::dimmed(value) + "\n";
}

// The document as the --json output shows it: indented by two spaces.
Answer json_answer(const Json& doc) { return Answer::text(doc.dump(2) + "\n"); }

// What `show` prints in place of a value it does not reveal: three letters
// or digits of each end of the stored (encrypted) text, never anything of
// the plaintext.
std::string mask_of(const std::string& value_enc) {
    // Works on the ciphertext text and drops punctuation first: a stored `ab+c/12=xyz` shrinks to
    // `abc12xyz` and is shown as `abc***xyz`.
    std::string alnum;
    for (char c : value_enc) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) alnum.push_back(c);
    }
    // With fewer than six characters the two ends would overlap, so nothing is shown. Exactly six,
    // such as `abc123`, gives `abc***123`.
    if (alnum.size() < 6) return "***";
    return fmt::format("{}***{}", alnum.substr(0, 3), alnum.substr(alnum.size() - 3));
}

// A new record for `scope`, its value encrypted; the plaintext in `value`.
ApiKey new_key(Context& ctx, const std::string& scope, const std::optional<kl::secrets::UtcTime>& expires,
               std::string& value, const char* encrypt_context) {
    // Only builds the record; the caller must insert it. The plaintext leaves through `value`
    // because the record holds just the encrypted form, and `encrypt_context` lets create and
    // rotate word a failure differently.
    ApiKey key;
    key.id.text = eval::random_uuid();
    value = kl::secrets::generate_api_key_value();
    key.value_enc = with_context(encrypt_context, [&] { return kl::secrets::encrypt_api_key_value(ctx.roots.state, value); });
    key.scope = scope;
    key.created_at.at = ctx.clock();
    key.expires_at = expires;
    return key;
}

// The key as read back after a change, or `message` naming it.
ApiKey read_back(Context& ctx, const std::string& id, const std::string& message) {
    // Reading again gives the caller what the store now holds, such as the revocation time, which
    // the copy fetched before the change lacks.
    auto key = kl::secrets::get_api_key_by_id(ctx.roots.state, id);
    if (!key) throw Error(message);
    return std::move(*key);
}

// Carries neither the value nor its mask. Callers pass a record from `read_back`, so `revoked_at`
// is the stored time.
Json revoked_view(const ApiKey& key) {
    return Json{{"id", key.id.text},
                {"revoked", key.revoked},
                {"revoked_at", time_or_null(key.revoked_at)},
                {"scope", key.scope},
                {"short_id", kl::secrets::api_key_short_id(key)}};
}

// Asks for the word yes on the terminal; false on any other answer.
bool confirm_reveal(Context& ctx, const ApiKey& key) {
    const std::string question =
        fmt::format("About to reveal plaintext for API key {} (scope: {}). Type `yes` to confirm: ",
                    kl::secrets::api_key_short_id(key), terminal_safe(key.scope));
    // Stays empty if input closes before a line is read, which then compares unequal to `yes` and
    // counts as a refusal. Other failures, including the UTF-8 error thrown inside the same `try`,
    // are rethrown with context. End of input is recognised by its exact message text, so that
    // wording must stay in step with the prompt code.
    std::string answer;
    try {
        answer = ctx.prompt->typed_line(question);
        // The answer is read as text.
        if (!is_valid_utf8(answer)) throw Error("stream did not contain valid UTF-8");
    } catch (const Error& e) {
        // End of input is an answer like any other that is not yes.
        if (e.message() != "input closed") throw Error(e).context("failed to read stdin");
    }
    std::string word(trim_unicode_whitespace(answer));
    // The cast to unsigned char is needed because `tolower` is undefined for negative values,
    // which bytes above 127 can be. After trimming and lowering, ` YES ` is accepted, but `y` is
    // not.
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word == "yes";
}

}  // namespace

// Splits the text into a number and a one-character unit, then checks number, sign, unit and range
// in that order. `30d` becomes 30 × 86400 = 2,592,000 seconds after `now`. The order decides the
// message: `1.5h` is an invalid number, `-5x` is negative, and `30` without a unit is read as the
// number 3 with the unknown unit `0`.
Timestamp ttl_expiry(std::string_view ttl, Timestamp now) {
    // Lower-cased in full, as the unit message quotes it: `5É` names `é`.
    const std::string text = eval::to_lower(trim_unicode_whitespace(ttl));
    // Also catches input of nothing but whitespace. The `text.size() - 1` below would wrap around
    // on an empty string.
    if (text.empty()) throw Error("--ttl cannot be empty");
    // The unit is the last character, however many bytes it takes: `5é`
    // names the unit `é`, not a number ending in half of it.
    std::size_t unit_at = text.size() - 1;
    // Steps back over UTF-8 continuation bytes, those of the form 10xxxxxx, and stops at four
    // bytes because no UTF-8 character is longer.
    while (unit_at > 0 && text.size() - unit_at < 4 && (static_cast<unsigned char>(text[unit_at]) & 0xC0) == 0x80)
        --unit_at;
    // If the bytes found do not decode to one character reaching exactly to the end, the last byte
    // alone is the unit. Otherwise a stray continuation byte after `5` would pull the digit into
    // the unit.
    if (decode_utf8_char(text, unit_at).length != text.size() - unit_at) unit_at = text.size() - 1;
    const std::string_view unit = std::string_view(text).substr(unit_at);
    const std::string_view number = std::string_view(text).substr(0, unit_at);
    // An optional sign, then at least one digit, all within 64 bits.
    const auto invalid = [&] { return Error(fmt::format("invalid TTL number in `{}`", terminal_safe(ttl))); };
    std::size_t pos = !number.empty() && (number[0] == '+' || number[0] == '-') ? 1 : 0;
    // Rejects a missing number, as in `d`, and a lone sign, as in `+d`.
    if (pos == number.size()) throw invalid();
    const bool negative = number[0] == '-';
    std::uint64_t magnitude = 0;
    for (; pos < number.size(); ++pos) {
        const char c = number[pos];
        if (c < '0' || c > '9') throw invalid();
        // Builds the value digit by digit, so `30` goes 3, then 3 × 10 + 0. Without the overflow
        // checks a very long number would wrap to a small one and pass as a short TTL.
        if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
            __builtin_add_overflow(magnitude, static_cast<std::uint64_t>(c - '0'), &magnitude))
            throw invalid();
    }
    // A negative number may be one larger in magnitude, as in a signed 64-bit integer.
    // `-9223372036854775808s` is therefore reported as negative, not as an invalid number.
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    if (magnitude > limit) throw invalid();
    // `-0d` passes and means the same as `0d`: an expiry equal to `now`.
    if (negative && magnitude != 0) throw Error(fmt::format("TTL must be non-negative, got `{}`", terminal_safe(ttl)));
    std::int64_t unit_seconds = 0;
    if (unit == "s") unit_seconds = 1;
    else if (unit == "m") unit_seconds = 60;
    else if (unit == "h") unit_seconds = 3600;
    else if (unit == "d") unit_seconds = 86400;
    else throw Error(fmt::format("unknown TTL unit `{}` (expected s, m, h, or d)", terminal_safe(unit)));
    std::int64_t seconds = 0;
    // The cast cannot change the value, since a magnitude that gets this far fits a signed 64-bit
    // integer. The product may not: `200000000000000d` overflows here.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(magnitude), unit_seconds, &seconds)) throw Error("TTL overflow");
    const std::int64_t now_ns = now.time_since_epoch().count();
    // Whole seconds left before the nanosecond count of `now` would exceed 64 bits. With `now` at
    // 1,750,000,000 seconds that is about 7.47 billion, so `100000d`, or 8.64 billion seconds, is
    // refused instead of overflowing in the addition.
    const std::int64_t room_s = (std::numeric_limits<std::int64_t>::max() - now_ns) / 1'000'000'000;
    if (seconds > room_s) throw Error("TTL overflow");
    return now + std::chrono::seconds(seconds);
}

Answer run_list(Context& ctx, const ListArgs& args) {
    const auto keys = with_context("failed to load API key store",
                                   [&] { return kl::secrets::load_api_key_store(ctx.roots.state); });
    // Points into `keys`, which must stay alive and unchanged until the output is built. Store
    // order is kept.
    std::vector<const ApiKey*> shown;
    for (const ApiKey& k : keys) {
        if (k.revoked && !args.include_revoked) continue;
        // Compares the whole scope, case included and without trimming.
        if (args.scope && k.scope != *args.scope) continue;
        shown.push_back(&k);
    }
    // Handled before the empty check, so a JSON caller with no matches gets an empty `keys` array,
    // not the sentence meant for people.
    if (args.json) {
        Json list = Json::array();
        for (const ApiKey* k : shown) {
            list.push_back(Json{{"created_at", kl::time::rfc3339(k->created_at.at)},
                                {"expires_at", time_or_null(k->expires_at)},
                                {"id", k->id.text},
                                {"last_used_at", time_or_null(k->last_used_at)},
                                {"revoked", k->revoked},
                                {"revoked_at", time_or_null(k->revoked_at)},
                                {"scope", k->scope},
                                {"short_id", kl::secrets::api_key_short_id(*k)}});
        }
        return json_answer(Json{{"keys", std::move(list)}});
    }
    if (shown.empty()) {
        return Answer::text("No API keys found.\n");
    }
    const auto row = [](std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                        std::string_view e) {
        // The last column is left unpadded, so the colour codes in the status cannot shift the
        // columns.
        return style::pad_right(a, 10) + "  " + style::pad_right(b, 16) + "  " + style::pad_right(c, 25) + "  " +
               style::pad_right(d, 25) + "  " + std::string(e) + "\n";
    };
    std::string text = row("ID", "SCOPE", "CREATED", "LAST USED", "STATUS");
    // Read once, so every row's status is judged at the same moment.
    const Timestamp now = ctx.clock();
    for (const ApiKey* k : shown) {
        text += row(kl::secrets::api_key_short_id(*k), terminal_safe(k->scope), list_time(k->created_at.at),
                    k->last_used_at ? list_time(k->last_used_at->at) : "—",
                    coloured_status(kl::secrets::api_key_status(*k, now)));
    }
    return Answer::text(text);
}

Answer run_create(Context& ctx, const CreateArgs& args) {
    // Trimming serves only this test; the scope is stored as given, and surrounding spaces must
    // then be matched by `list --scope`.
    if (trim_unicode_whitespace(args.scope).empty()) throw Error("--scope cannot be empty");
    std::optional<kl::secrets::UtcTime> expires;
    // Parsed before a key is generated, so a bad TTL leaves the store untouched. Without one,
    // `expires` stays empty and is shown as `never`, or null in JSON.
    if (args.ttl) expires = kl::secrets::UtcTime{ttl_expiry(*args.ttl, ctx.clock())};
    std::string value;
    const ApiKey key = new_key(ctx, args.scope, expires, value, "failed to encrypt API key value");
    with_context("failed to persist API key", [&] { kl::secrets::insert_api_key(ctx.roots.state, key); });
    // The value is shown only once its creation is on the audit log.
    kl::secrets::append_apikey_audit_event(ctx.roots.state, "create", key.id.text, key.scope, {}, ctx.clock());
    if (args.json) {
        return json_answer(Json{{"created_at", kl::time::rfc3339(key.created_at.at)},
                                {"expires_at", time_or_null(key.expires_at)},
                                {"id", key.id.text},
                                {"scope", key.scope},
                                {"value", value}});
    }
    std::string text = fmt::format("{} {} (scope: {})\n", style::green("Created API key"),
                                   style::dimmed(kl::secrets::api_key_short_id(key)), terminal_safe(key.scope));
    text += key.expires_at ? fmt::format("  Expires: {}\n", long_time(key.expires_at->at)) : "  Expires: never\n";
    text += value_shown_once("Save this value now — it will never be shown again:", value);
    return Answer::text(text);
}

Answer run_show(Context& ctx, const ShowArgs& args) {
    const ApiKey key = kl::secrets::find_api_key(ctx.roots.state, args.id);
    const std::string short_id = kl::secrets::api_key_short_id(key);
    bool revealed = false;
    std::string value;
    std::string refusal;  // the operator's no, told on stderr
    if (args.reveal) {
        bool confirmed = args.yes;
        if (!confirmed) {
            // Stdin alone decides: with stderr sent to a log the operator
            // still types the answer at the terminal.
            if (!ctx.prompt->stdin_terminal())
                throw Error(fmt::format("refusing to reveal API key {} without --yes in non-interactive mode", short_id));
            // A refusal is not an error: the command goes on to print the record with its masked
            // value and sends the refusal to stderr. This holds with `--json` too, where
            // `revealed` is false.
            confirmed = confirm_reveal(ctx, key);
            if (!confirmed) refusal = "Aborted — value not revealed.\n";
        }
        // Decryption comes first, so a value that cannot be decrypted leaves no reveal event, and
        // the event is written before the plaintext reaches an answer.
        if (confirmed) {
            value = with_context("failed to decrypt API key value",
                                 [&] { return kl::secrets::decrypt_api_key_value(ctx.roots.state, key.value_enc); });
            kl::secrets::append_apikey_audit_event(ctx.roots.state, "reveal", key.id.text, key.scope, {}, ctx.clock());
            revealed = true;
        }
    }
    if (!revealed) value = mask_of(key.value_enc);
    if (args.json) {
        return json_answer(Json{{"created_at", kl::time::rfc3339(key.created_at.at)},
                                {"expires_at", time_or_null(key.expires_at)},
                                {"id", key.id.text},
                                {"last_used_at", time_or_null(key.last_used_at)},
                                {"revealed", revealed},
                                {"revoked", key.revoked},
                                {"revoked_at", time_or_null(key.revoked_at)},
                                {"scope", key.scope},
                                {"short_id", short_id},
                                {"value", value}})
            .on_stderr(refusal);
    }
    std::string text = fmt::format("ID:         {}\nShort ID:   {}\nScope:      {}\nCreated:    {}\n", key.id.text,
                                   short_id, terminal_safe(key.scope), long_time(key.created_at.at));
    // Unset times drop their line from the text, whereas the JSON form gives them as null.
    if (key.last_used_at) text += fmt::format("Last used:  {}\n", long_time(key.last_used_at->at));
    if (key.expires_at) text += fmt::format("Expires:    {}\n", long_time(key.expires_at->at));
    text += fmt::format("Status:     {}\n", coloured_status(kl::secrets::api_key_status(key, ctx.clock())));
    text += fmt::format("Value:      {}\n", value);
    return Answer::text(text).on_stderr(refusal);
}

Answer run_rotate(Context& ctx, const RotateArgs& args) {
    const ApiKey old = kl::secrets::find_api_key(ctx.roots.state, args.id);
    const std::string old_short = kl::secrets::api_key_short_id(old);
    if (old.revoked) throw Error(fmt::format("cannot rotate a revoked key ({})", old_short));
    // The successor is stored before the old key is revoked, so a failure
    // half-way never leaves the scope without a usable key. It keeps the
    // old expiry: rotating never extends a key's validity.
    std::string value;
    const ApiKey fresh = new_key(ctx, old.scope, old.expires_at, value, "failed to encrypt new API key value");
    with_context("failed to persist new key", [&] { kl::secrets::insert_api_key(ctx.roots.state, fresh); });
    with_context(fmt::format("failed to revoke old key {}", old_short),
                 [&] { return kl::secrets::revoke_api_key_by_id(ctx.roots.state, old.id.text, ctx.clock()); });
    // Filed under the new key's id, with `old_id` linking it to the key it replaces.
    kl::secrets::append_apikey_audit_event(ctx.roots.state, "rotate", fresh.id.text, fresh.scope,
                                           {{"old_id", old.id.text}}, ctx.clock());
    // `old` was copied before the revocation and still says it is not revoked, so the `before`
    // part of the JSON needs this fresh copy.
    const ApiKey after_old = read_back(ctx, old.id.text, fmt::format("old key vanished after revoke: {}", old.id.text));
    const std::string new_short = kl::secrets::api_key_short_id(fresh);
    if (args.json) {
        return json_answer(Json{{"after",
                                 Json{{"created_at", kl::time::rfc3339(fresh.created_at.at)},
                                      {"expires_at", time_or_null(fresh.expires_at)},
                                      {"id", fresh.id.text},
                                      {"scope", fresh.scope},
                                      {"short_id", new_short},
                                      {"value", value}}},
                                {"before", revoked_view(after_old)}});
    }
    std::string text = fmt::format("{} (old: {}, new: {}, scope: {})\n", style::green("Rotated API key"), old_short,
                                   style::dimmed(new_short), terminal_safe(fresh.scope));
    text += value_shown_once("New value (save now — never shown again):", value);
    return Answer::text(text);
}

Answer run_revoke(Context& ctx, const RevokeArgs& args) {
    const ApiKey key = kl::secrets::find_api_key(ctx.roots.state, args.id);
    const std::string short_id = kl::secrets::api_key_short_id(key);
    if (key.revoked) throw Error(fmt::format("API key {} is already revoked", short_id));
    // Another process may have revoked it since it was read.
    if (!with_context(fmt::format("failed to revoke {}", short_id),
                      [&] { return kl::secrets::revoke_api_key_by_id(ctx.roots.state, key.id.text, ctx.clock()); }))
        throw Error(fmt::format("API key {} is already revoked", short_id));
    // Reached only when this call did the revoking, so a process that loses the race adds no
    // second event.
    kl::secrets::append_apikey_audit_event(ctx.roots.state, "revoke", key.id.text, key.scope, {}, ctx.clock());
    const ApiKey after = read_back(ctx, key.id.text, fmt::format("key vanished after revoke: {}", key.id.text));
    if (args.json) {
        // The literal false is accurate because a key read as already revoked was turned away at
        // the start.
        return json_answer(Json{{"after", revoked_view(after)},
                                {"before", Json{{"id", key.id.text},
                                                {"revoked", false},
                                                {"scope", key.scope},
                                                {"short_id", short_id}}}});
    }
    return Answer::text(
        fmt::format("{} {} (scope: {})\n", style::green("Revoked API key"), style::dimmed(short_id), terminal_safe(key.scope)));
}

}  // namespace apikey

}  // namespace kl::cli
