// `commands run` of `true` in a busybox container against `docker exec` of
// the same command in the same container, on a running engine (DOCKER_HOST):
// what loading the instance, checking and shaping cost on top of the exec.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "docker/docker.hpp"
#include "engine_run.hpp"
#include "manifest/deploy_record.hpp"
#include "program_path.hpp"
#include "registration.hpp"

namespace {

// Both globals are filled in main before any benchmark runs, because a benchmark function receives
// only its State. The same name serves as the container for docker exec and as the instance for
// the program.
std::string g_instance;
std::filesystem::path g_home;

// The action runs the same `true` that BM_DockerExec runs, so the difference between the two
// timings is the program's own work. main both hashes this text and writes it to disk.
const std::string kNoopTemplate =
    "spec: '3'\n"
    "identity: {slug: app, name: App, archetype: application, app_version: '1', family: web, links: {repo: r}}\n"
    "image: kl-test/busybox:1\n"
    "actions:\n"
    "- {slug: noop, run: {argv: ['true']}}\n";

kl::ProcessResult run(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
    kl::ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.env = std::move(env);
    return kl::run_process(spec);
}

void BM_CommandsRun(benchmark::State& state) {
    for (auto _ : state) {
        auto r = run({kl::bench::program(), "commands", "run", "--instance", g_instance, "noop"},
                     {{"KESTROLANE_HOME", g_home.string()}, {"NO_COLOR", "1"}});
        if (r.exit_code != 0) state.SkipWithError(("commands run failed: " + r.err).c_str());
    }
}

void BM_DockerExec(benchmark::State& state) {
    for (auto _ : state) {
        auto r = run({kl::docker::docker_bin(), "exec", g_instance, "true"});
        if (r.exit_code != 0) state.SkipWithError(("docker exec failed: " + r.err).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    kl::bench::EngineRun bench("bench_commands_run");
    if (!bench.engine_set()) return 1;
    try {
        // The container must be started, since docker exec works only in a running one. It sleeps
        // 600 seconds, which both benchmarks together have to fit into.
        bench.sleeper(0, true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_commands_run: %s\n", e.what());
        return 1;
    }
    g_instance = bench.names().back();
    g_home = bench.home();
    auto record = kl::manifest::DeployRecord::create(g_instance, "web");
    // The digest is taken over the same string that is written as template.yaml below, so record
    // and file agree; changing one means changing the other.
    record.template_ref = kl::manifest::TemplateRef{"sha256:" + kl::sha256_hex(kNoopTemplate), "local", "verified"};
    kl::manifest::DeployRecordStore(g_home).save(record);
    kl::write_file_atomic(g_home / "manifests" / g_instance / "template.yaml", kNoopTemplate);

    // Nearly all the time passes in child processes, so wall-clock time has to be what fills the 3
    // seconds; this process's CPU time would barely advance and the loop would run far longer.
    KL_BENCHMARK(BM_DockerExec)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
    KL_BENCHMARK(BM_CommandsRun)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
