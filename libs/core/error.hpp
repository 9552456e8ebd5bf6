#pragma once
// The program's one error type: a chain of context messages, outermost first,
// optionally carrying one typed payload (for example an output error code)
// that callers further up can take back out by type.

#include <any>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace kl {

class Error : public std::exception {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // An error that carries a typed value (e.g. kl::output::OutputError).
    template <class T>
    static Error with_payload(std::string message, T payload) {
        Error e(std::move(message));
        e.payload_ = std::move(payload);
        return e;
    }

    // Adds an outer message: what the caller was doing when this failed.
    Error& context(std::string message) & {
        chain_.insert(chain_.begin(), std::move(message));
        return *this;
    }
    Error&& context(std::string message) && {
        chain_.insert(chain_.begin(), std::move(message));
        return std::move(*this);
    }

    const char* what() const noexcept override { return chain_.front().c_str(); }
    const std::string& message() const { return chain_.front(); }
    // Outermost first; element 0 is the message, the rest are its causes.
    const std::vector<std::string>& chain() const { return chain_; }
    // The innermost message: the root cause.
    const std::string& root_cause() const { return chain_.back(); }

    template <class T>
    const T* payload() const {
        return std::any_cast<T>(&payload_);
    }

private:
    std::vector<std::string> chain_;
    std::any payload_;
};

// The process-entry report: "Error: msg", then a "Caused by:" block with the
// causes indented (one cause) or numbered (several). Each line of every
// message is shown as `terminal_safe` shows it.
std::string format_error_report(const Error& err);

// The whole chain on one line: the message, then each cause after ": ".
std::string chain_text(const Error& err);

// Turns whatever was thrown into a kl::Error (the message of a foreign
// exception becomes the single message of the chain).
Error to_error(std::exception_ptr ep);

// Runs `fn` and, if it throws, adds `message` as the outer context.
template <class F>
decltype(auto) with_context(std::string message, F&& fn) {
    try {
        return std::forward<F>(fn)();
    } catch (Error& e) {
        e.context(std::move(message));
        throw;
    } catch (const std::exception& e) {
        throw Error(e.what()).context(std::move(message));
    }
}

}  // namespace kl
