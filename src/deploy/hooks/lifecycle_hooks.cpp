/*
 * Runs the hooks of one lifecycle phase in order and stops the phase by throwing at the first that
 * fails. Each hook is first tied to a container, then tested against its condition, then carried
 * out by a short-lived HookStep. Stable-state assertions are the exception: they are queued, and
 * the queue is settled with one shared wait before the next hook of another kind runs, and again
 * at the end. Docker, processes, clock, sleep and output are reached through HookHost, so a caller
 * can replace the parts it holds as functions.
 */
#include "deploy/hooks/lifecycle_hooks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <thread>

#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "core/text_lines.hpp"
#include "core/utf8.hpp"
#include "deploy/container_spec.hpp"
#include "deploy/readiness/probes.hpp"
#include "deploy/reporter.hpp"
#include "docker/common.hpp"
#include "docker/runtime.hpp"
#include "eval/condition.hpp"
#include "eval/eval.hpp"
#include "output/style.hpp"
#include "playbook/v3/lifecycle.hpp"

namespace kl::deploy {

namespace {

using kl::playbook::v3::Hook;

// Used both to map container specs to components here and, in the same spelling, by the orphan
// search of the deploy guards.
constexpr std::string_view kComponentLabel = "qvr.labels/component";
// Longer than any deploy may wait, and small enough that a deadline built on
// the steady clock cannot overflow.
constexpr std::uint64_t kLongestWaitSecs = 100ull * 365 * 24 * 3600;
// A command a hook runs inside a container takes as long as its work does (a
// migration may take hours): it runs without a time limit.
constexpr std::optional<std::chrono::milliseconds> kHookExecLimit = std::nullopt;

std::string arrow() { return kl::style::cyan("→"); }
std::string ok_mark() { return kl::style::green("OK"); }
std::string warn_mark() { return kl::style::yellow("warn:"); }

// A hook's id, words, names and targets come from the template and the
// operator's inputs: on a progress line they are echoed to a terminal.
std::string shown(std::string_view text) { return kl::terminal_safe(text); }

// The cap comes before the cast, so a huge count cannot turn negative. At 3,153,600,000 seconds
// the limit is about 3.2e18 nanoseconds, under the 9.2e18 that a signed 64-bit count holds.
std::chrono::seconds as_seconds(std::uint64_t secs) {
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kLongestWaitSecs)));
}

// Compares against max - b because a + b would wrap around before it could be tested. A wrapped
// sum would make a very long wait a very short one.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// How a child's exit is written in a failure: the code, or none when a
// signal ended it.
std::string exit_text(int exit_code) {
    // Negative stands for "no exit code"; the overload for process results passes -1 when a signal
    // ended the child. Code 3 gives "Some(3)".
    if (exit_code < 0) return "None";
    return fmt::format("Some({})", exit_code);
}
std::string exit_text(const kl::ProcessResult& r) { return exit_text(r.signal != 0 ? -1 : r.exit_code); }

// The signal is tested as well, so a child ended by a signal does not pass as a success.
bool exited_zero(const kl::ProcessResult& r) { return r.success() && r.signal == 0; }

// The hook's evaluated text, or its evaluation error under `message`.
std::string interpolated(std::string_view text, const kl::eval::EvalContext& context, const std::string& message) {
    // Evaluation reports failure in its result instead of throwing; this turns it into an
    // exception, so callers go on only with usable text.
    kl::eval::TextOutcome out = kl::eval::interpolate(text, context);
    if (!out.ok) throw kl::Error(out.error.message()).context(message);
    return out.text;
}

// Each word is evaluated separately and stays one argument: a value with spaces is not split, and
// one that evaluates to nothing remains as an empty argument. The first failing word ends the
// whole list.
std::vector<std::string> interpolated_words(const std::vector<std::string>& words,
                                            const kl::eval::EvalContext& context, const std::string& message) {
    std::vector<std::string> out;
    out.reserve(words.size());
    for (const auto& word : words) out.push_back(interpolated(word, context, message));
    return out;
}

std::uint64_t duration_or(const std::optional<std::string>& text, std::string_view fallback) {
    return parse_duration_secs(text ? std::string_view(*text) : fallback);
}

