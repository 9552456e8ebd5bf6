// `env show|set|unset` through the built binary, on temporary home and
// secrets roots.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/process.hpp"
#include "manifest/deploy_lock.hpp"
#include "manifest/deploy_record.hpp"
#include "support/hostile_text.hpp"
#include "support/json_output.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using kl::test::file_mode;
using kl::test::TempDir;

namespace {

// The expected texts below spell out `mail-001` in many places, so a change here must be carried
// into those literals too.
const std::string kUid = "mail-001";

// One isolated pair of roots. The commands reach them through the two environment variables, while
// the helpers below read and write the same trees directly, so a test can prepare a state or check
// a result without relying on the command under test. Both directories start empty, which is what
// lets tests assert that a refused command left nothing behind.
struct EnvHome {
    TempDir home;
    TempDir secrets;

    kl::ProcessResult run(const std::vector<std::string>& args,
                          const std::optional<std::string>& stdin_bytes = std::nullopt) const {
        return kl::test::run_kestrolane(args,
                                        {{"KESTROLANE_HOME", home.path().string()},
                                         {"KESTROLANE_SECRETS_ROOT", secrets.path().string()}},
                                        stdin_bytes);
    }
    // The store's layout: one file per key under `<secrets root>/<uid>/secrets/`. SMTP_PASS of the
    // default instance is `mail-001/secrets/SMTP_PASS`, and messages are expected to print this
    // same path.
    fs::path secret(const std::string& key, const std::string& uid = kUid) const {
        return secrets.path() / uid / "secrets" / key;
    }
    // An absent file gives nullopt, not an empty string, so a comparison with a value fails
    // cleanly when nothing was stored and EXPECT_FALSE can assert that a key is gone.
    std::optional<std::string> stored(const std::string& key) const { return kl::read_file_if_exists(secret(key)); }
    void store(const std::string& key, const std::string& value) const { kl::test::write_text(secret(key), value); }
    // A deploy record of `species` marking `placeholders`, and the env
    // fixture templates in the home's templates directory.
    void record(const std::string& species, std::set<std::string> placeholders = {}) const {
        // Saving again for the same uid replaces the species, which the template tests use to move
        // one home from `broken` to `absent`. Only the two templates copied below exist in the
        // home, so any other species has a record but no local template.
        auto r = kl::manifest::DeployRecord::create(kUid, species);
        r.placeholder_secrets = std::move(placeholders);
        kl::manifest::DeployRecordStore(home.path()).save(r);
        fs::create_directories(home.path() / "templates");
        // Overwriting is needed because a test may call this twice on one home; copy_file would
        // otherwise fail on the files left by the first call.
        for (const char* name : {"mailer.yaml", "broken.yaml"})
            fs::copy_file(kl::test::fixtures_dir() / "templates" / "env" / name, home.path() / "templates" / name,
                          fs::copy_options::overwrite_existing);
    }
    std::set<std::string> marks() const {
        // The loaded record is dereferenced unchecked, so this may be called only after record()
        // has saved one for kUid.
        return kl::manifest::DeployRecordStore(home.path()).load(kUid)->placeholder_secrets;
    }
};

// First line of a successful `env set` in the human format. The 0600 here is only the printed
// text; the mode of the file itself is checked separately with file_mode.
std::string ok_set_line(const EnvHome& h, const std::string& key) {
    return "ok: `" + key + "` gravado para `" + kUid + "` (" + h.secret(key).string() + ", 0600)\n";
}

// 23 characters, counting the final underscore. The tests build placeholder values as this prefix
// plus the key, and cut it one short to probe the edge of the refusal.
const std::string kPrefix = "KESTROLANE_PLACEHOLDER_";

}  // namespace

