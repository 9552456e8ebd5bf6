#pragma once
// Turning an operator command's run declaration and its checked values into
// the exact argument vector and standard input it runs with. The operator's
// data reaches the command only as whole argument elements, as input lines
// without line breaks, or Base64-encoded inside typed script markers that the
// database decodes itself; a declared option fragment is the only road by
// which a choice becomes command text.

#include <optional>
#include <string>
#include <vector>

#include "playbook/v3/actions.hpp"
#include "slots/values.hpp"

namespace kl::slots {

struct SlotInvocation {
    std::vector<std::string> argv;     // never empty
    std::optional<std::string> stdin;  // absent when the command declares none
    bool operator==(const SlotInvocation&) const = default;
};

// The fragment a value contributes. Throws kl::Error for a plain text and
// for a chosen option that declares no fragment.
std::string option_fragment(const SlotValue& value, const std::string& param);

// "script de stdin sem `engine`".
std::string stdin_engine_missing();

// Throws kl::Error with the first problem met.
SlotInvocation assemble_slot_invocation(const playbook::v3::RunSpec& run, const SlotValues& values);

}  // namespace kl::slots