// One hook run: the phase, the hook, the container it acts on.
class HookStep {
public:
    // Stores views and references, not copies. The phase text, hook, container name, context and
    // host must outlive the step, which the runner meets by using it within one loop turn.
    HookStep(std::string_view phase, const Hook& hook, const std::string& container,
             const kl::eval::EvalContext& context, const HookHost& host)
        : phase_(phase), hook_(hook), container_(container), context_(context), host_(host) {}

    // An action unknown here only warns, so the phase goes on. `assert_stable_state` is not among
    // these branches: the runner must divert it to the queue beforehand, or it would end in that
    // warning.
    void run() {
        const std::string& action = hook_.action;
        if (action == "shell") return shell();
        if (action == "docker_exec") return docker_exec();
        if (action == "docker_network") return docker_network();
        if (action == "wait_healthy") return wait_healthy();
        host_.warn(fmt::format("{} [{}] hook `{}` action `{}` is not implemented yet — skipping\n", warn_mark(),
                               phase_, kl::terminal_safe(hook_.id), kl::terminal_safe(action)));
    }

    // Neither waits nor inspects; it only works out what the flush will need. A settle of "5s" and
    // an observe of "10s" give a wait of 15 seconds, and leaving both out gives 0.
    StableStateCheck stable_state_check() {
        const std::uint64_t wait = saturating_sum(duration_or(hook_.settle, "0s"), duration_or(hook_.observe, "0s"));
        host_.progress(fmt::format("{} [{}] assert_stable_state {} (waiting {}s)\n", arrow(), phase_, shown(hook_.id), wait));
        return {hook_.id, container_, wait};
    }

private:
    std::string failure(std::string_view what) const {
        return fmt::format("[{}] hook `{}` {}", phase_, hook_.id, what);
    }

    const std::vector<std::string>& required_command(std::string_view action_name) const {
        if (!hook_.command) throw kl::Error(failure(fmt::format("action={} requires `command:`", action_name)));
        return *hook_.command;
    }

    void shell() {
        const auto& words = required_command("shell");
        // The first word is the program to start, so an empty list has nothing to run. That is a
        // different fault from leaving `command:` out, which was refused above.
        if (words.empty()) throw kl::Error(failure("action=shell requires non-empty `command:`"));
        const std::vector<std::string> argv = interpolated_words(words, context_, failure("shell command eval failed"));
        // The words may carry the run's secrets once evaluated.
        host_.progress(fmt::format(
            "{} [{}] shell {}\n", arrow(), phase_,
            shown(redact_secrets(fmt::format("{} ({})", fmt::join(argv, " "), hook_.id), host_.redactions))));
        // Two failures are kept apart: an exception means the program could not be run and gets
        // the spawn text, while a program that ran and failed is judged by its exit below.
        kl::ProcessResult r = kl::with_context(failure("shell spawn failed"), [&] { return host_.run_program(argv); });
        if (!exited_zero(r))
            throw kl::Error(failure(fmt::format("(shell) failed (exit {}): {}", exit_text(r), trimmed_output(r.err))));
    }

    void docker_exec() {
        const auto& words = required_command("docker_exec");
        // Printed before evaluation, so the line shows the words as the template wrote them and
        // not the values they resolve to. Moving it below the evaluation would call for the
        // redaction that the shell action applies.
        host_.progress(fmt::format("{} [{}] docker_exec {} ({})\n", arrow(), phase_, shown(fmt::format("{}", fmt::join(words, " "))),
                                   shown(hook_.id)));
        const std::vector<std::string> argv =
            interpolated_words(words, context_, failure("docker_exec command eval failed"));
        const kl::docker::ExecOutput r =
            kl::docker::invoking(fmt::format("failed to spawn docker exec for hook `{}`", hook_.id),
                                 failure("(docker_exec) failed"),
                                 [&] { return host_.docker->exec_in_container(container_, argv, kHookExecLimit); });
        // An exec that Docker carried out can still fail by its command's exit code, which comes
        // back as a value and not as an exception, so it needs its own test.
        if (r.exit_code != 0)
            throw kl::Error(failure(
                fmt::format("(docker_exec) failed (exit {}): {}", exit_text(r.exit_code), trimmed_output(r.err))));
    }

