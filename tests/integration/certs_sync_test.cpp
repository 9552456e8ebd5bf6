// `certs sync` through the built binary: export directories under a
// temporary data root, ACME stores written by the test from real
// certificates, and the proxy found through a docker stub (KESTROLANE_DOCKER_BIN)
// or, in the stand-in suite, in the private engine. Every run gets its own
// mount namespace with an empty tmpfs over /opt, so the host's
// /opt/traefik/acme.json never decides an outcome.
//
// The stand-in suite holds the "engine_labels" ctest lock (its name says
// TraefikStandin): the store lookup takes the first proxy-like container.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/files.hpp"
#include "support/docker_engine_support.hpp"
#include "support/private_mounts.hpp"
#include "support/support.hpp"
#include "support/test_certs.hpp"
#include "support/traefik_standin.hpp"

namespace kl::test {
namespace {

namespace fs = std::filesystem;

TestCert cert_for(const std::string& host, int until_year) {
    return make_test_cert(host, utc(2024, 1, 1), utc(until_year, 6, 1));
}

StoreEntry entry_for(const std::string& host, const TestCert& c, std::vector<std::string> sans = {}) {
    return StoreEntry{host, std::move(sans), c.cert_pem, c.key_pem};
}

// The envelope of a json run, after checking what every json run shares.
nlohmann::json envelope_of(const kl::ProcessResult& r) {
    EXPECT_FALSE(r.out.empty()) << r.err;
    if (r.out.empty()) return nlohmann::json::object();
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one compact line: " << r.out;
    auto env = nlohmann::json::parse(r.out);
    EXPECT_EQ(env["command"], "certs sync");
    EXPECT_EQ(env["success"], true);
    return env;
}

// What each item of a json run says, by directory.
std::map<std::string, nlohmann::json> items_by_dir(const nlohmann::json& env) {
    std::map<std::string, nlohmann::json> out;
    for (const auto& item : env["data"]["itens"]) out[item["dir"].get<std::string>()] = item;
    return out;
}

class CertsSync : public ::testing::Test {
protected:
    TempDir t;
    fs::path data = t / "data";
    const fs::path store_dir = t / "le";
    const fs::path store = store_dir / "acme.json";

    // A docker that lists a proxy (id "cid-edge") whose storage flag points
    // into its bind of `store_dir`, or (without_proxy) lists nothing.
    fs::path docker_stub(bool with_proxy) {
        const fs::path stub = t / (with_proxy ? "docker-proxy" : "docker-none");
        std::string script = "#!/bin/sh\ncase \"$1\" in\n";
        if (with_proxy)
            script +=
                "  ps) printf 'web\\tnginx:1\\nedge\\ttraefik:v3\\n' ;;\n"
                "  inspect) [ \"$2\" = --type ] && { printf 'cid-edge\\t/edge\\n'; exit 0; }; "
                "printf '%s\\t%s\\t%s\\n' '[\"traefik\"]' "
                "'[\"--certificatesresolvers.le.acme.storage=/le/acme.json\"]' '[\"" +
                store_dir.string() + ":/le\"]' ;;\n";
        script += "esac\n";
        write_executable(stub, script);
        return stub;
    }

    kl::ProcessResult sync(const std::vector<std::string>& global_args = {}, bool with_proxy = true) {
        std::vector<std::string> args = global_args;
        args.insert(args.end(), {"certs", "sync"});
        return run_kestrolane_with_tmpfs(args,
                                         {{"KESTROLANE_DATA_ROOT", data.string()},
                                          {"KESTROLANE_DOCKER_BIN", docker_stub(with_proxy).string()},
                                          {"KESTROLANE_HOME", (t / "home").string()}},
                                         {"/opt"});
    }

    // Makes `dir` the certificate export of a deployed instance of this
    // home, as a deploy leaves it: the record's storage base, and the
    // template snapshot's `traefik_cert` storage named by the last part.
    void deployed_export(const fs::path& dir) {
        const std::string uid = "inst" + std::to_string(++instances_);
        const fs::path record_dir = t / "home/manifests" / uid;
        write_text(record_dir / "deploy.json",
                   nlohmann::json{{"instance_uid", uid},
                                  {"species", "mail"},
                                  {"idem_key", ""},
                                  {"state", "COMMITTED"},
                                  {"storage_base", dir.parent_path().string()}}
                       .dump());
        write_text(record_dir / "template.yaml",
                   "spec: \"3\"\n"
                   "identity: {slug: mail, name: Mail, archetype: worker, app_version: '1', family: tools,\n"
                   "           links: {repo: 'https://github.com/me/mail'}}\n"
                   "image: kl-test/busybox:1\n"
                   "storage:\n"
                   "  - {id: " + nlohmann::json(dir.filename().string()).dump() +
                       ", kind: traefik_cert, mount: /tls, host: mail.example.com}\n");
    }

