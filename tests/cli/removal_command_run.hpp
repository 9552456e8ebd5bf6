#pragma once
// One in-process run of a command (`gc`, `undeploy`, `replace`) over the in-memory runtime, with
// the roots in a temporary home and stdout and stderr captured apart.

#include <memory>
#include <string>

#include "cli/args.hpp"
#include "support/command_context.hpp"
#include "support/fake_docker.hpp"
#include "support/support.hpp"

namespace kl::test {

struct RemovalCommandRun {
    TempDir home;
    std::shared_ptr<FakeDocker> docker = std::make_shared<FakeDocker>();
    std::string out, err;
    kl::output::OutputFormat format = kl::output::OutputFormat::human;

    // The exit status, or the error's message after "error: ".
    std::string run(kl::cli::Commands command) {
        ScopedEnv plain("NO_COLOR", "1");
        CommandRun run(roots_under(home.path()), format);
        run.ctx.docker = docker;
        run.ctx.err = [this](std::string_view text) { err += text; };
        std::string result;
        try {
            result = std::to_string(run.run(std::move(command)));
        } catch (const kl::Error& e) {
            result = "error: " + e.message();
        }
        out = run.output();
        return result;
    }
};

}  // namespace kl::test
