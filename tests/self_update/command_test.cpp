// self-update through the built binary, against a release host on 127.0.0.1:
// releases are padded shell scripts that print a chosen version and note
// every run in a trace file, signed in each test with a fresh minisign key.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/commands/self_update.hpp"
#include "cli/dispatch.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/version.hpp"
#include "self_update/fetch.hpp"
#include "self_update/release.hpp"
#include "support/immutable.hpp"
#include "support/command_context.hpp"
#include "support/minisign.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"

namespace kl::self_update {
namespace {

namespace fs = std::filesystem;
using kl::test::TempDir;
using kl::test::VornServer;
using Json = nlohmann::ordered_json;

// Large enough to pass the size check, which turns down 999,999 bytes. The install test also
// expects this figure in the log, as "1200000 bytes".
constexpr std::size_t kReleaseSize = 1'200'000;

std::string separator() { return separator_line(); }

// The bytes bring their own status line and headers. That lets a test leave out Content-Length,
// announce more than it sends, or answer with nothing at all.
VornServer::Reply raw_reply(std::string bytes) {
    VornServer::Reply reply;
    reply.raw = std::move(bytes);
    return reply;
}

// The opening lines the command prints before it does anything else. Version and architecture come
// from the program's own constants, so the comparisons hold on other machines and after a version
// change. With --json these lines go to standard error instead of standard output.
std::string header(const std::string& channel = "stable") {
    return "\n" + separator() + "\n   KESTROLANE SELF-UPDATE\n" + separator() + "\n\n  Versão atual: " +
           std::string(kl::kVersion) + "\n  Canal: " + channel + "\n  Arquitetura: " + std::string(architecture()) +
           "\n";
}

// Gives each test its own directory, signing key and server, with an old executable already
// installed. A test publishes a release, starts the command with run() and then compares the
// report, the printed lines, the files beside the install path and the trace of runs. Handlers
// stay registered until replaced, so a test may publish several times in a row.
class SelfUpdateCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // The command under test reads this key from config.yaml in its home directory, so
        // releases signed with the fixture's key verify unless a test changes the file or the
        // signer.
        write_config(key.public_key_text());
        kl::test::write_text(install_path, old_bytes);
        fs::permissions(install_path, fs::perms(0755));
    }

