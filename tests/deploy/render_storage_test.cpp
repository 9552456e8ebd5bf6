// Storage entries turned into mounts, and the host side a deploy prepares:
// directories, configuration files with their mode, bind host directories
// (with their automatic correction) and certificate directories. A plan
// computes the same mounts and touches nothing.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"
#include "corrections/auto_correction.hpp"
#include "deploy/container_spec.hpp"
#include "deploy/render/storage.hpp"
#include "eval/context.hpp"
#include "playbook/v3/storage.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

namespace fs = std::filesystem;
using corrections::AutoCorrection;
using corrections::AutoCorrectionOutcome;
using playbook::v3::Storage;
using playbook::v3::StorageKind;

// Fills only the fields shared by the kinds. The kind-specific ones (host_path, template_text,
// host, size) stay as Storage leaves them, so a test sets what it needs, or leaves it out to
// provoke the error for a missing field.
Storage entry(std::string id, StorageKind kind, std::string mount) {
    Storage s;
    s.id = std::move(id);
    s.kind = kind;
    s.mount = std::move(mount);
    return s;
}

// GoogleTest builds a new fixture for each test, so the temporary directory and both recorders
// start empty. Tests steer add_storage_mounts through `host` and `ctx`, then read the returned
// spec, the disk, `warnings`, `exports` and the drained corrections.
class StorageMounts : public ::testing::Test {
protected:
    StorageMounts() {
        // Correction notes live outside the fixture, so any left behind by an earlier test would
        // otherwise appear in this one's first drain.
        corrections::drain_auto_corrections();
        ctx.inputs["domain"] = "mail.example.com";
        host.warn = [this](std::string_view line) { warnings.emplace_back(line); };
        // Stands in for the real certificate export: it records "directory host" as one string and
        // creates the directory, so no certificate store is needed.
        host.export_certificate = [this](const fs::path& dir, const std::string& cert_host) {
            exports.push_back(dir.string() + " " + cert_host);
            fs::create_directories(dir);
        };
    }
    // Every call starts from an empty spec, so two results can be compared without the first
    // leaking into the second. With no component given, nothing is filtered out.
    ContainerSpec mounts(const std::vector<Storage>& entries, std::optional<std::string> component = std::nullopt) {
        ContainerSpec spec;
        add_storage_mounts(entries, component, base.string(), ctx, host, spec);
        return spec;
    }

    // Warning lines are compared character for character, so colour is switched off while the
    // fixture lives.
    kl::test::ScopedEnv plain{"NO_COLOR", std::string("1")};
    kl::test::TempDir tmp;
    // Initialised from `tmp`, so it must stay declared after it. The directory is only named here,
    // not created, which lets tests check whether a call made it.
    fs::path base = tmp.path() / "apps" / "i-1";
    eval::EvalContext ctx;
    RenderHost host;
    std::vector<std::string> warnings;
    std::vector<std::string> exports;
};

