#include "cli/commands/apikey.hpp"

#include "cli/arguments.hpp"

namespace kl::cli {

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

KL_CLI_ARGS(apikey::ListArgs);
KL_CLI_ARGS(CreateArgs);
KL_CLI_ARGS(ShowArgs);
KL_CLI_ARGS(RotateArgs);
KL_CLI_ARGS(RevokeArgs);

}  // namespace kl::cli