    void write_config(const std::string& public_key) {
        // The key text spans two lines, and a literal block keeps the break between them. The
        // block ends at the first line that is not indented, hence the two spaces put before each
        // line: "a\nb\n" becomes "  a\n  b\n". The api_url uses the reserved .invalid domain,
        // which never resolves; the release host comes from --url.
        std::string yaml = "api_url: https://vorn.invalid\napi_key: k\nrelease_public_key: |\n";
        std::size_t start = 0;
        while (start < public_key.size()) {
            auto nl = public_key.find('\n', start);
            yaml += "  " + public_key.substr(start, nl - start) + "\n";
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        kl::test::write_text(home / "config.yaml", yaml);
    }

    // A shell script of exactly `size` bytes: it notes its arguments in the
    // trace, runs `extra`, answers `--version` with `version_line`, and stops
    // before the padding.
    std::string release(const std::string& version_line, std::size_t size = kReleaseSize,
                        const std::string& extra = "") {
        // The trace line comes first, so a run is noted even when extra exits with an error. extra
        // stands before the case statement and can therefore fail before a version is printed. The
        // version line and the trace path sit inside single quotes in the script and must not
        // contain one.
        std::string s = "#!/bin/sh\necho \"run $*\" >> '" + trace.string() + "'\n" + extra +
                        "case \"$1\" in --version) echo '" + version_line + "';; esac\nexit 0\n";
        // Whole lines of 80 bytes go in while they fit, and a last run of '#' makes up the rest.
        // With a head of 200 bytes and a size of 999,999, that is 12,497 lines and then 39
        // characters. The size must not be below the length of the head, or size - s.size() wraps
        // around.
        std::string line = std::string(79, '#') + "\n";
        while (s.size() + line.size() <= size) s += line;
        s.append(size - s.size(), '#');
        return s;
    }

    // Serves `bytes` as the release and its signature by `signer`.
    void publish(const std::string& bytes, const kl::test::SigningKey& signer, bool legacy = false) {
        // The signer works on a file, so the bytes are written to disk before they are signed.
        // That copy lies outside the install directory and does not show up among the staged
        // files. Both GET routes are registered here, so a test that wants a different reply must
        // set it after this call.
        kl::test::write_text(dir / "published", bytes);
        server.on("GET", "/releases/kestrolane", VornServer::Reply{200, bytes, {{"Content-Type", "application/octet-stream"}}});
        server.on("GET", "/releases/kestrolane.minisig",
                  VornServer::Reply{200, signer.sign(dir / "published", legacy), {{"Content-Type", "text/plain"}}});
    }

    kl::ProcessResult run(std::vector<std::string> extra) {
        std::vector<std::string> args = {"self-update", "--url", base(), "--path", install_path.string()};
        // The extra options follow the fixed ones. Tests that need another --path, environment or
        // working directory start the binary themselves.
        args.insert(args.end(), extra.begin(), extra.end());
        return kl::test::run_kestrolane(args, {{"KESTROLANE_HOME", home.string()}});
    }

    // The command appends the file name to this address, or "rc/" and the file name for the
    // candidate channel. The closing slash belongs to the base.
    std::string base() const { return server.base_url() + "/releases/"; }
    std::string url() const { return server.base_url() + "/releases/kestrolane"; }

    static Json report_of(const kl::ProcessResult& res) {
        // With --json standard output must hold the report alone, on one line. A human line that
        // strays there adds a break and fails this count. When parsing fails, the empty object
        // lets the caller carry on, and its lookups then give null.
        EXPECT_EQ(std::count(res.out.begin(), res.out.end(), '\n'), 1) << res.out;
        try {
            return Json::parse(res.out);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a report: " << res.out;
            return Json::object();
        }
    }

    // The new executable is staged in the directory of the install path under a name that starts
    // with ".kestrolane.new.", and rfind with position 0 tests for that prefix. The directory has
    // to exist, or the iterator throws.
    std::vector<std::string> staged_files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(install_path.parent_path()))
            if (e.path().filename().string().rfind(".kestrolane.new.", 0) == 0) out.push_back(e.path().string());
        return out;
    }

    // Holds after a refusal as well as after a rollback: the old bytes are at the install path and
    // neither a staged file nor a backup remains.
    void expect_untouched() {
        EXPECT_EQ(kl::read_file(install_path), old_bytes);
        EXPECT_TRUE(staged_files().empty());
        EXPECT_FALSE(fs::exists(install_path.string() + ".backup"));
    }

    // The script creates the trace on its first run, so a missing file means that no release was
    // started.
    std::string runs() const { return fs::exists(trace) ? kl::read_file(trace) : ""; }

    // Members are built in the order declared, and the paths below are made from dir, so it has to
    // stay first. It is also destroyed last, after the server and the key.
    TempDir dir;
    fs::path home = dir / "home";
    fs::path install_path = dir / "bin" / "kestrolane";
    fs::path trace = dir / "trace";
    std::string old_bytes = "#!/bin/sh\necho 'kestrolane 0.66.0'\n";
    kl::test::SigningKey key;
    VornServer server;
};

// No route is registered, so the server answers 404. The check has to fail and still print a full
// report.
TEST_F(SelfUpdateCommand, CheckReportsAHostThatHasNoReleaseAndFails) {
    auto res = run({"--check", "--json"});
    EXPECT_EQ(res.exit_code, 1);
    Json report = report_of(res);
    // ordered_json keeps the keys as they were written, so this comparison pins their order as
    // well as their names.
    std::vector<std::string> keys;
    for (const auto& [k, v] : report.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"arch", "backup_created", "channel", "download_url", "error",
                                              "new_version", "previous_version", "status", "timestamp",
                                              "update_time_ms"}));
    EXPECT_EQ(report["status"], "failed");
    EXPECT_EQ(report["error"], "Check failed: HTTP 404 Not Found");
    EXPECT_EQ(report["download_url"], url());
    EXPECT_EQ(report["backup_created"], false);
    EXPECT_TRUE(report["new_version"].is_null());
    EXPECT_EQ(report["previous_version"], std::string(kl::kVersion));
    // The human lines went to stderr, ahead of the process entry's report.
    EXPECT_EQ(res.err, header() + "\n  Verificando atualizações...\n\n  ✗ Não foi possível verificar atualizações\n"
                                  "  Status: 404 Not Found\n\n" +
                           separator() + "\nError: Check failed: HTTP 404 Not Found\n");
    // One HEAD request is the whole exchange: a failed check neither retries nor falls back to a
    // download.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "HEAD");
    EXPECT_EQ(server.requests()[0].header("User-Agent"), "kestrolane/" + std::string(kl::kVersion));
}