    fs::path export_dir(const std::string& rel, const std::string& marker) {
        const fs::path dir = data / rel;
        write_text(dir / ".traefik-cert", marker);
        deployed_export(dir);
        return dir;
    }

private:
    int instances_ = 0;
};

TEST_F(CertsSync, NoMarkerAnywhereDoesNothing) {
    fs::create_directories(data / "apps/web/config");
    fs::create_directories(data / "assets/db");

    auto human = sync({}, /*with_proxy=*/false);
    EXPECT_EQ(human.exit_code, 0) << human.err;
    EXPECT_EQ(human.out, "");
    EXPECT_EQ(human.err, "");

    auto json = sync({"-o", "json"}, /*with_proxy=*/false);
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(envelope_of(json)["data"], nlohmann::json::parse(R"({"acme_json":null,"itens":[]})"));
}

TEST_F(CertsSync, ProvisionalPairThenKeptWhileTheStoreHasNone) {
    write_text(store, acme_store_text({{"le", {entry_for("other.example", cert_for("other.example", 2030))}}}));
    const fs::path dir = export_dir("apps/mail/tls", "  mail.example.com\n");

    auto first = sync();
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "Provisorio\tmail.example.com\t" + dir.string() + "\n");
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(read_file(dir / ".traefik-cert"), "mail.example.com");
    const std::string cert = read_file(dir / "cert.pem"), key = read_file(dir / "key.pem");
    EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << "PKCS#8";
    EXPECT_EQ(cert.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(file_mode(dir / "key.pem"), 0600u);
    EXPECT_EQ(file_mode(dir / "cert.pem"), 0644u);
    EXPECT_EQ(file_mode(dir / ".traefik-cert"), 0644u);
    EXPECT_EQ(first.out.find("PRIVATE"), std::string::npos);

    auto second = sync({"-o", "json"});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    const auto env = envelope_of(second);
    EXPECT_EQ(env["data"]["acme_json"], store.string());
    EXPECT_EQ(env["data"]["itens"],
              nlohmann::json::parse(R"([{"dir":")" + dir.string() +
                                    R"(","host":"mail.example.com","feito":"mantido_provisorio"}])"));
    EXPECT_EQ(read_file(dir / "cert.pem"), cert);
    EXPECT_EQ(read_file(dir / "key.pem"), key);
}

