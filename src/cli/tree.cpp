#include "cli/tree.hpp"

#include <charconv>
#include <limits>
#include <type_traits>

#include "core/version.hpp"

namespace kl::cli {
namespace {

namespace ap = argparse;
using ap::option;
using ap::positional;
namespace fs = std::filesystem;

// ------------------------------------------------------------ value checks

std::optional<std::uint64_t> parse_unsigned(const std::string& s, std::uint64_t max) {
    std::string_view v = s;
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || end != v.data() + v.size() || out > max) return std::nullopt;
    return out;
}

// One optional sign, "+" or "-", then digits only.
std::optional<std::int64_t> parse_signed(const std::string& s) {
    std::string_view v = s;
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    if (v.empty() || v[0] == '+' || (s[0] == '+' && v[0] == '-')) return std::nullopt;
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return out;
}

ap::ValueCheck unsigned_check(std::uint64_t max) {
    return [max](const std::string& s) -> std::optional<std::string> {
        if (parse_unsigned(s, max)) return std::nullopt;
        return "expected a whole number from 0 to " + std::to_string(max);
    };
}

std::optional<std::string> signed_check(const std::string& s) {
    if (parse_signed(s)) return std::nullopt;
    return "expected a whole number from " + std::to_string(std::numeric_limits<std::int64_t>::min()) + " to " +
           std::to_string(std::numeric_limits<std::int64_t>::max());
}

// The KEY=VALUE values of deploy's --input and --need: split at the first
// "=", the key non-empty, the value kept whole (it may hold more "=").
std::optional<KeyValue> parse_key_val(const std::string& s) {
    auto eq = s.find('=');
    if (eq == std::string::npos || eq == 0) return std::nullopt;
    return KeyValue{s.substr(0, eq), s.substr(eq + 1)};
}

std::optional<std::string> key_val_check(const std::string& s) {
    if (parse_key_val(s)) return std::nullopt;
    return "expected KEY=VALUE, got `" + s + "` (key must be non-empty)";
}

std::string missing(const std::string& id) { return "the following required argument was not provided: " + id; }

// ------------------------------------------------------------------ binders
//
// Each record's arguments are declared once, in `fields(binder, record)`;
// the Definer turns the declarations into the tree, the Reader takes the
// values back out by the same ids and types, so the two cannot drift apart.

template <class E>
constexpr bool is_cli_enum = std::is_enum_v<E>;

class Definer {
public:
    explicit Definer(ap::Command& cmd) : cmd_(cmd) {}

    void field(std::string&, ap::Arg a) { add_value(std::move(a), true); }
    void field(std::optional<std::string>&, ap::Arg a) { add_value(std::move(a), false); }
    void field(std::optional<fs::path>&, ap::Arg a) {
        a.text = false;
        add_value(std::move(a), false);
    }
    void field(bool&, ap::Arg a) {
        a.takes_value = false;
        cmd_.add(std::move(a));
    }
    void field(std::vector<std::string>&, ap::Arg a) {
        a.repeatable = true;
        add_value(std::move(a), false);
    }
    void field(std::vector<KeyValue>&, ap::Arg a) {
        a.repeatable = true;
        a.check = key_val_check;
        add_value(std::move(a), false);
    }
    void field(std::uint16_t&, ap::Arg a) { add_unsigned(std::move(a), 0xFFFF); }
    void field(std::uint32_t&, ap::Arg a) { add_unsigned(std::move(a), 0xFFFFFFFFu); }
    void field(std::uint64_t&, ap::Arg a) { add_unsigned(std::move(a), std::numeric_limits<std::uint64_t>::max()); }
    void field(std::int64_t&, ap::Arg a) {
        a.check = signed_check;
        a.negative_numbers = true;
        add_value(std::move(a), true);
    }
    template <class E>
        requires is_cli_enum<E>
    void field(E&, ap::Arg a) {
        for (const auto& v : enum_values<E>()) a.possible_values.push_back({std::string(v.name), std::string(v.help)});
        add_value(std::move(a), true);
    }

private:
    void add_unsigned(ap::Arg a, std::uint64_t max) {
        a.check = unsigned_check(max);
        add_value(std::move(a), true);
    }
    // A value without a default that the record cannot leave empty is required.
    void add_value(ap::Arg a, bool needs_value) {
        a.takes_value = true;
        if (needs_value && !a.default_value) a.required = true;
        cmd_.add(std::move(a));
    }
    ap::Command& cmd_;
};

// A value that the tree stored but the record cannot take: the definition
// and the conversion disagree about the argument's type.
[[noreturn]] void definition_mismatch(const std::string& id, const std::string& value, const std::string& wanted) {
    throw DefinitionMismatch{"Mismatch between definition and access of `" + id + "`. The stored value `" + value +
                             "` is not " + wanted};
}

template <class E>
std::string vocabulary() {
    std::string s;
    for (const auto& v : enum_values<E>()) s += std::string(s.empty() ? "" : ", ") + std::string(v.name);
    return "one of " + s;
}

class Reader {
public:
    explicit Reader(ap::Matches& m) : m_(m) {}