    void docker_network() {
        if (!hook_.network) throw kl::Error(failure("action=docker_network requires `network:`"));
        const auto& network = *hook_.network;
        // The name is evaluated before the operation is looked at, so a name that cannot be
        // evaluated is reported even when the operation is unknown too.
        const std::string name = interpolated(network.name, context_, failure("network.name eval failed"));
        if (network.operation == "create") return create_network(network, name);
        if (network.operation == "remove") return remove_network(name);
        throw kl::Error(
            failure(fmt::format("docker_network: unknown operation `{}` (expected create|remove)", network.operation)));
    }

    // One network call of the hook. A name the program refuses before
    // docker is asked fails the operation as a refusal would; anything
    // else thrown means docker could not be asked.
    template <class Call>
    auto network_call(std::string_view operation, std::string_view command, Call&& call) const {
        // The two names serve different texts: `operation` is the hook's word and `command` is
        // Docker's, so a removal speaks of "remove" when refused and "rm" when it could not start.
        const std::string cannot_start = failure(fmt::format("docker network {} spawn failed", command));
        try {
            return std::forward<Call>(call)();
        } catch (kl::Error& e) {
            if (kl::docker::is_refused_name(e))
                throw kl::Error(failure(fmt::format("(docker_network {}) failed: {}", operation, e.message())));
            // Context is added to the caught error itself, which keeps its earlier chain. Other
            // exceptions have no such chain, so the next handler starts a new error from their
            // text.
            throw std::move(e).context(cannot_start);
        } catch (const std::exception& e) {
            throw kl::Error(e.what()).context(cannot_start);
        }
    }

    void create_network(const kl::playbook::v3::Network& network, const std::string& name) {
        // Makes the hook repeatable: a second deploy finds the network and leaves it alone. Only
        // the name is compared, so an existing network keeps its driver and attachable setting
        // whatever the hook asks for.
        if (network_exists(name)) {
            host_.progress(
                fmt::format("{} [{}] network `{}` already exists, skipping create\n", arrow(), phase_, shown(name)));
            return;
        }
        const std::optional<kl::docker::NetworkRefusal> refusal = network_call("create", "create", [&] {
            return host_.docker->create_network_with_driver(name, network.driver, network.attachable.value_or(false));
        });
        // A refusal is a returned value and not an exception, so it has to be tested here;
        // otherwise the success line would be printed for a network that was not created.
        if (refusal) throw kl::Error(failure(fmt::format("(docker_network create) failed: {}", refusal->message)));
        host_.progress(fmt::format("{} [{}] network `{}` created\n", ok_mark(), phase_, shown(name)));
    }

    // A network Docker cannot tell about only means the create is tried.
    bool network_exists(const std::string& name) const { return host_.docker->network_exists(name); }

    void remove_network(const std::string& name) {
        // An empty result means the network was removed; a text is Docker's reason for refusing.
        // That text is the only thing that tells a network already gone from one that cannot be
        // removed, for example because it is in use.
        const std::optional<std::string> refusal =
            network_call("remove", "rm", [&] { return host_.docker->remove_network(name); });
        if (!refusal) {
            host_.progress(fmt::format("{} [{}] network `{}` removed\n", ok_mark(), phase_, shown(name)));
            return;
        }
        // Removing what is already gone reaches the state the hook asks for.
        if (refusal->find("not found") != std::string::npos || refusal->find("No such network") != std::string::npos)
            return;
        throw kl::Error(failure(fmt::format("(docker_network remove) failed: {}", *refusal)));
    }

    // The health status when the container has a health check, else its
    // state; empty when Docker cannot be asked or does not know the
    // container.
    std::string health_status(const std::string& target) const {
        kl::docker::TakeoverRun r;
        try {
            // A failed call is turned into an empty status so that polling continues: a passing
            // Docker error costs one attempt, not the whole hook.
            r = host_.docker->health_and_status(target);
        } catch (const kl::Error&) {
            return "";
        }
        if (!r.success()) return "";
        // "<health, or none without a health check>|<state>"
        const std::string text = trimmed_output(r.out);
        // "healthy|running" gives "healthy", "starting|running" gives "starting", and
        // "none|running" gives "running". Only without a health check does the state count, so a
        // container that is up but still starting is not taken as ready.
        const std::size_t bar = text.find('|');
        if (bar == std::string::npos) return text;
        const std::string health = text.substr(0, bar);
        return health == "none" ? text.substr(bar + 1) : health;
    }

