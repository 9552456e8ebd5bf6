// The field tables of the build section.

#include "playbook/v3/detail/codecs.hpp"

namespace kl::playbook::v3 {

// Neither key has with_default, unlike dockerfile and always in Build.
KL_DEFINE_RECORD(GitSource, "GitSource",
    KL_FIELD("repo", repo),
    KL_FIELD("ref", ref),
    KL_REJECT_UNKNOWN);

// The table sets no rule between context and git, so on its own it accepts both.
KL_DEFINE_RECORD(Build, "Build",
    KL_FIELD("context", context).omit_if_absent(),
    KL_FIELD("git", git).omit_if_absent(),
    KL_FIELD("dockerfile", dockerfile).with_default(),
    KL_FIELD("args", args).with_default().omit_if_empty(),
    KL_FIELD("target", target).omit_if_absent(),
    KL_FIELD("always", always).with_default(),
    KL_REJECT_UNKNOWN);

}  // namespace kl::playbook::v3
