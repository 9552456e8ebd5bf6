/*
 * Holds one template text for the benchmarks to share, so that their figures are about the same
 * input. The template benchmark reads it as it stands and also extends it into a larger document,
 * while the validation benchmark makes its files from copies that differ in the slug. Both edit
 * the text as a plain string, so its layout matters as well as its YAML meaning.
 */
#pragma once
// A typical v3 template: one container, a database need, secrets, inputs,
// routes, hooks and actions.

#include <string>

namespace kl::bench {

// An inline variable, so all units that include the header share one string. The raw literal keeps
// quotes, indentation and ${...} exactly as written; C++ expands nothing in it. Three things must
// survive an edit: the final newline, since a further top-level key is appended straight after it;
// the exact text "slug: wiki", whose first occurrence is replaced by slugs such as wiki7, and
// without which that replace throws; and the postgres option with create_database and
// drop_database, the names the validation benchmark's provider template declares.
inline const std::string kTypicalTemplate = R"(spec: "3"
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

}  // namespace kl::bench
