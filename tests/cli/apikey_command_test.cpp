// `apikey list|create|show|rotate|revoke` through the built binary, on a
// temporary state root.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "cli/commands/apikey.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "core/terminal_safe.hpp"
#include "secrets/apikey_store.hpp"
#include "support/pty.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using kl::test::error_message;
using kl::test::file_mode;
using kl::test::TempDir;
using nlohmann::json;

namespace {

// The text must be a valid timestamp, as the result is used without a check.
kl::time::Timestamp at(const char* text) { return *kl::time::parse_rfc3339(text); }

// A file that does not exist reads as empty, so callers that must tell the two apart check
// `fs::exists` themselves.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One temporary state root and the ways to look at it. Each run is a new process, so whatever one
// command passes to the next goes through the files under this root.
struct StateRoot {
    TempDir root;

    kl::ProcessResult run(const std::vector<std::string>& args) const {
        return kl::test::run_kestrolane(args, {{"KESTROLANE_STATE_ROOT", root.path().string()}});
    }
    // A --json subcommand that must succeed; its document.
    json run_json(std::vector<std::string> args) const {
        // Callers give the subcommand and its options alone. The group name goes in front and
        // `--json` at the end.
        args.insert(args.begin(), "apikey");
        args.push_back("--json");
        const auto r = run(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
        return json::parse(r.out);
    }
    fs::path store() const { return kl::secrets::api_key_store_path(root.path()); }
    fs::path key_file() const { return kl::secrets::state_key_path(root.path()); }
    fs::path audit() const { return kl::secrets::apikey_audit_log_path(root.path()); }
    // The log holds one JSON document a line. A broken line throws from `parse` and fails the
    // test, and a log not yet written gives no lines.
    std::vector<json> audit_lines() const {
        std::vector<json> out;
        std::istringstream in(read(audit()));
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
    // Every file the key store has is owner-only.
    void expect_private_files() const {
        // Files not made yet are passed over, so this can be called at any point of a key's life.
        for (const fs::path& p : {store(), key_file(), audit()}) {
            if (fs::exists(p)) {
                EXPECT_EQ(file_mode(p), 0600u) << p;
            }
        }
    }
};

// `json` sorts its keys, so the expected lists are in byte order whatever order the program
// printed them in.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

}  // namespace

// The steps build on each other: one key is created, shown, revealed, rotated and revoked on the
// same root, and the audit counts are running totals. A new command in the middle that writes an
// audit line shifts the later counts and indexes.
TEST(ApikeyCommand, LifeCycleFromCreateToRevokeWithItsDocumentsAuditAndModes) {
    StateRoot s;
    EXPECT_EQ(s.run({"apikey", "list"}).out, "No API keys found.\n");
    EXPECT_EQ(s.run_json({"list"}), json::parse(R"({"keys":[]})"));
    EXPECT_FALSE(fs::exists(s.key_file())) << "listing never creates a key";

    // The blanks around "ci" are deliberate: the scope is kept exactly as given, and every later
    // document and line has to show them.
    const json created = s.run_json({"create", "--scope", " ci "});
    EXPECT_EQ(keys_of(created), (std::vector<std::string>{"created_at", "expires_at", "id", "scope", "value"}));
    EXPECT_EQ(created["scope"], " ci ");
    EXPECT_EQ(created["expires_at"], nullptr);
    const std::string id = created["id"], value = created["value"];
    // The short ID is the first eight characters of the full one. Commands accept either form.
    const std::string short_id = id.substr(0, 8);
    EXPECT_TRUE(RE2::FullMatch(value, "[A-Za-z0-9]{32}")) << value;
    EXPECT_EQ(read(s.store()).find(value), std::string::npos) << "the store never holds the plaintext";
    s.expect_private_files();
    ASSERT_EQ(s.audit_lines().size(), 1u);
    EXPECT_EQ(s.audit_lines()[0]["action"], "create");

    const auto listed = s.run({"apikey", "list"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    // The first 19 characters run from the year to the seconds, which drops the fraction and the
    // zone.
    const std::string created_text = created["created_at"].get<std::string>().substr(0, 19);
    std::string created_list = created_text;
    // Index 10 is the "T" between date and time: "2026-01-02T03:04:05" becomes "2026-01-02
    // 03:04:05", as the human lines print it.
    created_list[10] = ' ';
    // Cells are padded to the widths of the header: the ID 8+2, the scope 4+12, the creation time
    // 19+6, with two blanks between cells. The dash for "not used yet" is three bytes but one
    // column, so it takes 24 blanks to fill 25.
    EXPECT_EQ(listed.out, "ID          SCOPE             CREATED                    LAST USED                  STATUS\n" +
                              short_id + "  " + "  " + " ci " + std::string(12, ' ') + "  " +
                              created_list + std::string(6, ' ') + "  " + "—" + std::string(24, ' ') + "  active\n");

    // The mask comes from the stored text, not from the value.
    const std::string value_enc = kl::secrets::load_api_key_store(s.root.path())[0].value_enc;
    const json shown = s.run_json({"show", short_id});
    EXPECT_EQ(keys_of(shown), (std::vector<std::string>{"created_at", "expires_at", "id", "last_used_at", "revealed",
                                                         "revoked", "revoked_at", "scope", "short_id", "value"}));
    // Only its letters and digits count: the stored Base64 text may hold
    // "+" or "/" anywhere, and "=" at its end.
    std::string alnum;
    for (char c : value_enc)
        if (std::isalnum(static_cast<unsigned char>(c))) alnum.push_back(c);
    // With fewer than six characters the first three and the last three would overlap, and the
    // mask expected below would be a different one.
    ASSERT_GE(alnum.size(), 6u);
    // For example, a stored "ab+12/Zq=" leaves "ab12Zq" and gives "ab1***2Zq".
    EXPECT_EQ(shown["value"], alnum.substr(0, 3) + "***" + alnum.substr(alnum.size() - 3));
    EXPECT_EQ(shown["revealed"], false);
    const auto human = s.run({"apikey", "show", id});
    EXPECT_EQ(human.out, "ID:         " + id + "\nShort ID:   " + short_id + "\nScope:      " + " ci " +
                             "\nCreated:    " + created_list + " UTC\nStatus:     active\nValue:      " +
                             shown["value"].get<std::string>() + "\n");
    // Showing the mask discloses nothing, so the log still holds just the line from the create.
    EXPECT_EQ(s.audit_lines().size(), 1u);

    // Stdin is not a terminal here: no reveal without --yes, no audit line.
    const auto refused = s.run({"apikey", "show", short_id, "--reveal"});
    // Without a terminal there is nobody to ask, so this is an error with status 1. Declining the
    // question at a terminal ends with 0 instead.
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("refusing to reveal API key " + short_id + " without --yes in non-interactive mode"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(s.audit_lines().size(), 1u);

    const json revealed = s.run_json({"show", short_id, "--reveal", "--yes"});
    EXPECT_EQ(revealed["value"], value);
    EXPECT_EQ(revealed["revealed"], true);
    ASSERT_EQ(s.audit_lines().size(), 2u);
    EXPECT_EQ(s.audit_lines()[1]["action"], "reveal");
    // The log holds the full ID although the command was given the short one.
    EXPECT_EQ(s.audit_lines()[1]["id"], id);
    s.expect_private_files();

    // Rotating revokes the old key and makes a new one with the same scope. The plaintext is under
    // "after" only, as the exact key lists check.
    const json rotated = s.run_json({"rotate", id});
    EXPECT_EQ(keys_of(rotated["after"]),
              (std::vector<std::string>{"created_at", "expires_at", "id", "scope", "short_id", "value"}));
    EXPECT_EQ(keys_of(rotated["before"]), (std::vector<std::string>{"id", "revoked", "revoked_at", "scope", "short_id"}));
    EXPECT_EQ(rotated["before"]["id"], id);
    EXPECT_EQ(rotated["before"]["revoked"], true);
    EXPECT_EQ(rotated["after"]["scope"], " ci ");
    const std::string new_id = rotated["after"]["id"];
    ASSERT_EQ(s.audit_lines().size(), 3u);
    // One audit line covers both halves of a rotation: `id` is the successor and `old_id` the key
    // it replaced.
    EXPECT_EQ(keys_of(s.audit_lines()[2]),
              (std::vector<std::string>{"action", "actor", "id", "old_id", "scope", "timestamp"}));
    EXPECT_EQ(s.audit_lines()[2]["id"], new_id);
    EXPECT_EQ(s.audit_lines()[2]["old_id"], id);
    // The value handed out by the rotation is the one stored for the new key. This reveal, like
    // the one of the old key below, adds an audit line of its own.
    EXPECT_EQ(s.run_json({"show", new_id, "--reveal", "--yes"})["value"], rotated["after"]["value"]);
    s.expect_private_files();

    // A rotated key cannot be rotated again; the revoked key still reveals.
    const auto again = s.run({"apikey", "rotate", id});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find("cannot rotate a revoked key (" + short_id + ")"), std::string::npos) << again.err;
    EXPECT_EQ(s.run_json({"show", id, "--reveal", "--yes"})["value"], value);

    const auto revoked = s.run({"apikey", "revoke", new_id.substr(0, 8)});
    EXPECT_EQ(revoked.exit_code, 0) << revoked.err;
    EXPECT_EQ(revoked.out, "Revoked API key " + new_id.substr(0, 8) + " (scope:  ci )\n");
    // Measured here rather than written as a number, since the reveals above have added lines too.
    const auto lines_before = s.audit_lines().size();
    const std::string store_before = read(s.store());
    const auto twice = s.run({"apikey", "revoke", new_id});
    EXPECT_EQ(twice.exit_code, 1);
    EXPECT_NE(twice.err.find("API key " + new_id.substr(0, 8) + " is already revoked"), std::string::npos) << twice.err;
    // A refused revoke must leave no trace: no audit line, and a store that is the same byte for
    // byte, so the first revocation time is kept.
    EXPECT_EQ(s.audit_lines().size(), lines_before);
    EXPECT_EQ(read(s.store()), store_before);

    // Both keys are revoked by now, the old one through its rotation, and the plain list leaves
    // revoked keys out.
    EXPECT_EQ(s.run({"apikey", "list"}).out, "No API keys found.\n");
    const json all = s.run_json({"list", "--include-revoked"});
    ASSERT_EQ(all["keys"].size(), 2u);
    // The older key comes first, so the rotated key is at index 0 and its successor at 1.
    EXPECT_EQ(all["keys"][0]["id"], id);
    EXPECT_EQ(keys_of(all["keys"][0]), (std::vector<std::string>{"created_at", "expires_at", "id", "last_used_at",
                                                                 "revoked", "revoked_at", "scope", "short_id"}));
    s.expect_private_files();
}

TEST(ApikeyCommand, JsonRevokeDocumentAndScopeFilterAndExpiredKeys) {
    StateRoot s;
    const std::string a = s.run_json({"create", "--scope", "ci"})["id"];
    // A lifetime of zero ends at the moment of creation, which gives an expired key without any
    // waiting.
    const json expired = s.run_json({"create", "--scope", "ci", "--ttl", "0s"});
    s.run_json({"create", "--scope", "gitops", "--ttl", "30d"});
    // Scopes are compared with their case: "CI" finds nothing, while "ci" finds both keys, the
    // expired one included.
    EXPECT_EQ(s.run_json({"list", "--scope", "CI"})["keys"].size(), 0u);
    EXPECT_EQ(s.run_json({"list", "--scope", "ci"})["keys"].size(), 2u);
    EXPECT_NE(s.run({"apikey", "list"}).out.find("  expired\n"), std::string::npos);

    // The successor of an expired key is expired at once.
    const json rotated = s.run_json({"rotate", expired["id"]});
    // A rotation copies the expiry instead of starting the lifetime anew, so it cannot be used to
    // prolong a key.
    EXPECT_EQ(rotated["after"]["expires_at"], expired["expires_at"]);
    const auto list = s.run({"apikey", "list", "--scope", "ci"}).out;
    EXPECT_NE(list.find(rotated["after"]["short_id"].get<std::string>()), std::string::npos);
    // Three lines: the header, the key `a` and the successor. The expired key that was rotated is
    // revoked and no longer listed.
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 3) << list;

    const json revoked = s.run_json({"revoke", a});
    // The whole "before" object is compared, so a field added to it fails here, and so would a
    // plaintext or stored value slipping in.
    EXPECT_EQ(revoked["before"], json({{"id", a}, {"revoked", false}, {"scope", "ci"}, {"short_id", a.substr(0, 8)}}));
    EXPECT_EQ(revoked["after"]["revoked"], true);
    EXPECT_TRUE(kl::time::parse_rfc3339(revoked["after"]["revoked_at"].get<std::string>()));

    // Blanks alone count as empty, although blanks around a real scope are kept as they are.
    const auto blank = s.run({"apikey", "create", "--scope", "  "});
    EXPECT_EQ(blank.exit_code, 1);
    EXPECT_NE(blank.err.find("--scope cannot be empty"), std::string::npos) << blank.err;
    // The argument is trimmed to an empty prefix, which fits every ID. The 4 are the three keys
    // created and the successor, so the two revoked ones count as well.
    const auto ambiguous = s.run({"apikey", "show", " "});
    EXPECT_NE(ambiguous.err.find("ambiguous API key prefix `` matches 4 keys; pass the full UUID"), std::string::npos)
        << ambiguous.err;
}

TEST(ApikeyCommand, HumanCreateShowsTheValueOnceWithItsExpiry) {
    StateRoot s;
    const auto r = s.run({"apikey", "create", "--scope", "gitops", "--ttl", "12h"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The whole output has to match, so an extra line fails too. The two groups pick out the short
    // ID and the value for the reveal below.
    const RE2 layout(
        "Created API key ([0-9a-f]{8}) \\(scope: gitops\\)\n"
        "  Expires: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC\n"
        "\n"
        "Save this value now — it will never be shown again:\n"
        "  ([A-Za-z0-9]{32})\n");
    std::string short_id, value;
    ASSERT_TRUE(RE2::FullMatch(r.out, layout, &short_id, &value)) << r.out;
    // Revealing the key proves that the value printed at creation is the one that was stored, not
    // merely one of the right shape.
    const auto reveal = s.run({"apikey", "show", short_id, "--reveal", "--yes"});
    EXPECT_NE(reveal.out.find("Value:      " + value + "\n"), std::string::npos) << reveal.out;
    EXPECT_NE(reveal.out.find("Expires:    "), std::string::npos);
}

// A scope is outside text: every human line that shows it escapes its
// control characters, so a scope holding a terminal escape never reaches the
// terminal raw; the JSON documents keep it as stored.
TEST(ApikeyCommand, HumanLinesShowTheScopeWithItsControlCharactersEscaped) {
    StateRoot s;
    // An escape sequence that would turn a terminal's text red if it got there raw.
    const std::string scope = "x\x1b[31my";
    const std::string shown = kl::terminal_safe(scope);
    // Checks the helper first. If it left the escape in, the lines expected below would hold it as
    // well and prove nothing.
    ASSERT_EQ(shown.find('\x1b'), std::string::npos);
    const json created = s.run_json({"create", "--scope", scope});
    EXPECT_EQ(created["scope"], scope);
    const std::string id = created["id"];
    const auto human = s.run({"apikey", "create", "--scope", scope});
    std::string second;
    const json listed = json::parse(s.run({"apikey", "list", "--json"}).out);
    // The human output of the second create gives just the short ID, so its full ID is found as
    // the one in the list that is not the first key's.
    for (const auto& key : listed["keys"])
        if (key["id"] != id) second = key["id"];
    struct Case {
        std::vector<std::string> args;
        std::string line;  // a line the output holds
    };
    // The order matters: `id` is shown before it is revoked, and the rotation uses up the other
    // key, so each command meets a key it can still act on.
    const std::vector<Case> cases{
        {{"list"}, "  " + shown},
        {{"show", id}, "Scope:      " + shown + "\n"},
        {{"rotate", second}, ", scope: " + shown + ")\n"},
        {{"revoke", id}, " (scope: " + shown + ")\n"},
    };
    EXPECT_NE(human.out.find("(scope: " + shown + ")\n"), std::string::npos) << human.out;
    EXPECT_EQ(human.out.find('\x1b'), std::string::npos);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "apikey");
        const auto r = s.run(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    }
    // The question asked at a terminal before a reveal shows it escaped too.
    const json third = s.run_json({"create", "--scope", scope});
    // A new key, since by now the first one is revoked and the second has been rotated.
    const std::string short_id = third["id"].get<std::string>().substr(0, 8);
    const std::string question =
        "About to reveal plaintext for API key " + short_id + " (scope: " + shown + "). Type `yes` to confirm: ";
    const std::string binary = kl::test::kestrolane_binary();
    const fs::path log = s.root / "stderr.log";
    // Stdin and stdout are a terminal while stderr goes to the log file. The question can then be
    // compared exactly, free of the echo of the typed answer.
    auto p = kl::test::PtySession::exec(binary, {binary, "apikey", "show", short_id, "--reveal"},
                                        {{"KESTROLANE_STATE_ROOT", s.root.path().string()}, {"NO_COLOR", "1"}},
                                        log.string());
    // The log is polled until the question is there, for at most 60 seconds. Running out of time
    // is not an error here; the exact comparison at the end decides.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (kl::test::stderr_log_text(log).find("Type `yes` to confirm: ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A carriage return is what the Enter key sends to a terminal.
    p.type("no\r");
    EXPECT_EQ(p.finish(std::chrono::seconds(20)), 0) << p.screen();
    EXPECT_EQ(kl::test::stderr_log_text(log), question + "Aborted — value not revealed.\n");
}

TEST(ApikeyTtl, ReadsNumberAndUnitAndReportsEachFaultInOrder) {
    // A fixed starting time, so that each expiry is a constant: 30 days after 1 January is 31
    // January, and 90 seconds is 00:01:30.
    const auto now = at("2026-01-01T00:00:00Z");
    // The unit may be in either case, blanks around the text are dropped and a plus sign is
    // accepted. "-0d" passes because zero is not negative, whatever its sign.
    const std::pair<const char*, const char*> good[] = {
        {"30D", "2026-01-31T00:00:00Z"}, {" 12h ", "2026-01-01T12:00:00Z"}, {"45m", "2026-01-01T00:45:00Z"},
        {"+90s", "2026-01-01T00:01:30Z"}, {"0s", "2026-01-01T00:00:00Z"}, {"-0d", "2026-01-01T00:00:00Z"},
    };
    for (const auto& [ttl, want] : good) EXPECT_EQ(kl::time::rfc3339(kl::cli::apikey::ttl_expiry(ttl, now)), want) << ttl;
    // The last character is taken as the unit, so "12" has the unit "2" and "5" has no number at
    // all. A bad number is reported before a bad unit ("abcx"), and so is a negative one (" -5X
    // "), quoted with its blanks. Twenty nines do not fit a signed 64-bit number. The largest that
    // fits overflows once minutes become seconds. 99999999999999 days is about 8.64e18 seconds,
    // which would still fit, and is refused too.
    const std::pair<const char*, const char*> bad[] = {
        {"12", "unknown TTL unit `2` (expected s, m, h, or d)"},
        {"5X", "unknown TTL unit `x` (expected s, m, h, or d)"},
        {"5", "invalid TTL number in `5`"},
        {"d", "invalid TTL number in `d`"},
        {"abcx", "invalid TTL number in `abcx`"},
        {"1.5h", "invalid TTL number in `1.5h`"},
        {"99999999999999999999s", "invalid TTL number in `99999999999999999999s`"},
        {"-5d", "TTL must be non-negative, got `-5d`"},
        {" -5X ", "TTL must be non-negative, got ` -5X `"},
        {"99999999999999d", "TTL overflow"},
        {"9223372036854775807m", "TTL overflow"},
        {"   ", "--ttl cannot be empty"},
    };
    for (const auto& [ttl, message] : bad)
        EXPECT_EQ(error_message([&] { kl::cli::apikey::ttl_expiry(ttl, now); }), message) << ttl;

    // The binary answers with the same text and stores nothing.
    StateRoot s;
    // The lifetime is checked before the key is stored, so a bad one leaves no store behind.
    const auto r = s.run({"apikey", "create", "--scope", "ci", "--ttl", "99999999999999d"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("TTL overflow"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(s.store()));
}

// Each create reads the store, adds its key and writes it back. Without a lock held across these
// steps, two processes could start from the same content and one key would be lost.
TEST(ApikeyCommand, TenConcurrentCreatesLeaveTenRecords) {
    StateRoot s;
    std::vector<std::future<kl::ProcessResult>> runs;
    // `async` gives each run its own thread, so the processes really overlap. `i` is captured by
    // value because the loop changes it. `runs` is declared after `s` and so destroyed first, and
    // its futures wait for their threads, so an early return from a failed assertion cannot pull
    // the root away from under them.
    for (int i = 0; i < 10; ++i)
        runs.push_back(std::async(std::launch::async, [&, i] {
            return s.run({"apikey", "create", "--scope", "p" + std::to_string(i), "--json"});
        }));
    std::set<std::string> values;
    for (auto& f : runs) {
        const auto r = f.get();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        values.insert(json::parse(r.out)["value"].get<std::string>());
    }
    const auto keys = kl::secrets::load_api_key_store(s.root.path());
    // Ten records show that no write undid another, and ten different values that no key was
    // handed out twice.
    EXPECT_EQ(keys.size(), 10u);
    EXPECT_EQ(values.size(), 10u);
    EXPECT_EQ(s.audit_lines().size(), 10u);
    // One state key for all of them: every value decrypts.
    std::set<std::string> decrypted;
    // Had two first runs each made a state key, the values encrypted with the one that was
    // replaced would no longer decrypt.
    for (const auto& k : keys) decrypted.insert(kl::secrets::decrypt_api_key_value(s.root.path(), k.value_enc));
    EXPECT_EQ(decrypted, values);
    s.expect_private_files();
}

// At a terminal the question is asked, also with stderr sent to a log
// (`2>>log`): the question and the notice of a refusal go there, the answer
// is typed at the terminal and the value shows on stdout.
TEST(ApikeyCommand, RevealAtATerminalNeedsTheWordYes) {
    StateRoot s;
    const json created = s.run_json({"create", "--scope", "ci"});
    const std::string short_id = created["id"].get<std::string>().substr(0, 8);
    const std::string value = created["value"].get<std::string>();
    const std::string question =
        "About to reveal plaintext for API key " + short_id + " (scope: ci). Type `yes` to confirm: ";
    const std::string aborted = "Aborted — value not revealed.\n";
    struct Case {
        const char* answer;
        bool reveals;
        bool stderr_logged;
    };
    // The answer is trimmed and its case ignored, so " YES " confirms, but the word must be whole:
    // "y" declines. Each outcome is run with stderr on the terminal and with stderr in the log.
    for (const Case c : {Case{" YES ", true, false}, Case{"y", false, false}, Case{"yes", true, true},
                         Case{"no", false, true}}) {
        SCOPED_TRACE(std::string(c.answer) + (c.stderr_logged ? ", stderr logged" : ""));
        const std::string binary = kl::test::kestrolane_binary();
        const fs::path log = s.root / "stderr.log";
        // The question is the same in every case, so text left from an earlier one would end the
        // wait below before this run has asked.
        fs::remove(log);
        auto p = kl::test::PtySession::exec(binary, {binary, "apikey", "show", short_id, "--reveal"},
                                            {{"KESTROLANE_STATE_ROOT", s.root.path().string()}, {"NO_COLOR", "1"}},
                                            c.stderr_logged ? std::optional<std::string>(log.string()) : std::nullopt);
        if (c.stderr_logged) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (kl::test::stderr_log_text(log).find(question) == std::string::npos && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // An exact match: nothing else may reach stderr before the answer is typed.
            ASSERT_EQ(kl::test::stderr_log_text(log), question);
        } else {
            ASSERT_TRUE(p.wait_for(question)) << p.screen();
        }
        p.type(std::string(c.answer) + "\r");
        // Declining is a normal end, not a failure, so the status is 0 for every answer here.
        EXPECT_EQ(p.finish(std::chrono::seconds(20)), 0) << p.screen();
        // The terminal turns each line break into "\r\n". The check works both ways: the value
        // must be on the screen after a confirmation and must be missing otherwise.
        EXPECT_EQ(p.screen().find("Value:      " + value + "\r\n") != std::string::npos, c.reveals) << p.screen();
        // A declined reveal still prints the key's other details.
        EXPECT_NE(p.screen().find("Short ID:   " + short_id), std::string::npos) << p.screen();
        if (c.stderr_logged) {
            EXPECT_EQ(p.screen().find("About to reveal"), std::string::npos) << p.screen();
            EXPECT_EQ(kl::test::stderr_log_text(log), question + (c.reveals ? "" : aborted));
        } else {
            EXPECT_EQ(p.screen().find("Aborted — value not revealed.") != std::string::npos, !c.reveals)
                << p.screen();
        }
    }
    // Only the confirmed reveals are on the audit log.
    const auto audit = s.audit_lines();
    // One create and the two confirmed reveals, " YES " and "yes". The two declined runs added
    // nothing.
    ASSERT_EQ(audit.size(), 3u);
    EXPECT_EQ(audit[1]["action"], "reveal");
    EXPECT_EQ(audit[2]["action"], "reveal");

    // The answer is read as text: bytes that are not UTF-8 fail the read,
    // and nothing is revealed or audited.
    const std::string binary = kl::test::kestrolane_binary();
    auto p = kl::test::PtySession::exec(binary, {binary, "apikey", "show", short_id, "--reveal"},
                                        {{"KESTROLANE_STATE_ROOT", s.root.path().string()}, {"NO_COLOR", "1"}});
    ASSERT_TRUE(p.wait_for(question)) << p.screen();
    // The escape ends at "s", which is no hexadecimal digit, so the bytes typed are "y", 0xff and
    // "s".
    p.type("y\xffs\r");
    // Status 1, unlike a declined question: an answer that cannot be read is an error, not a "no".
    EXPECT_EQ(p.finish(std::chrono::seconds(20)), 1) << p.screen();
    EXPECT_NE(p.screen().find("failed to read stdin"), std::string::npos) << p.screen();
    EXPECT_NE(p.screen().find("stream did not contain valid UTF-8"), std::string::npos) << p.screen();
    EXPECT_EQ(p.screen().find("Value:"), std::string::npos) << p.screen();
    EXPECT_EQ(s.audit_lines().size(), 3u);
}

// A store that cannot be read is named once, in the read's context, over
// the system's own words for the failure.
TEST(ApikeyCommand, AnUnreadableStoreIsNamedOnceOverTheSystemsWords) {
    StateRoot s;
    // A directory in the store's place can be examined but not read as a file, which makes the
    // read fail even for root, where taking away permissions would not.
    fs::create_directories(s.store());
    const auto r = s.run({"apikey", "list"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("failed to load API key store"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("failed to read API key store at " + s.store().string() + "\n    1: Is a directory\n"),
              std::string::npos)
        << r.err;

    // The same for the state key, which only its owner may read.
    StateRoot k;
    fs::create_directories(k.key_file());
    // Mode 0700 gives nothing to group or others, so the failure seen is the one from the read
    // itself.
    fs::permissions(k.key_file(), fs::perms::owner_all, fs::perm_options::replace);
    const auto create = k.run({"apikey", "create", "--scope", "ci"});
    EXPECT_EQ(create.exit_code, 1);
    // The new value is encrypted before the store is written, so a state key that cannot be read
    // stops the create at this step.
    EXPECT_NE(create.err.find("failed to encrypt API key value"), std::string::npos) << create.err;
    EXPECT_NE(create.err.find("failed to read state key at " + k.key_file().string() + "\n    1: Is a directory\n"),
              std::string::npos)
        << create.err;
}

// A store or key whose metadata cannot be read (a file where a directory
// should be) is no store and no key: listing finds nothing, and creating
// a key fails where its directory would be made.
TEST(ApikeyCommand, AStoreOrKeyThatCannotBeExaminedIsAbsent) {
    StateRoot s;
    // Plain files where the two directories belong, so any path below them fails with "not a
    // directory" instead of "no such file".
    kl::test::write_text(s.root / "state", "");
    kl::test::write_text(s.root / "secrets", "");
    const auto list = s.run({"apikey", "list"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(list.out, "No API keys found.\n");
    const auto create = s.run({"apikey", "create", "--scope", "ci"});
    EXPECT_EQ(create.exit_code, 1);
    // Encryption comes first and needs the state key, so the directory named is "secrets",
    // although "state" is blocked in the same way.
    EXPECT_NE(create.err.find("failed to encrypt API key value"), std::string::npos) << create.err;
    EXPECT_NE(create.err.find("failed to mkdir -p " + (s.root / "secrets").string()), std::string::npos) << create.err;
}

// A store that cannot be saved is named by the step that failed, the
// temporary file in its words: one it cannot open (a path past the longest
// the system takes) and one it cannot write (past the size a file may
// have). Nothing is left behind and the store stays as it was.
TEST(ApikeyCommand, AStoreThatCannotBeSavedIsNamedByTheStepThatFailed) {
    TempDir top;
    // The lock beside the store still fits; the temporary, with a longer
    // name, does not.
    fs::path deep = top.path();
    while (deep.string().size() < 4060) deep /= std::string(std::min<std::size_t>(200, 4060 - deep.string().size()), 'd');
    // The loop ends at 4060 or 4061 characters, as the last step may add a separator on top.
    // "/state/apikeys.json.lock" is 24 more, so at most 4085 of the 4095 a path may have. If the
    // lock did not fit, the run would fail there and never get to the temporary file.
    ASSERT_LE((deep / "state" / "apikeys.json.lock").string().size(), 4095u);
    struct Case {
        const char* name;
        fs::path root;
        std::vector<std::string> limited;  // the program runs through these
        std::string context;
        std::string cause;
    };
    TempDir plain;
    // `prlimit` caps each file at 200 bytes. Going past that normally kills the process with
    // SIGXFSZ, so the shell ignores the signal first. An ignored signal stays ignored across
    // `exec`, and the write then fails with an error the program can report. The last "sh" fills
    // `$0`, so that `"$@"` is the program and its arguments.
    const std::vector<Case> cases = {
        {"a temporary file the system cannot open", deep, {}, "failed to open tmp store ", "File name too long"},
        {"a write past the size a file may have", plain.path(),
         {"prlimit", "--fsize=200", "--", "sh", "-c", "trap '' XFSZ; exec \"$@\"", "sh"}, "failed to write tmp store ",
         "File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.root);
        kl::ProcessSpec spec;
        // An empty `limited` runs the program directly.
        spec.argv = c.limited;
        spec.argv.insert(spec.argv.end(), {kl::test::kestrolane_binary(), "apikey", "create", "--scope", "ci"});
        spec.env = {{"KESTROLANE_STATE_ROOT", c.root.string()}, {"NO_COLOR", "1"}};
        const kl::ProcessResult r = kl::run_process(spec);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        const fs::path dir = c.root / "state";
        EXPECT_NE(r.err.find("failed to persist API key"), std::string::npos) << r.err;
        // The match stops at ".tmp" and leaves the rest of the name open, as the temporary file's
        // name goes on after it.
        EXPECT_NE(r.err.find(c.context + (dir / ".apikeys.json.tmp").string()), std::string::npos) << r.err;
        // The system's own words must be the last line, with no further cause below them.
        EXPECT_TRUE(r.err.ends_with("\n    1: " + c.cause + "\n")) << r.err;
        // Searching for a part of the name finds a leftover temporary file whatever its ending,
        // while the lock may stay.
        for (const auto& entry : fs::directory_iterator(dir))
            EXPECT_EQ(entry.path().filename().string().find("apikeys.json.tmp"), std::string::npos) << entry.path();
        // There was no store before the run, so staying as it was means that there is still none.
        EXPECT_FALSE(fs::exists(dir / "apikeys.json"));
    }
}