TEST_F(SelfUpdateCommand, CheckShowsTheSizeWhenTheHostGivesIt) {
    // 12,345,678 bytes must read as 12.3 MB, so a megabyte is a million bytes here; counted in
    // units of 1,048,576 it would be 11.8.
    server.on("HEAD", "/releases/kestrolane", VornServer::Reply{200, std::string(12'345'678, 'k'), {}});
    auto res = run({"--check"});
    EXPECT_EQ(res.exit_code, 0) << res.err;
    std::string tail = "\n  Para atualizar, execute:\n    kestrolane self-update\n\n" + separator() + "\n";
    EXPECT_EQ(res.out, header() + "\n  Verificando atualizações...\n\n  ✓ Servidor de atualização disponível\n"
                                  "  Tamanho: 12.3 MB\n" +
                           tail);
    EXPECT_EQ(res.err, "");

    // Without a Content-Length the size is unknown, and the "Tamanho" line has to be left out
    // while the check still succeeds. This run uses --json, so the same human lines are now
    // expected on standard error.
    server.on("HEAD", "/releases/kestrolane", raw_reply("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"));
    res = run({"--check", "--json"});
    EXPECT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(res.err, header() + "\n  Verificando atualizações...\n\n  ✓ Servidor de atualização disponível\n" + tail);
    Json report = report_of(res);
    EXPECT_EQ(report["status"], "available");
    EXPECT_TRUE(report["error"].is_null());
    // A check never downloads and never touches the install path.
    for (const auto& r : server.requests()) EXPECT_EQ(r.method, "HEAD");
    // The request list was not cleared between the two runs, so the loop above covers both of
    // them.
    expect_untouched();
}

TEST_F(SelfUpdateCommand, ReleaseUrlFollowsTheChannelOptions) {
    // Both addresses answer, so a wrong choice of channel shows up as a wrong target and not as a
    // 404.
    server.on("HEAD", "/releases/kestrolane", VornServer::Reply{200, "", {}});
    server.on("HEAD", "/releases/rc/kestrolane", VornServer::Reply{200, "", {}});
    struct Case {
        std::vector<std::string> args;
        std::string target;
        std::string channel;
    };
    std::vector<Case> cases = {
        {{}, "/releases/kestrolane", "stable"},
        {{"--rc"}, "/releases/rc/kestrolane", "rc"},
        {{"--rc", "--channel", "stable"}, "/releases/rc/kestrolane", "rc"},
        {{"--channel", "rc"}, "/releases/rc/kestrolane", "rc"},
        // Only the exact "rc" is the candidate channel; the text is kept.
        {{"--channel", "RC"}, "/releases/kestrolane", "RC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // Each case expects exactly one request, so those of the case before must go first.
        server.clear_requests();
        std::vector<std::string> args = {"--check", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto res = run(args);
        EXPECT_EQ(res.exit_code, 0) << res.err;
        Json report = report_of(res);
        EXPECT_EQ(report["channel"], c.channel);
        EXPECT_EQ(report["download_url"], server.base_url() + c.target);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].target, c.target);
        EXPECT_NE(res.err.find("  Canal: " + c.channel + "\n"), std::string::npos);
    }
}

