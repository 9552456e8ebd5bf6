#pragma once
// The result envelope: one per machine-format answer of a command.
//
// The payload is any JSON-like value (`nlohmann::ordered_json`): a record
// turns itself into one with its declared key order kept, a generic value
// built at run time keeps its own order. Build envelopes with `success` or
// `error`; print them with print_result / print_success /
// print_error_envelope (output/print.hpp).

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/time.hpp"
#include "output/output_error.hpp"

namespace kl::output {

using Timestamp = kl::time::Timestamp;

inline constexpr std::string_view kSchemaVersion = "2.0";

struct ClientInfo {
    std::string name;
    std::string version;
    // "kestrolane" and the program's version (kl::kVersion).
    static ClientInfo current();
};

class Envelope {
public:
    // success true, `data` present (a null value is written as null), no
    // error; the timestamp is read from the clock here.
    static Envelope success(std::string command, nlohmann::ordered_json data);
    // The same with `data` given as its compact JSON text, for data too
    // large to hold as a value: the json format prints the text as it
    // stands; the others read it back into a value.
    static Envelope success_text(std::string command, std::shared_ptr<const std::string> data);
    // success false, the error object, no data; the timestamp is read here.
    static Envelope error(std::string command, OutputError error);
    // success false with both the run's data and its error object: a failed
    // run that still reports what it did (the deploy's terminal envelope).
    static Envelope failure(std::string command, nlohmann::ordered_json data, OutputError error);

    // The same envelope made at `when` (fixed texts, tests).
    Envelope at(Timestamp when) &&;

    bool is_success() const { return success_; }
    Timestamp timestamp() const { return timestamp_; }
    const std::string& command() const { return command_; }
    const ClientInfo& client() const { return client_; }
    // nullptr when absent or given as text.
    const nlohmann::ordered_json* data() const { return data_.get(); }
    const OutputError* error_object() const { return error_ ? &*error_ : nullptr; }

    // The envelope as a value, keys in output order; absent data and error
    // are left out.
    nlohmann::ordered_json to_value() const;
    // The one-line form print_result writes (without its "\n").
    std::string to_json() const;
    // Two-space indented JSON, no final line break. Throws kl::Error.
    std::string to_json_pretty() const;
    // The YAML document, ending with a line break. Throws kl::Error.
    std::string to_yaml() const;

private:
    Envelope() = default;
    // Stamped now, for this client and `command`; the payload is the caller's.
    static Envelope begun(std::string command, bool success);

    bool success_ = false;
    Timestamp timestamp_{};
    ClientInfo client_;
    std::string command_;
    std::shared_ptr<const nlohmann::ordered_json> data_;
    std::shared_ptr<const std::string> data_text_;
    std::optional<OutputError> error_;
};

// The error object as a value: code, message, details (when any),
// suggestion (when set).
nlohmann::ordered_json output_error_value(const OutputError& error);

}  // namespace kl::output