TEST_F(CertsSync, UnreadableStoreIsReportedAndCountsAsNone) {
    fs::create_directories(store);  // the storage flag maps here, but it is no file
    const fs::path dir = export_dir("assets/smtp", "smtp.example.com");

    auto r = sync({"-o", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto env = envelope_of(r);
    EXPECT_EQ(env["data"]["acme_json"], store.string());
    EXPECT_EQ(env["data"]["itens"][0]["feito"], "provisorio");
}

TEST_F(CertsSync, EachDirectoryGetsTheCertificateForItsHost) {
    const auto late_a = cert_for("late.example", 2029), late_b = cert_for("late.example", 2031);
    const auto tie_a = cert_for("tie.example", 2030), tie_z = cert_for("tie.example", 2030);
    const auto alt = cert_for("main.example", 2030);
    const auto wildcard = cert_for("*.example.com", 2035);
    // "z" comes first in the text; the resolver that sorts first still wins a tie.
    write_text(store, acme_store_text({
                          {"z", {entry_for("tie.example", tie_z)}},
                          {"a", {entry_for("late.example", late_a), entry_for("tie.example", tie_a)}},
                          {"b", {entry_for("late.example", late_b), entry_for("main.example", alt, {"alt.example"}),
                                 entry_for("*.example.com", wildcard)}},
                      }));
    struct Case {
        const char* host;
        std::string status;
        std::optional<std::string> cert;  // nothing: a provisional one
    };
    const Case cases[] = {
        {"late.example", "copiado", late_b.cert_pem},
        {"tie.example", "copiado", tie_a.cert_pem},
        {"alt.example", "copiado", alt.cert_pem},
        {"w.example.com", "provisorio", std::nullopt},
    };
    for (const auto& c : cases) export_dir(std::string("apps/") + c.host + "/certs", c.host);

    auto r = sync({"-o", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto items = items_by_dir(envelope_of(r));
    ASSERT_EQ(items.size(), std::size(cases));
    for (const auto& c : cases) {
        const fs::path dir = data / "apps" / c.host / "certs";
        const auto& item = items[dir.string()];
        EXPECT_EQ(item["host"], c.host);
        EXPECT_EQ(item["feito"], c.status) << c.host;
        const std::string written = read_file(dir / "cert.pem");
        if (c.cert)
            EXPECT_EQ(written, *c.cert) << c.host;
        else
            EXPECT_NE(written, wildcard.cert_pem) << c.host;
    }
}

TEST_F(CertsSync, ExportDirectoriesFourLevelsDeepAppsBeforeAssets) {
    const fs::path deepest = export_dir("apps/1/2/3/4", "four.example");
    export_dir("apps/1/2/3/x/5", "five.example");
    const fs::path outer = export_dir("apps/outer", "outer.example");
    export_dir("apps/outer/inner", "inner.example");
    const fs::path asset = export_dir("assets/a/b/c/d", "asset.example");

    auto r = sync();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < r.out.size();) {
        std::size_t nl = r.out.find('\n', start);
        lines.push_back(r.out.substr(start, nl - start));
        start = nl + 1;
    }
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.begin() + 2),
              (std::set<std::string>{"Provisorio\tfour.example\t" + deepest.string(),
                                     "Provisorio\touter.example\t" + outer.string()}));
    EXPECT_EQ(lines[2], "Provisorio\tasset.example\t" + asset.string());
    EXPECT_FALSE(fs::exists(data / "apps/1/2/3/x/5/cert.pem"));
    EXPECT_FALSE(fs::exists(data / "apps/outer/inner/cert.pem"));
}

TEST_F(CertsSync, FailingDirectoriesAreReportedAfterTheOthersAreDone) {
    const auto good = cert_for("good.example", 2030);
    write_text(store, acme_store_text({{"le", {entry_for("good.example", good)}}}));
    const fs::path ok_copied = export_dir("apps/good", "good.example");
    const fs::path ok_provisional = export_dir("assets/fresh", "fresh.example");
    // key.pem is a directory with something in it: the key cannot be put in place.
    const fs::path blocked = export_dir("apps/blocked", "blocked.example");
    write_text(blocked / "key.pem/keep", "");
    const fs::path binary_marker = export_dir("apps/binary", "\xff\xfe");
    const fs::path blank_marker = export_dir("apps/blank", " \n");

    auto human = sync();
    EXPECT_EQ(human.exit_code, 1) << human.err;
    EXPECT_NE(human.out.find("Copiado\tgood.example\t" + ok_copied.string() + "\n"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("Provisorio\tfresh.example\t" + ok_provisional.string() + "\n"), std::string::npos);
    EXPECT_EQ(human.out.find("ERRO"), std::string::npos) << "failures go to stderr";
    // Named by the file, with the system's words alone as the cause.
    EXPECT_NE(human.err.find("ERRO\tblocked.example\t" + blocked.string() + ": trocando " +
                             (blocked / "key.pem").string() + ": Is a directory\n"),
              std::string::npos)
        << human.err;
    EXPECT_NE(human.err.find("ERRO\t\t" + binary_marker.string() + ": "), std::string::npos) << human.err;
    EXPECT_NE(human.err.find("ERRO\t\t" + blank_marker.string() + ": "), std::string::npos) << human.err;

    auto json = sync({"-o", "json"});
    EXPECT_EQ(json.exit_code, 1) << json.err;
    auto items = items_by_dir(envelope_of(json));
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[ok_copied.string()]["feito"], "igual");
    EXPECT_EQ(items[ok_provisional.string()]["feito"], "mantido_provisorio");
    for (const fs::path& failed : {blocked, binary_marker, blank_marker}) {
        const auto& item = items[failed.string()];
        std::set<std::string> keys;
        for (const auto& [k, v] : item.items()) keys.insert(k);
        EXPECT_EQ(keys, (std::set<std::string>{"dir", "host", "erro"})) << item;
    }
    const std::string blocked_error = items[blocked.string()]["erro"];
    EXPECT_EQ(blocked_error, "trocando " + (blocked / "key.pem").string() + ": Is a directory");
    EXPECT_EQ(items[blocked.string()]["host"], "blocked.example");
    EXPECT_EQ(items[binary_marker.string()]["host"], "");
    EXPECT_EQ(items[binary_marker.string()]["erro"],
              "o marcador " + (binary_marker / ".traefik-cert").string() + " não é texto UTF-8");
    EXPECT_EQ(items[blank_marker.string()]["erro"],
              "host vazio para o diretório de certificados " + blank_marker.string());

    // The failed directories are as they were: no pair, no temporary file,
    // markers unchanged.
    for (const fs::path& failed : {blocked, binary_marker, blank_marker}) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(failed)) names.insert(e.path().filename().string());
        names.erase("key.pem");  // the blocking directory
        EXPECT_EQ(names, std::set<std::string>{".traefik-cert"}) << failed;
    }
    EXPECT_EQ(read_file(binary_marker / ".traefik-cert"), "\xff\xfe");
    EXPECT_EQ(read_file(blank_marker / ".traefik-cert"), " \n");
}

