// Reading and writing v3 templates: a typical one (one container, a
// database need, secrets, inputs, routes, hooks, actions) and a large one
// (200 components), next to libyaml's raw event parse of the same text.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "playbook/v3/template_io.hpp"
#include "raw_yaml.hpp"

namespace {

const std::string kTypical = R"(spec: "3"
identity:
  slug: wiki
  name: Wiki
  archetype: application
  app_version: "2.11"
  family: web
  scope: shared
  links:
    repo: https://git.example.org/wiki
    docs: https://docs.example.org/wiki
  description:
    short: A team wiki
  status: published
image: registry.example.org/wiki:2.11
routes:
  - id: web
    kind: http
    port: 3000
    host: ${input.WIKI_DOMAIN}
    deny_paths: [/admin/metrics]
    tls: {cert_resolver: letsencrypt}
needs:
  db:
    class: relational
    options: [postgres]
    per_instance:
      database: "${SLUG}_${instance.uid}"
      user: wiki
      password: ${secrets.WIKI_DB_PASSWORD}
      on_provision: create_database
      on_decommission: drop_database
    exports:
      - {from: container.name, to: DB_HOST}
      - {from: container.network, to: DB_NETWORK}
storage:
  - id: data
    kind: volume
    mount: /var/lib/wiki
    owner: {uid: 1000, gid: 1000}
    backup: {tag: data, frequency: daily, retain: 14}
  - id: config
    kind: config_file
    mount: /etc/wiki/config.yml
    template: |
      db:
        host: ${needs.db.host}
        name: ${SLUG}_${instance.uid}
      port: 3000
    mode: "0640"
secrets:
  WIKI_DB_PASSWORD: {kind: password, length: 32, providers: [vault, kv, local], persist: true}
  WIKI_SESSION_KEY: {kind: hex, length: 64, providers: [local, random]}
config:
  required:
    WIKI_DOMAIN:
      type: hostname
      help: Public host name of the wiki
      preflight: {dns: {record: A}}
  optional:
    WIKI_TITLE: {type: string, default: Team wiki}
    WIKI_LANG: {type: select, default: en, options: [en, pt, de, fr]}
    WIKI_UPLOAD_LIMIT: {type: bytes, default: 10M}
  advanced:
    WIKI_LOG_LEVEL: {type: select, default: info, options: [debug, info, warn, error]}
resources:
  memory: {request: 128M, limit: 512M}
  cpu: {request: 0.1, limit: 1}
runtime:
  user: "1000"
  env:
    DB_TYPE: postgres
    DB_PORT: "5432"
    WIKI_TITLE: ${input.WIKI_TITLE}
    LOG_LEVEL: ${input.WIKI_LOG_LEVEL}
  network: {name: public}
  restart_policy: unless-stopped
healthcheck:
  mode: external_http
  port: 3000
  path: /healthz
  interval: 30s
  retries: 5
  start_period: 30s
lifecycle:
  post_deploy:
    - {id: wait, action: wait_healthy, timeout: 120s}
actions:
  - {slug: restart, type: docker_op, operation: restart, group: admin}
  - slug: reindex
    description: Rebuild the search index
    timeout: 10m
    run:
      argv: [wiki-admin, reindex, {slot: scope, prefix: --scope=}]
    params:
      - {name: scope, type: select, options: [all, pages, users], default: all}
observability:
  logs: {format: json}
  metrics: {port: 9100}
labels:
  kl_layer: app
)";

std::string large_template() {
    std::string text = kTypical;
    text += "components:\n";
    for (int i = 0; i < 200; ++i) {
        std::string id = "svc-" + std::to_string(i);
        text += "  - id: " + id + "\n";
        text += "    image: registry.example.org/team/" + id + ":1." + std::to_string(i % 9) + "\n";
        if (i == 0) text += "    primary: true\n";
        text += "    command: [/bin/" + id + ", --port, \"" + std::to_string(8000 + i) + "\"]\n";
        text += "    routes: [web]\n";
        text += "    env: {LOG_LEVEL: info, PORT: \"" + std::to_string(8000 + i) + "\", PEER: " + id + ".internal}\n";
        text += "    healthcheck: {mode: external_tcp, port: " + std::to_string(8000 + i) + ", interval: 10s}\n";
        text += "    resources: {memory: {limit: 256M}, cpu: {limit: 0.5}}\n";
        text += "    runtime: {restart_policy: on-failure, cap_add: [NET_BIND_SERVICE]}\n";
    }
    return text;
}

const std::string& document(int which) {
    static const std::string large = large_template();
    return which == 0 ? kTypical : large;
}

void label(benchmark::State& state) { state.SetLabel(state.range(0) == 0 ? "typical" : "200 components"); }

void BM_LibyamlRawParse(benchmark::State& state) {
    const std::string& text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(kl::bench::raw_yaml_events(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    label(state);
}
BENCHMARK(BM_LibyamlRawParse)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ReadTemplate(benchmark::State& state) {
    const std::string& text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        kl::playbook::v3::TemplateV3 t = kl::playbook::v3::read_template_text(text);
        benchmark::DoNotOptimize(t.spec.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    label(state);
}
BENCHMARK(BM_ReadTemplate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Read, then written as the merges and the validator take it.
void BM_ReadWriteTemplate(benchmark::State& state) {
    const std::string& text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        kl::playbook::v3::TemplateV3 t = kl::playbook::v3::read_template_text(text);
        kl::records::YamlValue tree = kl::playbook::v3::to_yaml_value(t);
        nlohmann::json json = kl::playbook::v3::to_json_value(t);
        benchmark::DoNotOptimize(tree.size() + json.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    label(state);
}
BENCHMARK(BM_ReadWriteTemplate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A merged template read back from its YAML value.
void BM_ReadBackFromValue(benchmark::State& state) {
    const std::string& text = document(static_cast<int>(state.range(0)));
    kl::records::YamlValue tree = kl::playbook::v3::to_yaml_value(kl::playbook::v3::read_template_text(text));
    for (auto _ : state) {
        kl::playbook::v3::TemplateV3 t = kl::playbook::v3::read_template_value(tree);
        benchmark::DoNotOptimize(t.spec.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    label(state);
}
BENCHMARK(BM_ReadBackFromValue)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
