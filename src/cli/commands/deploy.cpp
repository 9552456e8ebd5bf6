/*
 * Declares the options of the deploy command and hands the parsed arguments to the deploy
 * pipeline. fields() ties each option to a member of DeployArgs, define() registers them with
 * their help, and run() settles the output format, builds a host from the context and calls
 * run_deploy. No deploy rule is enforced here: the help describes what the pipeline does with the
 * flags, so a change of behaviour there has to be matched in these texts. deploy_host dereferences
 * ctx.docker, which must therefore be set before run() is called.
 */
#include "cli/commands/deploy.hpp"

#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/context.hpp"
#include "deploy/deploy_host.hpp"
#include "deploy/pipeline/pipeline.hpp"

namespace kl::cli {

// Option ids are written with underscores, while the help texts name the flags with dashes, as in
// dry_run and `--dry-run`. Calls such as conflicts() take the id form, so renaming an option means
// changing the ids that refer to it as well as the help that mentions it.
template <class B>
void fields(B& b, DeployArgs& r) {
    b.field(r.species, option("species").with_help("Template species to deploy"));
    b.field(r.instance_uid,
            option("instance_uid")
                .with_help("Unique instance UID (e.g. `wordpress-blog-001`). Used for the container name, secret "
                           "persistence path, and Traefik router prefix"));
    b.field(r.profile, option("profile").with_help("Profile name to apply (when defined in `profiles:`)"));
    // The help promises a repeatable KEY=VALUE form, the same shape that need uses further down
    // with alias and uid. Which inputs a template accepts is not checked at this point, because
    // fields() sees no template.
    b.field(r.input, option("input").with_help("Repeatable input override, parsed `KEY=VALUE`"));
    b.field(r.variant, option("variant").with_help("Variant id (when the template uses `image.variants`)"));
    // The default is given as text, as it would be typed on the command line, so it has to stay a
    // value the option accepts. The same holds for "stable" and "human" below.
    b.field(r.source, option("source").with_default("local").with_help("Source for the template payload"));
    // The channel help comes from shared definitions, with the command name passed in for the long
    // form. Wording meant for every user of those definitions belongs there, not here.
    b.field(r.channel,
            option("channel").with_default("stable").with_help(kChannelHelp).with_long_help(channel_long_help("deploy")));
    b.field(r.templates_dir, option("templates_dir").with_help("Override the local templates root"));
    // The conflict is declared on both options, so each one's definition shows it. It rules out
    // giving the two together, but not leaving both out: then both keep their unset value, and the
    // help promises the dry-run behaviour for that case.
    b.field(r.dry_run,
            option("dry_run")
                .conflicts("apply")
                .with_help("Print the rendered spec + the synthesized docker command, but never spawn anything. This "
                           "is the **default** behaviour — passing `--dry-run` explicitly is supported for callers "
                           "that want to make the intent loud. Mutually exclusive with `--apply`"));
    // This is the flag that asks for real changes on the host. Several options below are
    // documented by reference to it, so their help has to be revisited if its meaning changes.
    b.field(r.apply,
            option("apply")
                .conflicts("dry_run")
                .with_help("**Actually deploy.** Spawns `docker run`, executes `lifecycle.pre_deploy` / "
                           "`lifecycle.post_deploy` hooks, and runs the asset-dispatcher `provision()` pipeline for "
                           "every `needs[]` entry with an `on_provision` function. Without this flag the handler "
                           "stays safe and prints the spec only — so the default is the same as `--dry-run`. "
                           "Mutually exclusive with `--dry-run`"));
    // The opening text is kept in a local because it serves twice, as the short help and as the
    // first paragraph of the long help. It ends without a full stop since the long form continues
    // with ".\n\n"; adding one here would print two. The locals for the options below follow the
    // same pattern.
    const std::string offline =
        "Skip the network when resolving asset templates for `needs[]` dispatch. The fetcher serves the on-disk "
        "cache or errors with `no cached copy and offline`. Compatible with `--apply` (real deploys from an "
        "air-gapped sandbox use this) and the default dry-run mode (smoke tests pin to a known-good cache without "
        "a working catalog)";
    // The flag is independent of apply and dry_run: no conflict is declared, and the help
    // describes a use with either mode.
    b.field(r.offline,
            option("offline").with_help(offline).with_long_help(
                offline +
                ".\n\n`--templates-dir` already wins over the cache and the network for the consumer template; "
                "`--offline` extends the same guarantee to the asset templates fetched during `needs[]` "
                "provisioning. A test that cut off outbound network access for the consumer therefore no longer "
                "needs `KESTROLANE_CATALOG_URL` pointed at an unreachable local address to keep the dispatcher from "
                "reaching out."));
    // The singleton rule in this text means that the species doubles as the instance uid: a
    // missing `mariadb` asset is deployed under the uid `mariadb`, which is also the name the long
    // help tells the operator to pass to `docker logs`.
    const std::string provision =
        "When a `needs[]` entry resolves to no running asset, auto-provision the first option in the need's "
        "`options:` list by recursively invoking the deploy pipeline with synthetic args. The asset is deployed as "
        "a singleton (instance_uid == species, e.g. `mariadb`) on the same profile + offline mode as the original "
        "deploy, with inputs derived from the consumer's `per_instance` block (e.g. `MARIADB_DATABASE` resolves "
        "from `per_instance.database`). Secrets fall through to the asset template's declared providers "
        "(typically `local` + `random`, so they auto-generate)";
    // No dependency on apply is declared here, so the flag is accepted without it and the help has
    // to say that it then does nothing. The one-level limit on recursion is likewise documented
    // here but has to be kept by the pipeline, which receives the flag as part of DeployArgs.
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
    // First of four overrides, each bound to its own field and free of conflicts with the others.
    // They can be combined, and giving one does not set another, so the operator acknowledges each
    // risk separately. Folding them into a single force flag would lose that distinction.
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
    // The two comparisons named here differ. Bind paths are compared as trees, so /srv/db and
    // /srv/db/data would overlap, while named volumes have to match exactly, so db and db2 would
    // not.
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
    // The long help separates reporting from fixing: the flag lets the preflight finding pass as
    // overridden, yet `docker run` can still fail on the taken port. Keep that distinction when
    // editing, since an operator could otherwise expect the port to be freed.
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
    // Two conditions have to hold together for the finding this flag covers: no local image and no
    // reachable registry. An image that is present locally does not need the override even when
    // the registry is down.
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
    // A pin such as database=mysql_dev can be checked only against the running containers, and
    // fields() has no access to Docker. A wrong uid is therefore a matter for the pipeline and not
    // a parse error raised by this definition. The help also fixes the precedence: a flag given
    // now wins over a stored pin, and a stored pin wins over automatic selection.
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
    // The long help is written out in full here instead of extending a shared local. The default
    // "human" also has a role in run(): effective_format reads it as no local choice, so changing
    // this default would stop the global format from being inherited.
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

// Comes after the fields() template for the same type; define() then refers to that type through
// define_args<DeployArgs>.
KL_CLI_ARGS(DeployArgs);

namespace deploy {

void define(argparse::Command& cmd) {
    define_args<DeployArgs>(cmd);
    // The long text is built from cmd.about as it stands at this moment, so the caller has to set
    // the short text first. The examples show the same deploy twice, as a dry run and as a real
    // one.
    cmd.long_about = with_examples(cmd.about, "kestrolane deploy --species memos --instance-uid memos-001 --dry-run "
                                              "kestrolane deploy --species memos --instance-uid memos-001 --apply");
}

Answer run(Context& ctx, const DeployArgs& args) {
    // args is const, so the resolved format goes into a copy. The pipeline receives this copy and
    // sees one final format, without having to know about the global option.
    DeployArgs run_args = args;
    run_args.output_format = effective_format(args.output_format, ctx.format);
    ::kl::deploy::DeployHost host = deploy_host(ctx);
    ::kl::deploy::run_deploy(run_args, host);
    // Reached only when run_deploy returns; an exception from it passes straight through to the
    // caller. The answer carries no payload or text from here.
    return Answer::shown();
}

::kl::deploy::DeployHost deploy_host(Context& ctx) {
    ::kl::deploy::DeployHost host = ::kl::deploy::system_deploy_host(*ctx.docker, ctx.roots);
    // These assignments follow the call to system_deploy_host, so the context's error output,
    // waits and clock take the place of whatever the host came with. Code that supplies its own
    // context thereby controls them for the deploy too.
    host.err = ctx.err;
    host.waits = ctx.waits;
    // The init-capture copies the clock, so the lambda holds no reference to ctx. The explicit
    // cast is needed because the chrono library does not implicitly convert to a coarser tick: if
    // ctx.clock counted nanoseconds and system_clock microseconds, 1500 ns would become 1 µs, the
    // remainder being dropped.
    host.clock = [clock = ctx.clock] { return std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock()); };
    return host;
}

// Merges the command's own format with the global one, the local choice winning. jsonl with a
// global json stays jsonl, human with a global yaml gives yaml, and human with human stays human.
DeployOutputFormat effective_format(DeployOutputFormat own, OutputFormat global) {
    // human is also the option's default, so it counts as no local choice. jsonl can come only
    // from this line, since the global switch below has no case for it.
    if (own != DeployOutputFormat::human) return own;
    // There is no default label, so compilers that check enum switches can point out a global
    // format added later without a mapping here.
    switch (global) {
        case OutputFormat::json: return DeployOutputFormat::json;
        case OutputFormat::yaml: return DeployOutputFormat::yaml;
        case OutputFormat::human: break;
    }
    // Serves the global human case and also keeps the function returning a value if no case
    // matches.
    return DeployOutputFormat::human;
}

}  // namespace deploy

}  // namespace kl::cli