TEST_F(StorageMounts, EveryKindAndComponentSelection) {
    Storage cfg = entry("cfg", StorageKind::config_file, "/etc/app/app.conf");
    cfg.template_text = "domain=${input.domain}\n";
    // Same id, same container path and same text as `cfg`; only the component differs. The host
    // side must still keep the two apart, which it does with a subdirectory named after the
    // component.
    Storage worker_cfg = cfg;
    worker_cfg.component = "worker";
    Storage bind = entry("sock", StorageKind::bind, "/var/run/docker.sock");
    bind.host_path = "/var/run/docker.sock";
    Storage tmp_sized = entry("t", StorageKind::tmpfs, "/run");
    tmp_sized.size = "64m";
    Storage cert = entry("certs", StorageKind::traefik_cert, "/certs");
    // The host is itself a template, resolved against the `domain` input set by the fixture.
    cert.host = "${input.domain}";
    Storage only_worker = entry("w", StorageKind::volume, "/w");
    only_worker.component = "worker";
    // Eight entries, two of them tmpfs, which go to a list of their own; that leaves the six
    // volumes expected at the end. The volume list follows the order given here.
    const std::vector<Storage> entries = {entry("data", StorageKind::volume, "/data"), cfg, worker_cfg, bind, tmp_sized,
                                          entry("t2", StorageKind::tmpfs, "/cache"), cert, only_worker};
    const std::string b = base.string();

    // No entry names `web`, so only those without a component remain: `worker_cfg` and
    // `only_worker` drop out. The bind entry keeps its own host path instead of one under the
    // base, and the certificate directory is mounted read-only.
    const ContainerSpec web = mounts(entries, "web");
    EXPECT_EQ(web.volumes, (std::vector<std::string>{b + "/data:/data", b + "/config/app.conf:/etc/app/app.conf",
                                                     "/var/run/docker.sock:/var/run/docker.sock",
                                                     b + "/certs:/certs:ro"}));
    // A tmpfs without a size is listed as the bare path, with no option after it.
    EXPECT_EQ(web.tmpfs, (std::vector<std::string>{"/run:size=64m", "/cache"}));
    EXPECT_EQ(web.config_file_mounts, std::vector<std::string>{"/etc/app/app.conf"});

    // Choosing a component adds its entries to the shared ones and does not replace them, so both
    // config files are listed although they have the same container path.
    const ContainerSpec worker = mounts(entries, "worker");
    EXPECT_EQ(worker.volumes,
              (std::vector<std::string>{b + "/data:/data", b + "/config/app.conf:/etc/app/app.conf",
                                        b + "/config/worker/app.conf:/etc/app/app.conf",
                                        "/var/run/docker.sock:/var/run/docker.sock", b + "/certs:/certs:ro", b + "/w:/w"}));

    // Without components every entry is mounted.
    EXPECT_EQ(mounts(entries).volumes.size(), 6u);
}

TEST_F(StorageMounts, APlanComputesTheSameMountsAndTouchesNothing) {
    Storage cfg = entry("cfg", StorageKind::config_file, "/etc/app.conf");
    cfg.template_text = "x";
    Storage bind = entry("b", StorageKind::bind, "/b");
    // This directory does not exist yet, so applying has to create it and would note a correction.
    // That makes the empty drain after the plan a meaningful check.
    bind.host_path = (tmp.path() / "bind-dir").string();
    Storage cert = entry("certs", StorageKind::traefik_cert, "/certs");
    cert.host = "mail.example.com";
    const std::vector<Storage> entries = {entry("data", StorageKind::volume, "/data"), cfg, bind, cert};

    // The plan has to run first: once the entries are applied the directories exist, and their
    // absence could no longer be checked.
    host.prepare = false;
    const ContainerSpec planned = mounts(entries);
    // The volume, config and certificate paths all lie under the base, so its absence covers the
    // three of them at once.
    EXPECT_FALSE(fs::exists(base));
    EXPECT_FALSE(fs::exists(bind.host_path.value()));
    EXPECT_TRUE(exports.empty());
    EXPECT_TRUE(corrections::drain_auto_corrections().empty());

    host.prepare = true;
    const ContainerSpec applied = mounts(entries);
    EXPECT_EQ(applied, planned);
    EXPECT_TRUE(fs::is_directory(base / "data"));
    EXPECT_EQ(kl::read_file(base / "config" / "app.conf"), "x");
    EXPECT_TRUE(fs::is_directory(bind.host_path.value()));
    EXPECT_EQ(exports, std::vector<std::string>{(base / "certs").string() + " mail.example.com"});
}

TEST_F(StorageMounts, ConfigFileModes) {
    host.prepare = true;
    struct Case {
        std::optional<std::string> mode;
        unsigned perms;
        bool warned;
    };
    // One leading plus sign is accepted, two are not. Zero is refused even though its digits are
    // valid octal, while 8 and 9 are not octal digits at all. A refused mode produces one warning
    // and leaves the new file at 0600, the same as declaring none.
    const std::vector<Case> cases = {
        {std::nullopt, 0600, false}, {"0640", 0640, false}, {"640", 0640, false}, {"+640", 0640, false},
        {"0000", 0600, true},        {"0", 0600, true},     {"0648", 0600, true}, {"9", 0600, true},
        {"rw-r--r--", 0600, true},   {"", 0600, true},      {"0755", 0755, false}, {"++640", 0600, true},
    };
    for (const auto& c : cases) {
        warnings.clear();
        Storage cfg = entry("cfg", StorageKind::config_file, "/etc/x.conf");
        cfg.template_text = "secret=1";
        cfg.mode = c.mode;
        mounts({cfg});
        // The host file takes its name from the last part of the container path, here `x.conf`.
        const fs::path file = base / "config" / "x.conf";
        EXPECT_EQ(kl::test::file_mode(file), c.perms) << c.mode.value_or("<none>");
        EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u) << c.mode.value_or("<none>");
        if (c.warned) {
            EXPECT_EQ(warnings.front(), "warn: storage `cfg` has invalid octal mode `" + c.mode.value_or("") + "`: ignoring\n");
        }
        // An existing file keeps its mode when the entry gives no valid one, so each row needs a
        // new file. Without this, `++640` would find the 0755 left by the row before it instead of
        // getting 0600.
        fs::remove(file);
    }
}

