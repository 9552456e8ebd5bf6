// The `{{...}}` renderer: placeholders, namespaces, filters and number
// forms, and the host facts read from fixture files.

#include <gtest/gtest.h>

#include <ctime>

#include "core/process.hpp"
#include "playbook/render_context.hpp"
#include "support/support.hpp"

namespace {

using kl::playbook::collect_host_facts;
using kl::playbook::HostFactSources;
using kl::playbook::RenderContext;
using kl::test::ScopedEnv;
using kl::test::TempDir;
using kl::test::write_text;

// What a host command prints, without its final line breaks.
std::string command_output(std::vector<std::string> argv) {
    kl::ProcessSpec spec;
    spec.argv = std::move(argv);
    // Only the printed text is taken; how the command ended is not looked at here.
    std::string out = kl::run_process(spec).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Fixed values instead of the host's own, so the expected texts are the same on every machine.
RenderContext sample_context() {
    RenderContext ctx;
    ctx.system.hostname = "web-1";
    ctx.system.os = "linux";
    ctx.system.arch = "amd64";
    ctx.system.cpus = 4;
    // The three memory fields agree when rounded down: 4185919488 bytes are 3992 MiB and 4096
    // bytes, or about 3.9 GiB, hence 3992 and 3.
    ctx.system.memory = 4185919488;  // 3.9 GiB
    ctx.system.memory_mb = 3992;
    ctx.system.memory_gb = 3;
    ctx.container_name = "web_pg_main_1";
    ctx.container_uid = "pg_1a2b3c4d";
    ctx.container_image = "postgres:16";
    // `port` is present but empty, which lets the cases show that `default` also replaces an empty
    // value and not just a missing one.
    ctx.inputs = {{"port", ""}, {"a", "A"}, {"name", "blog"}};
    ctx.deploy = {{"PORT", "80"}, {"BIG", "8080"}, {"WORD", "abc"}};
    ctx.secrets = {{"db_password", "s3cr3t"}};
    // Values are text, and the arithmetic filters have to read numbers from it. The keys `inputs`
    // and `foo.bar` show the fallback: an expression that names no namespace member is looked up
    // whole among the variables.
    ctx.variables = {{"inputs", "whole-inputs"},   {"foo.bar", "dotted"}, {"x", ""},
                     {"v", "-1.5"},                {"n", "-7"},           {"ten", "10"},
                     {"nine", "9"},                {"big", "1e21"},       {"inf", "inf"},
                     {"nan", "NaN"},               {"spaced", " 5"},      {"third", "1"},
                     {"neg_zero", "-0"},           {"frac", "0.1"}};
    return ctx;
}

TEST(RenderContext, PlaceholdersNamespacesAndFilters) {
    const RenderContext ctx = sample_context();
    const ScopedEnv home("KL_RENDER_TEST_HOME", std::string("/home/op"));
    const ScopedEnv unset("KL_RENDER_TEST_UNSET", std::nullopt);
    // The bytes FF and FE cannot occur in UTF-8; such a value renders as empty text, just like an
    // unset variable.
    const ScopedEnv bad_utf8("KL_RENDER_TEST_BAD", std::string("\xff\xfe"));
    struct Case {
        const char* text;
        const char* want;
    };
    // Brackets around a placeholder make an empty result visible. Filters run from left to right:
    // an empty `x` becomes 10 and then 20. `percent` drops the fraction towards zero, so half of
    // -7 is -3, while `floor` takes -1.5 down to -2. A filter that cannot be applied, such as a
    // division by zero, leaves the value as it was.
    const Case cases[] = {
        // The pattern: two braces, something without '}', two braces.
        {"plain text", "plain text"},
        {"{{}}", "{{}}"},
        {"{{a}b}}", "{{a}b}}"},
        {"{{inputs.a}}}", "A}"},
        {"{{{inputs.a}}", ""},  // the expression is "{inputs.a": not a namespace, no such variable
        {"a {{inputs.a}} b {{inputs.name}}", "a A b blog"},
        {"{{ system.cpus }}", "4"},
        {"{{inputs.a|default:{{x}}}}", "A}}"},  // replacements are not scanned again
        // Namespaces.
        {"{{system.hostname}}/{{system.os}}/{{system.arch}}", "web-1/linux/amd64"},
        {"{{system.memory}} {{system.memory_mb}} {{system.memory_gb}}", "4185919488 3992 3"},
        {"{{system.memory_mb|percent:50}}", "1996"},
        {"[{{system.swap}}]", "[]"},
        {"[{{inputs.port}}]", "[]"},
        {"{{inputs.port|default:8080}}", "8080"},
        {"{{inputs}}", "whole-inputs"},
        {"{{foo.bar}}", "dotted"},
        {"{{inputs.a.b}}", "A"},
        {"[{{inputs.missing}}]", "[]"},
        {"[{{inputs. a}}]", "[]"},  // segments are not trimmed
        {"{{secrets.db_password}}", "s3cr3t"},
        {"{{container.name}} {{container.uid}} {{container.image}}", "web_pg_main_1 pg_1a2b3c4d postgres:16"},
        {"[{{container.id}}]", "[]"},
        {"{{env.KL_RENDER_TEST_HOME}}", "/home/op"},
        {"[{{env.KL_RENDER_TEST_UNSET}}]", "[]"},
        {"[{{env.KL_RENDER_TEST_BAD}}]", "[]"},
        {"[{{System.cpus}}]", "[]"},  // case-sensitive: looked up whole in variables
        // Bounds, arithmetic and rounding.
        {"{{deploy.PORT|min:1024}}", "1024"},
        {"{{deploy.BIG|min:1024}}", "8080"},
        {"{{deploy.WORD|min:1024}}", "abc"},
        {"{{deploy.BIG|max:1024}}", "1024"},
        {"{{ten|divide:0}}", "10"},
        {"{{ten|divide:4}}", "2.5"},
        {"{{nine|divide:3}}", "3"},
        {"{{third|divide:3}}", "0.3333333333333333"},
        {"{{frac|multiply:3}}", "0.30000000000000004"},
        {"{{big|multiply:1}}", "1000000000000000000000"},
        {"{{inf|multiply:2}} {{inf|multiply:-1}} {{nan|multiply:2}}", "inf -inf NaN"},
        {"{{neg_zero|multiply:1}}", "-0"},
        {"{{x|default:10|multiply:2}}", "20"},
        {"{{v|floor}} {{v|ceil}}", "-2 -1"},
        {"{{n|percent:50}}", "-3"},
        {"{{inf|floor}} {{nan|ceil}}", "9223372036854775807 0"},
        {"{{ten|min:  20  }}", "20"},  // the argument is trimmed
        {"{{spaced|floor}}", " 5"},    // the value is not
        {"{{ten|min:}} {{ten|min:x}} {{ten|percent}}", "10 10 10"},
        {"{{ten|multiply:1e2}} {{ten|multiply:+2}}", "1000 20"},
        {"{{v|Floor}} {{v|round}}", "-1.5 -1.5"},  // unknown or wrong-case filters are ignored
        // Defaults.
        {"{{x|default:  \" a b \"  }}", " a b "},
        {"{{x|default:'q'}}", "q"},
        {"{{x|default:\"'both'\"}}", "both"},
        {"{{ten|default:5}}", "10"},
    };
    for (const Case& c : cases) EXPECT_EQ(ctx.render(c.text), c.want) << c.text;
}

// "2026-03-01 14:05:09 UTC": digits where the shape has 9.
bool has_timestamp_form(const std::string& text) {
    const std::string shape = "9999-99-99 99:99:99 UTC";
    // Equal lengths are settled first, so that the loop can index both texts with one counter.
    if (text.size() != shape.size()) return false;
    // The cast matters because `isdigit` is undefined for a negative `char`.
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
    return true;
}

TEST(RenderContext, TimestampIsUtcNowInTheFixedForm) {
    const RenderContext ctx;
    char year[8];
    const std::time_t now = std::time(nullptr);
    // `gmtime` and not local time, since the rendered year is that of UTC.
    std::strftime(year, sizeof year, "%Y", std::gmtime(&now));
    // Whatever follows the dot is ignored, and `default` has no effect because the timestamp is
    // never empty.
    for (const char* text : {"{{timestamp}}", "{{timestamp.anything}}", "{{ timestamp | default:x }}"}) {
        const std::string rendered = ctx.render(text);
        EXPECT_TRUE(has_timestamp_form(rendered)) << rendered;
        EXPECT_EQ(rendered.substr(0, 4), year);
    }
}

TEST(HostFacts, ReadFromTheGivenFiles) {
    TempDir dir;
    struct Case {
        std::optional<std::string> meminfo;
        // The file's number is multiplied by 1024 to give bytes, and the larger units round down:
        // 8388608 kB are 8589934592 bytes, 8192 MiB and 8 GiB.
        std::uint64_t memory, mb, gb;
    };
    const Case cases[] = {
        {"MemFree: 5 kB\nMemTotal:       4087812 kB\r\nMemTotal: 1 kB\n", 4087812ull * 1024, 3992, 3},
        {"MemTotal: +8388608 kB\n", 8589934592ull, 8192, 8},
        {"MemTotal:\n", 0, 0, 0},
        {"MemTotal: 12x kB\nMemTotal: 1024 kB\n", 0, 0, 0},  // only the first line counts
        {"MemTotal: 99999999999999999999 kB\n", 0, 0, 0},
        {"Cached: 1 kB\n", 0, 0, 0},
        {std::nullopt, 0, 0, 0},
        // Past the 1 MiB such a file is read up to: unreadable, never read
        // whole.
        {"MemTotal: 1024 kB\n" + std::string(1u << 20, '#'), 0, 0, 0},
    };
    for (const Case& c : cases) {
        HostFactSources sources{dir / "meminfo", dir / "hostname"};
        // Removes the file of the previous case; without this the case that has no file would read
        // the old one.
        std::filesystem::remove(sources.meminfo);
        if (c.meminfo) write_text(sources.meminfo, *c.meminfo);
        // Blanks and the line break around the name must be gone from the result.
        write_text(sources.hostname, "  box-7\n");
        const auto facts = collect_host_facts(sources);
        EXPECT_EQ(facts.memory, c.memory) << c.meminfo.value_or("<missing>");
        EXPECT_EQ(facts.memory_mb, c.mb) << c.meminfo.value_or("<missing>");
        EXPECT_EQ(facts.memory_gb, c.gb) << c.meminfo.value_or("<missing>");
        EXPECT_EQ(facts.hostname, "box-7");
        EXPECT_EQ(facts.os, "linux");
        // The processor count belongs to the machine running the test, so only a lower bound can
        // be checked.
        EXPECT_GE(facts.cpus, 1u);
    }
}

TEST(HostFacts, HostnameCommandWhenTheFileIsMissing) {
    TempDir dir;
    const auto facts = collect_host_facts({dir / "meminfo", dir / "no-hostname"});
    // The expected name comes from running the same command here, which keeps the test independent
    // of the machine.
    EXPECT_EQ(facts.hostname, command_output({"hostname"}));

    // No command either: empty.
    const ScopedEnv path("PATH", (dir / "nothing-here").string());
    // The changed `PATH` stays in force until the test ends, so the comparison with the real
    // command has to come before it.
    EXPECT_EQ(collect_host_facts({dir / "meminfo", dir / "no-hostname"}).hostname, "");
}

// The system's own files are read as they are (their size reads as 0);
// a host name file past the bound is passed over for the command.
TEST(HostFacts, TheSystemsFilesAreReadAndOneTooLargeIsPassedOver) {
    const auto facts = collect_host_facts();
    EXPECT_GT(facts.memory, 0u);
    TempDir dir;
    // Cut down to its visible text this file would still say `box-7`, so reading it in spite of
    // its size would show up in the comparison below.
    write_text(dir / "hostname", "box-7\n" + std::string((1u << 20) + 1, ' '));
    const auto passed_over = collect_host_facts({"/proc/meminfo", dir / "hostname"});
    // Passing over the host name file must leave the memory figures alone.
    EXPECT_EQ(passed_over.memory, facts.memory);
    EXPECT_EQ(passed_over.hostname, command_output({"hostname"}));
}

TEST(HostFacts, ArchitectureNamedAsServersNameIt) {
    const std::string machine = command_output({"uname", "-m"});
    // Two machine names are translated, and the others are passed on as `uname` prints them.
    const std::string want = machine == "x86_64" ? "amd64" : machine == "aarch64" ? "arm64" : machine;
    EXPECT_EQ(kl::playbook::host_arch(), want);
    EXPECT_EQ(collect_host_facts().arch, want);
}

}  // namespace
