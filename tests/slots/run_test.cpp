// One operator command from the operator's values to its shaped output,
// against the in-memory Docker runtime: what reaches docker, and every
// refusal with its code.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "fixture.hpp"
#include "slot_cases.hpp"
#include "slots/slots.hpp"
#include "support/fake_docker.hpp"

namespace kl::slots {
namespace {

using nlohmann::json;

// One template for the fixture, its entries taking different ways through run_slot: slots and
// fragments, a credential, a bare command, a docker operation, saving to a file, and declarations
// that are refused. `@ROOT@` stands for a directory that is not known until SetUp replaces it.
const std::string kTemplate = testing::template_with(
    "- {slug: hello, run: {argv: [echo, {slot: who}, {fragment: loud}]},"
    " params: [{name: who, type: string, required: true},"
    " {name: loud, type: boolean, options: [{value: true, fragment: '-n'}]}, {name: pw, type: password}]}\n"
    "- {slug: login, run: {argv: [cat], stdin: {lines: [{slot: pw}]}, credential: {secret: api_token, env: API_TOKEN},"
    " user: app, working_dir: /srv}, params: [{name: pw, type: password}], timeout: 5s,"
    " output: {mode: show}}\n"
    "- {slug: fixed, command: [uptime]}\n"
    "- {slug: restart, type: docker_op, operation: restart, dangerous: true}\n"
    "- {slug: db-query, component: db, command: [ls]}\n"
    "- {slug: shown, component: web, command: [ls]}\n"
    "- {slug: dump, command: [cat, /etc/dump], output: {save_to: '@ROOT@/apps/${instance.uid}/d/dump-${timestamp}.sql'}}\n"
    "- {slug: dump-as, run: {argv: [cat], stdin: {lines: [{slot: pw}]}}, params: [{name: pw, type: password}],"
    " output: {save_to: '@ROOT@/apps/${instance.uid}/d/as-${timestamp}.sql'}}\n"
    "- {slug: weird, run: {argv: [x]}, confirm: 1}\n"
    "- {slug: unsafe, run: {argv: ['${x}']}}\n"
    "- {slug: old, command: ['echo ${x}']}\n");

// Deploys the instance `app-1` with one component, `web`, loads its commands and runs them against
// FakeDocker. Tests queue outcomes before a run and read back from `docker` what reached it; a
// refusal arrives as a thrown SlotFailure, a failed command as a SlotOutput.
class SlotRun : public ::testing::Test {
protected:
    void SetUp() override {
        root = dirs.tmp / "data";  // made by the first save
        std::string text = kTemplate;
        // Replaces each mark in turn, six characters at a time. This must come before the deploy,
        // which records the digest of the text.
        for (auto at = text.find("@ROOT@"); at != std::string::npos; at = text.find("@ROOT@"))
            text.replace(at, 6, root.string());
        dirs.deployed("app-1", "web", text, {{"web", "app-1"}});
        dirs.secret("app-1", "api_token", "tok-123");
        loaded = load_instance_slots(dirs.roots, "app-1", std::nullopt);
    }

    // The environment is built anew on each call, so moving `now` forward changes the timestamp of
    // the next run.
    SlotOutput run(const std::string& slug, const json& values = json::object(), bool confirmed = false) {
        const RunEnv env{docker, dirs.roots, root, now};
        return run_slot(env, loaded, slug, values, confirmed);
    }

    // Returns the error of a command that must be refused. If it runs after all, the code `<ran>`
    // matches no expected refusal and the comparison fails.
    SlotError refusal(const std::string& slug, const json& values = json::object(), bool confirmed = false) {
        try {
            run(slug, values, confirmed);
        } catch (const SlotFailure& f) {
            return f.error();
        }
        return {"<ran>", "", {}};
    }

