// `replace` in-process: a coded refusal is the error envelope in the machine
// formats, and the "Error:" line on stderr with the exit status 1 in human
// text.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "removal_command_run.hpp"

namespace {

using kl::cli::CutArgs;
using kl::cli::ReplaceArgs;

TEST(ReplaceCommand, ACodedRefusalIsItsEnvelopeOrItsErrorLine) {
    CutArgs cut;
    cut.species = "web";
    cut.instance_uid = "web-1";
    cut.antigo = "web-1";
    cut.antigo_id = "abc";
    cut.janela = 30;
    cut.volume = "outro";
    const std::string message = "modo `outro`: só `parar_e_adotar` ou `sem_volume`";

    kl::test::RemovalCommandRun human;
    EXPECT_EQ(human.run(ReplaceArgs{cut}), "1");
    EXPECT_EQ(human.out, "");
    EXPECT_EQ(human.err, "Error: " + message + "\n");

    for (auto format : {kl::output::OutputFormat::json, kl::output::OutputFormat::yaml}) {
        kl::test::RemovalCommandRun machine;
        machine.format = format;
        EXPECT_EQ(machine.run(ReplaceArgs{cut}), "1");
        EXPECT_EQ(machine.err, "");
        if (format != kl::output::OutputFormat::json) {
            EXPECT_NE(machine.out.find("success: false\n"), std::string::npos) << machine.out;
            continue;
        }
        const auto doc = nlohmann::json::parse(machine.out);
        EXPECT_EQ(doc["success"], false);
        EXPECT_EQ(doc["command"], "replace cut");
        EXPECT_FALSE(doc.contains("data"));
        EXPECT_EQ(doc["error"]["message"], message);
        EXPECT_EQ(doc["error"]["details"]["codigo"], "volume_modo_invalido");
    }
    EXPECT_EQ(human.docker->calls().size(), 0u);  // refused before Docker is asked
}

}  // namespace