// The directories searched hold the instances' own data, which their
// containers may write: a marker is read as a file of its own, never through
// a link, and within the size a host name needs. One that is neither fails
// its item and leaves the directory as it was; the linked file's text shows
// nowhere.
TEST_F(CertsSync, AMarkerIsReadAsAFileOfItsOwnNeverThroughALink) {
    const fs::path secret = t / "private";
    write_text(secret, "secret-host.example\n");
    ::chmod(secret.c_str(), 0600);
    struct Case {
        const char* name;
        std::function<fs::path()> make;  // the export directory
        const char* cause;               // in the item's error
        bool linked;                     // the marker stays a link
    };
    const std::vector<Case> cases = {
        {"link to a file elsewhere",
         [&] {
             fs::create_directories(data / "apps/linked");
             fs::create_symlink(secret, data / "apps/linked/.traefik-cert");
             deployed_export(data / "apps/linked");
             return data / "apps/linked";
         },
         "a symbolic link: refused, not followed", true},
        {"link to a file beside it",
         [&] {
             write_text(data / "apps/beside/host.txt", "beside.example");
             fs::create_symlink("host.txt", data / "apps/beside/.traefik-cert");
             deployed_export(data / "apps/beside");
             return data / "apps/beside";
         },
         "a symbolic link: refused, not followed", true},
        {"larger than a host name needs",
         [&] { return export_dir("assets/huge", std::string(1 << 20, ' ') + "huge.example"); },
         "larger than the", false},
    };
    std::vector<fs::path> dirs;
    for (const auto& c : cases) dirs.push_back(c.make());

    auto human = sync();
    auto json = sync({"-o", "json"});
    for (const auto* r : {&human, &json}) {
        EXPECT_EQ(r->exit_code, 1) << r->err;
        EXPECT_EQ(r->out.find("secret-host"), std::string::npos) << r->out;
        EXPECT_EQ(r->err.find("secret-host"), std::string::npos) << r->err;
    }
    auto items = items_by_dir(envelope_of(json));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const fs::path& dir = dirs[i];
        const auto& item = items[dir.string()];
        EXPECT_EQ(item["host"], "") << item;
        EXPECT_FALSE(item.contains("feito")) << item;
        EXPECT_NE(item.value("erro", "").find(cases[i].cause), std::string::npos) << item;
        EXPECT_NE(human.err.find("ERRO\t\t" + dir.string() + ": "), std::string::npos) << human.err;
        EXPECT_EQ(fs::is_symlink(dir / ".traefik-cert"), cases[i].linked);
        EXPECT_FALSE(fs::exists(dir / "cert.pem"));
        EXPECT_FALSE(fs::exists(dir / "key.pem"));
    }
    EXPECT_EQ(read_file(secret), "secret-host.example\n");
}

TEST_F(CertsSync, HumanLinesEscapeControlCharactersOfHostsAndDirectories) {
    // A marker whose host carries a terminal escape, and a directory whose
    // name holds a line break (its marker unreadable, so it fails).
    const fs::path escaped = export_dir("apps/esc", "mail\x1b[31m.example");
    const fs::path broken = export_dir("apps/two\nlines", "\xff");

    auto human = sync();
    EXPECT_EQ(human.exit_code, 1) << human.err;
    EXPECT_EQ(human.out, "Provisorio\tmail\\u{1b}[31m.example\t" + escaped.string() + "\n");
    EXPECT_EQ(human.err.rfind("ERRO\t\t" + (data / "apps/two\\nlines").string() + ": ", 0), 0u) << human.err;
    EXPECT_EQ(std::count(human.err.begin(), human.err.end(), '\n'), 1) << human.err;

    // Machine output carries the texts as they are.
    auto items = items_by_dir(envelope_of(sync({"-o", "json"})));
    EXPECT_EQ(items[escaped.string()]["host"], "mail\x1b[31m.example");
    EXPECT_TRUE(items.count(broken.string()));
}