    void field(std::string& out, const ap::Arg& a) { out = one(a.id); }
    void field(std::optional<std::string>& out, const ap::Arg& a) {
        auto v = m_.take(a.id);
        if (v && !v->values.empty()) out = v->values.front();
    }
    void field(std::optional<fs::path>& out, const ap::Arg& a) {
        auto v = m_.take(a.id);
        if (v && !v->values.empty()) out = fs::path(v->values.front());
    }
    void field(bool& out, const ap::Arg& a) {
        std::string word = one(a.id);
        if (word != "true" && word != "false") definition_mismatch(a.id, word, "a switch (true or false)");
        out = word == "true";
    }
    void field(std::vector<std::string>& out, const ap::Arg& a) {
        if (auto v = m_.take(a.id)) out = v->values;
    }
    void field(std::vector<KeyValue>& out, const ap::Arg& a) {
        auto v = m_.take(a.id);
        if (!v) return;
        for (const auto& s : v->values) {
            auto kv = parse_key_val(s);
            if (!kv) definition_mismatch(a.id, s, "a KEY=VALUE pair");
            out.push_back(*kv);
        }
    }
    void field(std::uint16_t& out, const ap::Arg& a) {
        out = static_cast<std::uint16_t>(unsigned_value(a, 0xFFFF, "an unsigned 16-bit integer"));
    }
    void field(std::uint32_t& out, const ap::Arg& a) {
        out = static_cast<std::uint32_t>(unsigned_value(a, 0xFFFFFFFFu, "an unsigned 32-bit integer"));
    }
    void field(std::uint64_t& out, const ap::Arg& a) {
        out = unsigned_value(a, std::numeric_limits<std::uint64_t>::max(), "an unsigned 64-bit integer");
    }
    void field(std::int64_t& out, const ap::Arg& a) {
        std::string word = one(a.id);
        auto v = parse_signed(word);
        if (!v) definition_mismatch(a.id, word, "a signed 64-bit integer");
        out = *v;
    }
    template <class E>
        requires is_cli_enum<E>
    void field(E& out, const ap::Arg& a) {
        std::string word = one(a.id);
        for (const auto& v : enum_values<E>())
            if (v.name == word) {
                out = v.value;
                return;
            }
        definition_mismatch(a.id, word, vocabulary<E>());
    }

private:
    std::string one(const std::string& id) {
        auto v = m_.take(id);
        if (!v || v->values.empty()) throw ConversionError{missing(id)};
        return v->values.front();
    }
    std::uint64_t unsigned_value(const ap::Arg& a, std::uint64_t max, const char* wanted) {
        std::string word = one(a.id);
        auto v = parse_unsigned(word, max);
        if (!v) definition_mismatch(a.id, word, wanted);
        return *v;
    }
    ap::Matches& m_;
};

// --------------------------------------------------------- record fields

template <class B>
void fields(B& b, Init& r) {
    b.field(r.api_url, option("api_url").with_help("API base URL"));
    b.field(r.api_key, option("api_key").with_help("API key for authentication"));
    b.field(r.templates_dir, option("templates_dir").with_help("Local templates directory (optional)"));
}

const char* const kChannelHelp =
    "Release channel to fetch on `--source remote` (and the remote fallback of `--source local`)";

std::string channel_long_help(const char* verb) {
    return std::string(kChannelHelp) +
           ".\n\n- `stable` (default): only E2E-tested versions — same as the server's own default, no query param "
           "sent. - `all`: include untested/insecure versions too. Use this to " +
           verb + " a brand-new template on purpose before it has an E2E-passing version.";
}

template <class B>
void fields(B& b, DeployArgs& r) {
    b.field(r.species, option("species").with_help("Template species to deploy"));
    b.field(r.instance_uid,
            option("instance_uid")
                .with_help("Unique instance UID (e.g. `wordpress-blog-001`). Used for the container name, secret "
                           "persistence path, and Traefik router prefix"));
    b.field(r.profile, option("profile").with_help("Profile name to apply (when defined in `profiles:`)"));
    b.field(r.input, option("input").with_help("Repeatable input override, parsed `KEY=VALUE`"));
    b.field(r.variant, option("variant").with_help("Variant id (when the template uses `image.variants`)"));
    b.field(r.source, option("source").with_default("local").with_help("Source for the template payload"));
    b.field(r.channel,
            option("channel").with_default("stable").with_help(kChannelHelp).with_long_help(channel_long_help("deploy")));
    b.field(r.templates_dir, option("templates_dir").with_help("Override the local templates root"));
    b.field(r.dry_run,
            option("dry_run")
                .conflicts("apply")
                .with_help("Print the rendered spec + the synthesized docker command, but never spawn anything. This "
                           "is the **default** behaviour — passing `--dry-run` explicitly is supported for callers "
                           "that want to make the intent loud. Mutually exclusive with `--apply`"));
    b.field(r.apply,
            option("apply")
                .conflicts("dry_run")
                .with_help("**Actually deploy.** Spawns `docker run`, executes `lifecycle.pre_deploy` / "
                           "`lifecycle.post_deploy` hooks, and runs the asset-dispatcher `provision()` pipeline for "
                           "every `needs[]` entry with an `on_provision` function. Without this flag the handler "
                           "stays safe and prints the spec only — so the default is the same as `--dry-run`. "
                           "Mutually exclusive with `--dry-run`"));
    const std::string offline =
        "Skip the network when resolving asset templates for `needs[]` dispatch. The fetcher serves the on-disk "
        "cache or errors with `no cached copy and offline`. Compatible with `--apply` (real deploys from an "
        "air-gapped sandbox use this) and the default dry-run mode (smoke tests pin to a known-good cache without "
        "a working catalog)";
    b.field(r.offline,
            option("offline").with_help(offline).with_long_help(
                offline +
                ".\n\n`--templates-dir` already wins over the cache and the network for the consumer template; "
                "`--offline` extends the same guarantee to the asset templates fetched during `needs[]` "
                "provisioning. A test that cut off outbound network access for the consumer therefore no longer "
                "needs `KESTROLANE_CATALOG_URL` pointed at an unreachable local address to keep the dispatcher from "
                "reaching out."));
    const std::string provision =
        "When a `needs[]` entry resolves to no running asset, auto-provision the first option in the need's "
        "`options:` list by recursively invoking the deploy pipeline with synthetic args. The asset is deployed as "
        "a singleton (instance_uid == species, e.g. `mariadb`) on the same profile + offline mode as the original "
        "deploy, with inputs derived from the consumer's `per_instance` block (e.g. `MARIADB_DATABASE` resolves "
        "from `per_instance.database`). Secrets fall through to the asset template's declared providers "
        "(typically `local` + `random`, so they auto-generate)";
    b.field(r.provision_missing_assets,
            option("provision_missing_assets")
                .with_help(provision)
                .with_long_help(provision +
                                ".\n\nRecursion is bounded to **one** level: the cascade-deploy of the asset disables "
                                "this flag for its own pipeline, so a chain of missing assets fails fast with the "
                                "original `AssetNotFound` error instead of fanning out unbounded provisioning "
                                "attempts.\n\nIf the asset's health check fails after its deploy, the cascade aborts "
                                "with a clear message. The partially deployed asset container is NOT removed: inspect "
                                "it with `docker logs <species>` and decide.\n\nOnly meaningful with `--apply`: "
                                "dry-run already skips need provisioning, so the flag is silently a no-op for "
                                "non-apply runs."));
    const std::string recreate =
        "Allow a deploy to proceed even when this `instance_uid` has an adoption record whose `container` name "
        "differs from the container this deploy would create/name (the `instance_uid` itself for the primary "
        "component)";
    b.field(r.recreate_adopted,
            option("recreate_adopted")
                .with_help(recreate)
                .with_long_help(recreate +
                                ".\n\nWithout this flag such a deploy is REFUSED before anything is created or "
                                "written: ignoring the record would start a second container on the same datadir as "
                                "the adopted one — two database servers fighting over one datadir is a corruption "
                                "risk, not a redeploy.\n\nPassing the flag acknowledges that you have stopped or "
                                "removed the adopted container before this deploy — this tool does not stop it for "
                                "you. An adoption record whose `container` already equals `instance_uid` is "
                                "unaffected; the flag is a no-op there."));
    const std::string datadir =
        "Allow a deploy to proceed even when a container it's about to create/recreate would mount write access to "
        "the SAME datadir (bind path, compared as a tree — not string-equal — or named volume, compared by exact "
        "name) as another container already on the host that's running, or stopped-but-with-a-restart-policy "
        "(`always` / `unless-stopped` / `on-failure` — that container comes back on the next host reboot with "
        "nobody having run `docker ps` to notice)";
    b.field(r.allow_datadir_collision,
            option("allow_datadir_collision")
                .with_help(datadir)
                .with_long_help(datadir +
                                ".\n\n**DANGER**: two containers writing to one datadir at the same time is a real "
                                "corruption risk. The flag acknowledges that you verified the other container, or "
                                "already stopped or removed it — this tool never stops/removes it for you, with or "
                                "without this flag. The deploy's own `<name>__old` rollback copy and the container "
                                "being recreated under the same name are never flagged: this only covers a genuinely "
                                "SECOND container."));
    const std::string port =
        "Allow a deploy to proceed even when the consolidated preflight (see `cli::commands::preflight`) finds that a "
        "port this deploy would publish on the host is already published by a DIFFERENT container (not this "
        "instance's own container, and not its blue-green `__old` rollback copy)";
    b.field(r.allow_port_conflict,
            option("allow_port_conflict")
                .with_help(port)
                .with_long_help(port +
                                ".\n\nThe flag does not fix the collision: `docker run` still fails its own way if the "
                                "port is taken at spawn time. It acknowledges that you verified the collision is safe "
                                "(e.g. the other container is about to be retired). Reported as an OVERRIDDEN "
                                "finding, not silently allowed through."));
    const std::string image =
        "Allow a deploy to proceed even when the consolidated preflight finds that the image isn't present locally "
        "AND the registry couldn't be reached to pull it. Without this flag, that's a BLOCKING finding — "
        "discovering a missing image only after the old container has already been stopped is the worst possible "
        "moment";
    b.field(r.allow_missing_image,
            option("allow_missing_image")
                .with_help(image)
                .with_long_help(image +
                                ".\n\nThe flag does not make the image exist: the later real `docker run` still fails "
                                "its own way if the image is truly unavailable. Reported as an OVERRIDDEN finding, not "
                                "silently allowed through."));
    const std::string need =
        "Pin a `needs[]` entry to a specific running asset, repeatable: `--need <alias>=<uid>` (e.g. `--need "
        "database=mysql_dev --need cache=redis_001`). `<alias>` is the need's key in the template's `needs:` map "
        "(e.g. `database`), `<uid>` is the asset's `qvr.labels/uid`";
    b.field(r.need,
            option("need").with_help(need).with_long_help(
                need +
                ".\n\nThe pin is VERIFIED against the running candidates, never trusted: a uid that isn't running, or "
                "that IS running but under a species not listed in that need's `options:`, fails the deploy outright "
                "— it never silently falls back to automatic selection.\n\nA verified pin bypasses both the "
                "`options:` order preference and the `ambiguous_asset_match` refusal (two-or-more same-species "
                "candidates with no pin) — the operator has spoken, so there's nothing left to disambiguate.\n\n"
                "Persists into the instance's deploy-record on a successful `--apply` deploy, so a later redeploy "
                "reuses the same pin without repeating the flag. Passing `--need` again for the same alias overrides "
                "the stored pin (and re-persists the new value); an alias with no flag and no stored pin falls "
                "through to normal automatic selection."));
    b.field(r.output_format,
            option("output_format")
                .with_default("human")
                .with_help("Output format for the deploy command")
                .with_long_help(
                    "Output format for the deploy command.\n\nLocal override that extends the global `-o, "
                    "--output` with a `jsonl` mode (streaming per-phase envelopes). When unset, the deploy pipeline "
                    "inherits the global value via the `output_format` field on the parent CLI — selecting `jsonl` "
                    "requires the explicit local flag.\n\n- `human` (default): colored human prints, behaviour "
                    "identical to pre-Sprint-8 deploys (no envelope emission). - `json`: emit a single terminal "
                    "Envelope v2.0 JSON object on stdout when the pipeline finishes (success or failure). All human "
                    "prints are suppressed. - `jsonl`: stream one JSONL frame per phase boundary (pre_deploy, "
                    "fetch_image, create_container, ...) as the deploy progresses, then emit a final terminal "
                    "Envelope summarizing the run. Suitable for live ingest by QVR dashboards. - `yaml`: single "
                    "terminal Envelope serialized as YAML.\n\nSelecting any non-human format silences the existing "
                    "human prints.\n\nThe option is `--output-format`, with no short form, so that it does not "
                    "collide with the global `-o`/`--output`: `--output-format jsonl` enables streaming, while the "
                    "global `-o json` still produces a single terminal envelope, the same as `--output-format json`."));
}

template <class B>
void fields(B& b, AdoptArgs& r) {
    b.field(r.container, positional("container").with_help("Nome do container a adotar"));
    b.field(r.class_, option("class").with_help("Classe do asset (ex: `relational`, `cache`, `document`)"));
    b.field(r.species, option("species").with_help("Species do template a comparar (ex: `mysql`, `redis`)"));
    b.field(r.uid, option("uid").with_help("UID a registrar. Default: nome do container"));
    b.field(r.accept_template_defaults,
            option("accept_template_defaults")
                .conflicts("override_local")
                .with_help("Aceita o que o template propõe E que não colide (itens de drift viram alvo de "
                           "recriação/hot-fix)"));
    b.field(r.override_local,
            option("override_local")
                .conflicts("accept_template_defaults")
                .with_help("Registra como override todo ponto onde o local diverge (preserva o container como está "
                           "— nada de drift entra no plano de recriação)"));
    b.field(r.dry_run, option("dry_run").with_help("Não escreve nada — só mostra o que seria feito"));
    b.field(r.yes, option("yes").with_short('y').with_help(
                       "Pula confirmações interativas (obrigatório sem tty e em modo JSON)"));
    b.field(r.output,
            option("output")
                .with_short('o')
                .with_default("human")
                .with_help("Formato de saída: `human` (default) ou `json`")
                .with_long_help("Formato de saída: `human` (default) ou `json`.\n\nMesmo id e mesmo tipo do "
                                "`--output` global (`kl_output::OutputFormat`): um campo de outro tipo sob o id "
                                "`output` colidiria com a opção global e faria a leitura tipada falhar em tempo de "
                                "execução. Redefinir a opção localmente com o mesmo tipo é o padrão que "
                                "`DeployArgs`/`UndeployArgs` já seguem."));
    b.field(r.json, option("json").with_help(
                        "Alias de `-o json`. Os dois funcionam (via `kl_output::resolve_output_format`)"));
    b.field(r.admin_password_stdin,
            option("admin_password_stdin")
                .with_help("Lê a senha admin do stdin (modo não-interativo), quando ela não está presente no env "
                           "observado do container"));
    b.field(r.allow_unverified_credential,
            option("allow_unverified_credential")
                .with_help("Prossegue mesmo quando a species não tem verificação de credencial admin conhecida "
                           "(`creds::admin_env_keys` devolve slice vazio). Sem esta flag a adoção é recusada (exit "
                           "13): um asset adotado sem verificação nenhuma é pior que nunca adotado — a falha só "
                           "aparece no primeiro deploy que precisar da credencial, longe da causa"));
    const std::string source = "De onde ler o template da species (mesmo flag de `validate`/`deploy`)";
    b.field(r.source,
            option("source").with_default("local").with_help(source).with_long_help(
                source +
                ".\n\nDefault `local`: lê de `/opt/kestrolane/templates/<species>.yaml` (ou `--templates-dir`) e só "
                "cai pro vorn API remoto quando o arquivo local não existe (`load_template_yaml` já faz esse "
                "fallback sozinho). Antes deste flag, `adopt` chamava direto `TemplateLoadSource::Remote` sem opção "
                "nenhuma — uma adoção com template já em disco falhava com 404 sempre que a API estava fora do ar, "
                "mesmo sem precisar dela."));
    b.field(r.channel, option("channel").with_default("stable").with_help(
                           "Canal de release a pedir no fetch remoto (`--source remote` e o fallback remoto de "
                           "`--source local`). Mesmo default do resto do CLI: `stable`"));
    b.field(r.offline, option("offline").with_help(
                           "Não toca a rede: pula a revalidação do template contra o catálogo e usa a cópia local "
                           "como está. O envelope marca `template_freshness: unverified-offline`. Espelha `deploy "
                           "--offline` / `validate --offline`"));
}

template <class B>
void fields(B& b, UndeployArgs& r) {
    b.field(r.instance_uid, option("instance_uid").with_help(
                                "UID da instância (mesmo valor passado ao `deploy --instance-uid`)"));
    b.field(r.dry_run, option("dry_run").conflicts("apply").with_help(
                           "Imprime o plano de remoção e sai sem tocar em nada. É o comportamento DEFAULT (paridade "
                           "com `deploy`); a flag torna a intenção explícita"));
    b.field(r.apply, option("apply").conflicts("dry_run").with_help(
                         "Remove de verdade: containers + registro local (`manifests/<uid>/`). Dados em /data, "
                         "volumes legados e secrets são PRESERVADOS salvo `--purge-data`"));
    b.field(r.purge_data,
            option("purge_data")
                .with_help("Além dos containers: remove a árvore /data da instância (config staging, dados, "
                           "`dynamic/` do traefik >=3.0.5), volumes nomeados legados `{uid}-*` e o dir de secrets. "
                           "IRREVERSÍVEL. Exige digitar o instance_uid no prompt, ou `--yes`"));
    b.field(r.yes, option("yes").with_help(
                       "Pula a confirmação do purge (obrigatório sem TTY e em formato máquina)"));
    b.field(r.force, option("force").with_help(
                         "Prossegue com evidência degradada: record corrompido (remove o dir mesmo assim) ou template "
                         "irresolvível no purge (IGNORA `on_uninstall.preserve`)"));
    b.field(r.templates_dir,
            option("templates_dir")
                .with_value_name("DIR")
                .with_help("Resolve o template da instância de um diretório local (`<DIR>/<species>.yaml`, species "
                           "do deploy-record) — mesma semântica do `deploy --templates-dir`. Para instância cujo "
                           "template não está no catálogo (draft): com `--purge-data`, o `on_uninstall.preserve` é "
                           "honrado (sem precisar de `--force`) e o `on_decommission` das needs roda. Com a flag, "
                           "template ausente/inválido no DIR é ERRO (não cai no catálogo). Sem a flag: resolução "
                           "best-effort (cache local → catálogo). Só tem efeito com `--purge-data`"));
    b.field(r.output, option("output").with_short('o').with_default("human").with_help(
                          "Formato de saída: human (default) | json | yaml"));
}

template <class B>
void fields(B& b, PlanArgs& r) {
    b.field(r.species, option("species").with_help("Espécie do template que vai substituir o container atual"));
    b.field(r.antigo, option("antigo").with_help("Container do cliente que será substituído (nome)"));
    b.field(r.templates_dir,
            option("templates_dir").with_help("Diretório de templates local (opcional; senão usa o catálogo)"));
}

template <class B>
void fields(B& b, CutArgs& r) {
    b.field(r.species, option("species"));
    b.field(r.instance_uid, option("instance_uid"));
    b.field(r.antigo, option("antigo").with_help("Nome do container do cliente a substituir"));
    b.field(r.antigo_id, option("antigo_id").with_help(
                             "Id Docker do container autorizado. Conferido antes de tocar em nada: nome se reusa, "
                             "id não"));
    b.field(r.janela, option("janela").with_help(
                          "Teto, em segundos, do stop até o novo ficar saudável. Estourou → reverte sozinho"));
    b.field(r.volume, option("volume").with_default("parar_e_adotar").with_help(
                          "Dado em disco: `parar_e_adotar` (o novo assume o volume) ou `sem_volume`"));
    b.field(r.input, option("input"));
    b.field(r.templates_dir, option("templates_dir"));
    b.field(r.apply, option("apply"));
}

template <class B>
void fields(B& b, AlvoArgs& r) {
    b.field(r.instance_uid, option("instance_uid").with_help("Instância cujo container antigo está retido"));
    b.field(r.apply, option("apply").with_help("Executa. Sem isto, só mostra o que faria"));
}

template <class B>
void fields(B& b, FinalizeArgs& r) {
    fields(b, r.alvo);
    b.field(r.yes, option("yes").with_help("Confirma a destruição do container antigo"));
}

template <class B>
void fields(B& b, commands::ListArgs& r) {
    b.field(r.instance, option("instance").with_help("instance_uid (ou uid de asset adotado)"));
    b.field(r.templates_dir, option("templates_dir").with_help(
                                 "Diretório de templates locais — só para instância sem snapshot (teste)"));
}

template <class B>
void fields(B& b, RunArgs& r) {
    b.field(r.instance, option("instance"));
    b.field(r.slug, positional("slug").with_help("Slug do comando"));
    b.field(r.values, option("values").with_help("JSON com os valores: `-` lê do stdin; senão, caminho de arquivo"));
    b.field(r.confirm, option("confirm").with_help("Confirma comando marcado como perigoso"));
    b.field(r.templates_dir, option("templates_dir"));
}

template <class B>
void fields(B& b, DriftArgs& r) {
    b.field(r.instance_uid, option("instance_uid").conflicts("all").with_help(
                                "Instância a verificar (`manifests/<uid>/deploy.json`)"));
    b.field(r.all, option("all").conflicts("instance_uid").with_help("Verifica TODAS as instâncias com deploy-record"));
    b.field(r.cert_warn_days, option("cert_warn_days").with_default("14").with_help(
                                  "Dias antes do vencimento a partir dos quais o cert conta como `expiring`"));
    b.field(r.no_catalog, option("no_catalog").with_help(
                              "Não consulta o catálogo (dimensão `template` fica `skip`). Use offline ou quando o vorn "
                              "estiver fora"));
    b.field(r.output, option("output").with_short('o').with_default("human").with_help("Formato de saída"));
}

template <class B>
void fields(B& b, GcArgs& r) {
    b.field(r.instance_uid, option("instance_uid").with_help(
                                "Restringe aos leftovers de UMA instância (record + containers dela)"));
    b.field(r.apply, option("apply").with_help("Executa as remoções (default: só planeja)"));
    b.field(r.include_failed, option("include_failed").with_help(
                                  "Remove também containers de instâncias FAILED/ABANDONED (forense some)"));
    b.field(r.include_running, option("include_running").with_help("Remove também containers órfãos que estão RODANDO"));
    b.field(r.include_volumes, option("include_volumes").with_help(
                                   "Remove também volumes dangling de instâncias FAILED/ABANDONED"));
    b.field(r.output, option("output").with_short('o').with_default("human"));
}

template <class B>
void fields(B& b, Ask& r) {
    b.field(r.species, option("species").with_help("Species to inspect"));
    b.field(r.version, option("version").with_help("Version (optional, uses latest)"));
    b.field(r.source, option("source").with_default("remote").with_help("Template source: remote (API) or local (files)"));
}

template <class B>
void fields(B& b, manifests::Show& r) {
    b.field(r.id, positional("id").with_help("Manifest ID (e.g., mysql_abc123)"));
}

template <class B>
void fields(B& b, manifests::Delete& r) {
    b.field(r.id, positional("id").with_help("Manifest ID to delete"));
    b.field(r.force, option("force").with_short('f').with_help("Force deletion without confirmation"));
}

template <class B>
void fields(B& b, list::Versions& r) {
    b.field(r.species, positional("species").with_help("Espécie (ex: `mysql`, `traefik`)"));
    b.field(r.status,
            option("status")
                .with_help("`history` (padrão: publicada + arquivada) | `published` | `all`")
                .with_long_help("`history` (padrão: publicada + arquivada) | `published` | `all`.\n\nO padrão traz o "
                                "histórico porque publicar ARQUIVA a versão anterior: \"publicadas\" é quase sempre "
                                "uma só, e o que interessa para escolher está nas arquivadas. `all` inclui revogadas, "
                                "que significam \"não use\"."));
}

template <class B>
void fields(B& b, list::Templates& r) {
    b.field(r.source, option("source").with_default("remote").with_help("Template source: remote (API) or local (files)"));
    b.field(r.page, option("page").with_default("1").with_help("Page number (1-based). Remote source only"));
    b.field(r.limit, option("limit").with_default("20").with_help(
                         "Items per page (capped at 100 by the server). Remote source only"));
    b.field(r.search, option("search").with_help(
                          "Case-insensitive search across species/name/description. Remote only"));
    b.field(r.kingdom, option("kingdom").with_help("Filter by kingdom (e.g. `applications`, `assets`). Remote only"));
    b.field(r.family, option("family").with_help("Filter by family (e.g. `CMS`, `database`). Remote only"));
}

template <class B>
void fields(B& b, Update& r) {
    b.field(r.target, positional("target").with_help("Species name or deployment UID to update"));
}

template <class B>
void fields(B& b, Snapshot& r) {
    b.field(r.all, option("all").with_help("Include all Docker containers, marking unmanaged ones as \"custom\""));
}

template <class B>
void fields(B& b, Upgrade& r) {
    b.field(r.target, positional("target").with_help("Species name or deployment UID to upgrade"));
    b.field(r.skip_backup, option("skip_backup").with_help("Skip backup before upgrade (not recommended)"));
    b.field(r.force, option("force").with_help("Force upgrade even if no newer version is available"));
    b.field(r.dry_run, option("dry_run").with_help(
                           "Mostra o plano e NÃO executa nada: sem backup, sem pull, sem recriar o container. Use com "
                           "`--output json` para consumir"));
}

template <class B>
void fields(B& b, Verify& r) {
    b.field(r.target, positional("target").make_required().unless_present("all").with_help(
                          "Container name, species, or manifest ID to verify"));
    b.field(r.all, option("all").with_help("Verify all managed deployments"));
    b.field(r.fix, option("fix").with_help("Automatically fix detected issues"));
    b.field(r.verbose, option("verbose").with_short('v').with_help("Show detailed information"));
}

template <class B>
void fields(B& b, recovery::Restore& r) {
    b.field(r.instance, positional("instance").with_help("Instance ID (see `kestrolane recovery list`)"));
}

template <class B>
void fields(B& b, recovery::Snapshot& r) {
    b.field(r.instance, positional("instance").with_help("Instance ID; omitido com --all"));
    b.field(r.all, option("all").with_help("Todas as instâncias legadas com container rodando"));
}

template <class B>
void fields(B& b, actions::List& r) {
    b.field(r.target, option("target").with_help("Target: species name, container name, or UID"));
    b.field(r.source, option("source").with_default("remote").with_help("Template source for action definitions"));
}

template <class B>
void fields(B& b, Run& r) {
    b.field(r.action, positional("action").with_help(
                          "Action slug to execute (e.g. dump-database, restart, clear-cache)"));
    b.field(r.target, option("target").with_help("Target: species name, container name, or UID"));
    b.field(r.params, option("params").with_long("set").with_short('s').with_value_name("KEY=VALUE").with_help(
                          "Action parameters (repeatable)"));
    b.field(r.source, option("source").with_default("remote").with_help("Template source for action definitions"));
    b.field(r.force, option("force").with_help("Skip confirmation for dangerous actions"));
}

template <class B>
void fields(B& b, Daemon& r) {
    b.field(r.foreground, option("foreground").with_help("Run in foreground (don't daemonize, log to stdout)"));
}

template <class B>
void fields(B& b, debug::Test& r) {
    b.field(r.json, option("json").with_help("Output JSON instead of human-readable"));
}

// The fixed root that the template loader searches without --templates-dir.
const char* const kCatalogRoot = "/opt/kestrolane/templates";

template <class B>
void fields(B& b, ValidateArgs& r) {
    b.field(r.species, option("species").with_help("Template species (e.g. `wordpress`, `memos`)"));
    b.field(r.source, option("source").with_default("local").with_help("Where to read the template from"));
    b.field(r.channel, option("channel").with_default("stable").with_help(kChannelHelp).with_long_help(
                           channel_long_help("validate")));
    b.field(r.templates_dir, option("templates_dir").with_help(std::string("Override the local templates root (default: `") +
                                                               kCatalogRoot + "/**/<species>.yaml` search)"));
    b.field(r.headless,
            option("headless")
                .with_help("Preflight de prontidão HEADLESS: secret sem fonte headless, hook com action "
                           "desconhecida/sem command/path de host× container, need sem options ou com param fora do "
                           "contrato do dispatcher, appliance sem docker.sock. Erros reprovam (exit 2)"));
    b.field(r.json, option("json")
                        .with_help("Machine-readable JSON output wrapped in Envelope v2.0")
                        .with_long_help("Machine-readable JSON output wrapped in Envelope v2.0.\n\nDeprecated alias "
                                        "for `--output json`. Will be removed in a future release. When set, takes "
                                        "precedence over `--output`."));
    b.field(r.output, option("output")
                          .with_short('o')
                          .with_default("human")
                          .with_help("Output format for the command result")
                          .with_long_help("Output format for the command result.\n\n- `human` (default): colored, "
                                          "formatted terminal output. - `json`: Envelope v2.0 JSON wrapping a "
                                          "[`ValidateData`] payload. - `yaml`: Envelope v2.0 YAML with the same "
                                          "shape as `json`."));
    const std::string fix =
        "Auto-fix legacy `{{...}}` reference syntax to canonical `${...}` (SPEC §6) and **write the result back** to "
        "the source file";
    b.field(r.fix, option("fix").with_help(fix).with_long_help(
                       fix +
                       ".\n\nWithout this flag the lint runs in dry-run mode: it prints the rewrites it *would* apply "
                       "(a diff) and changes nothing on disk. With `--fix` the rewrites are persisted. Only "
                       "meaningful for `--source local` (there is no file to write back for remote templates)."));
    b.field(r.offline,
            option("offline").with_help(
                "Skip network entirely when cross-checking `needs.*.per_instance` functions against provider templates. "
                "Provider lookups fall back to the on-disk fetcher cache (or `--templates-dir`); any need that can't "
                "be resolved this way degrades to a `needs.function_unverifiable` WARNING instead of an ERROR — never "
                "a silent pass, but also never a hard failure over something a disconnected sandbox can't prove "
                "either way. Mirrors `deploy --offline`"));
}

template <class B>
void fields(B& b, SelfUpdate& r) {
    b.field(r.path, option("path").with_short('p').with_help(
                        "Installation path for the binary (auto-detects current binary location if not specified)"));
    b.field(r.url, option("url").with_short('u').with_help("Alternative download URL"));
    b.field(r.force, option("force").with_short('f').with_help("Force reinstall even if already on latest version"));
    b.field(r.channel, option("channel").with_default("stable").with_help(
                           "Update channel: stable (default) or rc (release candidate)"));
    b.field(r.rc, option("rc").with_help("Use release candidate channel (shortcut for --channel rc)"));
    b.field(r.check, option("check").with_short('c').with_help("Only check for updates, don't download"));
    b.field(r.json, option("json").with_help("Output JSON result to stdout (for automation)"));
}

template <class B>
void fields(B& b, DoctorTraefik& r) {
    b.field(r.only, option("only").delimited(',').with_help(
                        "Run only the listed checks (comma-separated, e.g. `EW-YAML,EW-DUPL`)"));
    b.field(r.skip, option("skip").delimited(',').with_help("Skip the listed checks (comma-separated)"));
    b.field(r.dynamic_dir, option("dynamic_dir").with_default("/opt/traefik/dynamic").with_help(
                               "Dynamic dir path (default: /opt/traefik/dynamic)"));
    b.field(r.json, option("json").with_help("Output in JSON format"));
}

template <class B>
void fields(B& b, TemplateNewArgs& r) {
    b.field(r.archetype, option("archetype").with_help(
                             "Archetype name (e.g. `application`, `asset`, `worker`, `static`, "
                             "`multi_component_saas`, `network_appliance`)"));
    b.field(r.species, option("species").with_help("Species slug for the new template"));
    b.field(r.out_file, option("out_file").with_long("out").with_alias("output-file").with_help(
                            "Optional output file. When omitted, the scaffold is printed to stdout"));
    b.field(r.version, option("version").with_default("0.1.0").with_help(
                           "Application version stamped into the scaffold (`app_version` field)"));
    b.field(r.family, option("family").with_default("uncategorized").with_help(
                          "Family/category for the scaffold (`family` field)"));
    b.field(r.repo, option("repo").with_help(
                        "Upstream source repository URL (`source.repo` field). Defaults to a `REPLACE_ME` "
                        "placeholder derived from the slug"));
    b.field(r.image, option("image").with_help(
                         "Container image reference (`image` field). Defaults to a `REPLACE_ME` placeholder derived "
                         "from the slug"));
    b.field(r.port, option("port").with_default("8080").with_help(
                        "Primary HTTP port (used for `PRIMARY_PORT` and `WEB_PORT`)"));
    b.field(r.listen_port, option("listen_port").with_default("5432").with_help(
                               "Asset listen port (used for `LISTEN_PORT` in asset archetypes)"));
    b.field(r.data_path, option("data_path").with_default("/data").with_help(
                             "Primary data path mount inside the container (`DATA_PATH`)"));
    b.field(r.provision_action, option("provision_action").with_help(
                                    "Provision action name (asset / multi_component archetypes)"));
}

const char* const kCatalogRootHelp = "Override the local catalog root";
const char* const kJsonHelp = "Machine-readable JSON output";

template <class B>
void fields(B& b, templates::ListArgs& r) {
    b.field(r.source, option("source").with_default("local").with_help("Where to look for templates"));
    b.field(r.templates_dir, option("templates_dir").with_help(kCatalogRootHelp));
    b.field(r.json, option("json").with_help(kJsonHelp));
}

template <class B>
void fields(B& b, LocateArgs& r) {
    b.field(r.species, positional("species").with_help("Species slug (e.g. `memos`, `mariadb`)"));
    b.field(r.templates_dir, option("templates_dir").with_help(kCatalogRootHelp));
    b.field(r.json, option("json").with_help(kJsonHelp));
}

template <class B>
void fields(B& b, CheckArgs& r) {
    b.field(r.species, positional("species").with_help("Species slug to validate"));
    b.field(r.templates_dir, option("templates_dir").with_help(kCatalogRootHelp));
    b.field(r.strict, option("strict").with_help("Treat warnings as failures (compliant=false when any warning present)"));
    b.field(r.json, option("json").with_help(kJsonHelp));
}

template <class B>
void fields(B& b, IdentifyArgs& r) {
    b.field(r.from_file, option("from_file").conflicts("from_image").with_help(
                             "Path to a docker-compose.yml to identify (first `image:` is used)"));
    b.field(r.from_image, option("from_image").conflicts("from_file").with_help(
                              "Container image reference to identify (e.g. `mariadb:11`)"));
    b.field(r.templates_dir, option("templates_dir").with_help(kCatalogRootHelp));
    b.field(r.json, option("json").with_help(kJsonHelp));
}

template <class B>
void fields(B& b, apikey::ListArgs& r) {
    b.field(r.scope, option("scope").with_help("Filter by scope (exact match)"));
    b.field(r.include_revoked, option("include_revoked").with_help("Include revoked keys in the output"));
    b.field(r.json, option("json").with_help(kJsonHelp));
}

template <class B>
void fields(B& b, CreateArgs& r) {
    b.field(r.scope, option("scope").with_help("Scope label (e.g. `qvr-vorn`, `gitops`)"));
    b.field(r.ttl, option("ttl").with_help("Time-to-live (e.g. `30d`, `12h`, `45m`, `90s`). Omit for no expiry"));
    b.field(r.json, option("json").with_help(kJsonHelp));
}

template <class B>
void fields(B& b, ShowArgs& r) {
    b.field(r.id, positional("id").with_help("API key id (full UUID or 8-char prefix)"));
    b.field(r.reveal, option("reveal").with_help("Reveal the plaintext value. Requires confirmation"));
    b.field(r.yes, option("yes").with_help("Confirm `--reveal` non-interactively (required in non-TTY)"));
    b.field(r.json, option("json").with_help(kJsonHelp));
}

template <class B>
void fields(B& b, RotateArgs& r) {
    b.field(r.id, positional("id").with_help("API key id to rotate (full UUID or 8-char prefix)"));
    b.field(r.json, option("json").with_help(kJsonHelp));
}

template <class B>
void fields(B& b, RevokeArgs& r) {
    b.field(r.id, positional("id").with_help("API key id to revoke (full UUID or 8-char prefix)"));
    b.field(r.json, option("json").with_help(kJsonHelp));
}

const char* const kEnvJsonHelp = "Atalho para `-o json`";

template <class B>
void fields(B& b, EnvSetArgs& r) {
    b.field(r.instance_uid, positional("instance_uid").with_help("UID da instância (o `--instance-uid` do deploy)"));
    b.field(r.key, positional("key").with_help("Nome do secret (`[A-Za-z0-9_-]`), ex.: `SMTP_PASS`"));
    b.field(r.value, positional("value")
                         .make_required()
                         .unless_present("from_stdin")
                         .conflicts("from_stdin")
                         .with_help("Valor. Fica no histórico do shell — prefira `--from-stdin`"));
    b.field(r.from_stdin, option("from_stdin").with_help("Lê o valor do stdin (remove UM newline final)"));
    b.field(r.json, option("json").with_help(kEnvJsonHelp));
}

template <class B>
void fields(B& b, EnvUnsetArgs& r) {
    b.field(r.instance_uid, positional("instance_uid").with_help("UID da instância"));
    b.field(r.key, positional("key").with_help("Nome do secret a remover"));
    b.field(r.json, option("json").with_help(kEnvJsonHelp));
}

template <class B>
void fields(B& b, EnvShowArgs& r) {
    b.field(r.instance_uid, positional("instance_uid").with_help("UID da instância"));
    b.field(r.reveal, option("reveal").with_help("Mostra os valores em claro (default: mascarados)"));
    b.field(r.json, option("json").with_help(kEnvJsonHelp));
}

template <class R>
void define(ap::Command& c) {
    R r{};
    Definer d(c);
    fields(d, r);
}

template <class R>
R read(ap::Matches& m) {
    R r{};
    Reader rd(m);
    fields(rd, r);
    return r;
}

// ---------------------------------------------------------------- the tree

ap::Command command(std::string name, std::string about, std::string long_about = {}) {
    ap::Command c;
    c.name = std::move(name);
    c.about = std::move(about);
    c.long_about = std::move(long_about);
    return c;
}

template <class R>
ap::Command command_with(std::string name, std::string about, std::string long_about = {}) {
    ap::Command c = command(std::move(name), std::move(about), std::move(long_about));
    define<R>(c);
    return c;
}

// A command that only groups subcommands: one is required, and typed bare
// it shows its help.
ap::Command group(std::string name, std::string about, std::string long_about = {}) {
    ap::Command c = command(std::move(name), std::move(about), std::move(long_about));
    c.subcommand_required = true;
    c.help_when_bare = true;
    return c;
}

std::string with_examples(const std::string& about, const std::string& examples, bool full_stop = false) {
    return about + (full_stop ? "." : "") + "\n\nExamples: " + examples;
}

const char* const kDeployAbout = "Render + deploy a template (dry-run safe by default)";
const char* const kAdoptAbout =
    "Adota um container existente (não deployado por nós) como asset gerenciado — contrato não-interativo";
const char* const kReplaceAbout =
    "Adoção com corte: reversão e finalização de um container de cliente retido como `<nome>__qvr_antes`";
const char* const kEnvAbout =
    "Secrets persistidos por instância (store local `$KESTROLANE_SECRETS_ROOT/<instance_uid>/secrets/<KEY>`, default "
    "`/opt/kestrolane`). Preenche secrets que subiram com placeholder (`on_missing: placeholder`). O container só "
    "recebe o valor novo depois de refazer o deploy";
const char* const kValidateAbout = "Validate a template against the bundled contract IR";

ap::Command validate_command() {
    ap::Command c = command("validate", kValidateAbout,
                            with_examples(kValidateAbout, "kestrolane validate --species memos --source local"));
    define<ValidateArgs>(c);
    return c;
}

ap::Command env_command() {
    const std::string ex1 = "kestrolane env set mail-001 SMTP_PASS 'k7pq2'";
    const std::string ex2 = "printf '%s' \"$SMTP_PASS\" | kestrolane env set mail-001 SMTP_PASS --from-stdin";
    const std::string ex3 = "kestrolane env show mail-001                  # valores mascarados";
    const std::string ex4 = "kestrolane env show mail-001 --reveal -o json";
    const std::string ex5 = "kestrolane env unset mail-001 SMTP_PASS";
    ap::Command env = group("env", kEnvAbout,
                            with_examples(kEnvAbout, ex1 + " " + ex2 + " " + ex3 + " " + ex4 + " " + ex5, true));

    const std::string set_about = "Grava o valor de um secret no store local da instância";
    env.add(command_with<EnvSetArgs>(
        "set", set_about,
        set_about + ".\n\nO container em execução só recebe o valor depois de refazer o deploy.\n\nExamples: " + ex1 +
            " " + ex2));
    const std::string unset_about = "Remove um secret do store local (inverso do `set`)";
    env.add(command_with<EnvUnsetArgs>(
        "unset", unset_about,
        unset_about +
            ".\n\nNo próximo deploy o secret volta a ser resolvido pela cadeia de providers (e ao placeholder, se "
            "`on_missing: placeholder`).\n\nExamples: " + ex5));
    const std::string show_about = "Lista os secrets gravados da instância (mascarados por default)";
    env.add(command_with<EnvShowArgs>("show", show_about,
                                      with_examples(show_about, "kestrolane env show mail-001 " + ex4, true)));
    return env;
}

}  // namespace