    void wait_healthy() {
        const std::string target =
            interpolated(hook_.target.value_or(container_), context_, failure("wait_healthy target eval failed"));
        const std::uint64_t timeout = duration_or(hook_.timeout, "60s");
        const std::uint64_t interval = duration_or(hook_.interval, "2s");
        host_.progress(fmt::format("{} [{}] wait_healthy `{}` -> `{}` (up to {}s, poll every {}s)\n", arrow(), phase_,
                                   shown(hook_.id), shown(target), timeout, interval));
        // The deadline is fixed before the first poll, so time spent in Docker calls counts
        // against the timeout as well.
        const auto deadline = host_.now() + as_seconds(timeout);
        while (true) {
            const std::string status = health_status(target);
            // Ends the wait at once, since Docker reports this only after its own retries have
            // failed. Other statuses, such as "starting", "exited" or an empty one, keep the loop
            // going until the deadline.
            if (status == "unhealthy") throw kl::Error(failure(fmt::format("wait_healthy: `{}` is unhealthy", target)));
            if (status == "healthy" || status == "running") {
                host_.progress(fmt::format("{} [{}] `{}` is {}\n", ok_mark(), phase_, shown(target), status));
                return;
            }
            // Tested after the status, so even a timeout of 0 gets one poll. The pause is not
            // shortened to fit: with a timeout of 5s and an interval of 2s, polls fall at about 0,
            // 2, 4 and 6 seconds, and the last one fails.
            if (host_.now() >= deadline)
                throw kl::Error(failure(fmt::format("wait_healthy: timeout after {}s waiting for `{}` (last status: `{}`)",
                                                    timeout, target, status)));
            host_.sleep(as_seconds(interval));
        }
    }

    std::string_view phase_;
    const Hook& hook_;
    const std::string& container_;
    const kl::eval::EvalContext& context_;
    const HookHost& host_;
};

std::string declared_components(const ComponentContainers& containers) {
    if (containers.empty()) return "nenhum — template single-container";
    std::vector<std::string_view> keys;
    for (const auto& [component, name] : containers) keys.push_back(component);
    return fmt::format("{}", fmt::join(keys, ", "));
}

// Returns a reference to either the caller's default name or an entry of `containers`, so both
// must stay alive and unchanged while the result is in use.
const std::string& hook_container(std::string_view phase, const Hook& hook, const std::string& default_container,
                                  const ComponentContainers& containers) {
    if (!hook.component) return default_container;
    auto it = containers.find(*hook.component);
    if (it == containers.end())
        throw kl::Error(fmt::format("[{}] hook `{}` referencia component `{}` que não existe no template "
                                    "(components declarados: {})",
                                    phase, hook.id, *hook.component, declared_components(containers)));
    return it->second;
}

// Whether the hook's condition lets it run; an unreadable one skips it with
// a warning.
bool condition_holds(std::string_view phase, const Hook& hook, const kl::eval::EvalContext& context,
                     const HookHost& host) {
    // A hook without a condition always runs. A condition that evaluates to something not true
    // skips the hook quietly unless tracing is on, whereas one that cannot be evaluated warns in
    // either case.
    if (!hook.condition) return true;
    const std::string& condition = *hook.condition;
    kl::eval::TextOutcome out = kl::eval::interpolate(condition, context);
    if (!out.ok) {
        host.warn(fmt::format("{} [{}] hook `{}` condition `{}` failed to eval ({}): skipping\n", warn_mark(), phase,
                              kl::terminal_safe(hook.id), kl::terminal_safe(condition),
                              kl::terminal_safe(out.error.message())));
        return false;
    }
    if (kl::eval::condition_is_true(out.text)) return true;
    if (host.trace)
        host.warn(kl::terminal_safe(fmt::format("[{}] hook `{}` condition `{}` => `{}` (skip)", phase, hook.id,
                                                condition, out.text)) +
                  "\n");
    return false;
}

}  // namespace