// A container writes its own storage, which lies in the trees the sync
// searches: a marker it plants there naming another host must not bring it
// that host's certificate and private key. Only the directory the deploy
// made for the certificate (mounted read-only) receives one. The instances
// are deployed on each back-end; the sync finds the store through the stub.
TEST_F(CertsSync, OnlyTheDeployedExportReceivesACertificateNeverAMarkerPlantedInWritableStorage) {
    docker_host();
    EngineLitter litter;
    const std::string network = litter.network_name("kl-mail");
    write_text(t / "templates/mail.yaml",
               "spec: \"3\"\n"
               "identity: {slug: mail, name: Mail, archetype: worker, app_version: '1', family: tools,\n"
               "           links: {repo: 'https://github.com/me/mail'}}\n" +
                   idle_worker_template_body(network) +
                   "config:\n"
                   "  required:\n"
                   "    domain: {type: hostname, help: Public name}\n"
                   "storage:\n"
                   "  - {id: data, kind: volume, mount: /data}\n"
                   "  - {id: tls, kind: traefik_cert, mount: /tls, host: '${input.domain}'}\n");
    write_executable(t / "bin/systemctl", "#!/bin/sh\n");
    const auto mine = cert_for("mail.example.com", 2031), theirs = cert_for("bank.example", 2031);
    write_text(store, acme_store_text({{"le", {entry_for("mail.example.com", mine), entry_for("bank.example", theirs)}}}));

    struct Case {
        const char* backend;
        std::optional<std::string> docker_bin;
    };
    const Case cases[] = {{"Engine API", std::nullopt}, {"docker command line", "docker"}};
    std::vector<fs::path> exports, planted;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend);
        const std::string uid = litter.instance("mail");
        std::map<std::string, std::string> env = {
            {"KESTROLANE_HOME", (t / "home").string()},       {"KESTROLANE_DATA_ROOT", data.string()},
            {"KESTROLANE_ADOPTED_ROOT", (t / "adopted").string()}, {"KESTROLANE_SECRETS_ROOT", (t / "secrets").string()},
            {"KESTROLANE_STATE_ROOT", (t / "state").string()}, {"KESTROLANE_CACHE_ROOT", (t / "cache").string()},
            {"PATH", (t / "bin").string() + ":" + std::getenv("PATH")},
        };
        if (c.docker_bin) env["KESTROLANE_DOCKER_BIN"] = *c.docker_bin;
        // The deploy installs the sync timer: its units go to a tmpfs.
        auto deployed = run_kestrolane_with_tmpfs({"deploy", "--species", "mail", "--instance-uid", uid,
                                                   "--templates-dir", (t / "templates").string(), "--input",
                                                   "domain=mail.example.com", "--offline", "--apply"},
                                                  env, {"/opt", "/etc/systemd/system"});
        ASSERT_EQ(deployed.exit_code, 0) << deployed.out << deployed.err;
        const fs::path base = data / "assets/mail" / uid;
        ASSERT_EQ(read_file(base / "tls/.traefik-cert"), "mail.example.com");
        // What the instance's container could do in its own volume.
        write_text(base / "data/.traefik-cert", "bank.example");
        exports.push_back(base / "tls");
        planted.push_back(base / "data");
    }

    auto human = sync();
    auto json = sync({"-o", "json"});
    for (const auto* r : {&human, &json}) {
        EXPECT_EQ(r->exit_code, 1) << r->err;
        for (const std::string& secret : {theirs.key_pem, base64(theirs.key_pem), theirs.cert_pem}) {
            EXPECT_EQ(r->out.find(secret), std::string::npos);
            EXPECT_EQ(r->err.find(secret), std::string::npos);
        }
    }
    auto items = items_by_dir(envelope_of(json));
    EXPECT_EQ(items.size(), 4u) << json.out;
    for (std::size_t i = 0; i < exports.size(); ++i) {
        SCOPED_TRACE(cases[i].backend);
        EXPECT_NE(human.out.find("Copiado\tmail.example.com\t" + exports[i].string() + "\n"), std::string::npos)
            << human.out << human.err;
        EXPECT_EQ(items[exports[i].string()]["feito"], "igual");
        EXPECT_EQ(read_file(exports[i] / "cert.pem"), mine.cert_pem);
        EXPECT_EQ(read_file(exports[i] / "key.pem"), mine.key_pem);

        const fs::path& dir = planted[i];
        const std::string refusal =
            "o diretório " + dir.string() + " não é o export de certificado de nenhuma instância implantada";
        EXPECT_NE(human.err.find("ERRO\t\t" + dir.string() + ": " + refusal + "\n"), std::string::npos) << human.err;
        EXPECT_EQ(items[dir.string()],
                  nlohmann::json({{"dir", dir.string()}, {"host", ""}, {"erro", refusal}}));
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        EXPECT_EQ(names, std::set<std::string>{".traefik-cert"});
        EXPECT_EQ(read_file(dir / ".traefik-cert"), "bank.example");
    }
}