    testing::InstanceDirs dirs;
    std::filesystem::path root;
    kl::test::FakeDocker docker;
    LoadedSlots loaded;
    // 2025-01-31 14:25:30 UTC
    std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1738333530);
};

TEST_F(SlotRun, SlotsAndFragmentsBecomeWholeArguments) {
    // The blank in `ana maria` does not split the argument, as a slot fills one whole element.
    // True selects the option with fragment `-n`; `pw` is optional and may be missing.
    auto out = run("hello", {{"who", "ana maria"}, {"loud", true}});
    ASSERT_EQ(docker.exec_runs.size(), 1u);
    const auto& r = docker.exec_runs[0];
    EXPECT_EQ(r.container, "app-1");
    EXPECT_EQ(r.argv, (std::vector<std::string>{"echo", "ana maria", "-n"}));
    EXPECT_EQ(r.input, std::nullopt);
    EXPECT_EQ(r.limit, std::chrono::seconds(60));
    EXPECT_TRUE(out.sucesso);
}

TEST_F(SlotRun, CredentialTravelsAsTheFirstInputLineOnly) {
    docker.queued_outcomes.push_back({"tok-123 pw-9 " + kl::base64_encode("pw-9") + "\n", "", 0, false});
    auto out = run("login", {{"pw", "pw-9"}});
    ASSERT_EQ(docker.exec_runs.size(), 1u);
    const auto& r = docker.exec_runs[0];
    // The credential goes in front of the declared lines because the wrapper below reads exactly
    // one line before it starts the command.
    EXPECT_EQ(r.input, "tok-123\npw-9\n");
    // The shell reads the first line into KL_CRED, exports it under the declared name and drops
    // the helper variable. With `sh -c`, the word after the script is `$0`, so exec starts `cat`
    // with any further words as `$@`, and `cat` finds just `pw-9` left on its input. If no line
    // arrives, the shell ends with 70 and `cat` never starts.
    EXPECT_EQ(r.argv, (std::vector<std::string>{"sh", "-c",
                                                "IFS= read -r KL_CRED || exit 70; export API_TOKEN=\"$KL_CRED\"; unset "
                                                "KL_CRED; exec \"$0\" \"$@\"",
                                                "cat"}));
    for (const auto& arg : r.argv) EXPECT_EQ(arg.find("tok-123"), std::string::npos);
    EXPECT_EQ(r.user, "app");
    EXPECT_EQ(r.working_dir, "/srv");
    EXPECT_EQ(r.limit, std::chrono::seconds(5));
    EXPECT_EQ(out.saida, "*** *** ***\n");  // the credential, the secret value and its Base64 form
}

TEST_F(SlotRun, FailedCommandIsAnOutputNotARefusal) {
    docker.queued_outcomes.push_back({"", "boom\n", 3, false});
    auto out = run("fixed");
    EXPECT_FALSE(out.sucesso);
    EXPECT_EQ(out.exit_code, 3);
    EXPECT_EQ(out.erro, "boom\n");
    EXPECT_EQ(docker.exec_runs.at(0).argv, std::vector<std::string>{"uptime"});

    docker.queued_outcomes.push_back({"partial", "", std::nullopt, true});
    out = run("fixed");
    EXPECT_TRUE(out.prazo_excedido);
    EXPECT_EQ(out.erro,
              "comando excedeu o prazo de 60s; o `docker exec` foi interrompido, mas o processo no container pode ter "
              "continuado");
}

TEST_F(SlotRun, OperationsOfTheTemplateAndThePlatform) {
    // This `restart` takes the place of the platform's, while `start` and `stop` are the
    // platform's own. `start` is not dangerous and needs no confirmation.
    run("restart", json::object(), true);  // the template's own restart, dangerous
    run("start");
    run("stop", json::object(), true);
    const std::vector<std::string> want{"container_operation restart app-1", "container_operation start app-1",
                                        "container_operation stop app-1"};
    std::vector<std::string> ops;
    for (const auto& c : docker.calls())
        if (c.rfind("container_operation", 0) == 0) ops.push_back(c);
    EXPECT_EQ(ops, want);

    docker.queued_outcomes.push_back({"", "", std::nullopt, true});
    auto out = run("start");
    EXPECT_EQ(out.erro, "prazo excedido");
    EXPECT_EQ(out.modo, "show");

    // When docker itself cannot be run there is no outcome to shape, so this is a refusal, unlike
    // a command that ends with an error.
    docker.fail("container_operation", kl::test::FakeDocker::Fault::error);
    EXPECT_EQ(refusal("start"), (SlotError{"execucao", "não consegui executar `docker`", {}}));
}

TEST_F(SlotRun, Refusals) {
    struct Case {
        const char* slug;
        json values;
        bool confirmed;
        SlotError want;
    };
    // The whole error is compared. For `hello` with `zz`, the undeclared value and the missing
    // `who` are reported together, by field. `-x` is refused because it would stand alone as an
    // argument. The `${` in `unsafe` makes a malformed `run`, whereas in `old` it marks the former
    // text format, which is unavailable.
    const Case cases[] = {
        {"restart", json::object(), false, {"exige_confirmacao", "`restart` é perigoso: confirme explicitamente", {}}},
        {"stop", json::object(), false, {"exige_confirmacao", "`stop` é perigoso: confirme explicitamente", {}}},
        {"start", {{"x", 1}}, false, {"valores_invalidos", "`start` não recebe parâmetros", {}}},
        {"fixed", {{"x", 1}}, false, {"valores_invalidos", "`fixed` não recebe parâmetros", {}}},
        {"hello", {{"zz", 1}}, false,
         {"valores_invalidos", "valores recusados",
          {{"zz", "parâmetro não declarado por este comando"}, {"who", "obrigatório"}}}},
        {"hello", {{"who", "-x"}}, false,
         {"valores_invalidos",
          "`who`: valor começa com `-` num elemento de argv sem prefixo — seria lido como opção",
          {}}},
        {"db-query", json::object(), false, {"nao_encontrado", "componente `db` não existe nesta instância", {}}},
        {"weird", json::object(), false,
         {"indisponivel", "este cliente não entende a declaração deste comando — atualize o kestrolane", {}}},
        {"unsafe", json::object(), false,
         {"forma_invalida", "literal de argv com `${`/`{{` — substituição por texto não é aceita: `${x}`", {}}},
        {"old", json::object(), false,
         {"indisponivel", "formato antigo com substituição por texto (`${...}`) — precisa migrar para `run` com slots",
          {}}},
        {"nope", json::object(), false, {"nao_encontrado", "comando `nope` não existe nesta instância", {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.slug, c.values, c.confirmed), c.want) << c.slug;
    EXPECT_TRUE(docker.exec_runs.empty());

    // Written after the instance was loaded, so the secret is read at run time. A line break in it
    // would end the credential line early and leave `lines` to the command as input.
    dirs.secret("app-1", "api_token", "two\nlines");
    EXPECT_EQ(refusal("login", {{"pw", "x"}}),
              (SlotError{"credencial", "secret `api_token` com quebra de linha não pode passar pelo canal de stdin", {}}));
}

TEST_F(SlotRun, SaveModeWritesAPrivateFileAndKeepsItOnlyOnSuccess) {
    docker.queued_outcomes.push_back({"DUMP DATA\n", "", 0, false});
    auto out = run("dump");
    const auto file = root / "apps/app-1/d/dump-20250131_142530.sql";
    // The entry declares no mode; a save reports itself as a message with path and size, and the
    // data goes to the file through a descriptor, not into `saida`.
    EXPECT_EQ(out.modo, "message");
    EXPECT_EQ(out.arquivo, file.string());
    EXPECT_EQ(out.saida, "salvo em " + file.string() + " (10 bytes)");
    EXPECT_EQ(kl::test::file_mode(file), 0600u);
    EXPECT_EQ(docker.exec_runs.at(0).stdout_fd.has_value(), true);

    // The same second again: the file exists and is never overwritten.
    EXPECT_EQ(refusal("dump"), (SlotError{"execucao", "criando " + file.string(), {}}));

    // One second later the name ends in 142531, which is free; with the old time the run would be
    // refused for the existing file.
    now += std::chrono::seconds(1);
    docker.queued_outcomes.push_back({"error text\n", "", 1, false});
    out = run("dump");
    EXPECT_FALSE(out.sucesso);
    // Standard output went to the file, so with an empty standard error its text is read back from
    // there before the file is deleted.
    EXPECT_EQ(out.erro, "error text\n");
    EXPECT_EQ(out.arquivo, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(root / "apps/app-1/d/dump-20250131_142531.sql"));
}

// A failed dump that left a file of any size (a hole of 4 GiB after its
// head here) shows the head of it, cut as any output is, and deletes it:
// the whole file is never held, which a child limited to 1 GiB more than it
// already maps would not survive.
TEST_F(SlotRun, AFailedSaveShowsTheHeadOfItsFileWithoutHoldingItAll) {
    docker.queued_outcomes.push_back({"head of the dump\n", "", 1, false});
    // Growing the file with ftruncate adds a hole that reads as zero bytes. The shift is done in
    // off_t, as 4 << 30 does not fit a 32-bit int.
    docker.on_stdout_fd = [](int fd) { ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0); };
    const auto file = root / "apps/app-1/d/dump-20250131_142530.sql";
    // The address space limit is set in a child, so the test process and the tests after this one
    // keep their own.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves by _exit on each path, so it never returns into gtest or tears down the
    // fixture that the parent still uses. Its exit code carries the result.
    if (pid == 0) {
        unsigned long mapped_pages = 0;
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        if (!statm || std::fscanf(statm, "%lu", &mapped_pages) != 1) ::_exit(3);
        std::fclose(statm);
        // With 4096-byte pages, 50000 mapped pages give 204800000 bytes, and 1 GiB more makes the
        // limit 1278541824. That is far below the 4 GiB of the file, so holding it whole would
        // fail to allocate.
        const rlim_t limit = mapped_pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 30);
        const rlimit lower{limit, limit};
        if (::setrlimit(RLIMIT_AS, &lower) != 0) ::_exit(3);
        try {
            const SlotOutput out = run("dump");
            // The 17 bytes of the head are followed by 65519 zero bytes from the hole, which fills
            // the default limit of 65536 and sets `truncado`.
            const bool shown = !out.sucesso && out.truncado && out.erro.starts_with("head of the dump\n") &&
                               out.erro.size() == 65536 && !out.arquivo;
            ::_exit(shown && !std::filesystem::exists(file) ? 0 : 1);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: shown wrong or file kept, 2: failed, 3: no limit set";
}

// A failed save's file is read back only to a bound: a secret the bound
// cuts in two is not found whole by the masking, so its first part must not
// show either. Here the command wrote a 1000-character password over and
// over, past the bound, and the masks leave the head short enough to be
// shown whole.
TEST_F(SlotRun, AFailedSaveNeverShowsASecretCutByTheReadBackBound) {
    std::string pw;
    std::uint32_t draw = 12345;
    // The fixed seed gives the same password on each run. The arithmetic wraps at 32 bits, and the
    // upper bits are used because the low ones of such a generator repeat after few steps.
    while (pw.size() < 1000) {
        draw = draw * 1103515245u + 12345u;
        pw += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"[(draw >> 16) % 62];
    }
    // Goes past 1 MiB, 1048576 bytes: 1048 whole copies take 1048000, so the bound falls 576 bytes
    // into the next one. That piece does not match the whole password.
    std::string written;
    while (written.size() <= (std::size_t{1} << 20)) written += pw;
    ASSERT_NE((std::size_t{1} << 20) % pw.size(), 0u) << "the bound must fall inside one of them";
    docker.queued_outcomes.push_back({written, "", 1, false});
    const SlotOutput out = run("dump-as", {{"pw", pw}});
    EXPECT_FALSE(out.sucesso);
    ASSERT_FALSE(out.erro.empty());
    EXPECT_LT(out.erro.size(), std::size_t{65536}) << "the masks leave it whole";
    EXPECT_EQ(out.erro.find(pw.substr(0, 16)), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(root / "apps/app-1/d/as-20250131_142530.sql"));
}

// The bound may cut the secret, or its base64 form, after any of its
// bytes (a multi-byte character included): whatever it cuts, none of the
// secret's first part shows at the end of the head. The secret is written
// over and over after a filler that no secret byte resembles, so the masks
// keep the head within the shown size and the cut is at the head's end.
TEST_F(SlotRun, AFailedSaveHidesASecretCutAtAnyOffsetInEveryMaskedForm) {
    std::string pw = "Ss\xc3\xa9";  // "Ssé": the cut may fall inside the é
    std::uint32_t draw = 777;
    while (pw.size() < 1000) {
        draw = draw * 1103515245u + 12345u;
        pw += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"[(draw >> 16) % 62];
    }
    constexpr std::size_t bound = std::size_t{1} << 20;
    const std::pair<const char*, std::string> forms[] = {{"as written", pw}, {"base64", kl::base64_encode(pw)}};
    for (const auto& [form, shown] : forms) {
        // Cuts near the start, in the middle and just before the end. For the form as written, a
        // cut after byte 3 splits the `é`.
        for (const std::size_t kept : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                                       shown.size() / 2, shown.size() - 2, shown.size() - 1}) {
            SCOPED_TRACE(std::string(form) + ", cut after byte " + std::to_string(kept));
            // The filler makes a copy start exactly `kept` bytes before the bound. For 1000 bytes
            // and `kept` 3, 1048573 % 1000 gives 573 dots, then 1048 copies reach 1048573 and the
            // next one is cut after 3.
            std::string written((bound - kept) % shown.size(), '.');
            while (written.size() < bound + shown.size()) written += shown;
            ASSERT_EQ(written.compare(bound - kept, kept, shown, 0, kept), 0);
            docker.queued_outcomes.push_back({written, "", 1, false});
            // The clock stands still, so each round uses the same file name; the run is not
            // refused because the failed save before it deleted its file.
            const SlotOutput out = run("dump-as", {{"pw", pw}});
            ASSERT_FALSE(out.sucesso);
            ASSERT_LT(out.erro.size(), std::size_t{65536}) << "the head is shown whole";
            // A single byte left over from the cut secret would stand after the last mask, so the
            // head must end in one.
            ASSERT_TRUE(out.erro.ends_with("***")) << out.erro.substr(out.erro.size() - std::min<std::size_t>(40, out.erro.size()));
            EXPECT_EQ(out.erro.find(shown.substr(0, 2)), std::string::npos);
        }
    }
}

// A save that cannot run leaves nothing behind, and a directory that cannot
// be made is named as the directory the file goes into, whichever of its
// ancestors failed.
TEST_F(SlotRun, SaveFailuresLeaveNoFileAndNameTheDirectory) {
    docker.fail("exec_with_input", kl::test::FakeDocker::Fault::error);
    EXPECT_EQ(refusal("dump"), (SlotError{"execucao", "não consegui executar `docker`", {}}));
    EXPECT_FALSE(std::filesystem::exists(root / "apps/app-1/d/dump-20250131_142530.sql"));

    // A file where a directory of the path should be.
    std::filesystem::remove_all(root / "apps/app-1");
    std::filesystem::create_directories(root / "apps");
    kl::test::write_text(root / "apps/app-1", "not a directory");
    EXPECT_EQ(refusal("dump"), (SlotError{"execucao", "criando " + (root / "apps/app-1/d").string(), {}}));
}

TEST_F(SlotRun, SaveTargetsThatAreRefused) {
    // Runs one command with the given target on a copy of the loaded instance, so `loaded` keeps
    // its template. The uid `app-1` and the species `web` stay, and they decide which directories
    // are permitted. Gives code and message as one text, or `<ran>`.
    const auto with_save_to = [&](const std::string& save_to) {
        LoadedSlots l = loaded;
        l.template_ = playbook::v3::read_template_text(
            testing::template_with("- {slug: s, command: [ls], output: {save_to: '" + save_to + "'}}\n"));
        const RunEnv env{docker, dirs.roots, root, now};
        try {
            run_slot(env, l, "s", json::object(), false);
        } catch (const SlotFailure& f) {
            return f.error().codigo + ": " + f.error().mensagem;
        }
        return std::string("<ran>");
    };
    const std::string r = root.string();
    const std::string outside = "forma_invalida: `output.save_to` fora do diretório da instância (" + r +
                                "/apps/app-1/ ou " + r + "/assets/web/app-1/): `";
    // This path begins with the permitted directory, so comparing prefixes alone would let it
    // through.
    EXPECT_EQ(with_save_to(r + "/apps/app-1/../other/x"),
              "forma_invalida: `output.save_to` com `..`/`.`: `" + r + "/apps/app-1/../other/x`");
    EXPECT_EQ(with_save_to(r + "/apps/app-1/"), outside + r + "/apps/app-1/`");
    EXPECT_EQ(with_save_to(r + "/apps/app-2/x"), outside + r + "/apps/app-2/x`");
    EXPECT_EQ(with_save_to(r + "/assets/mysql/app-1/x"), outside + r + "/assets/mysql/app-1/x`");
    EXPECT_EQ(with_save_to(r + "/apps/${instance.name}/x"),
              "forma_invalida: `output.save_to` com marcador desconhecido: `" + r +
                  "/apps/${instance.name}/x` (só `${instance.uid}` e `${timestamp}`)");
    EXPECT_EQ(with_save_to(r + "/apps/{{uid}}/x"),
              "forma_invalida: `output.save_to` com marcador desconhecido: `" + r +
                  "/apps/{{uid}}/x` (só `${instance.uid}` e `${timestamp}`)");

    // A link planted on the way, or at the file's own name, is never followed.
    std::filesystem::create_directories(root / "apps/app-1");
    std::filesystem::create_directories(dirs.tmp / "elsewhere");
    std::filesystem::create_directory_symlink(dirs.tmp / "elsewhere", root / "apps/app-1/link");
    EXPECT_EQ(with_save_to(r + "/apps/app-1/link/x"),
              "forma_invalida: `output.save_to` passa por link simbólico: `" + r + "/apps/app-1/link/x`");
    // This link points to a file that does not exist, so a check that follows links would find
    // nothing there, while opening it for writing could create the target.
    std::filesystem::create_symlink(dirs.tmp / "elsewhere/target", root / "apps/app-1/f");
    EXPECT_EQ(with_save_to(r + "/apps/app-1/f"),
              "forma_invalida: `output.save_to` passa por link simbólico: `" + r + "/apps/app-1/f`");
    EXPECT_TRUE(std::filesystem::is_empty(dirs.tmp / "elsewhere"));
    EXPECT_TRUE(docker.exec_runs.empty());

    // "." inside the path is dropped.
    EXPECT_EQ(with_save_to(r + "/assets/web/app-1/./x"), "<ran>");
    EXPECT_TRUE(std::filesystem::exists(root / "assets/web/app-1/x"));
}

}  // namespace
}  // namespace kl::slots