HookHost host_hook_host(kl::docker::Runtime& docker, bool human_output, std::vector<std::string> redactions,
                        std::function<void(std::string_view)> out, std::function<void(std::string_view)> err) {
    HookHost host;
    // Only the address is kept, so the runtime must outlive the returned host and its copies.
    host.docker = &docker;
    host.run_program = [](const std::vector<std::string>& argv) {
        kl::ProcessSpec spec;
        spec.argv = argv;
        return kl::run_process(spec);
    };
    host.now = [] { return std::chrono::steady_clock::now(); };
    host.sleep = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); };
    // Without human output, progress joins the warnings on `err`, so none of it mixes with what is
    // written to `out`. This must stay ahead of the next line: `err` is copied here and moved from
    // there.
    host.progress = human_output ? std::move(out) : err;
    host.warn = std::move(err);
    const char* trace = std::getenv("KESTROLANE_HOOK_TRACE");
    // Presence is what counts, not the value: setting the variable to "0" or to nothing turns
    // tracing on too.
    host.trace = trace != nullptr && kl::is_valid_utf8(trace);
    host.redactions = std::move(redactions);
    return host;
}

ComponentContainers component_containers(const std::vector<ContainerSpec>& specs) {
    ComponentContainers out;
    for (const auto& spec : specs) {
        auto label = spec.labels.find(std::string(kComponentLabel));
        // If two specs carry the same label, the later one wins. A spec without the label gets no
        // entry, so no hook can name it as a component; it can still be reached as the default
        // container.
        if (label != spec.labels.end()) out[label->second] = spec.name;
    }
    return out;
}

void flush_stable_state_checks(std::string_view phase, std::vector<StableStateCheck>& queue, const HookHost& host) {
    if (queue.empty()) return;
    std::vector<StableStateCheck> checks;
    // Empties the caller's queue before anything below can throw, so the same checks are never run
    // twice.
    checks.swap(queue);
    std::uint64_t wait = 0;
    // The longest wait covers the shorter ones: checks asking for 5, 15 and 10 seconds sleep 15 in
    // all instead of 30. The wait starts at the flush, not when each check was queued.
    for (const auto& check : checks) wait = std::max(wait, check.wait_secs);
    if (checks.size() > 1)
        host.progress(fmt::format("{} [{}] assert_stable_state: {} componentes juntos (waiting {}s)\n", arrow(), phase,
                                  checks.size(), wait));
    // The checks share one settling time instead of waiting one after another.
    host.sleep(as_seconds(wait));
    for (const auto& check : checks) {
        // One look per container after the wait, so what counts is the state at that moment. The
        // first that is not running throws, and those behind it are not inspected.
        const std::optional<kl::docker::ContainerSummary> summary = kl::with_context(
            fmt::format("failed to inspect container `{}`", check.container),
            [&] { return host.docker->inspect_summary(check.container); });
        // State.Running as Docker prints it; empty for a container it does
        // not know.
        const std::string running = !summary ? "" : summary->running ? "true" : "false";
        if (running != "true")
            throw kl::Error(fmt::format("[{}] hook `{}` (assert_stable_state): container `{}` is not running "
                                        "(State.Running={})",
                                        phase, check.hook_id, check.container, running));
    }
}

void run_lifecycle_hooks(std::string_view phase, const std::vector<Hook>& hooks, const std::string& default_container,
                         const ComponentContainers& containers, const kl::eval::EvalContext& context,
                         const HookHost& host) {
    std::vector<StableStateCheck> queue;
    for (const Hook& hook : hooks) {
        // A hook naming a component the template lacks is a template fault,
        // whatever its condition says today.
        const std::string& container = hook_container(phase, hook, default_container, containers);
        // A skipped hook does not flush the queue, so assertions on either side of it still share
        // one wait.
        if (!condition_holds(phase, hook, context, host)) continue;
        HookStep step(phase, hook, container, context, host);
        if (hook.action == "assert_stable_state") {
            queue.push_back(step.stable_state_check());
            continue;
        }
        // Pending assertions are settled before this hook acts, so it never starts on containers
        // whose stability is still in question. If one fails, the exception leaves the loop and
        // the hook does not run.
        flush_stable_state_checks(phase, queue, host);
        step.run();
    }
    // Covers assertions at the end of the list, which no later hook would flush. With nothing
    // queued it returns without sleeping.
    flush_stable_state_checks(phase, queue, host);
}

}  // namespace kl::deploy
