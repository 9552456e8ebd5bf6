#pragma once
// Small pieces shared by the Docker back-ends: their loggers, decoding of
// captured output, and the checks every name and image passes before it
// reaches a command line or a request path.

#include <exception>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace spdlog {
class logger;
}

namespace kl::docker {

// The logger of one target (e.g. "kestrolane::docker::api"): the one
// registered under that name when the logging set-up made one, else the
// default logger.
spdlog::logger& log_for(const std::string& target);

inline const std::string kApiTarget = "kestrolane::docker::api";
inline const std::string kCliTarget = "kestrolane::docker::cli";

// Captured bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string decode_utf8(std::string_view bytes);
// `s` without leading and trailing ASCII white space, as an owned text.
std::string trim(std::string_view s);

// The labels of a listing line as `docker ps` prints them ("k=v,k2=v2"):
// split at every ",", each piece cut at its first "=" into a key and a value,
// both trimmed; pieces without "=" skipped, a later key replacing an earlier
// one. A value that itself holds "," is cut there: the text cannot tell it
// apart. Both back-ends read a listing's labels this way, so that one host
// gives one answer whichever of them asked.
std::map<std::string, std::string> parse_label_list(std::string_view text);
// The same pieces untrimmed, in order, each as its key and value.
void for_each_label_piece(std::string_view text,
                          const std::function<void(std::string_view key, std::string_view value)>& visit);

// A restart's refusal of the container Docker was asked for by `id`, its
// words naming the container `asked_as` instead, as the engine names it
// after what `docker restart <asked_as>` sent ("Cannot restart container
// <asked_as>: ..."). Any other text is returned unchanged.
std::string restart_refusal_asked_as(std::string refusal, const std::string& id, const std::string& asked_as);

// The arguments joined by single blanks, as the log shows a docker command.
std::string joined_args(const std::vector<std::string>& args);

// The payload of the error require_name throws: the program refused the
// name itself, before any docker was started or the engine asked, so the
// error is that refusal and never a docker that could not be started.
struct RefusedName {};
bool is_refused_name(const kl::Error& error);

// Throws kl::Error (with RefusedName) naming `what` when `value` is empty
// or begins with "-" (a command line would read it as an option). An
// empty container, network or volume name, or an empty image, is refused
// in docker's own words for it ("invalid container name or ID: value is
// empty", "invalid reference format"), as both back-ends answer alike.
const std::string& require_name(const std::string& value, std::string_view what);
// Whether a probe may ask about `name` at all: the same rule, as a question
// (a name read from a file that could not be asked about is "unknown").
bool is_probe_name(std::string_view name);

// Throws kl::Error naming the variable, never its value, when one variable
// of a container's environment cannot reach the container's process as it
// stands: a name that is empty, holds "=" or NUL or is not UTF-8 text; a
// value that holds NUL or is not UTF-8 text; a variable longer than a
// process environment carries one (the kernel takes at most 32 pages, its
// "=" and final NUL included). Both back-ends refuse the same, before
// anything is sent.
void check_environment_variable(const std::string& name, const std::string& value);
// Every variable of `env` (name and value pairs) so checked, in order.
template <class Pairs>
void check_environment(const Pairs& env) {
    for (const auto& [name, value] : env) check_environment_variable(name, value);
}
// Whether `text` is an IPv4 or IPv6 address written as a literal (no name,
// no brackets, no zone), the only host address Docker publishes a port on.
bool is_ip_literal(std::string_view text);
// Throws kl::Error "invalid IP address: <address>", as `docker run` words
// it, unless `address` is an IP literal.
void require_ip_literal(std::string_view address);
// The same for the address of a port text, "[ip:][host]:container[/protocol]":
// what precedes its host port, when it names one.
void require_port_address(std::string_view port);

// The payload of an error that means "Docker did not answer in time" (a
// request or a docker command that ran out of its time limit, whose cause
// reads "Timeout error" on both back-ends), as opposed to an answer that
// something failed.
struct NoAnswer {};
bool is_no_answer(const kl::Error& error);

// `call`, one call of Docker, failing in the words of how it failed: a
// docker that could not be started (or an engine that could not be
// reached) with `cannot_start` over the cause; one that ran out of its time
// limit with `timed_out` over "Timeout error". Words that say a program
// could not be started are never said of one that ran, nor of a name the
// program refused before starting anything: that refusal passes as it is.
template <class F>
decltype(auto) invoking(std::string cannot_start, std::string timed_out, F&& call) {
    try {
        return std::forward<F>(call)();
    } catch (Error& e) {
        if (is_refused_name(e)) throw;
        throw std::move(e).context(is_no_answer(e) ? std::move(timed_out) : std::move(cannot_start));
    } catch (const std::exception& e) {
        throw Error(e.what()).context(std::move(cannot_start));
    }
}

}  // namespace kl::docker