// Whether a container may write an export is a question about the
// directory, not about how a record or a template spells it. Here the data
// root is reached through a link, and another instance binds the mail
// instance's storage by its real path: its container rewrites the export's
// marker to name another domain. That export is refused; a second mail
// instance that no other container reaches is synced, through the link and
// through the real path alike. On each back-end.
TEST_F(CertsSync, AnExportAnotherContainerMayWriteUnderAnotherSpellingIsRefused) {
    docker_host();
    EngineLitter litter;
    const std::string network = litter.network_name("kl-mail");
    const fs::path real = t / "real-data", linked = t / "data-link";
    fs::create_directories(real);
    fs::create_symlink(real, linked);
    const std::string header =
        "spec: \"3\"\n"
        "identity: {slug: SLUG, name: Mail, archetype: worker, app_version: '1', family: tools,\n"
        "           links: {repo: 'https://github.com/me/mail'}}\n";
    const auto with_slug = [&](const std::string& slug) {
        std::string text = header;
        text.replace(text.find("SLUG"), 4, slug);
        return text;
    };
    write_text(t / "templates/mail.yaml",
               with_slug("mail") + idle_worker_template_body(network) +
                   "storage:\n  - {id: tls, kind: traefik_cert, mount: /tls, host: mail.example.com}\n");
    write_executable(t / "bin/systemctl", "#!/bin/sh\n");
    const auto mine = cert_for("mail.example.com", 2031), theirs = cert_for("victim.example", 2031);
    write_text(store, acme_store_text({{"le", {entry_for("mail.example.com", mine), entry_for("victim.example", theirs)}}}));

    struct Case {
        const char* backend;
        std::optional<std::string> docker_bin;
    };
    const Case cases[] = {{"Engine API", std::nullopt}, {"docker command line", "docker"}};
    std::vector<std::string> reached, alone;  // below assets/mail
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend);
        std::map<std::string, std::string> env = {
            {"KESTROLANE_HOME", (t / "home").string()},       {"KESTROLANE_DATA_ROOT", linked.string()},
            {"KESTROLANE_ADOPTED_ROOT", (t / "adopted").string()}, {"KESTROLANE_SECRETS_ROOT", (t / "secrets").string()},
            {"KESTROLANE_STATE_ROOT", (t / "state").string()}, {"KESTROLANE_CACHE_ROOT", (t / "cache").string()},
            {"PATH", (t / "bin").string() + ":" + std::getenv("PATH")},
        };
        if (c.docker_bin) env["KESTROLANE_DOCKER_BIN"] = *c.docker_bin;
        const auto deploy = [&](const std::string& species, const std::string& uid) {
            auto r = run_kestrolane_with_tmpfs({"deploy", "--species", species, "--instance-uid", uid, "--templates-dir",
                                                (t / "templates").string(), "--offline", "--apply"},
                                               env, {"/opt", "/etc/systemd/system"});
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        };
        const std::string mail = litter.instance("mail"), other = litter.instance("mail"), backup = litter.instance("bkp");
        deploy("mail", mail);
        deploy("mail", other);
        // Another instance binds the first mail instance's storage, spelled
        // by its real path.
        write_text(t / "templates/bkp.yaml",
                   with_slug("bkp") + idle_worker_template_body(network) + "storage:\n  - {id: all, kind: bind, host_path: " +
                       (real / "assets/mail" / mail).string() + ", mount: /all}\n");
        deploy("bkp", backup);
        // What that instance's container can do.
        const auto wrote = docker_cmd({"exec", backup, "sh", "-c", "printf victim.example > /all/tls/.traefik-cert"});
        EXPECT_TRUE(wrote.success()) << wrote.err;
        reached.push_back(mail);
        alone.push_back(other);
    }

    for (const fs::path& root : {linked, real}) {
        SCOPED_TRACE(root.string());
        data = root;
        auto human = sync();
        auto json = sync({"-o", "json"});
        for (const auto* r : {&human, &json}) {
            EXPECT_EQ(r->exit_code, 1) << r->out << r->err;
            EXPECT_EQ(r->out.find("victim.example"), std::string::npos) << r->out;
        }
        auto items = items_by_dir(envelope_of(json));
        for (std::size_t i = 0; i < reached.size(); ++i) {
            SCOPED_TRACE(cases[i].backend);
            const fs::path refused = root / "assets/mail" / reached[i] / "tls";
            EXPECT_TRUE(items[refused.string()].contains("erro")) << json.out;
            EXPECT_FALSE(items[refused.string()].contains("feito")) << json.out;
            EXPECT_NE(kl::read_file_if_exists(refused / "key.pem").value_or(""), theirs.key_pem);
            EXPECT_EQ(read_file(refused / ".traefik-cert"), "victim.example");

            const fs::path synced = root / "assets/mail" / alone[i] / "tls";
            EXPECT_NE(human.out.find("\tmail.example.com\t" + synced.string() + "\n"), std::string::npos)
                << human.out << human.err;
            EXPECT_EQ(items[synced.string()]["host"], "mail.example.com") << json.out;
            EXPECT_TRUE(items[synced.string()].contains("feito")) << json.out;
            EXPECT_EQ(read_file(synced / "key.pem"), mine.key_pem);
        }
    }
}