TEST_F(SelfUpdateCommand, RefusesAnyReleaseItCannotTrustAndLeavesNothingBehind) {
    // Signs properly, but its public key is never written to config.yaml.
    kl::test::SigningKey stranger;
    const std::string sig_url = url() + ".minisig";
    struct Case {
        const char* name;
        std::function<void()> serve;
        std::string error;  // the whole text, or its beginning when it ends in "..."
        // Empty means the release must not have been started at all. The loop below also reads it
        // as whether the signature check passed, since a release is started only after that.
        std::string runs{};  // what the trace holds afterwards
    };
    // Apart from what its name says, a case tries to leave the release sound, so that one check
    // alone can refuse it. The release of 999,999 bytes is correctly signed, yet is refused before
    // the line about a verified signature appears. The versions rely on kVersion lying above
    // 0.66.9 and below 10.67.0.
    std::vector<Case> cases = {
        {"a release of 999,999 bytes", [&] { publish(release("kestrolane 10.67.0", 999'999), key); },
         "Arquivo baixado muito pequeno (999999 bytes). Esperado binário > 1MB"},
        {"no signature on the host",
         [&] {
             publish(release("kestrolane 10.67.0"), key);
             // Replaces the signature route that publish has just registered, so it has to come
             // second. The release itself is still served.
             server.on("GET", "/releases/kestrolane.minisig", VornServer::Reply{404, "no", {}});
         },
         "Verificação de assinatura falhou: .minisig indisponível (" + sig_url + "): HTTP 404 Not Found"},
        {"the signature cannot be fetched",
         [&] {
             publish(release("kestrolane 10.67.0"), key);
             // The host sends nothing back, so the error ends in the transport's own wording. The
             // expected text stops at "..." for that reason.
             server.on("GET", "/releases/kestrolane.minisig", raw_reply(""));
         },
         "Verificação de assinatura falhou: Falha ao baixar " + sig_url + ": ..."},
        {"signed with another key", [&] { publish(release("kestrolane 10.67.0"), stranger); },
         "Verificação de assinatura falhou: signature não bate com o binário: The signature was created with a "
         "different key than the one provided"},
        {"a legacy signature", [&] { publish(release("kestrolane 10.67.0"), key, true); },
         "Verificação de assinatura falhou: signature não bate com o binário: Unexpected signature algorithm"},
        {"a malformed signature",
         [&] {
             publish(release("kestrolane 10.67.0"), key);
             server.on("GET", "/releases/kestrolane.minisig", VornServer::Reply{200, "<html>oops</html>", {}});
         },
         "Verificação de assinatura falhou: signature malformada: Invalid encoding in minisign data"},
        {"a download cut short",
         [&] {
             std::string bytes = release("kestrolane 10.67.0", 2'000'000);
             publish(bytes, key);
             // Announces 2,000,000 bytes and sends 1,500,000. What arrives is larger than the
             // default release, so the size check would let it pass, and the refusal has to come
             // from the missing bytes.
             server.on("GET", "/releases/kestrolane",
                       raw_reply("HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n" +
                                                bytes.substr(0, 1'500'000)));
         },
         "Falha no download: ..."},
        // More than a release may be, announced: refused before anything
        // is written beside the executable.
        {"a release larger than a release may be",
         [&] {
             // Announces one byte more than the bound but carries a release of ordinary size, so
             // no body of that length has to be built.
             server.on("GET", "/releases/kestrolane",
                       raw_reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kReleaseBound + 1) +
                                 "\r\n\r\n" + release("kestrolane 10.67.0")));
         },
         "Falha no download: ..."},
        {"a download refused by the host",
         [&] { server.on("GET", "/releases/kestrolane", VornServer::Reply{503, "busy", {}}); },
         "Falha no download: HTTP 503 Service Unavailable"},
        // The version is learnt by running the release once with --version,
        // after its signature verified; it runs no further.
        {"an older version", [&] { publish(release("kestrolane 0.66.9"), key); },
         "Versão baixada (kestrolane 0.66.9) é anterior à atual (" + std::string(kl::kVersion) +
             "); use --force para instalar mesmo assim",
         "run --version\n"},
        // A failed trial run quotes the release's standard error as written,
        // so one that says nothing leaves the text ending in ": ".
        {"a release that fails without a word", [&] { publish(release("kestrolane 10.67.0", kReleaseSize, "exit 1\n"), key); },
         "Binário baixado falhou ao executar: ", "run --version\n"},
        {"a release that fails in its own words",
         [&] { publish(release("kestrolane 10.67.0", kReleaseSize, "printf ' no libc ' >&2; exit 3\n"), key); },
         "Binário baixado falhou ao executar:  no libc ", "run --version\n"},
        {"a version that does not read", [&] { publish(release("kestrolane nightly"), key); },
         "Versão do binário baixado não reconhecida: \"kestrolane nightly\"; use --force para instalar mesmo assim",
         "run --version\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scripts append to the trace, so runs from the case before would otherwise be counted
        // here.
        fs::remove(trace);
        c.serve();
        auto res = run({"--json"});
        EXPECT_EQ(res.exit_code, 1);
        Json report = report_of(res);
        EXPECT_EQ(report["status"], "failed");
        EXPECT_EQ(report["backup_created"], false);
        EXPECT_TRUE(report["new_version"].is_null());
        // A report without an error holds null, and get on null would throw. The empty string lets
        // the comparison below fail with a readable message.
        std::string error = report["error"].is_string() ? report["error"].get<std::string>() : "";
        // "Falha no download: ..." has 22 characters, so the first 19 are compared. Some text must
        // follow them, or the message would lack its cause.
        if (c.error.size() > 3 && c.error.ends_with("...")) {
            std::string prefix = c.error.substr(0, c.error.size() - 3);
            EXPECT_EQ(error.substr(0, prefix.size()), prefix) << error;
            EXPECT_GT(error.size(), prefix.size());
        } else {
            EXPECT_EQ(error, c.error);
        }
        // The report and the process's closing line must carry the same text.
        EXPECT_NE(res.err.find("Error: " + error + "\n"), std::string::npos) << res.err;
        // Only a release whose signature verified was ever run.
        EXPECT_EQ(res.err.find("✓ Assinatura verificada") != std::string::npos, !c.runs.empty());
        expect_untouched();
        EXPECT_EQ(runs(), c.runs);
    }
}

TEST_F(SelfUpdateCommand, TheRunningVersionIsSkippedUnlessForced) {
    std::string bytes = release("kestrolane " + std::string(kl::kVersion));
    // The running version can only be recognised after the release has been downloaded, verified
    // and started, so even this run prints the line about the verified signature.
    publish(bytes, key);
    auto res = run({});
    EXPECT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(res.out, header() + "  Destino: " + install_path.string() + "\n  Download: " + url() +
                           "\n\n  Baixando versão mais recente...\n\n  ✓ Assinatura verificada\n"
                           "  ✓ Já está na versão mais recente!\n\n  Use --force para reinstalar mesmo assim.\n\n" +
                           separator() + "\n");
    expect_untouched();

    res = run({"--json"});
    Json report = report_of(res);
    EXPECT_EQ(report["status"], "skipped");
    // A skipped run reports the bare version number, while the completed run below reports the
    // whole line the release printed, "kestrolane" included.
    EXPECT_EQ(report["new_version"], std::string(kl::kVersion));
    expect_untouched();

    res = run({"--json", "--force"});
    EXPECT_EQ(res.exit_code, 0) << res.err;
    report = report_of(res);
    EXPECT_EQ(report["status"], "completed");
    EXPECT_EQ(report["new_version"], "kestrolane " + std::string(kl::kVersion));
    // Says that a backup was made during the run. It is deleted once the installed file has
    // answered, so none is found on disk below.
    EXPECT_EQ(report["backup_created"], true);
    EXPECT_NE(res.err.find("  Forçando reinstalação (--force)...\n"), std::string::npos);
    EXPECT_EQ(kl::read_file(install_path), bytes);
    EXPECT_EQ(kl::test::file_mode(install_path), 0755u);
    EXPECT_FALSE(fs::exists(install_path.string() + ".backup"));
    EXPECT_TRUE(staged_files().empty());
}

TEST_F(SelfUpdateCommand, ANewerVersionIsInstalled) {
    std::string bytes = release("kestrolane 10.67.0");
    publish(bytes, key);
    auto res = run({});
    EXPECT_EQ(res.exit_code, 0) << res.err;
    // Without --json the human lines are the whole of standard output. The log's events go to
    // standard error and are looked for separately below.
    EXPECT_EQ(res.out, header() + "  Destino: " + install_path.string() + "\n  Download: " + url() +
                           "\n\n  Baixando versão mais recente...\n\n  ✓ Assinatura verificada\n"
                           "\n  ✓ Atualização concluída!\n  Nova versão: kestrolane 10.67.0\n\n"
                           "  Verifique a versão instalada:\n    kestrolane --version\n\n" +
                           separator() + "\n");
    EXPECT_EQ(kl::read_file(install_path), bytes);
    EXPECT_EQ(kl::test::file_mode(install_path), 0755u);
    EXPECT_FALSE(fs::exists(install_path.string() + ".backup"));
    EXPECT_TRUE(staged_files().empty());
    // Once as the staged file, once from the install path.
    EXPECT_EQ(runs(), "run --version\nrun --version\n");
    for (const char* event : {"Baixando de: ", "Download concluído: 1200000 bytes", "Verificando binário...",
                              "Binário válido: kestrolane 10.67.0", "Criando backup em: ", "Instalando em: "})
        EXPECT_NE(res.err.find(event), std::string::npos) << event << "\n" << res.err;

    // With nothing installed yet there is nothing to back up.
    fs::path fresh = dir / "fresh" / "kestrolane";
    // run() fixes the install path, so the binary is started directly here. Nothing in the test
    // creates the "fresh" directory; the command has to do that.
    res = kl::test::run_kestrolane({"self-update", "--url", base(), "--path", fresh.string(), "--json"},
                                   {{"KESTROLANE_HOME", home.string()}});
    EXPECT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(report_of(res)["backup_created"], false);
    EXPECT_EQ(kl::read_file(fresh), bytes);
    // The human lines are shown as the run goes, among the log's events:
    // each line before the wait it announces.
    std::size_t at = 0;
    // Each search begins where the last one matched, so a line printed too early is not found and
    // fails the test. With --json the human lines and the events share standard error, which makes
    // their order visible.
    for (const char* seen : {"Baixando versão mais recente...", "Baixando de: ", "Download concluído: ",
                             "✓ Assinatura verificada", "Verificando binário...", "Instalando em: ",
                             "✓ Atualização concluída!"}) {
        const std::size_t found = res.err.find(seen, at);
        // Stops the test at the first miss, because npos would become the start of the next
        // search.
        ASSERT_NE(found, std::string::npos) << seen << " after byte " << at << "\n" << res.err;
        at = found;
    }
}

// Runs the command inside the test process, with its output going to the context instead of the
// process's streams.
TEST_F(SelfUpdateCommand, AnswersThroughTheCommandContext) {
    // The texts compared are the plain ones.
    kl::test::ScopedEnv plain("NO_COLOR", "1");
    server.on("HEAD", "/releases/kestrolane", raw_reply("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"));
    const std::string shown = header() + "\n  Verificando atualizações...\n\n  ✓ Servidor de atualização disponível\n"
                                         "\n  Para atualizar, execute:\n    kestrolane self-update\n\n" +
                              separator() + "\n";
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "human");
        // The local name hides the fixture's run(), so the built binary is not started here. Error
        // text goes through the replaced ctx.err into a string.
        kl::test::CommandRun run(kl::test::roots_under(home));
        std::string err;
        run.ctx.err = [&err](std::string_view text) { err += text; };
        cli::SelfUpdate args{.path = install_path.string(), .url = base(), .check = true, .json = json};
        EXPECT_EQ(run.run(args), 0);
        if (json) {
            // With --json the human lines move to the error side, unchanged, and the output holds
            // only the report.
            EXPECT_EQ(err, shown);
            EXPECT_EQ(Json::parse(run.output())["status"], "available");
            EXPECT_TRUE(run.output().ends_with("}\n")) << run.output();
        } else {
            EXPECT_EQ(run.output(), shown);
            EXPECT_EQ(err, "");
        }
    }

    // A failed check shows its lines and report, then fails.
    server.on("HEAD", "/releases/kestrolane", VornServer::Reply{503, "", {}});
    kl::test::CommandRun run(kl::test::roots_under(home));
    std::string err;
    run.ctx.err = [&err](std::string_view text) { err += text; };
    // The command throws after it has printed its lines and its report. The caller turns the
    // exception into an exit code, which is why both can still be read from run afterwards.
    const std::string message = kl::test::error_message([&] {
        run.run(cli::SelfUpdate{.path = install_path.string(), .url = base(), .check = true, .json = true});
    });
    EXPECT_EQ(message, "Check failed: HTTP 503 Service Unavailable");
    EXPECT_EQ(Json::parse(run.output())["error"], message);
    // The text ends with the separator. The "Error: " line seen in the tests of the binary is
    // added by the process entry and is absent here.
    EXPECT_TRUE(err.ends_with("  Status: 503 Service Unavailable\n\n" + separator() + "\n")) << err;
}

