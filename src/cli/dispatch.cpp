#include "cli/dispatch.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>

#include "cli/answer.hpp"
#include "cli/context.hpp"
#include "cli/table.hpp"
#include "core/error.hpp"
#include "manifest/deploy_lock.hpp"
#include "output/envelope.hpp"
#include "output/output_error.hpp"

namespace kl::cli {

// The copies, moves and destruction of `Commands`, here beside the one
// function every command passes through.
static_assert(std::is_nothrow_move_constructible_v<CommandAlternatives>,
              "the moves are declared noexcept, as the variant's own");
static_assert(std::is_nothrow_move_assignable_v<CommandAlternatives>,
              "the moves are declared noexcept, as the variant's own");
Commands::Commands() = default;
Commands::Commands(const Commands& other) = default;
Commands::Commands(Commands&& other) noexcept = default;
Commands& Commands::operator=(const Commands& other) = default;
Commands& Commands::operator=(Commands&& other) noexcept = default;
Commands::~Commands() = default;

namespace {

// The asides due once `done` bytes of the stdout text are out, from `next` on.
void asides_until(Context& ctx, const Answer& answer, std::size_t& next, std::size_t done) {
    for (; next < answer.err.size() && answer.err[next].at <= done; ++next) ctx.err(answer.err[next].text);
}

}  // namespace

int deliver(Context& ctx, const Answer& answer) {
    const output::OutputFormat format = answer.format.value_or(ctx.format);
    std::size_t next = 0;
    const bool human = format == output::OutputFormat::human;
    if (!answer.command.empty() && (!human || answer.envelope_only)) {
        auto envelope = answer_envelope(answer).at(ctx.clock());
        asides_until(ctx, answer, next, 0);
        try {
            if (!answer.indented || human) {
                ctx.out.envelope(envelope, format);
            } else {
                ctx.out.text(format == output::OutputFormat::json ? envelope.to_json_pretty() + "\n" : envelope.to_yaml());
                // An indented envelope that is lost on its way out fails the
                // run as a compact one does, with the answer's own error.
                ctx.out.confirm_written();
            }
        } catch (const kl::Error& e) {
            // The answer's own words, over the writer's or the system's.
            if (!answer.unprintable.empty()) throw kl::Error(e).context(answer.unprintable);
            if (answer.unprintable_context.empty()) throw;
            throw kl::Error(answer.unprintable_context + e.message());
        }
    } else if (answer.human) {
        // The text in pieces, each aside between the two it falls between.
        const std::string text = answer.human();
        std::size_t done = 0;
        asides_until(ctx, answer, next, 0);
        while (done < text.size()) {
            const std::size_t until = next < answer.err.size() ? std::min(answer.err[next].at, text.size()) : text.size();
            ctx.out.text(std::string_view(text).substr(done, until - done));
            done = until;
            asides_until(ctx, answer, next, done);
        }
    }
    asides_until(ctx, answer, next, std::string::npos);
    if (answer.then_fail) throw *answer.then_fail;
    if (answer.unwritten_text_fails) ctx.out.confirm_written();
    return answer.status;
}

int dispatch(Context& ctx, Commands command) {
    const CommandEntry* line = &command_of(command);
    if (!line->runs_as.empty()) {
        command = line->reshape(command);
        line = find_command(line->runs_as);
    }
    if (!line->built()) throw not_available(line->path);
    return deliver(ctx, line->run(ctx, command));
}

int dispatch(Cli cli) {
    // Before any child process starts: a lock handed down by the parent run
    // is this run's, and the locks this run takes say which command holds them.
    kl::manifest::take_inherited_lock();
    kl::manifest::name_lock_holder(command_of(cli.command).path);
    Context ctx = process_context(cli.output);
    return dispatch(ctx, std::move(cli.command));
}

}  // namespace kl::cli
