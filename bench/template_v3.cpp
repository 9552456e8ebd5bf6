// Reading and writing v3 templates: a typical one (one container, a
// database need, secrets, inputs, routes, hooks, actions) and a large one
// (200 components), next to libyaml's raw event parse of the same text.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "playbook/v3/template_io.hpp"
#include "raw_yaml.hpp"
#include "typical_template.hpp"
#include "registration.hpp"

namespace {

// A reference to the header's string, so the typical document is not copied here.
const std::string& kTypical = kl::bench::kTypicalTemplate;

// Adds 200 components to the typical template instead of replacing any of it, so the large
// document still has every section of the small one. Each component's values come from its index:
// i = 10 gives id svc-10, image tag 1.1 (10 % 9 = 1) and port 8010.
std::string large_template() {
    std::string text = kTypical;
    // Starts a top-level key only because the typical text ends in a newline.
    text += "components:\n";
    for (int i = 0; i < 200; ++i) {
        std::string id = "svc-" + std::to_string(i);
        text += "  - id: " + id + "\n";
        text += "    image: registry.example.org/team/" + id + ":1." + std::to_string(i % 9) + "\n";
        if (i == 0) text += "    primary: true\n";
        // The port is quoted here and in env, which makes it a YAML string; the healthcheck below
        // has it as a plain number.
        text += "    command: [/bin/" + id + ", --port, \"" + std::to_string(8000 + i) + "\"]\n";
        text += "    routes: [web]\n";
        text += "    env: {LOG_LEVEL: info, PORT: \"" + std::to_string(8000 + i) + "\", PEER: " + id + ".internal}\n";
        text += "    healthcheck: {mode: external_tcp, port: " + std::to_string(8000 + i) + ", interval: 10s}\n";
        text += "    resources: {memory: {limit: 256M}, cpu: {limit: 0.5}}\n";
        text += "    runtime: {restart_policy: on-failure, cap_add: [NET_BIND_SERVICE]}\n";
    }
    return text;
}

// 0 picks the typical text and any other value the large one. The large text is built on the first
// call, whichever is asked for; the benchmarks call this ahead of their loops, so building it is
// not timed.
const std::string& document(int which) {
    static const std::string large = large_template();
    return which == 0 ? kTypical : large;
}

void label(benchmark::State& state) { state.SetLabel(state.range(0) == 0 ? "typical" : "200 components"); }

void BM_LibyamlRawParseOfTemplates(benchmark::State& state) {
    const std::string& text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(kl::bench::raw_yaml_events(text));
    }
    // One pass over the text per iteration, which gives a bytes-per-second figure comparable
    // between the two sizes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    label(state);
}

void BM_ReadTemplate(benchmark::State& state) {
    const std::string& text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        kl::playbook::v3::TemplateV3 t = kl::playbook::v3::read_template_text(text);
        benchmark::DoNotOptimize(t.spec.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    label(state);
}

// Read, then written as the merges and the validator take it.
void BM_ReadWriteTemplate(benchmark::State& state) {
    const std::string& text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        kl::playbook::v3::TemplateV3 t = kl::playbook::v3::read_template_text(text);
        kl::records::YamlValue tree = kl::playbook::v3::to_yaml_value(t);
        nlohmann::json json = kl::playbook::v3::to_json_value(t);
        // Top-level element counts, summed so that both results are used; no JSON text is produced
        // in the loop.
        benchmark::DoNotOptimize(tree.size() + json.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    label(state);
}

// A merged template read back from its YAML value.
void BM_ReadBackFromValue(benchmark::State& state) {
    const std::string& text = document(static_cast<int>(state.range(0)));
    // Reading the text and building the tree happen once, outside the loop, so only the read from
    // the value is timed.
    kl::records::YamlValue tree = kl::playbook::v3::to_yaml_value(kl::playbook::v3::read_template_text(text));
    for (auto _ : state) {
        kl::playbook::v3::TemplateV3 t = kl::playbook::v3::read_template_value(tree);
        benchmark::DoNotOptimize(t.spec.data());
    }
    // The loop reads no text; the source's size is counted so that the rate can be set beside
    // BM_ReadTemplate's.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    label(state);
}

}  // namespace

int main(int argc, char** argv) {
    ::benchmark::RegisterBenchmark("BM_LibyamlRawParse", &BM_LibyamlRawParseOfTemplates)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
    // Arg(0) and Arg(1) are the values document() and label() choose by.
    KL_BENCHMARK(BM_ReadTemplate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
    KL_BENCHMARK(BM_ReadWriteTemplate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
    KL_BENCHMARK(BM_ReadBackFromValue)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
    return kl::bench::run_benchmarks(argc, argv);
}
