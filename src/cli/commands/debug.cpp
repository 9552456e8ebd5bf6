/*
 * Runs a fixed list of the program's own command lines as child processes and reports how each one
 * ended. run_test feeds own_executable and self_tests into run_self_tests, which builds one JSON
 * record per test in both modes and, in human mode, also a block of text that it prints after each
 * test. Failures are recorded and the loop goes on, so one broken command does not hide the
 * results after it. The closing text is returned rather than printed.
 */
#include "cli/commands/debug.hpp"

#include <fmt/core.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "core/text_lines.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "output/style.hpp"

namespace kl::cli {

// Binds the command line option to its field; define_test registers it through define_args<Test>.
template <class B>
void fields(B& b, debug::Test& r) {
    b.field(r.json, option("json").with_help("Output JSON instead of human-readable"));
}

KL_CLI_ARGS(debug::Test);

namespace debug {

namespace style = kl::style;
using nlohmann::json;

namespace {

// UTC with the offset written "+00:00".
std::string utc_text(kl::time::Timestamp t) {
    std::string text = kl::time::rfc3339(t);
    // Just a trailing Z is rewritten: "12:00:00Z" becomes "12:00:00+00:00", the same instant. Text
    // that ends in a numeric offset passes through unchanged.
    if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
    return text;
}

std::string decoded(const std::string& bytes) { return kl::utf8_lossy(bytes); }

// Resolves the running binary through the Linux /proc link, so the tests exercise this same
// executable. When the link cannot be read, is empty or is not valid UTF-8, the bare program name
// is used instead; the path also ends up in the report's text fields.
std::string own_executable() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::string path = self.string();
    if (ec || path.empty() || !kl::is_valid_utf8(path)) return "kestrolane";
    return path;
}

}  // namespace

void define_test(argparse::Command& cmd) {
    define_args<Test>(cmd);
    // Copies cmd.about as it stands now, so the short text has to be set before this function is
    // called.
    cmd.long_about = cmd.about +
                     "\n\nÚtil para entender o que o cliente expõe ao QVR, à ferramenta de operações irmã e às "
                     "integrações. Cada comando é executado como subprocess, com stdout/stderr/exit code "
                     "capturados.\n\nExamples: kestrolane debug test kestrolane debug test --json";
}

const std::vector<SelfTest>& self_tests() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid. The names go into the report as each record's "name", so renaming one changes
    // what its readers look up.
    static const std::vector<SelfTest> tests{
        {"version", {"--version"}},
        {"help", {"--help"}},
        {"check", {"check"}},
        {"status_json", {"status", "-o", "json"}},
        {"snapshot", {"snapshot"}},
        {"snapshot_all", {"snapshot", "--all"}},
        {"list_templates", {"list", "templates"}},
        {"manifests_list", {"manifests", "list"}},
        {"verify_all", {"verify", "--all"}},
        {"self_update_check_json", {"self-update", "--check", "--json"}},
        {"deploy_traefik_dry_run",
         {"deploy", "--species", "traefik", "--instance-uid", "debug-traefik-probe", "--dry-run"}},
    };
    return tests;
}