ap::Command build_command_tree() {
    ap::Command root = command("kestrolane", "CLI client for automated asset deployment");
    root.version = std::string(kl::kVersion);
    root.subcommand_required = true;
    root.help_when_bare = true;
    root.add(option("verbose").make_global().with_short('v').with_help("Enable verbose output"));
    {
        ap::Arg out = option("output").make_global().with_short('o').with_default("human").with_help(
            "Output format (human, json, yaml)");
        for (const auto& v : enum_values<OutputFormat>()) out.possible_values.push_back({std::string(v.name), std::string(v.help)});
        out.takes_value = true;
        root.add(std::move(out));
    }

    root.add(command_with<Init>("init", "Initialize configuration with API URL and key"));
    root.add(command("apply", "Apply the server manifest (deploy all configured assets)"));
    root.add(command_with<DeployArgs>(
        "deploy", kDeployAbout,
        with_examples(kDeployAbout, "kestrolane deploy --species memos --instance-uid memos-001 --dry-run kestrolane "
                                    "deploy --species memos --instance-uid memos-001 --apply")));
    root.add(command_with<AdoptArgs>(
        "adopt", kAdoptAbout,
        with_examples(kAdoptAbout,
                      "kestrolane adopt mysql --class relational --species mysql --dry-run kestrolane adopt mysql "
                      "--class relational --species mysql --accept-template-defaults --yes kestrolane adopt mysql "
                      "--class relational --species mysql --override-local -o json --yes",
                      true)));
    const std::string undeploy_about = "Remove uma instância — o inverso do deploy (dry-run safe por default)";
    root.add(command_with<UndeployArgs>(
        "undeploy", undeploy_about,
        with_examples(undeploy_about,
                      "kestrolane undeploy --instance-uid memos-001            # dry-run: só mostra o plano kestrolane "
                      "undeploy --instance-uid memos-001 --apply    # remove containers + registro kestrolane undeploy "
                      "--instance-uid memos-001 --apply --purge-data --yes   # + dados/volumes/secrets kestrolane "
                      "undeploy --instance-uid draft-001 --apply --purge-data --yes --templates-dir ./templates   # "
                      "template fora do catálogo")));
    {
        ap::Command replace = group(
            "replace", kReplaceAbout,
            with_examples(kReplaceAbout,
                          "kestrolane replace revert   --instance-uid app-001            # dry-run kestrolane replace "
                          "revert   --instance-uid app-001 --apply kestrolane replace finalize --instance-uid app-001 "
                          "--apply --yes",
                          true));
        replace.add(command_with<PlanArgs>(
            "plan", "Estima a janela de indisponibilidade do corte. Dry-run puro: não toca em nada, nem faz pull"));
        replace.add(command_with<CutArgs>("cut",
                                          "Para o container do cliente e sobe o template no lugar, com teto de janela "
                                          "e reversão automática. DESTRUTIVO"));
        replace.add(command_with<AlvoArgs>("revert",
                                           "Desfaz o corte enquanto o container antigo estiver retido: remove o "
                                           "sucessor, devolve nome, restart policy e estado do original"));
        replace.add(command_with<FinalizeArgs>(
            "finalize",
            "Encerra a retenção, destruindo o container antigo. Irreversível. NUNCA remove volume — ele é o dado do "
            "cliente, e no modo `parar_e_adotar` é o que o novo container está usando agora"));
        root.add(std::move(replace));
    }
    {
        const std::string about = "Comandos de operador por slots (listar e executar)";
        ap::Command cmds = group(
            "commands", about,
            about +
                ".\n\nOs valores vão por stdin em JSON, nunca pela linha de comando — o argv aparece no `ps` do "
                "host.\n\nExamples: kestrolane commands list --instance mysql-001 -o json echo "
                "'{\"username\":\"app\",\"password\":\"troque-me\",\"access\":\"leitura\"}' | \\ kestrolane "
                "commands run --instance mysql-001 user-add --values - -o json");
        cmds.add(command_with<commands::ListArgs>("list", "Lista os comandos de uma instância, com o formulário de cada um"));
        cmds.add(command_with<RunArgs>("run", "Executa um comando. Valores por `--values -` (stdin) ou arquivo JSON"));
        root.add(std::move(cmds));
    }
    {
        const std::string about =
            "Certificados copiados do Traefik para apps que terminam TLS fora do HTTP (`storage kind: "
            "traefik_cert`, ex.: portas de e-mail do Mailu)";
        ap::Command certs = group("certs", about, with_examples(about, "kestrolane certs sync -o json", true));
        const std::string sync = "Atualiza os certificados copiados do Traefik (`storage kind: traefik_cert`)";
        certs.add(command("sync", sync, sync + ".\n\nRoda pelo timer `kestrolane-certs-sync`, que o deploy instala."));
        root.add(std::move(certs));
    }
    {
        const std::string about =
            "Drift pós-deploy: compara o deploy-record (template, imagem, container, cert, schema) com o estado vivo "
            "do host — só leitura. Exit 3 quando há drift";
        root.add(command_with<DriftArgs>(
            "drift", about,
            with_examples(about,
                          "kestrolane drift --instance-uid memos-001 kestrolane drift --all -o json kestrolane drift "
                          "--all --no-catalog --cert-warn-days 30",
                          true)));
    }
    {
        const std::string about =
            "GC de leftovers com critério autoritativo (deploy-record + adoção + labels): stash `__old` superado, "
            "containers órfãos, redes de deploy falho, cache stale, volumes dangling. Dry-run por default";
        root.add(command_with<GcArgs>(
            "gc", about,
            with_examples(about,
                          "kestrolane gc                          # planeja kestrolane gc --apply                  # "
                          "remove o que é seguro kestrolane gc --instance-uid memos-001 --include-failed --apply",
                          true)));
    }
    {
        const std::string about = "Show template inputs and configuration options for a species";
        root.add(command_with<Ask>(
            "ask", about,
            with_examples(about, "kestrolane ask --species mysql kestrolane ask --species redis kestrolane ask "
                                 "--species traefik --version 1.2")));
    }
    {
        ap::Command m = group("manifests", "Manage local manifests");
        m.add(command("list", "List all saved manifests"));
        m.add(command_with<manifests::Show>("show", "Show details of a specific manifest"));
        m.add(command_with<manifests::Delete>("delete", "Delete a manifest (does not remove container)"));
        root.add(std::move(m));
    }
    {
        const std::string about = "List deployments or templates";
        ap::Command l = command(
            "list", about,
            with_examples(about, "kestrolane list              # show active deployments kestrolane list templates    "
                                 "# show available templates"));
        l.add(command_with<list::Versions>("versions", "Versões de uma espécie (histórico do catálogo)"));
        l.add(command_with<list::Templates>("templates", "List available templates from API or local"));
        root.add(std::move(l));
    }
    root.add(command_with<Update>(
        "update", "Update an existing deployment",
        with_examples("Update an existing deployment", "kestrolane update redis kestrolane update kl_abc123")));
    root.add(command("status", "Show status of managed containers"));
    {
        const std::string about = "Lightweight snapshot for QVR integration";
        root.add(command_with<Snapshot>(
            "snapshot", about,
            about +
                "\n\nOutputs a compact JSON with container categorization (asset/app/custom) and health status, "
                "optimized for periodic collection by QVR client.\n\nExamples: kestrolane snapshot              # "
                "JSON output (always JSON) kestrolane snapshot --all        # Include all Docker containers (not just "
                "managed)"));
    }
    {
        const std::string about = "Upgrade a deployment to a newer template version";
        root.add(command_with<Upgrade>(
            "upgrade", about,
            with_examples(about, "kestrolane upgrade mysql kestrolane upgrade kl_mysql_abc123")));
    }
    root.add(command("check", "Check if Docker is installed and accessible"));
    {
        const std::string about = "Verify container compliance with manifest/template";
        root.add(command_with<Verify>(
            "verify", about,
            about +
                "\n\nChecks if a deployed container matches its expected configuration: - Network membership (should "
                "be in expected network, not in others) - Port exposure (matches template specification) - Volume "
                "mounts (correct paths and names) - Image version (matches deployed version)\n\nExamples: kestrolane "
                "verify mysql kestrolane verify mysql --fix     # auto-fix issues kestrolane verify --all           # "
                "verify all deployments"));
    }
    {
        const std::string about = "Recover managed instances from their saved manifests";
        ap::Command r = group(
            "recovery", about,
            about +
                "\n\nRestore re-runs the deploy pipeline from the local manifest (secrets/key-files/volumes are "
                "reused when still available).\n\nExamples: kestrolane recovery list              # restorable "
                "instances + readiness kestrolane recovery restore <id>      # restore one instance");
        r.add(command("list", "List instances with saved manifests and their recovery readiness"));
        r.add(command_with<recovery::Restore>("restore", "Restore an instance from its saved manifest (re-runs the deploy)"));
        r.add(command_with<recovery::Snapshot>(
            "snapshot",
            "Grava no manifesto (instâncias legadas, container vivo) as redes e o healthcheck que o restore precisa "
            "reproduzir — rode antes do backup"));
        root.add(std::move(r));
    }
    {
        const std::string about = "Inspect playbook actions available for a deployed target";
        ap::Command a = group("actions", about, with_examples(about, "kestrolane actions list --target mysql"));
        a.add(command_with<actions::List>("list",
                                          "List manual playbook actions for a target (container name, species or UID)"));
        root.add(std::move(a));
    }
    {
        const std::string about = "Execute a playbook action on a running container";
        root.add(command_with<Run>(
            "run", about,
            with_examples(about,
                          "kestrolane run dump-database --target mysql kestrolane run restart --target kl_mysql_abc123 "
                          "kestrolane run create-database --target mysql --set db_name=blog kestrolane run clear-cache "
                          "--target wordpress")));
    }
    {
        const std::string about = "Run as daemon with persistent WebSocket connection to API";
        root.add(command_with<Daemon>(
            "daemon", about,
            about +
                "\n\nThe daemon mode keeps a WebSocket connection open to the Kestrolane API, allowing QVR to "
                "remotely trigger playbook actions on this server's containers.\n\nExamples: kestrolane daemon "
                "kestrolane daemon --foreground"));
    }
    {
        ap::Command d = group("debug", "Debug commands for development and integration testing");
        const std::string about = "Run all read-only commands and report what each returns";
        d.add(command_with<debug::Test>(
            "test", about,
            about +
                "\n\nÚtil para entender o que o cliente expõe ao QVR, à ferramenta de operações irmã e às "
                "integrações. Cada comando é executado como subprocess, com stdout/stderr/exit code "
                "capturados.\n\nExamples: kestrolane debug test kestrolane debug test --json"));
        root.add(std::move(d));
    }
    root.add(validate_command());
    {
        const std::string about = "Update the Kestrolane CLI to the latest version";
        root.add(command_with<SelfUpdate>(
            "self-update", about,
            with_examples(about,
                          "kestrolane self-update              # update to latest kestrolane self-update --check      "
                          "# check for updates only kestrolane self-update --force      # force reinstall kestrolane "
                          "self-update --channel rc # use release candidate")));
    }
    root.add(command_with<DoctorTraefik>(
        "doctor-traefik", "Run diagnostic checks against the local Traefik installation",
        "Run diagnostic checks against the local Traefik installation.\n\nUses the in-house Traefik analysis library "
        "`edgewarden` to evaluate the current state of Traefik (dynamic dir, YAML parseability, dangling refs, "
        "duplicates, TLS cert expiry, etc.) and surface findings with stable codes (EW-DUPL, EW-DANGLING, "
        "EW-DYNDIR, ...)."));
    {
        ap::Command c = group(
            "config", "CLI configuration introspection",
            "CLI configuration introspection.\n\nSubcommands surface the resolved client configuration in the v2 "
            "envelope schema. The implementation is still to come: for now the command routes to a placeholder "
            "handler that simply reports success.\n\nExamples: kestrolane config status");
        c.add(command("status", "Show the resolved client configuration"));
        root.add(std::move(c));
    }
    {
        ap::Command t = group(
            "template", "Template scaffolding helpers",
            with_examples("Template scaffolding helpers", "kestrolane template new --archetype application --species testapp"));
        t.add(command_with<TemplateNewArgs>("new", "Create a new template from an archetype scaffold"));
        root.add(std::move(t));
    }
    {
        ap::Command t = group("templates", "Discover and inspect templates in the catalog");
        t.add(command_with<templates::ListArgs>("list", "Enumerate templates known to the client (local catalog by default)"));
        t.add(command_with<LocateArgs>("locate", "Resolve a species to its file path + sha256"));
        t.add(command_with<CheckArgs>("check", "Run the v3 validator against a species in the local catalog"));
        t.add(command_with<IdentifyArgs>("identify", "Guess which template matches a given image ref or compose file"));
        root.add(std::move(t));
    }
    {
        ap::Command a = group("apikey", "Manage API keys used to authenticate with the Kestrolane backend");
        a.add(command_with<apikey::ListArgs>("list", "List API keys (revoked excluded by default)"));
        a.add(command_with<CreateArgs>("create", "Create a new API key. Prints the plaintext value once"));
        a.add(command_with<ShowArgs>("show", "Show a stored key (masked by default; use --reveal for plaintext)"));
        a.add(command_with<RotateArgs>("rotate", "Revoke the old key and create a new one with the same scope"));
        a.add(command_with<RevokeArgs>("revoke", "Mark an API key as revoked"));
        root.add(std::move(a));
    }
    root.add(env_command());
    {
        ap::Command v3 = group("v3",
                               "Alias compat da frota: agentes QVR instalados ainda invocam `kestrolane v3 deploy` / "
                               "`kestrolane v3 validate`. Oculto do help; remover quando a frota de agentes não emitir "
                               "mais o prefixo");
        v3.hidden = true;
        v3.add(command_with<DeployArgs>("deploy", ""));
        ap::Command validate = validate_command();
        validate.about.clear();
        validate.long_about.clear();
        v3.add(std::move(validate));
        root.add(std::move(v3));
    }
    return root;
}

