/*
 * Fills a temporary home with manifests, secrets and deploy records as plain files, then checks
 * what the storage functions load, list, rewrite, resolve and score from it. The functions that
 * touch files are given the home as an argument, so tests do not share a directory. Container
 * state comes from one of three sources: real containers in the private engine, an engine address
 * with nothing behind it, or a FakeDocker that records how it was asked. Errors are compared as
 * chains of messages with the outermost first, which pins both the wording and how much context is
 * put around a cause.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "core/error.hpp"
#include "core/files.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/paths.hpp"
#include "manifest/storage.hpp"
#include "manifest_test_support.hpp"
#include "support/fake_docker.hpp"
#include "support/log_capture.hpp"
#include "docker/runtime.hpp"
#include "records/yaml_value.hpp"

namespace fs = std::filesystem;
using namespace kl::manifest;
using kl::records::YamlValue;
using kl::test::ManifestSpec;
using kl::test::ScopedEnv;

namespace {

struct StorageHome {
    kl::test::TempDir dir;
    // Only builds the path; nothing is created, so a test decides whether the directory exists.
    fs::path manifests() const { return dir.path() / "manifests"; }
};

}  // namespace

TEST(ManifestStorage, ManifestsDirectory) {
    StorageHome home;
    // Makes sure the directory is absent, so the next call has to create it and the mode checked
    // below is the one it chose.
    fs::remove_all(home.manifests());
    EXPECT_EQ(manifests_dir(home.dir.path()), home.manifests());
    EXPECT_EQ(kl::test::file_mode(home.manifests()), 0700u);
    // 0755 differs from the 0700 used on creation, so a call that reset the mode of an existing
    // directory would be noticed.
    fs::permissions(home.manifests(), fs::perms(0755), fs::perm_options::replace);
    manifests_dir(home.dir.path());
    EXPECT_EQ(kl::test::file_mode(home.manifests()), 0755u) << "an existing directory keeps its mode";
}

TEST(ManifestStorage, LoadErrors) {
    StorageHome home;
    // A chain of one message: a missing manifest is reported as such, with no read error
    // underneath.
    EXPECT_EQ(kl::test::error_chain([&] { load_manifest(home.dir.path(), "nope"); }), std::vector<std::string>{"Manifest not found: nope"});

    // Valid YAML that lacks a required field, so the failure comes from reading the manifest's
    // fields and not from the YAML syntax. The outer message says which step failed, the inner one
    // why.
    kl::test::write_text(home.manifests() / "broken/manifest.yaml", "instance: {}\n");
    auto chain = kl::test::error_chain([&] { load_manifest(home.dir.path(), "broken"); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Failed to parse manifest");
    EXPECT_NE(chain[1].find("missing field `id`"), std::string::npos) << chain[1];

    // A directory standing where the file should be exists but cannot be read as one, so it must
    // give a read error and not "Manifest not found".
    fs::create_directories(home.manifests() / "dir/manifest.yaml");
    chain = kl::test::error_chain([&] { load_manifest(home.dir.path(), "dir"); });
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Failed to read manifest file");

    // The id becomes a directory name under manifests, where "../x" would step outside and "a/b"
    // would reach a nested directory. Such ids are refused as invalid, which is a different answer
    // from not found.
    for (std::string bad : {"..", "../x", "", ".hidden", "a/b"}) {
        chain = kl::test::error_chain([&] { load_manifest(home.dir.path(), bad); });
        ASSERT_FALSE(chain.empty()) << bad;
        EXPECT_NE(chain[0].find("invalid instance uid"), std::string::npos) << chain[0];
    }
}

TEST(ManifestStorage, ListingRefreshesStateFromTheContainerNamedInTheManifest) {
    kl::test::docker_host();
    StorageHome home;
    kl::test::TestContainer running("mf-list");
    // Created but never started, so the engine reports it as "created".
    kl::test::TestContainer created("mf-created", false);
    // The display name is built from the running container's name while the container field names
    // the one that was never started. Looking up by display name could therefore yield "running";
    // the expected "created" shows that the container field is used.
    kl::test::write_manifest_file(home.dir.path(), {.id = "older", .name = running.name() + "-display",
                                                    .container = created.name(),
                                                    .created_at = "2024-04-30T10:00:00+00:00",
                                                    .status = "running", .health = "starting"});
    // Stored as exited although its container runs, so "running" in the result can only come from
    // the engine.
    kl::test::write_manifest_file(home.dir.path(), {.id = "newer", .name = "not a container name",
                                                    .container = running.name(),
                                                    .created_at = "2024-05-01T10:00:00+00:00",
                                                    .status = "exited", .health = "healthy"});
    kl::test::write_manifest_file(home.dir.path(), {.id = "gone", .container = kl::test::unique_name("mf-gone"),
                                                    .created_at = "2024-04-29T10:00:00+00:00"});
    // This entry and the two after it are a text that does not parse, a plain file and a directory
    // without a manifest. None of them may end the listing or appear in it.
    kl::test::write_text(home.manifests() / "unreadable/manifest.yaml", "::: not yaml [");
    kl::test::write_text(home.manifests() / "plain-file", "x");
    fs::create_directories(home.manifests() / "empty-dir");

    auto list = list_manifests_with_status(home.dir.path(), *kl::docker::open_runtime());
    ASSERT_EQ(list.size(), 3u);
    // Sorted by created_at, newest first: 1 May, 30 April, 29 April. The manifests were written as
    // older, newer, gone, and by id they would be gone, newer, older, so neither order could pass
    // by chance.
    EXPECT_EQ(list[0].instance.id, "newer");
    EXPECT_EQ(list[1].instance.id, "older");
    EXPECT_EQ(list[2].instance.id, "gone");
    EXPECT_EQ(list[0].state.status, "running");
    EXPECT_EQ(list[0].state.health, "healthy") << "no health check: stored health stays";
    EXPECT_EQ(list[1].state.status, "created");
    // The container has no health check, so the stored "starting" stays even though the status was
    // replaced.
    EXPECT_EQ(list[1].state.health, "starting");
    // The engine answered and knows no such container. That is a definite answer, unlike the
    // "unknown" of the next test.
    EXPECT_EQ(list[2].state.status, "not found");
    // The helper writes this fixed last_check into each manifest, so any other value means the
    // listing stamped the row, including the one whose container is gone.
    for (const auto& s : list) EXPECT_NE(s.state.last_check, "2024-05-01T10:00:00+00:00");
}

// The stored status is what held when the file was written: a listing that
// cannot ask Docker says "unknown", never the stored text as the container's
// state, and never "not found" for a container that may well be there. The
// stored health stays.
TEST(ManifestStorage, ListingNeverShowsTheStoredStatusWhenDockerCannotBeAsked) {
    StorageHome home;
    kl::test::write_manifest_file(home.dir.path(), {.id = "a", .status = "running", .health = "healthy"});
    // Used as the whole PATH later on; being empty, it offers no docker executable to fall back
    // on.
    kl::test::TempDir empty_path;
    // No engine behind the socket; then no docker executable either.
    ScopedEnv host("DOCKER_HOST", "unix:///nonexistent/docker.sock");
    for (bool docker_installed : {true, false}) {
        // Held in an optional so that PATH changes only in the second pass and is put back when
        // the pass ends.
        std::optional<ScopedEnv> path;
        if (!docker_installed) path.emplace("PATH", empty_path.path().string());
        auto list = list_manifests_with_status(home.dir.path(), *kl::docker::open_runtime());
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].state.status, "unknown") << docker_installed;
        EXPECT_EQ(list[0].state.health, "healthy") << docker_installed;
        // The typed presence must agree with the status text, so callers can tell an unanswered
        // question from a missing container without comparing strings.
        EXPECT_EQ(list[0].live, kl::docker::Presence::unknown);
        EXPECT_NE(list[0].state.last_check, "2024-05-01T10:00:00+00:00");
    }
}

TEST(ManifestStorage, UpdatesRewriteAtomicallyWithPrivateMode) {
    StorageHome home;
    kl::test::write_manifest_file(home.dir.path(), {.id = "db", .status = "exited"});
    // Starts from a stored "exited" so that the "running" expected below must have been set by the
    // update.
    update_manifest_after_restore(home.dir.path(), "db", RestoredContainer{"db-new", "f00d"});
    auto m = load_manifest(home.dir.path(), "db");
    EXPECT_EQ(m.container.name, "db-new");
    EXPECT_EQ(m.container.id, "f00d");
    EXPECT_EQ(m.state.status, "running");
    EXPECT_NE(m.state.last_check, "2024-05-01T10:00:00+00:00");
    // The helper writes the same time into created_at, updated_at and last_check; both updated_at
    // and last_check have to move on.
    EXPECT_NE(m.instance.updated_at, "2024-05-01T10:00:00+00:00");
    fs::path file = home.manifests() / "db/manifest.yaml";
    EXPECT_EQ(kl::test::file_mode(file), 0600u);
    // The file is written anew from the typed manifest, so the unknown key that the helper puts in
    // is gone after the first update.
    EXPECT_EQ(kl::read_file(file).find("extra_key"), std::string::npos);
    // The manifest must be the only entry left in its directory; a temporary file from the rewrite
    // would be found here.
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        EXPECT_EQ(e.path().filename(), "manifest.yaml") << "left behind: " << e.path();

    update_manifest_config(home.dir.path(), "db", ManifestConfigUpdate{.network = "net-1"});
    m = load_manifest(home.dir.path(), "db");
    EXPECT_EQ(m.connection.network, "net-1");
    // The manifest listed no created networks, so the update adds an entry, without an id because
    // only the name was given.
    EXPECT_EQ(m.networks.created, (std::vector<NetworkInfo>{{"net-1", std::nullopt}}));

    EXPECT_EQ(m.container.networks, std::vector<std::string>{"net-1"});

    // A container moved off its network is no longer on it.
    m.networks.created = {{"first", "id-1"}, {"second", "id-2"}};
    // Two created networks with ids and a container on two networks, so the next update shows
    // which entries it renames, keeps or drops.
    m.container.networks = {"first", "public"};
    write_manifest(home.dir.path(), "db", m);
    update_manifest_config(home.dir.path(), "db", ManifestConfigUpdate{.network = "renamed",
                                                      .restart_policy = "always",
                                                      .image = "app:2",
                                                      .container_id = "c2",
                                                      .labels = std::map<std::string, std::string>{{"k", "v"}}});
    m = load_manifest(home.dir.path(), "db");
    // Only the first created network is renamed, and it keeps its id: {"first", "id-1"} becomes
    // {"renamed", "id-1"} while the second entry is untouched. The container's own list is
    // replaced as a whole, so "public" disappears along with "first".
    EXPECT_EQ(m.networks.created, (std::vector<NetworkInfo>{{"renamed", "id-1"}, {"second", "id-2"}}));
    EXPECT_EQ(m.container.networks, std::vector<std::string>{"renamed"});
    EXPECT_EQ(m.container.restart_policy, "always");
    EXPECT_EQ(m.container.image, "app:2");
    EXPECT_EQ(m.container.id, "c2");
    EXPECT_EQ(m.container.labels, (std::map<std::string, std::string>{{"k", "v"}}));
    // The update carried no container name, so the one set by the restore above must still be
    // there.
    EXPECT_EQ(m.container.name, "db-new") << "absent fields stay";

    // An update with no field set is accepted and leaves a manifest that still loads with its time
    // filled in.
    update_manifest_config(home.dir.path(), "db", ManifestConfigUpdate{});
    EXPECT_NE(load_manifest(home.dir.path(), "db").instance.updated_at, "");
    // An update never creates an instance: without a manifest it fails just as a load does.
    EXPECT_EQ(kl::test::error_chain([&] { update_manifest_config(home.dir.path(), "missing", {}); }),
              std::vector<std::string>{"Manifest not found: missing"});
}

TEST(ManifestStorage, InputsBecomeEnvironmentTexts) {
    StorageHome home;
    fs::path secrets = home.manifests() / "app/secrets";
    // The trailing newline is part of the secret and is expected back unchanged, not trimmed.
    kl::test::write_text(secrets / "DB_PASSWORD", "s3cret\n");
    kl::test::write_text(secrets / "EMPTY", "");
    kl::test::write_text(home.dir.path() / "outside.txt", "leak");
    LocalManifest m;
    // The id selects whose secrets directory is used, here manifests/app/secrets. No manifest file
    // is needed, because the function works on the value it is handed.
    m.instance.id = "app";
    auto seq = YamlValue::sequence();
    seq.push_back(YamlValue(1));
    seq.push_back(YamlValue("x"));
    auto map = YamlValue::mapping();
    map.insert(YamlValue("k"), YamlValue("v \"q\""));
    map.insert(YamlValue("n"), YamlValue(nullptr));
    // One input of each kind that can meet the environment. The "file:" prefix is matched by case,
    // so "FILE:secrets/DB_PASSWORD" is passed on as ordinary text.
    m.inputs = {{"NULL", YamlValue(nullptr)},
                {"EMPTY_STRING", YamlValue("")},
                {"FALSE", YamlValue(false)},
                {"PORT", YamlValue(8080)},
                {"NEG", YamlValue(-3)},
                {"RATIO", YamlValue(1.5)},
                {"LIST", seq},
                {"MAP", map},
                {"PLAIN", YamlValue("hello")},
                {"PASSWORD", YamlValue("file:secrets/DB_PASSWORD")},
                {"MISSING", YamlValue("file:secrets/NOPE")},
                {"EMPTY_SECRET", YamlValue("file:secrets/EMPTY")},
                {"CASE", YamlValue("FILE:secrets/DB_PASSWORD")}};
    auto env = resolve_manifest_secrets(home.dir.path(), m);
    // The whole map is compared, so an input that must be left out would show up as an extra
    // entry. NULL has no value and MISSING names a file that does not exist, and neither has a
    // variable here. Numbers and booleans appear as plain text, without the Number(...) wrapping
    // they get inside a list.
    EXPECT_EQ(env, (std::map<std::string, std::string>{{"FALSE", "false"},
                                                       {"PORT", "8080"},
                                                       {"NEG", "-3"},
                                                       {"RATIO", "1.5"},
                                                       {"LIST", R"(Sequence [Number(1), String("x")])"},
                                                       {"MAP", R"(Mapping {String("k"): String("v \"q\""), String("n"): Null})"},
                                                       {"PLAIN", "hello"},
                                                       {"PASSWORD", "s3cret\n"},
                                                       {"CASE", "FILE:secrets/DB_PASSWORD"}}));
}

// A sequence, a mapping or a tagged input reaches the environment as its
// diagnostic text, every nested value in its own: scalars named by their
// kind, strings quoted with their escapes, mappings in their order with keys
// of any kind, tags with their "!". A nested string is only a string, even
// one that looks like a secret reference.
TEST(ManifestStorage, StructuredInputsBecomeTheirDiagnosticText) {
    StorageHome home;
    // The file really exists, so a nested "file:secrets/PW" that was wrongly resolved would show
    // its contents instead of the reference.
    kl::test::write_text(home.manifests() / "app/secrets/PW", "s3cret");
    const auto seq = [](std::initializer_list<YamlValue> items) {
        auto s = YamlValue::sequence();
        for (const auto& i : items) s.push_back(i);
        return s;
    };
    const auto map = [](std::initializer_list<std::pair<YamlValue, YamlValue>> entries) {
        auto m = YamlValue::mapping();
        // Entries are added in the order given, and the expected text relies on it: "b" is printed
        // before "a", so the output is not sorted by key.
        for (const auto& [k, v] : entries) m.append_entry(k, v);
        return m;
    };
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        YamlValue value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {seq({1, "a"}), R"(Sequence [Number(1), String("a")])"},
        {YamlValue::tagged("!t", "x"), R"(TaggedValue { tag: !t, value: String("x") })"},
        {seq({}), "Sequence []"},
        {map({}), "Mapping {}"},
        {seq({nullptr, true, false, -3, 18446744073709551615ull, 1.5, 2.0, std::nan(""), inf, -inf}),
         "Sequence [Null, Bool(true), Bool(false), Number(-3), Number(18446744073709551615), Number(1.5), "
         "Number(2.0), Number(.nan), Number(.inf), Number(-.inf)]"},
        {map({{"b", 1}, {"a", nullptr}}), R"(Mapping {String("b"): Number(1), String("a"): Null})"},
        {map({{1, seq({"x"})}, {true, map({})}, {nullptr, 0.5}}),
         R"(Mapping {Number(1): Sequence [String("x")], Bool(true): Mapping {}, Null: Number(0.5)})"},
        {seq({"say \"hi\"", "back\\slash", "two\nlines\ttab\r", std::string("nul\0bell\x07", 9), "ключ ✓"}),
         R"(Sequence [String("say \"hi\""), String("back\\slash"), String("two\nlines\ttab\r"), )"
         R"(String("nul\0bell\u{7}"), String("ключ ✓")])"},
        {seq({"file:secrets/PW", ""}), R"(Sequence [String("file:secrets/PW"), String("")])"},
        {YamlValue::tagged("!list", seq({1})), "TaggedValue { tag: !list, value: Sequence [Number(1)] }"},
        {seq({YamlValue::tagged("!t", map({{"k", "v"}}))}),
         R"(Sequence [TaggedValue { tag: !t, value: Mapping {String("k"): String("v")} }])"},
        {YamlValue::tagged("!outer", YamlValue::tagged("!inner", nullptr)),
         "TaggedValue { tag: !outer, value: TaggedValue { tag: !inner, value: Null } }"},
    };
    for (const auto& c : cases) {
        LocalManifest m;
        m.instance.id = "app";
        m.inputs = {{"V", c.value}};
        // Each value is resolved as the only input, so the result must hold exactly one variable.
        EXPECT_EQ(resolve_manifest_secrets(home.dir.path(), m), (std::map<std::string, std::string>{{"V", c.text}}));
    }
}

// A reference is read when it names a file inside the secrets directory,
// however it is spelled, and refused when it leaves it: a ".." that climbs
// out, an absolute path, a link to a file or a directory outside.
TEST(ManifestStorage, SecretReferencesStayInsideTheSecretsDirectory) {
    StorageHome home;
    fs::path secrets = home.manifests() / "app/secrets";
    kl::test::write_text(secrets / "ok", "fine");
    kl::test::write_text(secrets / "sub/deep", "deeper");
    kl::test::write_text(home.dir.path() / "outside.txt", "leak");
    // Two links that lead out and two that stay in. The links themselves all lie inside the
    // secrets directory, so only where they lead can tell them apart.
    fs::create_symlink(home.dir.path() / "outside.txt", secrets / "link-out");
    fs::create_symlink(home.dir.path(), secrets / "dir-out");
    fs::create_symlink(secrets / "ok", secrets / "link-in");
    fs::create_symlink("sub", secrets / "dir-in");
    auto resolve = [&](const std::string& ref) {
        LocalManifest m;
        m.instance.id = "app";
        m.inputs = {{"X", YamlValue(ref)}};
        // at() throws if the input was left out of the result, so a reference that was merely
        // skipped cannot pass as resolved.
        return resolve_manifest_secrets(home.dir.path(), m).at("X");
    };
    // Spellings that look unusual but end inside: "sub/../ok" goes down one level and back up to
    // secrets/ok, and "dir-in/deep" follows the link to secrets/sub/deep.
    const std::pair<std::string, std::string> inside[] = {
        {"file:secrets/./ok", "fine"},       {"file:secrets/sub/../ok", "fine"}, {"file:secrets/sub//deep", "deeper"},
        {"file:secrets/link-in", "fine"},    {"file:secrets/dir-in/deep", "deeper"},
        {"file:secrets/./sub/./deep", "deeper"},
    };
    for (const auto& [ref, value] : inside) EXPECT_EQ(resolve(ref), value) << ref;
    // The climbs are counted to reach a file that exists: from manifests/app/secrets three ".."
    // arrive at the home, and from secrets/sub it takes four. The refusal is thus about the place
    // and not about a missing file. After the prefix, "file:secrets//etc/passwd" leaves
    // "/etc/passwd", an absolute path, which would replace the base directory when joined to it.
    for (std::string ref : {"file:secrets/../../../outside.txt", "file:secrets/sub/../../../../outside.txt",
                            "file:secrets//etc/passwd", "file:secrets/link-out", "file:secrets/dir-out/outside.txt",
                            "file:secrets/sub/../link-out"}) {
        auto chain = kl::test::error_chain([&] { resolve(ref); });
        ASSERT_FALSE(chain.empty()) << ref << " was accepted";
        // The message must name the input so the user can find it, and must not repeat what the
        // outside file holds. It also tells the refusal apart from an exception thrown for another
        // reason.
        EXPECT_NE(chain[0].find("of input `X`"), std::string::npos) << chain[0];
        EXPECT_EQ(chain[0].find("leak"), std::string::npos);
    }
}

// A reference that names no file is the secrets directory itself: without
// one the input is left out, with the warning naming where it was looked for;
// with one there is no file to read, and nothing is resolved.
TEST(ManifestStorage, AReferenceWithoutAFileNameIsTheSecretsDirectory) {
    StorageHome home;
    const fs::path secrets = home.manifests() / "app" / "secrets";
    LocalManifest m;
    m.instance.id = "app";
    // The plain input shows whether the rest is still resolved when the reference is left out.
    m.inputs = {{"EMPTYREF", YamlValue("file:secrets/")}, {"PLAIN", YamlValue("hello")}};
    {
        // Captures only this log target, and only inside the block, so the second half of the test
        // runs without it.
        kl::test::LogCapture log({"kestrolane::manifest::storage"});
        EXPECT_EQ(resolve_manifest_secrets(home.dir.path(), m),
                  (std::map<std::string, std::string>{{"PLAIN", "hello"}}));
        EXPECT_NE(log.text().find("warning kestrolane::manifest::storage Secret file not found: " + secrets.string() +
                                  "/\n"),
                  std::string::npos)
            << log.text();
    }
    // Writing a file brings the secrets directory into being, so the same reference now names
    // something that exists but is not a file.
    kl::test::write_text(secrets / "TOKEN", "t0ken");
    // Nothing is returned this time, not even the plain input: a reference that is there but
    // cannot be read is an error, whereas a missing one only earns a warning.
    const auto chain = kl::test::error_chain([&] { resolve_manifest_secrets(home.dir.path(), m); });
    // The system error, without context.
    EXPECT_EQ(chain, std::vector<std::string>{secrets.string() + "/: Is a directory"});
}

// A secret file is read as UTF-8 text: one that is not ends the resolution
// with an error naming the file, never showing what it holds; one in any
// script is its value unchanged.
TEST(ManifestStorage, ASecretFileThatIsNotUtf8EndsTheResolution) {
    StorageHome home;
    const fs::path secrets = home.manifests() / "app" / "secrets";
    kl::test::write_text(secrets / "TEXT", "pässwörd ключ\n");
    // The bytes ff and fe never occur in UTF-8, and c3 announces a second byte that "(" cannot be.
    kl::test::write_text(secrets / "BYTES", "pw\xff\xfe\xc3(\n");
    LocalManifest m;
    m.instance.id = "app";
    m.inputs = {{"TEXT", YamlValue("file:secrets/TEXT")}};
    EXPECT_EQ(resolve_manifest_secrets(home.dir.path(), m).at("TEXT"), "pässwörd ключ\n");
    // Added beside the good secret, so one unreadable file is shown to end the whole resolution
    // and not only its own input.
    m.inputs.insert({"BYTES", YamlValue("file:secrets/BYTES")});
    const auto chain = kl::test::error_chain([&] { resolve_manifest_secrets(home.dir.path(), m); });
    // The full chain is compared, which leaves no room for the file's bytes in any message.
    EXPECT_EQ(chain, std::vector<std::string>{(secrets / "BYTES").string() + ": stream did not contain valid UTF-8"});
}

// A secret file is read up to the bound of every secret file, 16 MiB, and
// refused past it without being read, naming the file and the bound.
TEST(ManifestStorage, ASecretFileLargerThanTheBoundEndsTheResolution) {
    StorageHome home;
    const fs::path secrets = home.manifests() / "app" / "secrets";
    // Exactly the bound, which is still allowed; together with the extra byte added below this
    // pins the limit from both sides.
    kl::test::write_text(secrets / "CHAIN", std::string(kl::secret_file_max_bytes, 'c'));
    LocalManifest m;
    m.instance.id = "app";
    m.inputs = {{"CHAIN", YamlValue("file:secrets/CHAIN")}};
    EXPECT_EQ(resolve_manifest_secrets(home.dir.path(), m).at("CHAIN").size(), kl::secret_file_max_bytes);
    // Grows the file by a single byte in place, so size is the only thing that changes between the
    // accepted and the refused reading.
    fs::resize_file(secrets / "CHAIN", kl::secret_file_max_bytes + 1);
    const auto chain = kl::test::error_chain([&] { resolve_manifest_secrets(home.dir.path(), m); });
    EXPECT_EQ(chain,
              std::vector<std::string>{(secrets / "CHAIN").string() + ": larger than the 16 MiB allowed for this file"});
}

TEST(ManifestStorage, RecoveryScoreParts) {
    struct Case {
        bool secrets;
        std::size_t total, existing;
        bool image, network, keys;
        unsigned score;
    };
    // Volumes are worth up to 30 points in proportion to those found: with nothing else available,
    // 1 of 2 gives 45 and 0 of 3 gives 30, a difference of 15. Having no volumes at all counts as
    // half, so it also gives 45, and with all else present 85 instead of 100. Missing key files
    // cost 5 points, as 95 against 100 shows.
    const std::vector<Case> cases = {
        {false, 0, 0, false, false, false, 45}, {true, 2, 2, true, true, true, 100},
        {true, 0, 0, true, true, true, 85},     {false, 2, 1, false, false, false, 45},
        {false, 3, 0, false, false, false, 30}, {true, 3, 2, true, false, false, 80},
        {true, 1, 1, true, true, false, 95},
    };
    for (const auto& c : cases)
        EXPECT_EQ(recovery_score(c.secrets, c.total, c.existing, c.image, c.network, c.keys), c.score)
            << c.secrets << c.total << c.existing << c.image << c.network << c.keys;
}

TEST(ManifestStorage, AssessmentInventoriesWhatARestoreCanReuse) {
    kl::test::docker_host();
    StorageHome home;
    std::string volume = kl::test::unique_name("mf-vol");
    ASSERT_TRUE(kl::test::docker({"volume", "create", volume}).success());
    // Removes the volume when the test ends, also when a failed ASSERT returns early. It is set up
    // only after the volume was created.
    struct VolumeGuard {
        std::string name;
        ~VolumeGuard() { kl::test::docker({"volume", "rm", "-f", name}); }
    } guard{volume};

    fs::path secrets = home.manifests() / "app/secrets";
    kl::test::write_text(secrets / "DB_PASSWORD", "x");
    // A directory among the secrets, which must not be listed as one.
    fs::create_directories(secrets / "subdir");
    fs::path bind_dir = home.dir.path() / "bind";
    fs::create_directories(bind_dir);

    LocalManifest m;
    m.instance.id = "app";
    // A container by this name is never created: the inventory is about what a restore could use,
    // and the container itself is not part of it.
    m.container.name = kl::test::unique_name("mf-assess");
    m.container.image = kl::test::test_image();
    // Docker's built-in default network, so it is there without the test creating it.
    m.connection.network = "bridge";
    // One volume for each way of deciding. Named volumes are looked up in the engine (a exists, b
    // does not), and bind mounts are judged by their host path (c exists, d does not). A tmpfs
    // keeps nothing between runs, so e has nothing to lose and counts as available.
    m.volumes = {ManifestVolume{.name = "a", .docker_volume = volume},
                 ManifestVolume{.name = "b", .docker_volume = kl::test::unique_name("mf-novol")},
                 ManifestVolume{.name = "c", .host_path = bind_dir.string(), .docker_volume = "c-vol",
                                .volume_type = VolumeType::bind},
                 ManifestVolume{.name = "d", .host_path = (home.dir.path() / "nope").string(),
                                .docker_volume = "", .volume_type = VolumeType::bind},
                 ManifestVolume{.name = "e", .docker_volume = "tmp", .volume_type = VolumeType::tmpfs}};
    auto docker = kl::docker::open_runtime();
    auto a = assess_recovery_resources(home.dir.path(), m, *docker);
    EXPECT_EQ(a.available_secrets, std::vector<std::string>{"DB_PASSWORD"});
    EXPECT_TRUE(a.secrets_available);
    EXPECT_TRUE(a.available_key_files.empty());
    // Results keep the manifest's order and carry the docker_volume text, not the volume's own
    // name. "c-vol" is available although no such Docker volume was created, because its host
    // directory exists.
    EXPECT_EQ(a.volumes, (std::vector<VolumeAvailability>{{volume, true},
                                                          {m.volumes[1].docker_volume, false},
                                                          {"c-vol", true},
                                                          {"", false},
                                                          {"tmp", true}}));
    EXPECT_TRUE(a.image_available);
    EXPECT_TRUE(a.network_available);
    // Three of five volumes are available: 3 * 30 / 5 = 18, so the score is 45 + 18 + 10 + 10 =
    // 83.
    EXPECT_EQ(a.score, 45 + 3 * 30 / 5 + 10 + 10);

    m.container.image = "kl-test/absent:0";
    m.connection.network = kl::test::unique_name("mf-nonet");
    // With no volumes the score must not divide by their number; the volume part becomes a flat
    // 15.
    m.volumes.clear();
    fs::remove_all(secrets);
    a = assess_recovery_resources(home.dir.path(), m, *docker);
    EXPECT_FALSE(a.image_available);
    EXPECT_FALSE(a.network_available);
    // The sum is 45, the same as the first row of RecoveryScoreParts, which has the same inputs.
    EXPECT_EQ(a.score, 20 + 15 + 5 + 5);
}

TEST(ManifestStorage, ManifestsPathThatIsNotADirectoryFailsTheListing) {
    kl::test::TempDir dir;
    kl::test::write_text(dir.path() / "manifests", "not a directory");
    // The failure is in the home and not in the engine, so a fake is enough and no container is
    // needed.
    kl::test::FakeDocker docker;
    auto chain = kl::test::error_chain([&] { list_manifests_with_status(dir.path(), docker); });
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_NE(chain[0].find((dir.path() / "manifests").string()), std::string::npos) << chain[0];
    // The file in the way is left as it was, neither removed nor replaced by a directory.
    EXPECT_EQ(kl::read_file(dir.path() / "manifests"), "not a directory");
}

// The looks list each container by the id its manifest keeps; where that is
// the short id a recreation records, by the whole id the instance's own
// deploy record holds of that very container (its main container or a
// component's), which the engine finds in its index where it matches a short
// one against every row. A record that holds another container's id, is not
// the instance's, cannot be read, or is reached through a link guides
// nothing, as a manifest read through a link is not trusted either.
TEST(ManifestStorage, TheLooksListEachContainerByTheWholestIdKnown) {
    StorageHome home;
    const fs::path root = home.dir.path();
    // A 64-character id like Docker's own: twelve times the given character, then 52 times "f".
    // Its first twelve characters are the short id, so whole('a').substr(0, 12) is "aaaaaaaaaaaa".
    const auto whole = [](char c) { return std::string(12, c) + std::string(52, 'f'); };
    // uid chooses the directory the record is written to and owner the instance it claims to
    // belong to. Passing two different names gives a record that lies in the wrong place.
    const auto record_of = [&](const std::string& uid, const std::string& owner, std::optional<std::string> main,
                               std::optional<std::string> component = std::nullopt) {
        auto record = DeployRecord::create(owner, "echo");
        record.container_id = std::move(main);
        if (component) record.upsert_component("web", "c" + uid, *component, std::nullopt);
        record.write_to(deploy_record_path(root, uid));
    };
    struct Case {
        const char* what;
        std::string uid, manifest_id, listed_id;
    };
    // Each case spoils one thing. For "g" the record holds the matching whole id and only its
    // owner is wrong; for "d" owner and id are right and only the link stands in the way. For "j"
    // the matching id is kept just as the last good container's, which may not be used. For "c"
    // the manifest already has a whole id, so a different one in the record must not displace it.
    const std::vector<Case> cases{
        {"its own record holds the whole id", "a", whole('a').substr(0, 12), whole('a')},
        {"the record holds another container's id", "b", whole('b').substr(0, 12), whole('b').substr(0, 12)},
        {"the manifest keeps the whole id", "c", whole('c'), whole('c')},
        {"the record is a link", "d", whole('d').substr(0, 12), whole('d').substr(0, 12)},
        {"the record cannot be read", "e", whole('e').substr(0, 12), whole('e').substr(0, 12)},
        {"no record", "f", whole('f').substr(0, 12), whole('f').substr(0, 12)},
        {"the record is another instance's", "g", whole('1').substr(0, 12), whole('1').substr(0, 12)},
        {"a component of its record holds the whole id", "h", whole('2').substr(0, 12), whole('2')},
        {"no id kept", "i", "''", ""},
        {"the record holds it only as its last good container's", "j", whole('4').substr(0, 12),
         whole('4').substr(0, 12)},
    };
    for (const Case& c : cases)
        kl::test::write_manifest_file(root, {.id = c.uid, .container = "c" + c.uid, .container_id = c.manifest_id});
    record_of("a", "a", whole('a'));
    record_of("b", "b", whole('9'));
    record_of("c", "c", std::string(64, '3'));
    // A correct record for "d", stored outside the manifests directory so that only a link leads
    // to it.
    kl::test::write_text(root / "elsewhere" / "manifests" / "d" / "deploy.json",
                         deploy_record_to_json([&] {
                             auto r = DeployRecord::create("d", "echo");
                             r.container_id = whole('d');
                             return r;
                         }()));
    fs::create_symlink(root / "elsewhere" / "manifests" / "d" / "deploy.json", home.manifests() / "d" / "deploy.json");
    kl::test::write_text(home.manifests() / "e" / "deploy.json", "{ not json");
    record_of("g", "a", whole('1'));
    // No main container id at all, so the whole id can only be found through the component.
    record_of("h", "h", std::nullopt, whole('2'));
    {
        auto r = DeployRecord::create("j", "echo");
        r.last_good = LastGood{.container_id = whole('4')};
        r.write_to(deploy_record_path(root, "j"));
    }

    kl::test::FakeDocker docker;
    ASSERT_EQ(list_manifests_with_status(root, docker).size(), cases.size());
    const auto& hints = docker.look_hints();
    // One hint for beginning the listing and one for the looks: all containers are asked about
    // together and not one by one.
    ASSERT_EQ(hints.size(), 2u);
    // The listing is begun with the first record found, by its wholest id.
    ASSERT_EQ(hints.front().rfind("first ", 0), 0u) << hints.front();
    // Drops the six characters of "first "; the five of "look " are dropped the same way below.
    const std::string first_id = hints.front().substr(6);
    ASSERT_EQ(hints.back().rfind("look ", 0), 0u) << hints.back();
    std::map<std::string, std::string> looked;
    // The rest is a list of name=id pairs split by spaces. The added space gives the last pair an
    // end too, so the loop needs no special case for it.
    std::string look = hints.back().substr(5) + " ";
    for (std::size_t at = 0, end; (end = look.find(' ', at)) != std::string::npos; at = end + 1) {
        const std::string pair = look.substr(at, end - at);
        looked[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    }
    // A map holds each name once, so this size means that every container was looked at and no two
    // pairs shared a name.
    ASSERT_EQ(looked.size(), cases.size());
    bool first_is_listed = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(looked["c" + c.uid], c.listed_id);
        // Which record is found first is not fixed here, so the id only has to be the expected one
        // of some case. A short id where the whole one is known would match none of them.
        first_is_listed = first_is_listed || first_id == c.listed_id;
    }
    EXPECT_TRUE(first_is_listed) << first_id;
    // The manifests themselves keep what they held.
    for (const auto& s : list_manifests(root))
        for (const Case& c : cases)
            if (s.instance.id == c.uid) {
                // Read again from disk: the whole id taken from a deploy record serves the look
                // only and is not written into the manifest.
                EXPECT_EQ(s.container.id, c.manifest_id == "''" ? "" : c.manifest_id) << c.what;
            }
}