// The upper limit is 32 bits: 37777777777 is a 3 followed by ten 7s, 2 + 30 bits all set, and
// 40000000000 is exactly one more. Leading zeros are allowed, even in front of a plus sign; a
// minus sign or a leading space is not.
TEST(OctalMode, Parsing) {
    EXPECT_EQ(parse_octal_mode("0640"), 0640u);
    EXPECT_EQ(parse_octal_mode("000640"), 0640u);
    EXPECT_EQ(parse_octal_mode("0+7"), 07u);
    EXPECT_EQ(parse_octal_mode("37777777777"), 0xFFFFFFFFu);
    EXPECT_FALSE(parse_octal_mode("40000000000")) << "beyond 32 bits";
    EXPECT_FALSE(parse_octal_mode("-640"));
    EXPECT_FALSE(parse_octal_mode(" 640"));
}

// A redeploy rewrites a config file as truncating it would: the file keeps
// its mode (and its owner) unless the entry declares its own; only a new
// file takes 0600 when the entry declares none.
TEST_F(StorageMounts, ConfigFileRewriteKeepsTheOldFilesModeUnlessTheEntryDeclaresOne) {
    host.prepare = true;
    const fs::path file = base / "config" / "x.conf";
    struct Case {
        std::optional<std::string> mode;
        unsigned before;
        unsigned after;
        bool warned;
    };
    // An invalid mode counts as undeclared: `0000` over 0604 warns and leaves 0604, it does not
    // fall back to 0600. A valid one wins over the old mode, so `0640` over 0644 gives 0640.
    const std::vector<Case> cases = {
        {std::nullopt, 0644, 0644, false}, {std::nullopt, 0666, 0666, false}, {"0640", 0644, 0640, false},
        {"0000", 0604, 0604, true},        {"648", 0644, 0644, true},
    };
    for (const auto& c : cases) {
        warnings.clear();
        // The mode is set by chmod after writing because the umask affects the mode a file is
        // created with.
        kl::test::write_text(file, "old");
        ::chmod(file.c_str(), c.before);
        Storage cfg = entry("cfg", StorageKind::config_file, "/etc/x.conf");
        cfg.template_text = "pass=${input.domain}";
        cfg.render = true;
        cfg.mode = c.mode;
        mounts({cfg});
        EXPECT_EQ(kl::read_file(file), "pass=mail.example.com");
        EXPECT_EQ(kl::test::file_mode(file), c.after) << c.mode.value_or("<none>") << " over " << c.before;
        EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u) << c.mode.value_or("<none>");
    }

    // Removing the file moves from the rewrite case to the new-file case. With render off, the
    // placeholder must reach the disk unchanged.
    fs::remove(file);
    Storage cfg = entry("cfg", StorageKind::config_file, "/etc/x.conf");
    cfg.template_text = "pass=${input.domain}";
    cfg.render = false;
    mounts({cfg});
    EXPECT_EQ(kl::read_file(file), "pass=${input.domain}");
    EXPECT_EQ(kl::test::file_mode(file), 0600u) << "a new file without a declared mode";

    // Everything below, the link case included, runs only as root, because it changes owners or
    // expects root as the owner.
    if (::geteuid() != 0) return;  // giving the file away needs root
    // User and group ids differ from each other and from root's, so a lost or swapped id would
    // show.
    ASSERT_EQ(::chown(file.c_str(), 4242, 4343), 0);
    mounts({cfg});
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u) << "the rewrite keeps the file's owner";
    EXPECT_EQ(st.st_gid, 4343u);

    // A link in the file's place is replaced by a new file; what it named
    // keeps its own mode and owner and lends them to nothing.
    const fs::path elsewhere = tmp.path() / "elsewhere";
    // The target gets 0644 so that a mode borrowed through the link would differ from the expected
    // 0600.
    kl::test::write_text(elsewhere, "other");
    ::chmod(elsewhere.c_str(), 0644);
    fs::remove(file);
    fs::create_symlink(elsewhere, file);
    mounts({cfg});
    // lstat looks at the entry itself; stat would follow a link that was still there and report a
    // regular file either way.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    // Writing through the link would have overwritten this text.
    EXPECT_EQ(kl::read_file(elsewhere), "other");
    EXPECT_EQ(kl::test::file_mode(elsewhere), 0644u);
}