TEST(EnvSetCommand, StoresAnArgumentWithMode0600AndSaysTheContainerNeedsARedeploy) {
    EnvHome h;
    const auto r = h.run({"env", "set", kUid, "SMTP_PASS", "k7pq2"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // No deploy record was saved, so the species is unknown and the hint cannot offer a ready
    // command; with a record the last line becomes a full `kestrolane deploy` call.
    EXPECT_EQ(r.out, ok_set_line(h, "SMTP_PASS") +
                         "O container em execução NÃO recebe o valor até refazer o deploy:\n"
                         "  refaça o deploy da instância `mail-001` (sem deploy-record: species desconhecida)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(h.stored("SMTP_PASS"), "k7pq2");
    EXPECT_EQ(file_mode(h.secret("SMTP_PASS")), 0600u);
    // The instance's directories under the secrets root are its owner's alone.
    EXPECT_EQ(file_mode(h.secrets.path() / kUid), 0700u);
    EXPECT_EQ(file_mode(h.secrets.path() / kUid / "secrets"), 0700u);
    // Rewriting replaces the whole value.
    ASSERT_EQ(h.run({"env", "set", kUid, "SMTP_PASS", "ab"}).exit_code, 0);
    // The second value is deliberately shorter than the first: writing `ab` over `k7pq2` without
    // truncating would leave `abpq2`.
    EXPECT_EQ(h.stored("SMTP_PASS"), "ab");
}

// At most one line end is taken off, either `\n` or `\r\n`. So `v\n\n` keeps its first newline,
// and a carriage return without a newline after it belongs to the value, whether in the middle or
// at the end.
TEST(EnvSetCommand, TakesStdinWithoutOneFinalLineEnd) {
    const std::pair<std::string, std::string> cases[] = {
        {"v\n", "v"}, {"v\r\n", "v"}, {"v\n\n", "v\n"}, {"v", "v"}, {"a\rb\n", "a\rb"}, {"v\r", "v\r"},
    };
    for (const auto& [input, want] : cases) {
        EnvHome h;
        const auto r = h.run({"env", "set", kUid, "TOKEN", "--from-stdin", "--json"}, input);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The input is dumped as JSON so that a failing case shows its line ends as visible
        // escapes.
        EXPECT_EQ(h.stored("TOKEN"), want) << nlohmann::json(input).dump();
        const auto doc = kl::test::last_json_document(r.out);
        EXPECT_EQ(doc["command"], "env.set");
        EXPECT_EQ(doc["success"], true);
        // The whole object is compared, so a field that is added, lost or renamed fails here.
        // Without a record the species, the declared flag and the redeploy command are present as
        // null rather than left out, and `value_source` tells stdin apart from an argument.
        EXPECT_EQ(doc["data"],
                  nlohmann::ordered_json::parse(R"({"instance_uid":"mail-001","key":"TOKEN","path":")" +
                                                h.secret("TOKEN").string() +
                                                R"(","value_source":"stdin","record_found":false,"species":null,
                                                   "declared":null,"placeholder_cleared":false,
                                                   "applied_to_container":false,"redeploy_command":null,
                                                   "warnings":[]})"));
    }
}

TEST(EnvSetCommand, RefusesBadNamesAndValuesBeforeAnyFileIsTouched) {
    // One refused command line. The code also selects how the human output is checked: E9001
    // stands for a failure with no code of its own, whose stderr is not in the `[code] message`
    // form.
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> stdin_bytes;
        std::string code;
        std::string message;
    };
    const std::string empty_msg = "valor vazio para `K` — para remover use `kestrolane env unset mail-001 K`";
    const std::string too_large_msg = "valor do stdin (--from-stdin) maior que o limite de 1 MiB — nada foi gravado";
    const std::string prefix_msg =
        "valor começa com `KESTROLANE_PLACEHOLDER_` — reservado para placeholder, nunca aceito como valor real";
    // A lone newline on stdin is empty once its line end is taken off, so it gets the same message
    // as an empty argument. The bare prefix is refused as well as prefix plus key, so the check is
    // on the start of the value, not on one exact placeholder. The oversized input is 1,048,577
    // bytes, one past the limit. The invalid UTF-8 text is written as two literals because `\xff`
    // followed directly by `b` would be read as one longer hex escape.
    const Case cases[] = {
        {{"env", "set", kUid, ".env", "v"}, {}, "E7001", R"(KEY inválido como componente de caminho: ".env")"},
        {{"env", "set", kUid, "..", "v"}, {}, "E7001", R"(KEY inválido como componente de caminho: "..")"},
        {{"env", "set", kUid, "a/b", "v"}, {}, "E7001", R"(KEY inválido como componente de caminho: "a/b")"},
        {{"env", "set", kUid, "\xc3\xa9", "v"}, {}, "E7001", "KEY inválido como componente de caminho: \"\xc3\xa9\""},
        {{"env", "set", "..", "K", "v"}, {}, "E7001", R"(instance_uid inválido como componente de caminho: "..")"},
        {{"env", "unset", "a/b", "K"}, {}, "E7001", R"(instance_uid inválido como componente de caminho: "a/b")"},
        {{"env", "show", ".hidden"}, {}, "E7001", R"(instance_uid inválido como componente de caminho: ".hidden")"},
        {{"env", "set", kUid, "K", ""}, {}, "E7001", empty_msg},
        {{"env", "set", kUid, "K", "--from-stdin"}, "\n", "E7001", empty_msg},
        {{"env", "set", kUid, "K", kPrefix}, {}, "E7001", prefix_msg},
        {{"env", "set", kUid, "K", kPrefix + "K"}, {}, "E7001", prefix_msg},
        {{"env", "set", kUid, "K", "--from-stdin"}, std::string((1u << 20) + 1, 'a'), "E7001", too_large_msg},
        // Standard input read as text: bytes that are not UTF-8 fail the read.
        {{"env", "set", kUid, "K", "--from-stdin"}, std::string("a\xff" "b"), "E9001",
         "lendo o valor do stdin (--from-stdin): stream did not contain valid UTF-8"},
    };
    // Both runs of a case share one home, and the emptiness check at the end covers them together.
    for (const auto& c : cases) {
        EnvHome h;
        const auto human = h.run(c.args, c.stdin_bytes);
        EXPECT_EQ(human.exit_code, 1) << c.message;
        EXPECT_EQ(human.out, "") << c.message;
        // A failure without a code of its own prints its chain in the
        // process entry's form.
        if (c.code != "E9001")
            EXPECT_NE(human.err.find("[" + c.code + "] " + c.message), std::string::npos) << human.err;
        else
            EXPECT_NE(human.err.find("stream did not contain valid UTF-8"), std::string::npos) << human.err;

        // In a machine format the failure is an envelope first.
        auto json_args = c.args;
        // The global option has to stand before `env` and `--json` goes last, giving `-o yaml env
        // set ... --json`. The output is then parsed as JSON, so this also checks that `--json`
        // wins over `-o yaml` on failures.
        json_args.insert(json_args.begin(), {"-o", "yaml"});
        json_args.push_back("--json");
        const auto machine = h.run(json_args, c.stdin_bytes);
        EXPECT_EQ(machine.exit_code, 1) << c.message;
        const auto doc = kl::test::last_json_document(machine.out);
        EXPECT_EQ(doc["success"], false);
        // Taken from the original arguments, where index 1 is the subcommand; in json_args two
        // elements were inserted in front, so index 1 there is `yaml`.
        EXPECT_EQ(doc["command"], "env." + c.args[1]);
        EXPECT_EQ(doc["error"]["code"], c.code);
        // Exact equality, also for E9001: the envelope carries the context about reading stdin
        // together with the cause, whereas the human check above looks only for the cause.
        EXPECT_EQ(doc["error"]["message"], c.message);
        // Stronger than checking for the key's file: not even the instance's directory may have
        // been created by a refused command.
        EXPECT_TRUE(fs::is_empty(h.secrets.path())) << c.message;
    }
    // One character short of the prefix is an ordinary value.
    EnvHome h;
    // 22 of the 23 characters, which is the prefix without its final underscore.
    ASSERT_EQ(h.run({"env", "set", kUid, "K", kPrefix.substr(0, 22)}).exit_code, 0);
    EXPECT_EQ(h.stored("K"), kPrefix.substr(0, 22));
}

TEST(EnvSetCommand, StdinValuesStopAtOneMebibyte) {
    // The limit is the value's: a value of the limit itself is stored
    // whether or not its line end follows, one byte more is refused either
    // way.
    const std::string largest(1u << 20, 'a');
    struct Case {
        std::string input;
        bool stored;
    };
    // The input's length alone cannot decide. With 1,048,577 bytes the value is stored if the last
    // byte is a newline and refused if it is an `a`; at 1,048,578 bytes `\r\n` passes, while
    // `\n\n` loses only one newline and still leaves a value one byte too long.
    const Case cases[] = {
        {largest, true},
        {largest + "\n", true},
        {largest + "\r\n", true},
        {largest + "a", false},
        {largest + "a\n", false},
        {largest + "\n\n", false},
    };
    for (const auto& c : cases) {
        // The size labels the failing case, since the input itself is a megabyte of text.
        SCOPED_TRACE(c.input.size());
        EnvHome h;
        const auto r = h.run({"env", "set", kUid, "K", "--from-stdin"}, c.input);
        if (c.stored) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(h.stored("K"), largest);
        } else {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_NE(r.err.find("[E7001] valor do stdin (--from-stdin) maior que o limite de 1 MiB"), std::string::npos)
                << r.err;
            EXPECT_TRUE(fs::is_empty(h.secrets.path()));
        }
    }

    // An endless input is refused once the limit is passed, not read to the
    // end of memory.
    EnvHome endless;
    kl::ProcessSpec spec;
    // The argument after the script becomes `$0`, so the binary's path needs no quoting inside the
    // script, and exec makes the shell's process the binary itself. Zero bytes are valid UTF-8, so
    // it is the size check that must refuse this input, not the text check.
    spec.argv = {"sh", "-c", "exec \"$0\" env set mail-001 K --from-stdin < /dev/zero", kl::test::kestrolane_binary()};
    spec.env = {{"KESTROLANE_HOME", endless.home.path().string()},
                {"KESTROLANE_SECRETS_ROOT", endless.secrets.path().string()}};
    // Bounds the run, so that a command which kept on reading shows up as timed_out instead of
    // hanging the suite.
    spec.timeout = std::chrono::seconds(20);
    const auto r = kl::run_process(spec);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("[E7001] valor do stdin (--from-stdin) maior que o limite de 1 MiB"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(endless.secrets.path()));
}