std::string run_self_tests(const std::string& binary, const std::vector<SelfTest>& tests, bool as_json,
                           const std::function<void(std::string_view)>& print) {
    std::string out;
    // The wall clock supplies the report's start and end times, while each test's duration uses
    // steady_clock, which clock adjustments cannot move backwards.
    const auto started = kl::time::now();
    json records = json::array();
    std::size_t ok = 0;
    for (const auto& test : tests) {
        // This joined string is for display: arguments are separated by plain spaces without
        // quoting. The child is started from spec.argv, where each argument stays a separate
        // element.
        std::string command = binary;
        for (const auto& a : test.args) command += " " + a;
        if (!as_json) out += fmt::format("{} {}\n", style::cyan("▸"), style::dimmed(command));
        kl::ProcessSpec spec;
        spec.argv = {binary};
        spec.argv.insert(spec.argv.end(), test.args.begin(), test.args.end());
        // Taken outside the try block so that the spawn error handler can measure its duration
        // from the same point.
        const auto begin = std::chrono::steady_clock::now();
        json record{{"name", test.name}, {"command", command}, {"argv", test.args}};
        try {
            auto r = kl::run_process(spec);
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
            // A child ended by a signal has no exit code to report. With signal 9, success is
            // false, the JSON exit_code is null and the human line shows exit=None.
            const bool exited = r.signal == 0;
            const bool success = exited && r.exit_code == 0;
            if (success) ++ok;
            const std::string stdout_text = decoded(r.out), stderr_text = decoded(r.err);
            record["status"] = success ? "ok" : "error";
            record["exit_code"] = exited ? json(r.exit_code) : json(nullptr);
            record["duration_ms"] = ms.count();
            record["stdout"] = stdout_text;
            record["stderr"] = stderr_text;
            if (!as_json) {
                out += fmt::format("  {} {} ({}ms, exit={})\n", success ? style::green("✓") : style::red("✗"),
                                   style::cyan(test.name), ms.count(),
                                   exited ? fmt::format("Some({})", r.exit_code) : std::string("None"));
                if (!stdout_text.empty()) {
                    auto lines = kl::split_lines(stdout_text);
                    // Output is cut to 8 lines: 20 lines print the first 8 and then "12 more
                    // lines". The JSON record keeps the full text.
                    for (std::size_t i = 0; i < lines.size() && i < 8; ++i)
                        out += "    " + style::dimmed(lines[i]) + "\n";
                    if (lines.size() > 8)
                        out += fmt::format("    {} ({} more lines)\n", style::dimmed("..."), lines.size() - 8);
                }
                if (!success && !stderr_text.empty()) {
                    auto lines = kl::split_lines(stderr_text);
                    for (std::size_t i = 0; i < lines.size() && i < 4; ++i)
                        out += fmt::format("    {} {}\n", style::red("stderr:"), style::dimmed(lines[i]));
                }
                out += "\n";
            }
        } catch (const Error& e) {
            // Reached when run_process throws an Error instead of returning a result. ok is not
            // raised, so the test counts as failed, and the record gets the same keys as a
            // finished one so that readers need no special case.
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
            record["status"] = "spawn_error";
            record["exit_code"] = nullptr;
            record["duration_ms"] = ms.count();
            record["stdout"] = "";
            record["stderr"] = e.root_cause();
            if (!as_json)
                out += fmt::format("  {} {} (spawn error)\n    {} {}\n\n", style::red("✗"), style::cyan(test.name),
                                   style::red("error:"), e.root_cause());
        }
        records.push_back(std::move(record));
        // Hands over this test's block at once; clearing out afterwards keeps the returned text
        // down to the closing part. In JSON mode nothing is appended inside the loop, so the text
        // passed here is empty.
        print(out);
        out.clear();
    }
    const auto finished = kl::time::now();
    if (as_json) {
        json report{{"tool", "kestrolane"},          {"version", std::string(kl::kVersion)},
                    {"binary", binary},              {"started_at", utc_text(started)},
                    {"finished_at", utc_text(finished)}, {"tests", records}};
        // The replace handler substitutes invalid UTF-8, where the default handler would throw and
        // lose the whole report. Error text from a failed spawn is stored without going through
        // decoded().
        return report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    }
    std::string rule;
    // The character takes several bytes in UTF-8, so the string's count-and-char constructor
    // cannot repeat it.
    for (int i = 0; i < 60; ++i) rule += "═";
    out += style::cyan(rule) + "\n";
    // The failure count is what remains: 11 tests with 9 ok give 2 fail, whether those exited
    // nonzero, died from a signal or did not start.
    out += fmt::format("  {} tests run, {} ok, {} fail\n", style::cyan(std::to_string(tests.size())),
                       style::green(std::to_string(ok)), style::red(std::to_string(tests.size() - ok)));
    out += fmt::format("  Use {} para output completo em JSON\n", style::bright_cyan("--json"));
    out += style::cyan(rule) + "\n";
    return out;
}

Answer run_test(Context& ctx, const Test& args) {
    // Each test's lines show as it ends, through the context's writer: the
    // whole run takes as long as its slowest commands together.
    return Answer::text(
        run_self_tests(own_executable(), self_tests(), args.json, [&](std::string_view text) { ctx.out.text(text); }));
}

}  // namespace debug

}  // namespace kl::cli
