#include "cli/dispatch.hpp"

#include "cli/answer.hpp"
#include "cli/context.hpp"
#include "cli/table.hpp"
#include "core/error.hpp"
#include "output/envelope.hpp"
#include "output/output_error.hpp"

namespace kl::cli {

int deliver(Context& ctx, const Answer& answer) {
    const output::OutputFormat format = answer.format.value_or(ctx.format);
    if (!answer.command.empty() && format != output::OutputFormat::human) {
        auto envelope =
            (answer.error ? output::Envelope::error(answer.command, *answer.error)
                          : success_envelope(answer.command, answer.data ? *answer.data : records::YamlValue()))
                .at(ctx.clock());
        try {
            if (!answer.indented)
                ctx.out.envelope(envelope, format);
            else
                ctx.out.text(format == output::OutputFormat::json ? envelope.to_json_pretty() + "\n" : envelope.to_yaml());
        } catch (const kl::Error& e) {
            throw kl::Error("failed to print envelope: " + e.message());
        }
    } else if (answer.human) {
        ctx.out.text(answer.human());
    }
    if (answer.then_fail) throw *answer.then_fail;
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
    Context ctx = process_context(cli.output);
    return dispatch(ctx, std::move(cli.command));
}

}  // namespace kl::cli
