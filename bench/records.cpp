// Reading and writing a 1 MB YAML document of nested records, next to
// libyaml's raw event parse of the same text.

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"
#include "raw_yaml.hpp"
#include "registration.hpp"

namespace benchrec {
// The numeric values matter: document() casts 0, 1 and 2 to this type, so a new enumerator belongs
// at the end.
enum class Kind { http, tcp, udp };
KL_ENUM(Kind, "Kind", {Kind::http, "http"}, {Kind::tcp, "tcp"}, {Kind::udp, "udp"});

struct Route {
    std::string id;
    Kind kind = Kind::http;
    std::uint16_t port = 0;
    std::optional<std::string> host;
    std::vector<std::string> deny_paths;
};
KL_RECORD(Route, "Route", KL_FIELD("id", id), KL_FIELD("kind", kind), KL_FIELD("port", port), KL_FIELD("host", host),
          KL_FIELD("deny_paths", deny_paths).with_default(), KL_REJECT_UNKNOWN);

struct Limits {
    std::optional<std::string> memory;
    std::optional<double> cpu;
    std::optional<std::uint64_t> pids;
};
KL_RECORD(Limits, "Limits", KL_FIELD("memory", memory), KL_FIELD("cpu", cpu), KL_FIELD("pids", pids), KL_REJECT_UNKNOWN);

struct Service {
    std::string name;
    std::string image;
    bool primary = false;
    std::vector<Route> routes;
    std::map<std::string, std::string> env;
    std::optional<Limits> limits;
    std::vector<std::string> command;
};
KL_RECORD(Service, "Service", KL_FIELD("name", name), KL_FIELD("image", image),
          KL_FIELD("primary", primary).with_default(), KL_FIELD("routes", routes).with_default(),
          KL_FIELD("env", env).with_default(), KL_FIELD("limits", limits), KL_FIELD("command", command).with_default(),
          KL_REJECT_UNKNOWN);

struct Catalog {
    std::string spec;
    std::vector<Service> services;
};
KL_RECORD(Catalog, "Catalog", KL_FIELD("spec", spec), KL_FIELD("services", services), KL_REJECT_UNKNOWN);
}  // namespace benchrec

namespace {

// Builds the text on the first call and returns the same string afterwards, so the benchmarks that
// use it work on identical input. Each caller fetches it before its timed loop, which keeps the
// building out of the measurements.
const std::string& document() {
    static const std::string text = [] {
        benchrec::Catalog c;
        c.spec = "v3";
        // The size test serialises the whole catalog, so services are added 50 at a time between
        // tests rather than one by one. The text can therefore pass 1,000,000 bytes by part of a
        // batch, and the second condition caps it at 100,000 services.
        for (int i = 0; kl::records::to_yaml(c).size() < 1'000'000 && i < 100000; i += 50) {
            for (int j = i; j < i + 50; ++j) {
                benchrec::Service s;
                s.name = "service-" + std::to_string(j);
                // The remainders vary the image without randomness: service 20 gets app-3:1.2,
                // since 20 % 17 is 3 and 20 % 9 is 2.
                s.image = "registry.local/team/app-" + std::to_string(j % 17) + ":1." + std::to_string(j % 9);
                s.primary = j % 3 == 0;
                for (int k = 0; k < 3; ++k) {
                    benchrec::Route r;
                    r.id = "route-" + std::to_string(k);
                    // Gives the three routes http, tcp and udp on ports 8000, 8001 and 8002.
                    r.kind = static_cast<benchrec::Kind>(k);
                    r.port = static_cast<std::uint16_t>(8000 + k);
                    // Only the first route has a host, so every service carries the optional both
                    // set and unset.
                    if (k == 0) r.host = "app" + std::to_string(j) + ".example.org";
                    r.deny_paths = {"/admin", "/metrics"};
                    s.routes.push_back(r);
                }
                // Apart from LOG_LEVEL, these are strings that plain YAML would misread: 8080 as a
                // number, "hello: world" as a mapping, and an empty scalar as null.
                s.env = {{"LOG_LEVEL", "info"}, {"PORT", "8080"}, {"GREETING", "hello: world"}, {"EMPTY", ""}};
                s.limits = benchrec::Limits{"512m", 0.5, 100};
                s.command = {"/bin/app", "--serve", "--config=/etc/app.yaml"};
                c.services.push_back(std::move(s));
            }
        }
        return kl::records::to_yaml(c);
    }();
    return text;
}

void BM_LibyamlRawParseOfRecords(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        benchmark::DoNotOptimize(kl::bench::raw_yaml_events(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadRecords(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        // The catalog lives inside the loop, so destroying it is timed along with reading it.
        benchrec::Catalog c = kl::records::read_yaml<benchrec::Catalog>(text);
        benchmark::DoNotOptimize(c.services.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteRecords(benchmark::State& state) {
    const std::string& text = document();
    // Read once outside the loop, so that only the writing is timed.
    benchrec::Catalog c = kl::records::read_yaml<benchrec::Catalog>(text);
    for (auto _ : state) {
        std::string out = kl::records::to_yaml(c);
        benchmark::DoNotOptimize(out.data());
    }
    // The rate is based on the length of document(), not on that of the string written.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadFreeValue(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        // Parses the same text without any of the record types, to set beside BM_ReadRecords.
        kl::records::YamlValue v = kl::records::parse_yaml(text);
        benchmark::DoNotOptimize(v.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadJsonRecords(benchmark::State& state) {
    // The library may call this function several times while it settles the iteration count; being
    // static, the conversion from YAML runs only once.
    static const std::string json = kl::records::to_json(kl::records::read_yaml<benchrec::Catalog>(document()));
    for (auto _ : state) {
        benchrec::Catalog c = kl::records::read_json<benchrec::Catalog>(json);
        benchmark::DoNotOptimize(c.services.data());
    }
    // Counts JSON bytes, so compare times rather than rates with the YAML benchmarks.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

}  // namespace

// The raw parse is registered under a shorter name than its function has, and a filter must use
// that name. The others take their function's name, so renaming one of those functions also
// renames its results.
int main(int argc, char** argv) {
    ::benchmark::RegisterBenchmark("BM_LibyamlRawParse", &BM_LibyamlRawParseOfRecords)->Unit(benchmark::kMillisecond);
    KL_BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);
    KL_BENCHMARK(BM_WriteRecords)->Unit(benchmark::kMillisecond);
    KL_BENCHMARK(BM_ReadFreeValue)->Unit(benchmark::kMillisecond);
    KL_BENCHMARK(BM_ReadJsonRecords)->Unit(benchmark::kMillisecond);
    return kl::bench::run_benchmarks(argc, argv);
}