// A container that mounts another instance's storage read-only cannot
// write the export below it: docker's "ro" option (alone or among others)
// leaves the export trusted, while the same bind with "rw" still refuses it
// (a bind without options: the test above). The read-only container's own try to plant a marker fails.
// On each back-end.
TEST_F(CertsSync, AReadOnlyBindAboveAnExportLeavesItTrusted) {
    docker_host();
    EngineLitter litter;
    const std::string network = litter.network_name("kl-mail");
    const std::string header =
        "spec: \"3\"\n"
        "identity: {slug: SLUG, name: Mail, archetype: worker, app_version: '1', family: tools,\n"
        "           links: {repo: 'https://github.com/me/mail'}}\n";
    const auto with_slug = [&](const std::string& slug) {
        std::string text = header;
        text.replace(text.find("SLUG"), 4, slug);
        return text;
    };
    write_text(t / "templates/mail.yaml",
               with_slug("mail") + idle_worker_template_body(network) +
                   "storage:\n  - {id: tls, kind: traefik_cert, mount: /tls, host: mail.example.com}\n");
    write_executable(t / "bin/systemctl", "#!/bin/sh\n");
    const auto mine = cert_for("mail.example.com", 2031);
    write_text(store, acme_store_text({{"le", {entry_for("mail.example.com", mine)}}}));

    struct Bind {
        const char* mount;  // the other instance's bind of the mail instance's storage
        bool trusted;
    };
    const Bind binds[] = {{"/all:ro", true}, {"/all:rprivate,ro", true}, {"/all:rw", false}};
    struct Backend {
        const char* name;
        std::optional<std::string> docker_bin;
    };
    const Backend backends[] = {{"Engine API", std::nullopt}, {"docker command line", "docker"}};
    struct Deployed {
        std::string backend, mount, mail;
        bool trusted;
    };
    std::vector<Deployed> deployed;
    for (const auto& b : backends) {
        SCOPED_TRACE(b.name);
        std::map<std::string, std::string> env = {
            {"KESTROLANE_HOME", (t / "home").string()},       {"KESTROLANE_DATA_ROOT", data.string()},
            {"KESTROLANE_ADOPTED_ROOT", (t / "adopted").string()}, {"KESTROLANE_SECRETS_ROOT", (t / "secrets").string()},
            {"KESTROLANE_STATE_ROOT", (t / "state").string()}, {"KESTROLANE_CACHE_ROOT", (t / "cache").string()},
            {"PATH", (t / "bin").string() + ":" + std::getenv("PATH")},
        };
        if (b.docker_bin) env["KESTROLANE_DOCKER_BIN"] = *b.docker_bin;
        const auto deploy = [&](const std::string& species, const std::string& uid) {
            auto r = run_kestrolane_with_tmpfs({"deploy", "--species", species, "--instance-uid", uid, "--templates-dir",
                                                (t / "templates").string(), "--offline", "--apply"},
                                               env, {"/opt", "/etc/systemd/system"});
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        };
        for (const auto& bind : binds) {
            SCOPED_TRACE(bind.mount);
            const std::string mail = litter.instance("mail"), other = litter.instance("bkp");
            deploy("mail", mail);
            write_text(t / "templates/bkp.yaml",
                       with_slug("bkp") + idle_worker_template_body(network) +
                           "storage:\n  - {id: all, kind: bind, host_path: " + (data / "assets/mail" / mail).string() +
                           ", mount: '" + bind.mount + "'}\n");
            deploy("bkp", other);
            const auto wrote = docker_cmd({"exec", other, "sh", "-c", "printf victim.example > /all/tls/.traefik-cert"});
            EXPECT_EQ(wrote.success(), !bind.trusted) << wrote.err;
            if (!bind.trusted) write_text(data / "assets/mail" / mail / "tls/.traefik-cert", "mail.example.com");
            deployed.push_back({b.name, bind.mount, mail, bind.trusted});
        }
    }

    auto human = sync();
    auto json = sync({"-o", "json"});
    EXPECT_EQ(human.exit_code, 1) << human.out << human.err;
    EXPECT_EQ(json.exit_code, 1) << json.out << json.err;
    auto items = items_by_dir(envelope_of(json));
    for (const auto& d : deployed) {
        SCOPED_TRACE(d.backend + std::string(" ") + d.mount);
        const fs::path dir = data / "assets/mail" / d.mail / "tls";
        const auto& item = items[dir.string()];
        if (d.trusted) {
            EXPECT_EQ(item, nlohmann::json({{"dir", dir.string()}, {"host", "mail.example.com"}, {"feito", "igual"}}));
            EXPECT_NE(human.out.find("Copiado\tmail.example.com\t" + dir.string() + "\n"), std::string::npos)
                << human.out << human.err;
            EXPECT_EQ(read_file(dir / "key.pem"), mine.key_pem);
        } else {
            EXPECT_TRUE(item.contains("erro")) << item;
            EXPECT_FALSE(item.contains("feito")) << item;
            EXPECT_NE(kl::read_file_if_exists(dir / "key.pem").value_or(""), mine.key_pem);
        }
    }
}

