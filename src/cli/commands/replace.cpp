#include "cli/commands/replace.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "adopt/deploy_child.hpp"
#include "adopt/replace_records.hpp"
#include "adopt/retention.hpp"
#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/terminal_safe.hpp"
#include "core/text_lines.hpp"
#include "core/utf8.hpp"
#include "docker/runtime.hpp"
#include "manifest/adoption_record.hpp"
#include "manifest/deploy_lock.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/paths.hpp"
#include "manifest/timestamps.hpp"
#include "output/envelope.hpp"
#include "output/output_error.hpp"
#include "playbook/executor_support.hpp"
#include "playbook/v3/template.hpp"
#include "playbook/v3/template_io.hpp"
#include "playbook/v3/validator/build_source.hpp"
#include "records/record.hpp"
#include "slots/coded_error.hpp"
#include "templates/sources.hpp"

namespace kl::cli {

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

KL_CLI_ARGS(PlanArgs);
KL_CLI_ARGS(CutArgs);
KL_CLI_ARGS(AlvoArgs);
KL_CLI_ARGS(FinalizeArgs);

namespace replace {

// The program's adoption area; `adopt` alone in kl::cli is the command.
namespace adopt = ::kl::adopt;

void define(argparse::Command& cmd) {
    cmd.long_about = with_examples(cmd.about,
                                   "kestrolane replace revert   --instance-uid app-001            # dry-run kestrolane "
                                   "replace revert   --instance-uid app-001 --apply kestrolane replace finalize "
                                   "--instance-uid app-001 --apply --yes",
                                   true);
}

namespace {

namespace fs = std::filesystem;
namespace v3 = playbook::v3;
using adopt::Retido;
using adopt::ReplaceOutcomeData;

// A failure this command reports in its own error envelope, then ends with
// exit status 1: a run whose envelope says it failed never ends as a success,
// or `replace cut --apply && replace finalize --apply --yes` would destroy the
// customer's container after a reversal that failed.
struct Coded {
    output::OutputError error;
    std::optional<ReplaceOutcomeData> data;  // an outcome that still tells what happened
};

[[noreturn]] void fail(std::string codigo, std::string message,
                       std::vector<std::pair<std::string, std::string>> details = {}) {
    throw Coded{slots::coded_error_details(codigo, message, details), std::nullopt};
}

// The command has no human text of its own: its envelopes are printed in
// every format, and the human format shows what the printer shows there.
Answer success(const char* command, const records::YamlValue& data) { return Answer::envelope(command, data); }

// A failure's outcome as the human format tells it: where the container
// was left and the steps that are left to the operator, under the
// envelope's own keys.
std::string outcome_text(const ReplaceOutcomeData& data) {
    std::string text = "desfecho: " + terminal_safe(data.desfecho) + "\n";
    if (data.motivo) text += "motivo: " + terminal_safe(*data.motivo) + "\n";
    if (data.removeria_sucessor) text += "removeria_sucessor: " + terminal_safe(*data.removeria_sucessor) + "\n";
    if (!data.passos_manuais.empty()) {
        text += "passos_manuais:\n";
        for (const std::string& step : data.passos_manuais) text += "  " + terminal_safe(step) + "\n";
    }
    return text;
}

// The failure's error envelope (with the outcome beside it when there is
// one); status 1. The human format, whose printer shows no envelope, adds
// on stderr the outcome, when there is one, and "Error: <message>": a run
// that fails says why, and what is left to do.
Answer coded_answer(const char* command, bool human, const Coded& failure) {
    Answer a = Answer::failure(command, failure.error, nullptr);
    a.envelope_only = true;
    if (failure.data) a.data = records::to_yaml_value(*failure.data);
    a.status = 1;
    if (human && failure.data) a.on_stderr(outcome_text(*failure.data), std::string::npos);
    if (human) a.on_stderr("Error: " + terminal_safe_lines(failure.error.message) + "\n", std::string::npos);
    return a;
}

template <class F>
Answer run_coded(Context& ctx, const char* command, F&& body) {
    Answer a;
    try {
        a = body();
    } catch (const Coded& failure) {
        a = coded_answer(command, ctx.format == output::OutputFormat::human, failure);
    }
    // An envelope that cannot be written ends the run with the write's own
    // error, as it stands.
    a.unprintable_context.clear();
    return a;
}

// Instance uids become path components under the home directory.
void check_instance_uid(const std::string& uid) {
    try {
        manifest::validate_uid(uid);
    } catch (const Error& e) {
        throw Error("uid inválido: " + e.message());
    }
}

// The instance's deploy lock; held by another run, the coded failure
// `instancia_travada` naming that run, before anything is changed.
manifest::DeployLock lock_for_replace(Context& ctx, const std::string& uid) {
    try {
        return manifest::DeployLock::acquire(ctx.roots.home, uid);
    } catch (const Error& e) {
        const std::string text = chain_text(e);
        if (text.rfind("instância travada", 0) == 0) fail("instancia_travada", text);
        throw;
    }
}

ReplaceOutcomeData outcome(std::string desfecho) {
    ReplaceOutcomeData data;
    data.desfecho = std::move(desfecho);
    return data;
}

v3::TemplateV3 load_template(Context& ctx, const std::string& species, const std::optional<fs::path>& dir) {
    const std::string text =
        kl::templates::load_template_local_or_remote(kl::templates::source_setup(ctx.roots), species, dir, false);
    return with_context(fmt::format("parse do template `{}`", species), [&] { return v3::read_template_text(text); });
}

// The template's image reference; throws "<prefix>: <what is missing>".
std::string template_image(const v3::TemplateV3& tpl, const std::string& prefix) {
    try {
        return validator::resolve_image_ref(tpl.image, std::nullopt);
    } catch (const Error& e) {
        throw Error(fmt::format("{}: {}", prefix, e.message()));
    }
}

// The container id the instance's deploy record names; none when there is
// no record, it cannot be read, or it names none.
std::optional<std::string> recorded_container_id(const fs::path& home, const std::string& uid) {
    try {
        auto record = manifest::DeployRecordStore(home).load(uid);
        return record ? record->container_id : std::nullopt;
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Whether the container holding the old name is this instance's: the deploy
// record names its id, or it carries the instance's uid label. Anything else
// is never removed.
bool successor_is_ours(Context& ctx, const std::string& uid, const std::string& name, const std::string& id) {
    if (recorded_container_id(ctx.roots.home, uid) == id) return true;
    auto run = ctx.docker->takeover_inspect_format(name, "{{.Id}}|{{index .Config.Labels \"qvr.labels/uid\"}}");
    return run.success() && kl::trimmed_output(run.out) == id + "|" + uid;
}

// How a cut records, in the instance's deploy record, the customer
// container it retained: its name and its full id.
std::string retained_side_effect_id(const std::string& name, const std::string& id) { return name + "@" + id; }

// Whether `name` is a container name of the instance `uid`, for the
// retention of the container `id`: its deploy names its container after the
// uid, its deploy record may name others (components) or record that a cut
// of the instance retained that very container under that name, and the
// container now holding the name may be its own.
bool names_instance_container(Context& ctx, const std::string& uid, const std::string& name, const std::string& id) {
    if (name == uid) return true;
    try {
        if (auto record = manifest::DeployRecordStore(ctx.roots.home).load(uid)) {
            for (const auto& [component, c] : record->components)
                if (c.container_name == name) return true;
            const manifest::SideEffectKindText retained(manifest::SideEffectKind::replace_retain);
            for (const auto& effect : record->side_effects)
                if (effect.kind == retained && effect.id == retained_side_effect_id(name, id)) return true;
        }
    } catch (const Error&) {
        // An unreadable record names nothing.
    }
    auto holder = adopt::inspect_container_state(*ctx.docker, name);
    return holder && successor_is_ours(ctx, uid, name, holder->id);
}

// A customer container of another name than the instance's carries nothing
// that ties it to the instance: the cut records the retention in the
// instance's deploy record (made for it when the instance has none yet)
// before the first change, where `revert` and `finalize` find it beside
// retido.json. Whether the deploy record was made here.
bool record_retention(Context& ctx, const CutArgs& args, const Retido& retido) {
    const manifest::DeployRecordStore store(ctx.roots.home);
    auto record = store.load(args.instance_uid);
    const bool made = !record;
    if (made) record = manifest::DeployRecord::create(args.instance_uid, args.species);
    store.record_side_effect(*record, manifest::SideEffectKind::replace_retain,
                             retained_side_effect_id(retido.nome_original, retido.id), false);
    return made;
}

// After a retention that was undone, a deploy record made only to hold it
// goes with it: the instance was never deployed.
void forget_made_record(Context& ctx, const std::string& uid) {
    const manifest::DeployRecordStore store(ctx.roots.home);
    for (const fs::path& file : {store.record_path(uid), manifest::saga_log_path(ctx.roots.home, uid)}) {
        std::error_code ec;
        fs::remove(file, ec);  // best effort: a leftover record only names a retention that was undone
    }
}

// The one command that gives the customer's container back after a cut that
// could not undo its retention: `replace revert` from the record that stays,
// which takes every record a cut writes (the container named after the
// instance, or its retention held in the instance's deploy record), from
// whatever step the retention stopped at.
std::string put_back_command(const CutArgs& args) {
    return fmt::format("kestrolane replace revert --instance-uid {} --apply", args.instance_uid);
}

// docker spells a container's name with one "/" before it (inspect's
// `.Name` is "/Web.1") and takes that spelling for the name in every
// command. The cut works with the name itself: the one its retained name is
// made from, that its record holds and that `revert` gives back.
std::string name_as_docker_reads(const std::string& given) {
    return given.size() > 1 && given[0] == '/' ? given.substr(1) : given;
}

fs::path own_executable_path() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw Error(ec.message()).context("descobrindo o próprio binário");
    return self;
}

Answer plan(Context& ctx, const PlanArgs& given) {
    PlanArgs args = given;
    args.antigo = name_as_docker_reads(given.antigo);
    auto old = adopt::inspect_container_state(*ctx.docker, args.antigo);
    if (!old) fail("container_nao_encontrado", fmt::format("`{}` não existe neste host", args.antigo));
    const v3::TemplateV3 tpl = load_template(ctx, args.species, args.templates_dir);
    adopt::ReplacePlanData data;
    std::uint64_t interval = 10, timeout = 5, start_period = 0, retries = 3;
    if (!tpl.healthcheck) {
        data.avisos.push_back(fmt::format(
            "template `{}` não declara healthcheck: a estimativa usa os defaults do Docker, e o corte não terá como "
            "provar que o novo ficou saudável",
            args.species));
    } else {
        const v3::Healthcheck& h = *tpl.healthcheck;
        if (h.interval) interval = playbook::parse_playbook_duration_secs(*h.interval);
        if (h.timeout) timeout = playbook::parse_playbook_duration_secs(*h.timeout);
        if (h.start_period) start_period = playbook::parse_playbook_duration_secs(*h.start_period);
        if (h.retries) retries = *h.retries;
    }
    data.imagem = template_image(tpl, fmt::format("resolvendo a imagem de `{}`", args.species));
    data.imagem_local = adopt::image_present(*ctx.docker, data.imagem);
    if (!data.imagem_local)
        data.avisos.push_back(fmt::format(
            "imagem `{}` não está no host: o pull roda ANTES do stop, fora da janela, mas a duração dele é "
            "desconhecida",
            data.imagem));
    data.janela.pull_s = data.imagem_local ? std::optional<std::uint64_t>(0) : std::nullopt;
    data.janela.stop_s = 10;
    data.janela.start_period_s = start_period;
    data.janela.health_budget_s = retries * (interval + timeout);
    data.janela.total_s = start_period + data.janela.health_budget_s + 10;
    data.pull_fora_da_janela = true;
    data.antigo = {old->id, args.antigo, old->restart_policy, old->running};
    return success("replace plan", records::to_yaml_value(data));
}

// After a failed deploy child: the old container back under its name, or
// the reason it could not be.
Answer automatic_reversal(Context& ctx, const CutArgs& args, const Retido& retido, const std::string& message,
                          const std::string& motivo, std::optional<adopt::ReplaceFailure> falha) {
    auto occupant = adopt::inspect_container_state(*ctx.docker, retido.nome_original);
    std::optional<std::string> successor;
    ReplaceOutcomeData data;
    data.motivo = motivo;
    data.falha = std::move(falha);
    adopt::RevertProgress done;
    try {
        if (occupant) {
            if (!successor_is_ours(ctx, args.instance_uid, retido.nome_original, occupant->id))
                throw Error(fmt::format("`{}` está ocupado por {}, que este corte não criou — não se remove o que não "
                                        "se criou",
                                        retido.nome_original, occupant->id));
            successor = occupant->id;
        }
        adopt::revert_retention(*ctx.docker, retido, successor, &done);
    } catch (const Error& e) {
        data.desfecho = "reversao_falhou";
        data.retido = adopt::shown(retido);
        data.removeria_sucessor = successor;
        data.passos_manuais = adopt::remaining_revert_steps(retido, successor, true, done);
        throw Coded{output::OutputError::make(output::ErrorCode::InternalError,
                                              fmt::format("{}: {}", message, chain_text(e)))
                        .with_detail("codigo", "reversao_falhou"),
                    std::move(data)};
    }
    adopt::remove_retention_record(ctx.roots.home, args.instance_uid);
    data.desfecho = "revertido";
    data.removeria_sucessor = successor;
    // The envelope tells what was undone; the exit status that the
    // replacement did not happen, so `replace cut … && <next step>` stops
    // here. The human format, whose printer shows no envelope, says why.
    Answer a = success("replace cut", records::to_yaml_value(data));
    a.status = 1;
    if (ctx.format == output::OutputFormat::human)
        a.on_stderr("Error: " + terminal_safe_lines(message) + "\n", std::string::npos);
    return a;
}

Answer cut(Context& ctx, const CutArgs& given) {
    CutArgs args = given;
    args.antigo = name_as_docker_reads(given.antigo);
    if (args.volume != "parar_e_adotar" && args.volume != "sem_volume")
        fail("volume_modo_invalido", fmt::format("modo `{}`: só `parar_e_adotar` ou `sem_volume`", args.volume));
    check_instance_uid(args.instance_uid);
    auto old = adopt::inspect_container_state(*ctx.docker, args.antigo);
    if (!old) fail("container_nao_encontrado", fmt::format("`{}` não existe", args.antigo));
    if (old->id != args.antigo_id)
        fail("container_mudou", fmt::format("`{}` hoje é {}, autorizado {}", args.antigo, old->id, args.antigo_id),
             {{"esperado", args.antigo_id}, {"encontrado", old->id}});
    if (!args.apply) return success("replace cut", records::to_yaml_value(outcome("plano")));

    const v3::TemplateV3 tpl = load_template(ctx, args.species, args.templates_dir);
    const std::string image = template_image(tpl, "resolvendo a imagem");
    if (!adopt::image_present(*ctx.docker, image)) {
        try {
            adopt::pull_image(*ctx.docker, image);
        } catch (const Error& e) {
            fail("pull_falhou", chain_text(e));
        }
    }
    // The instance is held from before the first change to the end of the
    // reversal: a deploy, revert or other cut started meanwhile is refused,
    // while this cut's own deploy child runs under the same lock.
    const auto lock = lock_for_replace(ctx, args.instance_uid);
    auto retention_failed = [](const Error& e) {
        const std::string text = chain_text(e);
        fail(text.find("retido_ja_existe") != std::string::npos  ? "retido_ja_existe"
             : text.find("container_mudou") != std::string::npos ? "container_mudou"
                                                                  : "retencao_falhou",
             text);
    };
    // The host is asked first: a retained container still there refuses
    // the cut in its own name.
    Retido retido;
    try {
        retido = adopt::prepare_retention(*ctx.docker, args.antigo, args.antigo_id,
                                          manifest::record_timestamp(ctx.clock()));
    } catch (const Error& e) {
        retention_failed(e);
    }
    // A record left by an earlier cut (killed, or kept until finalize, its
    // container gone or back under its own name) still holds what its
    // reversal needs: it is never overwritten.
    if (auto earlier = adopt::load_retention_record(ctx.roots.home, args.instance_uid))
        fail("retido_ja_existe",
             fmt::format("retido_ja_existe: `{}` tem retenção registrada de `{}` — finalize ou reverta a retenção "
                         "anterior antes",
                         args.instance_uid, earlier->nome_retido));
    // Written before the first change: a cut killed at any later point
    // leaves what `replace revert` puts back.
    const bool made_record = args.antigo != args.instance_uid && record_retention(ctx, args, retido);
    adopt::save_retention_record(ctx.roots.home, args.instance_uid, retido);
    try {
        adopt::retain(*ctx.docker, retido, ctx.waits.stop_margin);
    } catch (const Error& e) {
        if (!e.payload<adopt::RetentionLeft>()) {
            // The container was seen back as it was: nothing is left to revert.
            adopt::remove_retention_record(ctx.roots.home, args.instance_uid);
            if (made_record) forget_made_record(ctx, args.instance_uid);
            retention_failed(e);
        }
        // Not seen back: the record stays, and the operator is told how
        // the container is put back.
        retention_failed(Error(fmt::format("{} — para repor: {}", chain_text(e), put_back_command(args))));
    }

    adopt::DeployChild child;
    child.executable = own_executable_path();
    child.species = args.species;
    child.instance_uid = args.instance_uid;
    child.templates_dir = args.templates_dir;
    child.inputs = adopt::split_inputs(args.input);
    child.window_seconds = args.janela;
    child.lock_descriptor = lock.descriptor();
    const adopt::DeployRun run = adopt::run_deploy_child(child);
    if (const auto* ok = std::get_if<adopt::DeploySucceeded>(&run)) {
        ReplaceOutcomeData data = outcome("ok");
        data.motivo = fmt::format("saudavel_em_{}s", ok->seconds);
        data.retido = adopt::shown(retido);
        return success("replace cut", records::to_yaml_value(data));
    }
    if (std::holds_alternative<adopt::DeployTimedOut>(run))
        return automatic_reversal(ctx, args, retido, fmt::format("o novo não ficou saudável em {}s", args.janela),
                                  "janela_estourada", std::nullopt);
    const auto& failed = std::get<adopt::DeployFailed>(run);
    std::string last_line;
    {
        std::string output = failed.output;
        while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
        const std::size_t nl = output.rfind('\n');
        last_line = nl == std::string::npos ? output : output.substr(nl + 1);
    }
    return automatic_reversal(ctx, args, retido, fmt::format("deploy falhou em {}s: {}", failed.seconds, last_line),
                              "health_falhou", adopt::summarize_deploy_output(failed.output));
}

Retido load_retido(Context& ctx, const std::string& uid) {
    check_instance_uid(uid);
    auto retido = adopt::load_retention_record(ctx.roots.home, uid);
    if (!retido) fail("sem_retido", fmt::format("nenhuma retenção registrada para `{}`", uid));
    // A retention only ever renames a container to its own name with the
    // suffix, and records its full id: a record naming anything else was not
    // written by a cut, and nothing is done after it.
    const fs::path path = adopt::retention_record_path(ctx.roots.home, uid);
    auto refuse = [&](std::string_view field, const std::string& why) {
        fail("retido_invalido", fmt::format("registro {} recusado: o campo `{}` {}; nada foi alterado",
                                            path.string(), field, why),
             {{"campo", std::string(field)}});
    };
    if (retido->nome_original.empty() || !kl::is_safe_component(retido->nome_original))
        refuse("nome_original", fmt::format("não é um nome de container (`{}`)", terminal_safe(retido->nome_original)));
    if (retido->nome_retido != retido->nome_original + std::string(adopt::kRetainedSuffix))
        refuse("nome_retido", fmt::format("é `{}`, não `{}{}`", terminal_safe(retido->nome_retido),
                                          terminal_safe(retido->nome_original), adopt::kRetainedSuffix));
    if (retido->id.size() != 64 ||
        retido->id.find_first_not_of("0123456789abcdef") != std::string::npos)
        refuse("id", fmt::format("não é o id completo de um container (`{}`)", terminal_safe(retido->id)));
    // The customer's container carries none of this program's labels, so
    // what ties it to the instance is the name it was retained from: the
    // name the instance's deploy gives its container (its uid), one its
    // deploy record names or records a cut of retaining this very container
    // under, or the name its successor, labelled with the instance's uid or
    // named by id in the deploy record, now holds. A record naming another
    // tenant's container, however real the retained name and id, is refused
    // before anything is renamed, started or removed.
    if (!names_instance_container(ctx, uid, retido->nome_original, retido->id))
        refuse("nome_original",
               fmt::format("nomeia `{}`, que não é o container da instância `{}` (nem o nome que o deploy dela dá, nem "
                           "um que o deploy-record dela nomeia, nem o de um sucessor com os labels dela)",
                           terminal_safe(retido->nome_original), uid));
    return *retido;
}

// Whether the recorded container still carries the retained name: true
// when it does, false when it is back under its own name (a cut killed
// before its rename, or a reversal killed after it); else a coded failure.
bool check_retention_state(Context& ctx, const Retido& retido) {
    auto held = adopt::inspect_container_state(*ctx.docker, retido.nome_retido);
    if (!held) {
        auto back = adopt::inspect_container_state(*ctx.docker, retido.nome_original);
        if (back && back->id == retido.id) return false;
    }
    if (!held) fail("sem_retido", fmt::format("`{}` não está mais no host", retido.nome_retido));
    if (held->id != retido.id)
        fail("container_mudou",
             fmt::format("`{}` hoje é {}, o registro aponta para {}", retido.nome_retido, held->id, retido.id),
             {{"esperado", retido.id}, {"encontrado", held->id}});
    return true;
}

Answer revert(Context& ctx, const AlvoArgs& args) {
    const Retido retido = load_retido(ctx, args.instance_uid);
    // A deploy child that outlived a killed cut still holds the instance:
    // it would remove by name what it created while the old container
    // comes back, so the reversal waits for it to end.
    const auto lock = lock_for_replace(ctx, args.instance_uid);
    const bool renamed = check_retention_state(ctx, retido);
    auto occupant = renamed ? adopt::inspect_container_state(*ctx.docker, retido.nome_original) : std::nullopt;
    std::optional<std::string> successor;
    if (occupant) {
        if (!successor_is_ours(ctx, args.instance_uid, retido.nome_original, occupant->id))
            fail("nome_ocupado_por_estranho",
                 fmt::format("`{}` está ocupado por {}, que este corte não criou — não se remove o que não se criou",
                             retido.nome_original, occupant->id),
                 {{"ocupante_id", occupant->id}});
        successor = occupant->id;
    }
    ReplaceOutcomeData data;
    data.retido = adopt::shown(retido);
    data.removeria_sucessor = successor;
    if (!args.apply) {
        data.desfecho = "plano";
        data.passos_manuais = adopt::manual_revert_steps(retido, successor, renamed);
        return success("replace revert", records::to_yaml_value(data));
    }
    adopt::RevertProgress done;
    try {
        adopt::revert_retention(*ctx.docker, retido, successor, &done);
    } catch (const Error& e) {
        data.desfecho = "reversao_falhou";
        data.motivo = "erro_no_passo";
        data.passos_manuais = adopt::remaining_revert_steps(retido, successor, renamed, done);
        throw Coded{output::OutputError::make(output::ErrorCode::InternalError, chain_text(e))
                        .with_detail("codigo", "reversao_falhou"),
                    std::move(data)};
    }
    adopt::remove_retention_record(ctx.roots.home, args.instance_uid);
    data.desfecho = "revertido";
    data.motivo = "pedido_do_operador";
    return success("replace revert", records::to_yaml_value(data));
}

Answer finalize(Context& ctx, const FinalizeArgs& args) {
    const Retido retido = load_retido(ctx, args.alvo.instance_uid);
    ReplaceOutcomeData data;
    data.retido = adopt::shown(retido);
    auto volumes = ctx.docker->takeover_inspect_format(
        retido.nome_retido, "{{range .Mounts}}{{if eq .Type \"volume\"}}{{.Name}}\n{{end}}{{end}}");
    if (volumes.success())
        for (const std::string& line : split_lines(utf8_lossy(volumes.out)))
            if (std::string name(trim_unicode_whitespace(line)); !name.empty())
                data.volumes_preservados.push_back(std::move(name));
    if (!args.alvo.apply || !args.yes) {
        data.desfecho = "plano";
        return success("replace finalize", records::to_yaml_value(data));
    }
    // Not while a cut or a revert of the instance is under way.
    const auto lock = lock_for_replace(ctx, args.alvo.instance_uid);
    // Only the container this retention recorded is destroyed, never
    // whatever holds its name now. When nothing holds it, the container is
    // gone already (removed by hand): the retention ends with its record,
    // which would otherwise refuse every later cut of the instance.
    if (auto held = adopt::inspect_container_state(*ctx.docker, retido.nome_retido)) {
        if (held->id != retido.id)
            fail("container_mudou",
                 fmt::format("`{}` hoje é {}, o registro aponta para {}", retido.nome_retido, held->id, retido.id),
                 {{"esperado", retido.id}, {"encontrado", held->id}});
        adopt::docker_step("rm do retido", [&] { return ctx.docker->takeover_remove(retido.id); });
    }
    adopt::remove_retention_record(ctx.roots.home, args.alvo.instance_uid);
    data.desfecho = "ok";
    return success("replace finalize", records::to_yaml_value(data));
}

}  // namespace

Answer run_plan(Context& ctx, const PlanArgs& args) {
    return run_coded(ctx, "replace plan", [&] { return plan(ctx, args); });
}

Answer run_cut(Context& ctx, const CutArgs& args) {
    return run_coded(ctx, "replace cut", [&] { return cut(ctx, args); });
}

Answer run_revert(Context& ctx, const AlvoArgs& args) {
    return run_coded(ctx, "replace revert", [&] { return revert(ctx, args); });
}

Answer run_finalize(Context& ctx, const FinalizeArgs& args) {
    return run_coded(ctx, "replace finalize", [&] { return finalize(ctx, args); });
}

}  // namespace replace

}  // namespace kl::cli
