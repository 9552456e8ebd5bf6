// Interpolation throughput over a template-sized batch: 10,000 strings with
// one to three references each, mixing plain paths, builtin calls and
// conditions. Reports strings and references per second.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "eval/eval.hpp"
#include "registration.hpp"

namespace {

// Builds the one context that the generated strings are resolved against. It must stay in step
// with make_batch: a path used in a template there needs an entry here, otherwise its lookup has
// nothing to find.
kl::eval::EvalContext make_context() {
    kl::eval::EvalContext ctx;
    // Defines input_0 to input_49, exactly the range that make_batch's modulo 50 can produce.
    for (int i = 0; i < 50; ++i) ctx.inputs["input_" + std::to_string(i)] = "value-" + std::to_string(i);
    ctx.inputs["db_name"] = "shop";
    ctx.inputs["tier"] = "prod";
    ctx.secrets["db_password"] = "correct-horse-battery-staple";
    kl::eval::NeedContext db;
    db.class_name = "database";
    db.option = "postgres";
    db.host = "pg.internal";
    ctx.needs["db"] = db;
    ctx.instance_uid = "0f8e6a2c-1111-4a4a-9b9b-123456789abc";
    ctx.species = "shop";
    ctx.routes["web"] = kl::eval::RouteContext{"shop.example.test", "https://shop.example.test", 8080};
    return ctx;
}

struct Batch {
    std::vector<std::string> strings;
    std::size_t references = 0;
};

// Builds the same strings on every call, since each choice derives from i and r alone. With
// simple_only false, even sums i + r draw from the plain paths and odd ones from the expressions;
// i = 4 gives "KEY_4=${instance.uid}:${ default(needs.db.host, 'localhost') }".
Batch make_batch(bool simple_only) {
    const std::vector<std::string> simple = {
        "${input.input_%}",
        "${secrets.db_password}",
        "${needs.db.host}",
        "${self.route.web.host}",
        "${instance.uid}",
    };
    const std::vector<std::string> rich = {
        "${ default(needs.db.host, 'localhost') }",
        "${ upper(input.tier) }",
        "${ if(input.tier == 'prod', 'big', 'small') }",
        "${ replace(input.db_name, 'o', '0') }",
        "${ concat(self.species, '-', input.input_%) }",
    };
    Batch b;
    b.strings.reserve(10000);
    for (int i = 0; i < 10000; ++i) {
        // Cycles through 1, 2, 3, which makes 19,999 references over the 10,000 strings.
        const int refs = 1 + i % 3;
        std::string s = "KEY_" + std::to_string(i) + "=";
        for (int r = 0; r < refs; ++r) {
            const auto& pool = (simple_only || (i + r) % 2 == 0) ? simple : rich;
            // A copy, because the placeholder is filled in below while the pool is reused.
            std::string unit = pool[static_cast<std::size_t>(i + r) % pool.size()];
            const auto pct = unit.find('%');
            // Only the first % is replaced, so a template may hold at most one. For i + r = 59 it
            // becomes 9, naming input_9.
            if (pct != std::string::npos) unit.replace(pct, 1, std::to_string((i + r) % 50));
            s += (r ? ":" : "") + unit;
        }
        b.strings.push_back(std::move(s));
        b.references += static_cast<std::size_t>(refs);
    }
    return b;
}

void run(benchmark::State& state, bool simple_only) {
    // Context and batch are built before the timed loop, keeping their cost out of the figures.
    const kl::eval::EvalContext ctx = make_context();
    const Batch batch = make_batch(simple_only);
    for (auto _ : state) {
        for (const auto& s : batch.strings) {
            auto r = kl::eval::interpolate(s, ctx);
            if (!r.ok) state.SkipWithError(r.error.message().c_str());
            // Uses the result so that the optimizer cannot discard the work.
            benchmark::DoNotOptimize(r.text.data());
        }
    }
    const auto iterations = static_cast<double>(state.iterations());
    // kIsRate divides by the measured time, so the counter takes the total over all iterations.
    state.counters["strings/s"] =
        benchmark::Counter(iterations * static_cast<double>(batch.strings.size()), benchmark::Counter::kIsRate);
    state.counters["refs/s"] =
        benchmark::Counter(iterations * static_cast<double>(batch.references), benchmark::Counter::kIsRate);
}

void BM_InterpolatePaths(benchmark::State& state) { run(state, true); }
void BM_InterpolateMixed(benchmark::State& state) { run(state, false); }

}  // namespace

int main(int argc, char** argv) {
    // One iteration is a pass over the whole batch, hence milliseconds.
    KL_BENCHMARK(BM_InterpolatePaths)->Unit(benchmark::kMillisecond);
    KL_BENCHMARK(BM_InterpolateMixed)->Unit(benchmark::kMillisecond);
    return kl::bench::run_benchmarks(argc, argv);
}