// The attribute belongs to the file and not to its name, so the new file does not inherit it from
// the old one. The command must lift it, install, and set it again on what is then at the path.
TEST_F(SelfUpdateCommand, AnImmutableExecutableIsImmutableAgainAfterTheUpdate) {
    publish(release("kestrolane 10.67.0"), key);
    ASSERT_EQ(kl::test::set_immutable(install_path, true), "") << "needs the immutable attribute (ext4)";
    // An immutable file cannot be deleted, so the attribute has to be gone before the fixture's
    // directory is removed. As a local, this object is destroyed before the fixture's members.
    kl::test::Thaw thaw{install_path};
    auto res = run({"--json"});
    EXPECT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(report_of(res)["status"], "completed");
    EXPECT_TRUE(kl::test::has_immutable_flag(install_path));
    EXPECT_NE(res.err.find("Removed immutable bit from " + install_path.string() + " for self-update"),
              std::string::npos);
    EXPECT_NE(res.err.find("Restored immutable bit on " + install_path.string()), std::string::npos);
}

// "When step 6 failed, return its error; the backup file stays", and the
// temporary file is "left in place when the new executable did not reach
// the install path": an old file that the rename cannot replace and that
// cannot be removed leaves "the old executable, the temporary file and the
// backup", with the hint when it is immutable.
TEST_F(SelfUpdateCommand, AFailedInstallationLeavesTheBackupAndTheNewFileBehind) {
    const std::string bytes = release("kestrolane 10.67.0");
    publish(bytes, key);
    const fs::path tools = dir / "tools";
    // PATH will hold only this directory, so the wrapper names the real lsattr by its full path.
    // The command can still read the attribute while its chattr always fails. The release script
    // gets by with shell builtins and runs under such a PATH too.
    kl::test::write_text(tools / "lsattr", "#!/bin/sh\nexec /usr/bin/lsattr \"$@\"\n");
    kl::test::write_text(tools / "chattr", "#!/bin/sh\necho 'chattr: Operation not permitted' >&2\nexit 1\n");
    fs::permissions(tools / "lsattr", fs::perms(0755));
    fs::permissions(tools / "chattr", fs::perms(0755));
    struct Case {
        char attribute;
        // Given to the command only. The test sets and lifts attributes from its own process,
        // which keeps its normal PATH.
        std::map<std::string, std::string> env;
        std::string error;
    };
    const std::vector<Case> cases = {
        // chattr cannot lift the attribute: lsattr still lists "i".
        {'i',
         {{"PATH", tools.string()}},
         "Error: Falha ao remover binário antigo: o arquivo está marcado como immutable (chattr +i). Como root: "
         "'sudo chattr -i " + install_path.string() + "' antes de tentar de novo.\n\nCaused by:\n    Operation not permitted\n"},
        // Append-only: neither renamed over nor removed, and not immutable.
        {'a', {}, "Error: Falha ao remover binário antigo\n\nCaused by:\n    Operation not permitted\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, c.attribute));
        // The case before leaves a staged file and a backup on purpose. They must go, or the count
        // of one staged file below would be wrong. The old executable needs no reset, since
        // neither case manages to replace it.
        for (const std::string& staged : staged_files()) fs::remove(staged);
        fs::remove(install_path.string() + ".backup");
        ASSERT_EQ(kl::test::set_attribute(install_path, c.attribute, true), "") << "needs chattr (ext4)";
        // Lives for one turn of the loop, so the attribute of one case is off before the next
        // begins.
        kl::test::Thaw thaw{install_path, c.attribute};
        std::map<std::string, std::string> env = c.env;
        env["KESTROLANE_HOME"] = home.string();
        auto res = kl::test::run_kestrolane({"self-update", "--url", base(), "--path", install_path.string()}, env);
        EXPECT_EQ(res.exit_code, 1);
        EXPECT_NE(res.err.find(c.error), std::string::npos) << res.err;
        EXPECT_EQ(kl::read_file(install_path), old_bytes);
        EXPECT_EQ(kl::read_file(install_path.string() + ".backup"), old_bytes);
        const std::vector<std::string> staged = staged_files();
        // Asserted, because staged[0] is read next and does not exist in an empty list.
        ASSERT_EQ(staged.size(), 1u);
        EXPECT_EQ(kl::read_file(staged[0]), bytes);
    }
}

TEST_F(SelfUpdateCommand, AReleaseThatFailsFromTheInstallPathIsRolledBack) {
    publish(release("kestrolane 10.67.0", kReleaseSize,
                    "case \"${0##*/}\" in kestrolane) echo 'não inicia aqui' >&2; exit 3;; esac\n"),
            key);
    auto res = run({"--json"});
    EXPECT_EQ(res.exit_code, 1);
    // Unlike a refusal, a rollback prints no report even with --json. The outcome is told on
    // standard error.
    EXPECT_EQ(res.out, "");
    EXPECT_NE(res.err.find("Error: Atualização desfeita: versão anterior restaurada em " + install_path.string()),
              std::string::npos)
        << res.err;
    EXPECT_NE(res.err.find("Binário instalado falhou ao executar: não inicia aqui"), std::string::npos) << res.err;
    expect_untouched();
}

// --path with a bare name installs into the current directory, and the file
// installed there is what answers `--version` afterwards: never a program of
// that name on the search path, nor the lack of one.
TEST_F(SelfUpdateCommand, ABareInstallPathIsCheckedWhereItWasInstalled) {
    // Each directory exposes a lookup through PATH in a different way. With the empty one, a sound
    // release would seem to fail; with the namesake, which answers with a good version, a broken
    // release would seem to work.
    const fs::path namesakes = dir / "namesakes", nothing = dir / "nothing";
    fs::create_directories(nothing);
    // Writes to the same trace as the releases but with another word, so a single run of it breaks
    // the comparison with runs() below.
    kl::test::write_text(namesakes / "kestrolane",
                         "#!/bin/sh\necho \"namesake $*\" >> '" + trace.string() + "'\necho 'kestrolane 10.67.0'\n");
    fs::permissions(namesakes / "kestrolane", fs::perms(0755));
    const std::string sound = release("kestrolane 10.67.0");
    const std::string broken_where_installed =
        release("kestrolane 10.67.0", kReleaseSize,
                "case \"${0##*/}\" in kestrolane) echo 'não inicia aqui' >&2; exit 3;; esac\n");
    struct Case {
        const char* name;
        std::string bytes;
        fs::path search_path;
        int exit_code;
    };
    const Case cases[] = {
        {"a sound release, nothing of that name on the search path", sound, nothing, 0},
        {"a broken release, a namesake on the search path that answers", broken_where_installed, namesakes, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case installs its release, so the old executable is put back before each turn.
        kl::test::write_text(install_path, old_bytes);
        fs::remove(trace);
        publish(c.bytes, key);
        kl::ProcessSpec spec;
        // The binary is named by its full path, while --path is the bare name the test is about.
        // The working directory set below makes that name point to install_path.
        spec.argv = {kl::test::kestrolane_binary(), "self-update", "--url", base(), "--path", "kestrolane", "--json"};
        spec.env = {{"KESTROLANE_HOME", home.string()}, {"NO_COLOR", "1"}, {"PATH", c.search_path.string()}};
        spec.cwd = install_path.parent_path().string();
        spec.timeout = std::chrono::seconds(120);
        const kl::ProcessResult res = kl::run_process(spec);
        EXPECT_EQ(res.exit_code, c.exit_code) << res.err;
        // Once as the staged file, once where it was installed; the namesake
        // never runs.
        EXPECT_EQ(runs(), "run --version\nrun --version\n");
        if (c.exit_code == 0) {
            EXPECT_EQ(report_of(res)["status"], "completed");
            EXPECT_EQ(kl::read_file(install_path), c.bytes);
            EXPECT_EQ(kl::test::file_mode(install_path), 0755u);
        } else {
            EXPECT_EQ(res.out, "");
            // The message repeats the path as it was given, without the directory in front.
            EXPECT_NE(res.err.find("Error: Atualização desfeita: versão anterior restaurada em kestrolane"),
                      std::string::npos)
                << res.err;
            EXPECT_NE(res.err.find("Binário instalado falhou ao executar: não inicia aqui"), std::string::npos)
                << res.err;
            expect_untouched();
        }
    }
}

TEST_F(SelfUpdateCommand, TheKeyComesFromConfigYamlOrIsTheBuiltInOne) {
    publish(release("kestrolane 10.67.0"), key);
    // Without config.yaml the project's own key applies, which did not sign
    // this release.
    fs::remove(home / "config.yaml");
    // The download goes ahead here, because the built-in key is a valid one. The run is refused
    // only when the signature is compared.
    auto res = run({"--json"});
    EXPECT_EQ(res.exit_code, 1);
    EXPECT_EQ(report_of(res)["error"],
              "Verificação de assinatura falhou: signature não bate com o binário: The signature was created with a "
              "different key than the one provided");
    expect_untouched();

    // A config.yaml that does not read stops the run before any download.
    kl::test::write_text(home / "config.yaml", "api_url: [\n");
    server.clear_requests();
    res = run({"--json"});
    EXPECT_EQ(res.exit_code, 1);
    // The configuration fails to load before there is a report to fill in, so standard output
    // stays empty. An invalid key, tried next, is found later and does appear in a report.
    EXPECT_EQ(res.out, "");
    EXPECT_NE(res.err.find("Error: Failed to parse config file"), std::string::npos) << res.err;
    EXPECT_TRUE(server.requests().empty());

    // A key that is not a key refuses before any download too.
    write_config("untrusted comment: x\nnot base64\n");
    res = run({"--json"});
    EXPECT_EQ(res.exit_code, 1);
    EXPECT_EQ(report_of(res)["error"], "Verificação de assinatura falhou: pubkey inválida: Invalid encoding in minisign data");
    // The list was cleared before the run with the broken YAML, so being empty here covers both
    // runs.
    EXPECT_TRUE(server.requests().empty());
    expect_untouched();
}

// The peak resident memory of one run of the binary, in KiB. GNU time
// starts it from its own small process: a child started from this one would
// be charged this process's memory (the release bodies the server holds).
long peak_memory_kib(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     const fs::path& out) {
    // The figure goes to a file of its own through -o, so it does not mix with what the binary
    // prints to standard error. %M is the largest resident size in KiB.
    std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M", "-o", out.string(), kl::test::kestrolane_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    kl::ProcessSpec spec;
    spec.argv = argv;
    spec.env = env;
    spec.timeout = std::chrono::seconds(120);
    auto res = kl::run_process(spec);
    // Checked before the file is read: GNU time passes on the exit status of the program and, when
    // that is not zero, writes a line of text ahead of the number, which stol could not read.
    // Callers take -1 as a failed measurement.
    if (!res.success()) {
        ADD_FAILURE() << res.err;
        return -1;
    }
    return std::stol(kl::read_file(out));
}

TEST_F(SelfUpdateCommand, MemoryDoesNotGrowWithTheReleaseSize) {
    // A release that is the running version ends the run as "skipped" after
    // the whole download, verification and trial run.
    auto peak_for = [&](std::size_t size) {
        publish(release("kestrolane " + std::string(kl::kVersion), size), key);
        return peak_memory_kib({"self-update", "--url", base(), "--path", install_path.string()},
                               {{"KESTROLANE_HOME", home.string()}, {"NO_COLOR", "1"}}, dir / "peak");
    };
    long small = peak_for(20'000'000);
    long large = peak_for(100'000'000);
    // A failed measurement gives -1, and comparing it would prove nothing, so the test stops here.
    ASSERT_GT(small, 0);
    ASSERT_GT(large, 0);
    RecordProperty("peak_kib_20MB", std::to_string(small));
    RecordProperty("peak_kib_100MB", std::to_string(large));
    // The releases differ by 80,000,000 bytes, or 78,125 KiB. A step that held the whole release
    // in memory would exceed the allowance of 10,240 KiB many times over, while ordinary variation
    // between runs fits within it.
    EXPECT_LT(large, small + 10 * 1024) << "20 MB: " << small << " KiB, 100 MB: " << large << " KiB";
}

}  // namespace
}  // namespace kl::self_update