TEST_F(StorageMounts, BindHostDirectoryCorrections) {
    host.prepare = true;
    const fs::path existing = tmp.path() / "existing";
    fs::create_directories(existing);
    kl::test::write_text(tmp.path() / "present.sock", "");
    kl::test::write_text(tmp.path() / "a-file", "");
    struct Case {
        fs::path path;
        AutoCorrectionOutcome outcome;
        std::uint32_t attempts;
        std::string detail;
        // When false, the case expects no note at all, and the loop then skips the directory check
        // too.
        bool recorded = true;
        bool directory_after = false;
    };
    // A directory already present is still noted, with zero attempts. Missing parents are created
    // along with the last directory. A name that merely starts with a dot gets a directory, but
    // `app.sock` is taken for a file or socket and left alone. Something present that is not a
    // directory leaves no note.
    const std::vector<Case> cases = {
        {existing, AutoCorrectionOutcome::not_needed, 0, "", true, true},
        {tmp.path() / "new" / "nested", AutoCorrectionOutcome::fixed, 1, "", true, true},
        {tmp.path() / ".hidden", AutoCorrectionOutcome::fixed, 1, "", true, true},
        {tmp.path() / "app.sock", AutoCorrectionOutcome::skipped, 0,
         "parece arquivo/socket — não se cria diretório no lugar"},
        {tmp.path() / "present.sock", AutoCorrectionOutcome::skipped, 0, "", false},
    };
    for (const auto& c : cases) {
        Storage bind = entry("b", StorageKind::bind, "/mnt");
        bind.host_path = c.path.string();
        // The mount string is the same whatever the correction's outcome was.
        EXPECT_EQ(mounts({bind}).volumes, std::vector<std::string>{c.path.string() + ":/mnt"});
        // Draining also empties the store, so each pass sees only its own notes.
        const auto notes = corrections::drain_auto_corrections();
        if (!c.recorded) {
            EXPECT_TRUE(notes.empty()) << c.path;
            continue;
        }
        const std::vector<AutoCorrection> expected = {
            {"bind_host_dir_missing", c.path.string(), c.outcome, c.attempts, c.detail}};
        EXPECT_EQ(notes, expected) << c.path;
        EXPECT_EQ(fs::is_directory(c.path), c.directory_after) << c.path;
    }

    // A file in the way: the one repair fails and so does the build.
    Storage blocked = entry("b", StorageKind::bind, "/mnt");
    // The parent is a regular file, so creating a directory beneath it fails even for root.
    blocked.host_path = (tmp.path() / "a-file" / "sub").string();
    const std::string error = kl::test::error_of([&] { mounts({blocked}); });
    const auto notes = corrections::drain_auto_corrections();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].outcome, AutoCorrectionOutcome::handler_failed);
    EXPECT_EQ(notes[0].attempts, 1u);
    // rfind with position 0 tests for a prefix; the system's own reason follows and its wording is
    // not pinned down.
    EXPECT_EQ(notes[0].detail.rfind("fix falhou (tentativa 1): criando diretório de storage `" + *blocked.host_path + "`: ", 0), 0u)
        << notes[0].detail;
    EXPECT_EQ(error, "auto-correção `bind_host_dir_missing` falhou para `" + *blocked.host_path + "`: " + notes[0].detail);
}