TEST(EnvSetCommand, FailsAtOnceWhileAnotherProcessHoldsTheInstanceLock) {
    EnvHome h;
    h.record("mailer");
    h.store("SMTP_PASS", "old");
    // Held by the test's own process until the test ends; the commands run as separate processes
    // and so meet it as another deploy's lock. It must stay in a named variable, because all three
    // commands below are meant to run while it is held.
    const auto lock = kl::manifest::DeployLock::acquire(h.home.path(), kUid);
    const auto r = h.run({"env", "set", kUid, "SMTP_PASS", "new"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("[E9003] instância travada: outro deploy de `mail-001` está em andamento — nada foi "
                         "gravado; tente de novo quando o deploy terminar"),
              std::string::npos)
        << r.err;
    const auto u = h.run({"env", "unset", kUid, "SMTP_PASS", "--json"});
    EXPECT_EQ(u.exit_code, 1);
    EXPECT_EQ(kl::test::last_json_document(u.out)["error"]["code"], "E9003");
    // Checked after both refusals: neither the set nor the unset may have changed the file.
    EXPECT_EQ(h.stored("SMTP_PASS"), "old");
    // Reading takes no lock.
    EXPECT_EQ(h.run({"env", "show", kUid}).exit_code, 0);
}

TEST(EnvSetCommand, AManifestsEntryThatIsNoDirectoryTakesNoLock) {
    EnvHome h;
    // A plain file now stands where the directory holding the instance's `deploy.json` and `.lock`
    // would be, so there is no place for either of them.
    kl::test::write_text(h.home / "manifests" / kUid, "not a directory");
    const auto r = h.run({"env", "set", kUid, "SMTP_PASS", "v1", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto data = kl::test::last_json_document(r.out)["data"];
    EXPECT_EQ(data["record_found"], false);
    // The record beside it cannot be read: said, and the value stored anyway.
    ASSERT_EQ(data["warnings"].size(), 1u) << r.out;
    EXPECT_NE(data["warnings"][0].get<std::string>().find("ilegível"), std::string::npos) << r.out;
    EXPECT_EQ(h.stored("SMTP_PASS"), "v1");
    EXPECT_EQ(h.run({"env", "unset", kUid, "SMTP_PASS"}).exit_code, 0);
    EXPECT_FALSE(h.stored("SMTP_PASS"));
    // Neither command may turn the entry into a directory or remove it to make room for a lock.
    EXPECT_TRUE(fs::is_regular_file(h.home / "manifests" / kUid));
}

TEST(EnvSetCommand, ClearsThePlaceholderMarkAndChecksTheKeyAgainstTheTemplate) {
    EnvHome h;
    // Two marks, so that the check further down can tell clearing the one key that was set from
    // emptying the whole set.
    h.record("mailer", {"SMTP_PASS", "OTHER"});
    h.store("SMTP_PASS", kPrefix + "SMTP_PASS");
    const auto r = h.run({"env", "set", kUid, "SMTP_PASS", "s3cret"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, ok_set_line(h, "SMTP_PASS") +
                         "  marca de placeholder removida do deploy-record\n"
                         "O container em execução NÃO recebe o valor até refazer o deploy:\n"
                         "  kestrolane deploy --species mailer --instance-uid mail-001 --apply\n");
    EXPECT_EQ(r.err, "");
    // OTHER keeps its mark although it has no file in the store: a set touches only the mark of
    // its own key.
    EXPECT_EQ(h.marks(), std::set<std::string>{"OTHER"});
    EXPECT_EQ(h.stored("SMTP_PASS"), "s3cret");

    // A key the template does not declare is stored, with a warning.
    const auto u = h.run({"env", "set", kUid, "EXTRA", "x"});
    ASSERT_EQ(u.exit_code, 0) << u.err;
    EXPECT_EQ(u.err, "warn: `EXTRA` não é um secret declarado no template `mailer` (declarados: API_TOKEN, "
                     "DB_PASSWORD, SEED, SMTP_PASS) — o valor foi gravado, mas o deploy não vai usá-lo\n");
    EXPECT_EQ(h.stored("EXTRA"), "x");
    // DB_PASSWORD is declared by the template but was never marked, so `declared` is true while
    // `placeholder_cleared` stays false.
    const auto j = kl::test::last_json_document(h.run({"env", "set", kUid, "DB_PASSWORD", "x", "--json"}).out);
    EXPECT_EQ(j["data"]["declared"], true);
    EXPECT_EQ(j["data"]["record_found"], true);
    EXPECT_EQ(j["data"]["species"], "mailer");
    EXPECT_EQ(j["data"]["placeholder_cleared"], false);
    EXPECT_EQ(j["data"]["redeploy_command"], "kestrolane deploy --species mailer --instance-uid mail-001 --apply");
}

TEST(EnvSetCommand, WarnsWhenTheTemplateOrTheRecordCannotBeRead) {
    EnvHome h;
    // The record names a template that exists but does not parse. `declared` is then null, meaning
    // not known, which is different from the answer for a key the template lacks.
    h.record("broken");
    auto j = kl::test::last_json_document(h.run({"env", "set", kUid, "K", "v", "--json"}).out);
    EXPECT_EQ(j["data"]["declared"], nullptr);
    ASSERT_EQ(j["data"]["warnings"].size(), 1u);
    // Only the start is compared, because the parser's own words follow the last colon.
    EXPECT_TRUE(j["data"]["warnings"][0].get<std::string>().starts_with(
        "template `broken` não resolvível localmente — não foi possível conferir se `K` é um secret declarado "
        "(template `broken` não parseia: "))
        << j["data"]["warnings"][0];

    // Same home with a new species for which no template was copied: the lookup now fails for
    // absence instead of for bad content.
    h.record("absent");
    j = kl::test::last_json_document(h.run({"env", "set", kUid, "K", "v", "--json"}).out);
    EXPECT_EQ(j["data"]["declared"], nullptr);
    EXPECT_NE(j["data"]["warnings"][0].get<std::string>().find("no local template found for species `absent`"),
              std::string::npos);

    // The damaged record costs only the mark bookkeeping. The value is still stored and the exit
    // code is 0, with the problem told on stderr.
    kl::test::write_text(h.home.path() / "manifests" / kUid / "deploy.json", "{not json");
    const auto r = h.run({"env", "set", kUid, "K", "Zq9-secret-value"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("warn: deploy-record de `mail-001` ilegível (")) << r.err;
    EXPECT_NE(r.err.find(") — marca de placeholder não consultada/atualizada\n"), std::string::npos) << r.err;
    EXPECT_EQ(h.stored("K"), "Zq9-secret-value");
    // The value is long and unusual so that a match could not be chance; a value such as `v` would
    // occur in ordinary message text. Both streams are searched.
    EXPECT_EQ(r.err.find("Zq9-secret-value"), std::string::npos) << "no value in any message";
    EXPECT_EQ(r.out.find("Zq9-secret-value"), std::string::npos);
}

TEST(EnvSetCommand, ARecordOrLockThatCannotBeOpenedIsNamedOnceOverTheSystemsOwnWords) {
    // Each file is named once, in the store's or the lock's own message;
    // beneath it stands only what the system said.
    struct Case {
        // A directory in place of the file makes opening it fail with a fixed system message,
        // without depending on permissions, which would not stop a test run as root.
        std::string entry;     // made a directory in the instance's place
        int exit_code;
        std::string expected;  // in stderr
    };
    EnvHome h;
    const fs::path dir = h.home.path() / "manifests" / kUid;
    // The two failures weigh differently: an unreadable record is a warning and the set goes on
    // with exit code 0, while a lock that cannot be opened stops the command with exit code 1.
    const Case cases[] = {
        {"deploy.json", 0,
         "warn: deploy-record de `mail-001` ilegível (lendo deploy-record " + (dir / "deploy.json").string() +
             ": Is a directory) — marca de placeholder não consultada/atualizada\n"},
        {".lock", 1,
         "[E9003] abrindo lockfile " + (dir / ".lock").string() +
             ": Is a directory — nada foi gravado; tente de novo quando o deploy terminar"},
    };
    for (const auto& c : cases) {
        // Starts each case from nothing. Otherwise the directory at `deploy.json` would still be
        // there in the `.lock` case, and a plain `.lock` left by the first run would keep a
        // directory from being made at that path.
        fs::remove_all(dir);
        fs::create_directories(dir / c.entry);
        const auto r = h.run({"env", "set", kUid, "K", "v"});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.entry << ": " << r.err;
        // The expected text has the system's words directly after the path, so a message that
        // named the file a second time in between would not match.
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.entry << ": " << r.err;
    }
}

TEST(EnvShowCommand, MasksRealValuesShowsPlaceholdersAndFlagsMarksWithoutAFile) {
    EnvHome h;
    EXPECT_EQ(h.run({"env", "show", kUid}).out, "(nenhum secret gravado para `mail-001`)\n");

    // The four keys cover the combinations: API_TOKEN is stored and unmarked, DB_PASSWORD is
    // marked but holds a real value, SMTP_PASS is marked and holds the placeholder text, and LOST
    // is marked with no file at all.
    h.record("mailer", {"SMTP_PASS", "LOST", "DB_PASSWORD"});
    h.store("API_TOKEN", "tok");
    h.store("DB_PASSWORD", "pw");
    h.store("SMTP_PASS", kPrefix + "SMTP_PASS");
    const auto r = h.run({"env", "show", kUid});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Builds an expected table line. Key and value are padded to 32 and 36 characters, and the max
    // keeps resize from cutting longer ones. `API_TOKEN` has 9 characters and gets 23 spaces, then
    // the separating space; the 32-character SMTP_PASS placeholder gets 4. The status is not
    // padded.
    const auto row = [](std::string key, std::string value, std::string status) {
        key.resize(std::max<std::size_t>(key.size(), 32), ' ');
        value.resize(std::max<std::size_t>(value.size(), 36), ' ');
        return key + " " + value + " " + status + "\n";
    };
    // Stored and marked keys are merged into one list sorted by name, which puts LOST between two
    // stored keys. DB_PASSWORD shows that the mark alone decides the status, while its value stays
    // masked because it is not placeholder text.
    EXPECT_EQ(r.out, row("KEY", "VALUE", "STATUS") + row("API_TOKEN", "********", "ok") +
                         row("DB_PASSWORD", "********", "PLACEHOLDER — precisa de `env set`") +
                         row("LOST", "-", "ausente do store (placeholder no record)") +
                         row("SMTP_PASS", kPrefix + "SMTP_PASS", "PLACEHOLDER — precisa de `env set`") +
                         "  ação: kestrolane env set mail-001 DB_PASSWORD <valor>\n"
                         "  ação: kestrolane env set mail-001 LOST <valor>\n"
                         "  ação: kestrolane env set mail-001 SMTP_PASS <valor>\n");
    EXPECT_EQ(r.err, "warn: `LOST` marcado como placeholder no deploy-record mas ausente do store (secret com "
                     "`persist: false`?) — `kestrolane env set mail-001 LOST <valor>`\n");

    const auto revealed = h.run({"env", "show", kUid, "--reveal"});
    EXPECT_NE(revealed.out.find(row("API_TOKEN", "tok", "ok")), std::string::npos) << revealed.out;

    // --json wins over -o yaml; placeholders come before secrets.
    const auto j = h.run({"-o", "yaml", "env", "show", kUid, "--json"});
    const auto data = kl::test::last_json_document(j.out)["data"];
    // The field names are collected in document order, because that order is part of what is
    // checked here.
    std::vector<std::string> keys;
    for (const auto& [k, v] : data.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"instance_uid", "record_found", "species", "revealed", "placeholders",
                                              "secrets", "warnings"}));
    EXPECT_EQ(data["revealed"], false);
    EXPECT_EQ(data["placeholders"], nlohmann::json({"DB_PASSWORD", "LOST", "SMTP_PASS"}));
    // The indexes follow the same sorted order as the table: 0 is API_TOKEN, 1 DB_PASSWORD, 2 LOST
    // and 3 SMTP_PASS.
    EXPECT_EQ(data["secrets"][0], nlohmann::ordered_json::parse(R"({"key":"API_TOKEN","stored":true,
        "value":"********","masked":true,"placeholder":false,"marked_placeholder":false})"));
    // `placeholder` speaks of the stored value and `marked_placeholder` of the record, so for
    // LOST, which has no value, the first is false and the second true.
    EXPECT_EQ(data["secrets"][2], nlohmann::ordered_json::parse(R"({"key":"LOST","stored":false,"value":null,
        "masked":false,"placeholder":false,"marked_placeholder":true})"));
    // Placeholder text is no secret, so it is reported unmasked even without `--reveal`.
    EXPECT_EQ(data["secrets"][3]["placeholder"], true);
    EXPECT_EQ(data["secrets"][3]["masked"], false);
    EXPECT_EQ(data["warnings"].size(), 1u);
    EXPECT_EQ(j.err, "") << "machine formats carry warnings in the payload";

    const auto yaml = h.run({"-o", "yaml", "env", "show", kUid});
    EXPECT_NE(yaml.out.find("command: env.show"), std::string::npos) << yaml.out;
}

// A revealed value is shown escaped in the table, ordinary text as it is;
// the JSON form keeps it as it was stored.
TEST(EnvShowCommand, RevealedValuesAreShownEscaped) {
    for (const auto& c : kl::test::ordinary_and_hostile_texts()) {
        SCOPED_TRACE(c.name);
        EnvHome h;
        h.store("API_TOKEN", c.text);
        const auto r = h.run({"env", "show", kUid, "--reveal"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(kl::test::raw_terminal_control(r.out), std::nullopt) << r.out;
        // rfind with position 0 matches only at the very start, so nothing may be printed ahead of
        // the header.
        EXPECT_EQ(r.out.rfind("KEY", 0), 0u) << r.out;
        // `API_TOKEN` plus 23 spaces fills the 32-character key column. The leading newline ties
        // the match to the start of a row, so a value that broke the line layout would not pass.
        EXPECT_NE(r.out.find("\nAPI_TOKEN" + std::string(23, ' ') + " " + c.shown + " "), std::string::npos) << r.out;
        const auto j = h.run({"env", "show", kUid, "--reveal", "--json"});
        EXPECT_EQ(kl::test::last_json_document(j.out)["data"]["secrets"][0]["value"], c.text);
    }
}

TEST(EnvUnsetCommand, RemovesTheFileClearsTheMarkAndSaysWhatTheNextDeployDoes) {
    EnvHome h;
    // Unsetting a key that is not stored is an error, not a silent success; the loop below
    // therefore stores each key before removing it.
    const auto never = h.run({"env", "unset", kUid, "NOPE"});
    EXPECT_EQ(never.exit_code, 1);
    EXPECT_NE(never.err.find("[E7001] `NOPE` não está gravado no store de `mail-001` (" + h.secret("NOPE").string() +
                             ") — nada a remover (veja `kestrolane env show mail-001`)"),
              std::string::npos)
        << never.err;

    // Without a record nothing tells what the deploy will do.
    h.store("K", "v");
    auto j = kl::test::last_json_document(h.run({"env", "unset", kUid, "K", "--json"}).out);
    // The raw string needs its own delimiter `J` because the sentence ends in `)` right before a
    // quote, which would close a plain raw literal too early.
    EXPECT_EQ(j["data"], nlohmann::ordered_json::parse(
                             R"({"instance_uid":"mail-001","key":"K","path":")" + h.secret("K").string() +
                             R"J(","removed":true,"placeholder_cleared":false,"species":null,"next_deploy":"no próximo deploy `K` volta a ser resolvido pela cadeia de providers do template (template não conferido localmente)","redeploy_command":null,"warnings":[]})J"));
    EXPECT_FALSE(fs::exists(h.secret("K")));

    h.record("mailer", {"SMTP_PASS"});
    // The sentence depends on how the template declares the key: a random provider means a new
    // value, otherwise `on_missing` decides between a placeholder and a failed deploy. EXTRA is
    // not declared and gets the same sentence as an instance without a record.
    const std::pair<std::string, std::string> next[] = {
        {"DB_PASSWORD", "no próximo deploy `DB_PASSWORD` será REGENERADO (provider `random`) — se o valor antigo já "
                        "estava em uso (ex.: senha de banco), a aplicação pode perder acesso"},
        {"SEED", "no próximo deploy `SEED` será REGENERADO (provider `random`) — se o valor antigo já estava em uso "
                 "(ex.: senha de banco), a aplicação pode perder acesso"},
        {"SMTP_PASS", "no próximo deploy `SMTP_PASS` volta à cadeia de providers; se nada resolver, sobe de novo com "
                      "o placeholder `KESTROLANE_PLACEHOLDER_SMTP_PASS` (on_missing: placeholder)"},
        {"API_TOKEN", "no próximo deploy `API_TOKEN` volta à cadeia de providers; se nada resolver, o deploy FALHA "
                      "(on_missing: fail)"},
        {"EXTRA", "no próximo deploy `EXTRA` volta a ser resolvido pela cadeia de providers do template (template não "
                  "conferido localmente)"},
    };
    for (const auto& [key, text] : next) {
        h.store(key, "v");
        j = kl::test::last_json_document(h.run({"env", "unset", kUid, key, "--json"}).out);
        EXPECT_EQ(j["data"]["next_deploy"], text) << key;
        // Only SMTP_PASS was marked when the record was saved, so it is the only key whose removal
        // has a mark to clear.
        EXPECT_EQ(j["data"]["placeholder_cleared"], key == "SMTP_PASS") << key;
        EXPECT_EQ(j["data"]["redeploy_command"], "kestrolane deploy --species mailer --instance-uid mail-001 --apply");
        EXPECT_FALSE(fs::exists(h.secret(key))) << key;
    }
    // The record itself must survive with an empty set, since marks() loads it.
    EXPECT_TRUE(h.marks().empty());

    h.store("API_TOKEN", "v");
    const auto human = h.run({"env", "unset", kUid, "API_TOKEN"});
    EXPECT_EQ(human.exit_code, 0) << human.err;
    EXPECT_EQ(human.out, "ok: `API_TOKEN` removido de `mail-001` (" + h.secret("API_TOKEN").string() +
                             ")\nPara aplicar: kestrolane deploy --species mailer --instance-uid mail-001 --apply\n");
}

TEST(EnvSetCommand, NeverWritesOrRemovesThroughALinkInTheSecretsRoot) {
    // A link at <secrets root>/<uid>, or at its secrets directory, leads to
    // some other directory of the host: refused, naming the link, and the
    // directory it points at is left as it was.
    for (const std::string& link : {kUid, kUid + "/secrets"}) {
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"env", "set", kUid, "SMTP_PASS", "new"},
              std::vector<std::string>{"env", "unset", kUid, "SMTP_PASS"}}) {
            SCOPED_TRACE(link + " " + command[1]);
            EnvHome h;
            TempDir elsewhere;
            // The same file is laid at two depths, one for each link. Followed from `<uid>` the
            // path ends at `secrets/SMTP_PASS` in the other directory; followed from
            // `<uid>/secrets` it ends at `SMTP_PASS` directly.
            kl::test::write_text(elsewhere / "secrets" / "SMTP_PASS", "theirs");
            kl::test::write_text(elsewhere / "SMTP_PASS", "theirs");
            const fs::path at = h.secrets.path() / link;
            // Creates the real instance directory for the second link; for the first the parent is
            // the secrets root, which already exists.
            fs::create_directories(at.parent_path());
            fs::create_directory_symlink(elsewhere.path(), at);
            const auto r = h.run(command);
            EXPECT_EQ(r.exit_code, 1) << r.out;
            EXPECT_NE(r.err.find(at.string() + " is a symbolic link: refusing to follow it out of the secrets root"),
                      std::string::npos)
                << r.err;
            // Either command would show here: a followed set would leave `new`, a followed unset
            // would leave no file.
            EXPECT_EQ(kl::read_file(elsewhere / "secrets" / "SMTP_PASS"), "theirs");
            EXPECT_EQ(kl::read_file(elsewhere / "SMTP_PASS"), "theirs");
            EXPECT_FALSE(fs::exists(elsewhere / "secrets" / "SMTP_PASS.tmp"));
        }
    }
}
