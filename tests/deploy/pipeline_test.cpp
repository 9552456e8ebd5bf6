// The deploy run's own rules outside any phase: which instance uids may
// name an instance's files, and the error handed back to the process entry
// with every secret value of the run masked.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy/pipeline/pipeline.hpp"
#include "deploy/reporter.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

TEST(InstanceUid, OnlyPlainNamesThatCannotReadAsOptions) {
    struct Case {
        std::string uid;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"memos-001", ""},
        {"pg_main", ""},
        {"A1", ""},
        {"", "uid não pode ser vazio"},
        {"..", "uid inválido: \"..\""},
        {".hidden", "uid não pode começar com '.': \".hidden\""},
        {"../etc", "uid não pode começar com '.': \"../etc\""},
        {"a/b", "uid não pode conter separador de caminho: \"a/b\""},
        {"a b", "uid contém caractere inválido: \"a b\""},
        {"ção", "uid contém caractere inválido: \"ção\""},
        {"-rf", "uid não pode começar com '-': \"-rf\""},
        {"--help", "uid não pode começar com '-': \"--help\""},
        // What a terminal would act on is shown escaped.
        {"a\x1b[2Jb\nc", "uid contém caractere inválido: \"a\\u{1b}[2Jb\\nc\""},
        // Length first, before any other rule, and without the uid itself.
        {std::string(128, 'a'), ""},
        {std::string(129, 'a'), "uid longo demais: 129 bytes (máximo 128)"},
        {std::string(300, '/'), "uid longo demais: 300 bytes (máximo 128)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kl::test::error_of([&] { check_instance_uid(c.uid); }), c.error.empty() ? "<no error>" : c.error)
            << "uid " << c.uid;
    }
}

TEST(MaskedError, EveryMessageOfTheChainLosesTheRunsSecrets) {
    PhaseReporter reporter("s", "u", true, kl::output::DeployOutputFormat::human);
    reporter.set_redactions({"s3cr3t-pass", "abc"});
    kl::Error e = kl::Error("login refused for s3cr3t-pass (abc)")
                      .context("provisioning need `db` with password s3cr3t-pass")
                      .context("deploy failed");
    const kl::Error masked = masked_error(e, reporter);
    EXPECT_EQ(masked.chain(), (std::vector<std::string>{"deploy failed", "provisioning need `db` with password ***",
                                                        "login refused for *** (abc)"}));
}

}  // namespace
}  // namespace kl::deploy
