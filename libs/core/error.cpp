/*
 * Turns an Error's message chain into text, and a caught exception into an Error. The report
 * escapes each message for the terminal, while chain_text joins them unescaped. Both need a chain
 * with at least one message.
 */
#include "core/error.hpp"

#include <fmt/core.h>

#include "core/terminal_safe.hpp"

namespace kl {

namespace {

// A message's own lines, each escaped for the terminal: messages carry
// typed input, file contents and server replies.
void append_indented(std::string& out, const std::string& message, const std::string& indent) {
    const std::string text = terminal_safe_lines(message);
    std::size_t start = 0;
    bool first = true;
    while (true) {
        auto nl = text.find('\n', start);
        // The caller has already written the first line's prefix, so only later lines are
        // indented.
        if (!first) out += indent;
        out.append(text, start, nl == std::string::npos ? std::string::npos : nl - start);
        out += '\n';
        if (nl == std::string::npos) break;
        start = nl + 1;
        first = false;
    }
}

}  // namespace

std::string format_error_report(const Error& err) {
    const auto& chain = err.chain();
    std::string out = "Error: ";
    append_indented(out, chain.front(), "");
    if (chain.size() == 1) return out;
    out += "\nCaused by:\n";
    if (chain.size() == 2) {
        out += "    ";
        append_indented(out, chain[1], "    ");
        return out;
    }
    for (std::size_t i = 1; i < chain.size(); ++i) {
        // Causes count from 0; five columns plus ": " match the seven-space indent of continuation
        // lines.
        out += fmt::format("{:>5}: ", i - 1);
        append_indented(out, chain[i], "       ");
    }
    return out;
}

std::string chain_text(const Error& err) {
    const auto& chain = err.chain();
    std::string out = chain.front();
    for (std::size_t i = 1; i < chain.size(); ++i) out += ": " + chain[i];
    return out;
}

Error to_error(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const Error& e) {
        // Caught ahead of std::exception, its base, whose handler would keep only the outermost
        // message and drop the causes and payload.
        return e;
    } catch (const std::exception& e) {
        return Error(e.what());
    } catch (...) {
        return Error("unknown error");
    }
}

}  // namespace kl