// ------------------------------------------------------------- conversion

namespace {

std::pair<std::string, ap::Matches> take_nested(ap::Matches& m) {
    auto sub = m.take_subcommand();
    if (!sub) throw ConversionError{"a subcommand is required but one was not provided"};
    return std::move(*sub);
}

[[noreturn]] void unrecognized(const std::string& name) {
    throw ConversionError{"the subcommand '" + name + "' wasn't recognized"};
}

ReplaceCommand replace_from(ap::Matches& m) {
    auto [name, sm] = take_nested(m);
    if (name == "plan") return read<PlanArgs>(sm);
    if (name == "cut") return read<CutArgs>(sm);
    if (name == "revert") return read<AlvoArgs>(sm);
    if (name == "finalize") return read<FinalizeArgs>(sm);
    unrecognized(name);
}

ComandosCommand comandos_from(ap::Matches& m) {
    auto [name, sm] = take_nested(m);
    if (name == "list") return read<commands::ListArgs>(sm);
    if (name == "run") return read<RunArgs>(sm);
    unrecognized(name);
}

CertsCommand certs_from(ap::Matches& m) {
    auto [name, sm] = take_nested(m);
    if (name == "sync") return certs::Sync{};
    unrecognized(name);
}

ManifestsCommand manifests_from(ap::Matches& m) {
    auto [name, sm] = take_nested(m);
    if (name == "list") return manifests::List{};
    if (name == "show") return read<manifests::Show>(sm);
    if (name == "delete") return read<manifests::Delete>(sm);
    unrecognized(name);
}

bool list_has_subcommand(const std::string& name) { return name == "templates" || name == "versions"; }

std::optional<ListCommand> list_from(ap::Matches& m) {
    if (!m.subcommand_name || !list_has_subcommand(*m.subcommand_name)) return std::nullopt;
    auto [name, sm] = take_nested(m);
    if (name == "versions") return read<list::Versions>(sm);
    return read<list::Templates>(sm);
}

RecoveryCommand recovery_from(ap::Matches& m) {
    auto [name, sm] = take_nested(m);
    if (name == "list") return recovery::List{};
    if (name == "restore") return read<recovery::Restore>(sm);
    if (name == "snapshot") return read<recovery::Snapshot>(sm);
    unrecognized(name);
}

ActionsCommand actions_from(ap::Matches& m) {
    auto [name, sm] = take_nested(m);
    if (name == "list") return read<actions::List>(sm);
    unrecognized(name);
}

DebugCommand debug_from(ap::Matches& m) {
    auto [name, sm] = take_nested(m);
    if (name == "test") return read<debug::Test>(sm);
    unrecognized(name);
}

ConfigCommand config_from(ap::Matches& m) {
    auto [name, sm] = take_nested(m);
    if (name == "status") return config::Status{};
    unrecognized(name);
}

TemplateScaffoldCommand template_from(ap::Matches& m) {
    auto [name, sm] = take_nested(m);
    if (name == "new") return read<TemplateNewArgs>(sm);
    unrecognized(name);
}

TemplatesCommand templates_from(ap::Matches& m) {
    auto [name, sm] = take_nested(m);
    if (name == "list") return read<templates::ListArgs>(sm);
    if (name == "locate") return read<LocateArgs>(sm);
    if (name == "check") return read<CheckArgs>(sm);
    if (name == "identify") return read<IdentifyArgs>(sm);
    unrecognized(name);
}

ApikeyCommand apikey_from(ap::Matches& m) {
    auto [name, sm] = take_nested(m);
    if (name == "list") return read<apikey::ListArgs>(sm);
    if (name == "create") return read<CreateArgs>(sm);
    if (name == "show") return read<ShowArgs>(sm);
    if (name == "rotate") return read<RotateArgs>(sm);
    if (name == "revoke") return read<RevokeArgs>(sm);
    unrecognized(name);
}

EnvCommand env_from(ap::Matches& m) {
    auto [name, sm] = take_nested(m);
    if (name == "set") return read<EnvSetArgs>(sm);
    if (name == "unset") return read<EnvUnsetArgs>(sm);
    if (name == "show") return read<EnvShowArgs>(sm);
    unrecognized(name);
}

V3Command v3_from(ap::Matches& m) {
    auto [name, sm] = take_nested(m);
    if (name == "deploy") return read<DeployArgs>(sm);
    if (name == "validate") return read<ValidateArgs>(sm);
    unrecognized(name);
}

}  // namespace