// The deploy keeps the template it deployed as its snapshot, and the sync
// reads that snapshot back to know the instance's exports: a template of
// 17 MiB (past the snapshot bound the sync once had) deploys and its export
// receives its certificate. A template past the bound every template is
// read within is refused by the deploy itself, before anything is made,
// naming the bound. On each back-end.
TEST_F(CertsSync, TheExportOfALargeTemplateIsSyncedAndATemplatePastTheBoundIsRefusedAtDeploy) {
    docker_host();
    EngineLitter litter;
    const std::string network = litter.network_name("kl-mail");
    const auto padded = [&](const std::string& slug, std::size_t bytes) {
        std::string text = "spec: \"3\"\n"
                           "identity: {slug: " + slug + ", name: Mail, archetype: worker, app_version: '1', family: tools,\n"
                           "           links: {repo: 'https://github.com/me/mail'}}\n" +
                           idle_worker_template_body(network) +
                           "storage:\n  - {id: tls, kind: traefik_cert, mount: /tls, host: mail.example.com}\n";
        const std::string line = "# " + std::string(97, 'x') + "\n";
        while (text.size() + line.size() + 2 <= bytes) text += line;
        text += "#" + std::string(bytes - text.size() - 2, 'x') + "\n";
        return text;
    };
    write_text(t / "templates/mail.yaml", padded("mail", 17 * 1024 * 1024));
    write_text(t / "templates/huge.yaml", padded("huge", (std::size_t{64} << 20) + 1));
    write_executable(t / "bin/systemctl", "#!/bin/sh\n");
    const auto mine = cert_for("mail.example.com", 2031);
    write_text(store, acme_store_text({{"le", {entry_for("mail.example.com", mine)}}}));

    struct Backend {
        const char* name;
        std::optional<std::string> docker_bin;
    };
    const Backend backends[] = {{"Engine API", std::nullopt}, {"docker command line", "docker"}};
    std::vector<fs::path> exports;
    for (const auto& b : backends) {
        SCOPED_TRACE(b.name);
        std::map<std::string, std::string> env = {
            {"KESTROLANE_HOME", (t / "home").string()},       {"KESTROLANE_DATA_ROOT", data.string()},
            {"KESTROLANE_ADOPTED_ROOT", (t / "adopted").string()}, {"KESTROLANE_SECRETS_ROOT", (t / "secrets").string()},
            {"KESTROLANE_STATE_ROOT", (t / "state").string()}, {"KESTROLANE_CACHE_ROOT", (t / "cache").string()},
            {"PATH", (t / "bin").string() + ":" + std::getenv("PATH")},
        };
        if (b.docker_bin) env["KESTROLANE_DOCKER_BIN"] = *b.docker_bin;
        const auto deploy = [&](const std::string& species, const std::string& uid) {
            return run_kestrolane_with_tmpfs({"deploy", "--species", species, "--instance-uid", uid, "--templates-dir",
                                              (t / "templates").string(), "--offline", "--apply"},
                                             env, {"/opt", "/etc/systemd/system"});
        };
        const std::string mail = litter.instance("mail"), huge = litter.instance("huge");
        const auto large = deploy("mail", mail);
        EXPECT_EQ(large.exit_code, 0) << large.out << large.err;
        EXPECT_EQ(fs::file_size(t / "home/manifests" / mail / "template.yaml"), 17u * 1024 * 1024);
        exports.push_back(data / "assets/mail" / mail / "tls");

        const auto refused = deploy("huge", huge);
        EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
        EXPECT_NE(refused.err.find("larger than the 64 MiB allowed for this file"), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(data / "assets/huge" / huge));
        EXPECT_FALSE(docker_cmd({"inspect", huge}).success());
    }

    auto human = sync();
    auto json = sync({"-o", "json"});
    EXPECT_EQ(human.exit_code, 0) << human.out << human.err;
    EXPECT_EQ(json.exit_code, 0) << json.out << json.err;
    auto items = items_by_dir(envelope_of(json));
    for (std::size_t i = 0; i < exports.size(); ++i) {
        SCOPED_TRACE(backends[i].name);
        const fs::path& dir = exports[i];
        EXPECT_NE(human.out.find("Copiado\tmail.example.com\t" + dir.string() + "\n"), std::string::npos)
            << human.out << human.err;
        EXPECT_EQ(items[dir.string()], nlohmann::json({{"dir", dir.string()}, {"host", "mail.example.com"}, {"feito", "igual"}}));
        EXPECT_EQ(read_file(dir / "key.pem"), mine.key_pem);
    }
}

class CertsSyncTraefikStandin : public CertsSync {
protected:
    void SetUp() override { docker_host(); }
    EngineLitter litter;

    // On the Engine API, or with `docker_bin` on the docker command line.
    kl::ProcessResult sync_with_engine(const std::vector<std::string>& global_args,
                                       const std::optional<std::string>& docker_bin = std::nullopt) {
        std::vector<std::string> args = global_args;
        args.insert(args.end(), {"certs", "sync"});
        std::map<std::string, std::string> env = {{"KESTROLANE_DATA_ROOT", data.string()},
                                                  {"KESTROLANE_HOME", (t / "home").string()}};
        if (docker_bin) env["KESTROLANE_DOCKER_BIN"] = *docker_bin;
        return run_kestrolane_with_tmpfs(args, env, {"/opt"});
    }
};

TEST_F(CertsSyncTraefikStandin, CopiedFromTheProxysStoreThenEqual) {
    if (!start_traefik_standin(litter, store_dir)) return;
    const auto c = cert_for("mail.example.com", 2031);
    write_text(store, acme_store_text({{"le", {entry_for("mail.example.com", c)}}}));
    const fs::path dir = export_dir("apps/mail/tls", "mail.example.com");

    auto first = sync_with_engine({"-o", "json"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const auto env = envelope_of(first);
    EXPECT_EQ(env["data"]["acme_json"], store.string());
    EXPECT_EQ(env["data"]["itens"][0]["feito"], "copiado");
    EXPECT_EQ(read_file(dir / "cert.pem"), c.cert_pem);
    EXPECT_EQ(read_file(dir / "key.pem"), c.key_pem);
    EXPECT_EQ(first.out.find(base64(c.key_pem)), std::string::npos);

    auto second = sync_with_engine({});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.out, "Igual\tmail.example.com\t" + dir.string() + "\n");

    // The docker command line finds the same store.
    auto on_cli = sync_with_engine({"-o", "json"}, "docker");
    ASSERT_EQ(on_cli.exit_code, 0) << on_cli.err;
    const auto cli_env = envelope_of(on_cli);
    EXPECT_EQ(cli_env["data"]["acme_json"], store.string());
    EXPECT_EQ(cli_env["data"]["itens"][0]["feito"], "igual");
}

}  // namespace
}  // namespace kl::test
