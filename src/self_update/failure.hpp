#pragma once
// A failure that self-update reports before it fails: with --json the
// "failed" report carries its text, then the command fails with that text.

#include <string>

#include "core/error.hpp"

namespace kl::self_update {

struct ReportedFailure {};

[[noreturn]] void fail_reported(std::string text);

// "Verificação de assinatura falhou: {why}", logged at error and reported.
[[noreturn]] void refuse_signature(const std::string& why);

inline bool is_reported(const kl::Error& e) { return e.payload<ReportedFailure>() != nullptr; }

}  // namespace kl::self_update