TEST_F(StorageMounts, EntriesMissingWhatTheirKindNeeds) {
    host.prepare = true;
    // The host file is named after the mount's last part, and neither `..` nor the root offers a
    // usable name.
    Storage cfg_no_name = entry("c", StorageKind::config_file, "/etc/..");
    cfg_no_name.template_text = "x";
    Storage cfg_root = entry("c", StorageKind::config_file, "/");
    cfg_root.template_text = "x";
    Storage cfg_bad = entry("c", StorageKind::config_file, "/etc/x");
    cfg_bad.template_text = "${input.none}";
    Storage cert_bad = entry("t", StorageKind::traefik_cert, "/certs");
    cert_bad.host = "${input.none}";
    struct Case {
        Storage storage;
        std::string error;
    };
    // Expected texts join the error levels with " | ", outermost first, so a render failure names
    // the storage before the unknown input path.
    const std::vector<Case> cases = {
        {entry("b", StorageKind::bind, "/x"),
         "storage `b` (kind: bind) is missing host_path — validator should have caught this"},
        {entry("c", StorageKind::config_file, "/x"),
         "storage `c` (kind: config_file) is missing template — validator should have caught this"},
        {entry("t", StorageKind::traefik_cert, "/x"),
         "storage `t` (kind: traefik_cert) is missing host — validator should have caught this"},
        {cfg_no_name, "storage `c` mount `/etc/..` has no basename"},
        {cfg_root, "storage `c` mount `/` has no basename"},
        {cfg_bad, "failed to render config_file template for storage `c` | unknown namespace path: input.none"},
        {cert_bad, "failed to render host of storage `t` | unknown namespace path: input.none"},
    };
    for (const auto& c : cases) EXPECT_EQ(kl::test::error_of([&] { mounts({c.storage}); }), c.error) << c.storage.id;

    // Replaces the fixture's recorder with an export that throws; the failure must come back
    // wrapped with the host and the storage id.
    host.export_certificate = [](const fs::path&, const std::string&) { throw kl::Error("store unreadable"); };
    Storage cert = entry("t", StorageKind::traefik_cert, "/certs");
    cert.host = "mail.example.com";
    EXPECT_EQ(kl::test::error_of([&] { mounts({cert}); }),
              "certificado de `mail.example.com` para o storage `t` | store unreadable");
}

// Ids and components become directory names on the host, so a value such as `../escape` would lead
// out of the base directory.
TEST_F(StorageMounts, IdsAndComponentsMustBeSafePathComponents) {
    struct Case {
        Storage storage;
        std::string what;
    };
    Storage cfg = entry("cfg", StorageKind::config_file, "/etc/x");
    cfg.template_text = "x";
    cfg.component = "../../etc";
    Storage cert = entry("..", StorageKind::traefik_cert, "/certs");
    cert.host = "mail.example.com";
    const std::vector<Case> cases = {
        {entry("../escape", StorageKind::volume, "/data"), "storage id"},
        {entry("-flag", StorageKind::volume, "/data"), "storage id"},
        {entry(".hidden", StorageKind::volume, "/data"), "storage id"},
        {cert, "storage id"},
        {cfg, "storage component"},
    };
    // Bad names are refused in a plan as well as in a real deploy.
    for (bool prepare : {false, true}) {
        host.prepare = prepare;
        for (const auto& c : cases) {
            // Each entry's own component is passed as the selected one; otherwise the entry with
            // the bad component could be filtered out before its name is checked.
            const auto chain = kl::test::error_chain([&] { mounts({c.storage}, c.storage.component); });
            ASSERT_EQ(chain.size(), 2u) << c.storage.id;
            EXPECT_EQ(chain[0], "storage `" + c.storage.id + "`");
            EXPECT_EQ(chain[1].rfind("invalid " + c.what + " `", 0), 0u) << chain[1];
        }
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "etc"));
    // Holds after the preparing pass too, so the names are checked before anything is created.
    EXPECT_FALSE(fs::exists(base));
    EXPECT_TRUE(exports.empty());
}

TEST_F(StorageMounts, OwnershipGivenToDirectoriesAndFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    host.prepare = true;
    Storage vol = entry("data", StorageKind::volume, "/data");
    vol.owner = playbook::v3::Owner{4242, 4343};
    Storage cfg = entry("cfg", StorageKind::config_file, "/etc/x");
    cfg.template_text = "x";
    cfg.owner = playbook::v3::Owner{4242, 4343};
    mounts({vol, cfg});
    struct stat st {};
    ASSERT_EQ(::stat((base / "data").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
    // The base directory came into being only as a parent of `data`, so it stays with root, the
    // user running the test.
    ASSERT_EQ(::stat(base.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "only the last directory changes hands";
    ASSERT_EQ(::stat((base / "config" / "x").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace kl::deploy
