#pragma once
// Running commands in-process as the program does (table route, answer
// printed by the dispatcher) with their output captured and their roots in a
// temporary directory.

#include <string>
#include <string_view>

#include "cli/context.hpp"
#include "core/error.hpp"
#include "cli/dispatch.hpp"
#include "output/envelope.hpp"
#include "output/print.hpp"
#include "roots/roots.hpp"

namespace kl::test {

// Text and envelopes in one string, written as the program writes them.
class CapturedOutput final : public kl::cli::Output {
public:
    void text(std::string_view text) override { captured_ += text; }
    void envelope(const kl::output::Envelope& envelope, kl::output::OutputFormat format) override {
        // The human format's warning goes to the process's stderr.
        if (format == kl::output::OutputFormat::human) return kl::output::print_result(envelope, format);
        captured_ += format == kl::output::OutputFormat::json ? envelope.to_json() + "\n" : envelope.to_yaml();
    }
    const std::string& str() const { return captured_; }

private:
    std::string captured_;
};

// Every root under `home`, as a test wants them.
inline kl::roots::Roots roots_under(const std::filesystem::path& home) {
    return kl::roots::Roots{home, home / "state", home / "secrets", home / "adopted", home / "cache"};
}

// One command run: a context around captured output. The prompt refuses to
// be asked unless a test sets ctx.confirm.
struct CommandRun {
    explicit CommandRun(kl::roots::Roots roots, kl::output::OutputFormat format = kl::output::OutputFormat::human)
        : ctx(kl::cli::command_context(out, format, std::move(roots))) {
        ctx.confirm = [](const std::string& question) -> bool {
            throw kl::Error("unexpected question: " + question);
        };
    }
    // Runs `command` like the dispatcher; returns its exit status.
    int run(kl::cli::Commands command) { return kl::cli::dispatch(ctx, std::move(command)); }
    const std::string& output() const { return out.str(); }

    CapturedOutput out;
    kl::cli::Context ctx;
};

}  // namespace kl::test