Commands commands_from_matches(ap::Matches& root) {
    auto [name, m] = take_nested(root);
    if (name == "init") return read<Init>(m);
    if (name == "apply") return Apply{};
    if (name == "deploy") return read<DeployArgs>(m);
    if (name == "adopt") return read<AdoptArgs>(m);
    if (name == "undeploy") return read<UndeployArgs>(m);
    if (name == "replace") return ReplaceArgs{replace_from(m)};
    if (name == "commands") return ComandosArgs{comandos_from(m)};
    if (name == "certs") return CertsArgs{certs_from(m)};
    if (name == "drift") return read<DriftArgs>(m);
    if (name == "gc") return read<GcArgs>(m);
    if (name == "ask") return read<Ask>(m);
    if (name == "manifests") return Manifests{manifests_from(m)};
    if (name == "list") return List{list_from(m)};
    if (name == "update") return read<Update>(m);
    if (name == "status") return Status{};
    if (name == "snapshot") return read<Snapshot>(m);
    if (name == "upgrade") return read<Upgrade>(m);
    if (name == "check") return Check{};
    if (name == "verify") return read<Verify>(m);
    if (name == "recovery") return Recovery{recovery_from(m)};
    if (name == "actions") return Actions{actions_from(m)};
    if (name == "run") return read<Run>(m);
    if (name == "daemon") return read<Daemon>(m);
    if (name == "debug") return Debug{debug_from(m)};
    if (name == "validate") return read<ValidateArgs>(m);
    if (name == "self-update") return read<SelfUpdate>(m);
    if (name == "doctor-traefik") return read<DoctorTraefik>(m);
    if (name == "config") return ConfigArgs{config_from(m)};
    if (name == "template") return TemplateArgs{template_from(m)};
    if (name == "templates") return Templates{templates_from(m)};
    if (name == "apikey") return Apikey{apikey_from(m)};
    if (name == "env") return Env{env_from(m)};
    if (name == "v3") return V3{v3_from(m)};
    unrecognized(name);
}

bool take_verbose_arg(ap::Matches& root) {
    bool v = false;
    Reader(root).field(v, option("verbose"));
    return v;
}

OutputFormat take_output_arg(ap::Matches& root) {
    OutputFormat f = OutputFormat::human;
    Reader(root).field(f, option("output"));
    return f;
}

}  // namespace kl::cli
