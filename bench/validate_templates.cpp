// `validate` over 1,000 template files in one process: each file read from
// disk and parsed (as the template record and as the YAML value the lint and
// the protocol look at), then checked as the command checks it (lint, the
// contract, the gates and build checks, the needs against providers already
// fetched, the protocol's static signals, the headless checks, the sort).
// Reports templates per second, the share of time spent reading and
// checking, and how the checking divides between its steps.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "playbook/v3/semantic_lint/lint.hpp"
#include "playbook/v3/template_io.hpp"
#include "playbook/v3/validator/core.hpp"
#include "playbook/v3/validator/headless.hpp"
#include "playbook/v3/validator/needs_checks.hpp"
#include "playbook/v3/validator/protocol.hpp"
#include "records/record.hpp"
#include "typical_template.hpp"
#include "registration.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTemplates = 1000;

// 1,000 typical templates, each under its own slug, in a fresh directory.
struct Fixtures {
    fs::path dir;
    std::vector<fs::path> files;
    Fixtures() {
        std::string pattern = (fs::temp_directory_path() / "kl-bench-validate-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        for (int i = 0; i < kTemplates; ++i) {
            std::string text = kl::bench::kTypicalTemplate;
            const std::string slug = "wiki" + std::to_string(i);
            text.replace(text.find("slug: wiki"), 10, "slug: " + slug);
            files.push_back(dir / (slug + ".yaml"));
            kl::write_file_atomic(files.back(), text);
        }
    }
    ~Fixtures() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

const kl::playbook::v3::TemplateV3& provider() {
    static const auto t = kl::playbook::v3::read_template_text(
        "spec: '3'\n"
        "identity: {slug: postgres, name: PG, archetype: asset, app_version: '16', family: db, links: {repo: r}}\n"
        "image: postgres:16\n"
        "provides:\n"
        "  functions:\n"
        "    create_database: {command: {kind: docker_exec, target: pg}, params: {db_name: {type: identifier, "
        "required: true}}, returns: {dsn: {}}}\n"
        "    drop_database: {command: {kind: docker_exec, target: pg}}\n");
    return t;
}

void BM_ValidateThousandTemplates(benchmark::State& state) {
    static const Fixtures fixtures;
    const auto contract = kl::validator::load_embedded_contract();
    const auto protocol = kl::validator::read_protocol(kl::validator::embedded_protocol_text());
    const kl::validator::ProviderTemplates providers{{"postgres", provider()}};
    // Reading, then the lint, the validator core, and the rest (needs,
    // protocol, headless, sort).
    Clock::duration reading{}, linting{}, core{}, rest{};
    std::size_t findings = 0;
    for (auto _ : state) {
        for (const auto& file : fixtures.files) {
            const auto t0 = Clock::now();
            const std::string text = kl::read_file(file);
            const auto value = kl::records::parse_yaml(text);
            const auto tpl = kl::playbook::v3::read_template_text(text);
            const auto t1 = Clock::now();
            auto rewrites = kl::lint::semantic_lint(value);
            const auto t2 = Clock::now();
            auto report = kl::validator::validate_template_text(tpl, contract, text);
            const auto t3 = Clock::now();
            auto append = [&](std::vector<kl::validator::ValidationFinding> more) {
                report.findings.insert(report.findings.end(), more.begin(), more.end());
            };
            append(kl::validator::check_needs_against_providers(tpl, providers));
            append(kl::validator::run_protocol_checks(protocol, value, text));
            append(kl::validator::check_headless_deployability(tpl, providers));
            kl::validator::sort_and_count_findings(report);
            findings += report.findings.size() + rewrites.size();
            reading += t1 - t0;
            linting += t2 - t1;
            core += t3 - t2;
            rest += Clock::now() - t3;
        }
    }
    benchmark::DoNotOptimize(findings);
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    const double total = seconds(reading + linting + core + rest);
    state.counters["templates_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kTemplates, benchmark::Counter::kIsRate);
    state.counters["read_share"] = seconds(reading) / total;
    state.counters["check_share"] = seconds(linting + core + rest) / total;
    state.counters["lint_share"] = seconds(linting) / total;
    state.counters["core_share"] = seconds(core) / total;
    state.counters["rest_share"] = seconds(rest) / total;
    state.counters["findings_per_template"] =
        static_cast<double>(findings) / (static_cast<double>(state.iterations()) * kTemplates);
}

}  // namespace

int main(int argc, char** argv) {
    KL_BENCHMARK(BM_ValidateThousandTemplates)->Unit(benchmark::kMillisecond)->MinTime(3.0);
    return kl::bench::run_benchmarks(argc, argv);
}
