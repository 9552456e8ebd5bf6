#pragma once
// How template sources quote an error inside another message.

#include <string>

#include "core/error.hpp"
#include "core/fault.hpp"
#include "core/files.hpp"

namespace kl::templates {

// A file operation's failure as the I/O error alone, in the platform's
// words ("Permission denied (os error 13)"), as every other I/O error of
// the template sources reads: never the step, nor the name of the
// temporary file a write went through. Any other error as it is.
inline Error io_cause(const Error& error) {
    const FileFailure* failed = error.payload<FileFailure>();
    if (failed && failed->error != 0) return Error(io_error_text(failed->error));
    return file_cause(error);
}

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
