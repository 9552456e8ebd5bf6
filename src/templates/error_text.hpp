#pragma once
// How template sources quote an error inside another message.

#include <string>

#include "core/error.hpp"

namespace kl::templates {

// The error's message and every cause on one line, joined by ": ".
inline std::string full_chain(const Error& error) {
    std::string out;
    for (const auto& message : error.chain()) {
        if (!out.empty()) out += ": ";
        out += message;
    }
    return out;
}

}  // namespace kl::templates
