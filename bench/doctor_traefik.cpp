// doctor-traefik --json over a dynamic directory of 200 files holding 2,000
// routers (with their services and middlewares), next to reading the same
// files as generic YAML values. The command runs in process with no
// `docker` on the search path, so discovery finds nothing and the figure is
// the scan, the snapshot, the thirteen checks and the JSON report.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/answer.hpp"
#include "cli/commands/doctor.hpp"
#include "cli/context.hpp"
#include "records/record.hpp"
#include "registration.hpp"

namespace {

namespace fs = std::filesystem;

// 200 files of 10 routers give the 2,000 routers; the reference benchmark loops over the same file
// count.
constexpr int files = 200;
constexpr int routers_per_file = 10;

struct Directory {
    Directory() {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/kl-bench-doctor.XXXXXX";
        path = ::mkdtemp(tmpl);
        // An empty directory becomes the entire search path, for the rest of the process.
        fs::create_directories(path / "empty-path");
        ::setenv("PATH", (path / "empty-path").c_str(), 1);
        for (int f = 0; f < files; ++f) {
            std::ostringstream y;
            y << "# managed-by: kestrolane\n# instance-id: i" << f << "\n# change-id: c1\n# schema: 2\nhttp:\n  routers:\n";
            for (int r = 0; r < routers_per_file; ++r) {
                // Numbers run on across files, so names never repeat: file 3, router 4 gives r34,
                // h34 and s34. The services loop uses the same formula, which is what makes each
                // router's service resolve.
                int n = f * routers_per_file + r;
                y << "    r" << n << ":\n      rule: Host(`h" << n << ".example.test`) && PathPrefix(`/api`)\n"
                  << "      service: s" << n << "\n      entryPoints: [websecure]\n      middlewares: [m" << f
                  << "]\n      tls: {certResolver: letsencrypt}\n";
            }
            y << "  services:\n";
            for (int r = 0; r < routers_per_file; ++r) {
                int n = f * routers_per_file + r;
                y << "    s" << n << ":\n      loadBalancer:\n        servers:\n          - url: http://app" << n
                  << ":8080\n        passHostHeader: true\n        healthCheck: {path: /health, interval: 10s}\n";
            }
            // One middleware per file, shared by its ten routers through the name m followed by
            // the file number.
            y << "  middlewares:\n    m" << f << ":\n      headers:\n        customRequestHeaders: {X-Env: prod}\n";
            // The temporary stream is closed at the end of this statement, so the file is complete
            // before anything reads it.
            std::ofstream(path / ("app" + std::to_string(f) + ".yml")) << y.str();
        }
    }
    ~Directory() { fs::remove_all(path); }
    fs::path path;
};

// Built on the first call and kept until the process exits, when the destructor deletes the tree.
// Both benchmarks call it before their timed loop, so writing the files is not measured, even when
// the library calls a benchmark function several times.
const Directory& directory() {
    static Directory d;
    return d;
}

// The command's answer is rendered, never printed.
class Discard final : public kl::cli::Output {
public:
    void text(std::string_view) override {}
    void envelope(const kl::output::Envelope&, kl::output::OutputFormat) override {}
};

void BM_DoctorTraefikJson(benchmark::State& state) {
    kl::cli::DoctorTraefik args;
    args.dynamic_dir = directory().path.string();
    args.json = true;
    Discard discard;
    kl::cli::Context ctx =
        kl::cli::command_context(discard, kl::output::OutputFormat::human, kl::roots::Roots::from_environment());
    // Overwritten on every pass, so the counter reports the size of the last report, not a sum.
    std::size_t bytes = 0;
    for (auto _ : state) {
        kl::cli::Answer answer = kl::cli::doctor::run(ctx, args);
        bytes = answer.human().size();
    }
    state.counters["report_bytes"] = static_cast<double>(bytes);
}

void BM_GenericYamlOfTheSameFiles(benchmark::State& state) {
    const fs::path& dir = directory().path;
    for (auto _ : state) {
        std::size_t n = 0;
        for (int f = 0; f < files; ++f) {
            // Files are opened by name inside the timed loop, so reading them from disk counts as
            // well as parsing.
            std::ifstream in(dir / ("app" + std::to_string(f) + ".yml"));
            std::stringstream text;
            text << in.rdbuf();
            n += kl::records::parse_yaml(text.str()).size();
        }
        // Using the sum keeps the compiler from dropping the parsing as unused work.
        benchmark::DoNotOptimize(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    KL_BENCHMARK(BM_DoctorTraefikJson)->Unit(benchmark::kMillisecond);
    KL_BENCHMARK(BM_GenericYamlOfTheSameFiles)->Unit(benchmark::kMillisecond);
    return kl::bench::run_benchmarks(argc, argv);
}
