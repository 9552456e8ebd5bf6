/*
 * Builds the result envelope and renders it as JSON or YAML. Each factory goes through begun,
 * which stamps the time, client and command, and then attaches data, error or both. Rendering goes
 * through to_value, which fixes the key order, except that to_json splices ready-made data text
 * into the line without parsing it.
 */
#include "output/envelope.hpp"

#include <nlohmann/json.hpp>

#include "core/version.hpp"
#include "output/text.hpp"

namespace kl::output {

using json = nlohmann::ordered_json;

ClientInfo ClientInfo::current() { return ClientInfo{"kestrolane", std::string(kl::kVersion)}; }

Envelope Envelope::begun(std::string command, bool success) {
    Envelope e;
    e.success_ = success;
    e.timestamp_ = kl::time::now();
    e.client_ = ClientInfo::current();
    e.command_ = std::move(command);
    return e;
}

Envelope Envelope::success(std::string command, json data) {
    Envelope e = begun(std::move(command), true);
    // Held through a shared pointer to const, so copies of an envelope share one payload. A JSON
    // null still gives a non-null pointer and is therefore written.
    e.data_ = std::make_shared<const json>(std::move(data));
    return e;
}

Envelope Envelope::success_text(std::string command, std::shared_ptr<const std::string> data) {
    Envelope e = begun(std::move(command), true);
    e.data_text_ = std::move(data);
    return e;
}

Envelope Envelope::error(std::string command, OutputError error) {
    Envelope e = begun(std::move(command), false);
    e.error_ = std::move(error);
    return e;
}

Envelope Envelope::failure(std::string command, json data, OutputError error) {
    Envelope e = Envelope::error(std::move(command), std::move(error));
    e.data_ = std::make_shared<const json>(std::move(data));
    return e;
}

// Callable only on a temporary or moved envelope, whose contents move into the result.
Envelope Envelope::at(Timestamp when) && {
    timestamp_ = when;
    return std::move(*this);
}

json output_error_value(const OutputError& error) {
    // Keys come out in the order they are inserted, so the order of these assignments is the
    // output format.
    json v = json::object();
    v["code"] = std::string(e_code(error.code));
    v["message"] = error.message;
    if (!error.details.empty()) {
        json d = json::object();
        for (const auto& [k, val] : error.details) d[k] = val;
        v["details"] = std::move(d);
    }
    if (error.suggestion) v["suggestion"] = *error.suggestion;
    return v;
}

json Envelope::to_value() const {
    json v = json::object();
    v["success"] = success_;
    v["timestamp"] = kl::time::rfc3339(timestamp_);
    v["schema_version"] = std::string(kSchemaVersion);
    v["client"] = json::object({{"name", client_.name}, {"version", client_.version}});
    v["command"] = command_;
    // A held value wins over text; the text is parsed only when there is no value.
    if (data_) v["data"] = *data_;
    else if (data_text_) v["data"] = json::parse(*data_text_);
    if (error_) v["error"] = output_error_value(*error_);
    return v;
}

std::string Envelope::to_json() const {
    if (!data_text_ || data_ || error_) return to_json_compact(to_value());
    // The data is the last member of a success envelope: the text goes in
    // as it stands, never read back.
    Envelope bare = *this;
    // Without this, to_value would parse the very text this path avoids reading. The copy is cheap
    // because the payload is behind a pointer.
    bare.data_text_ = nullptr;
    std::string text = to_json_compact(bare.to_value());
    // Drops the closing brace so the data can follow the last member. The 9 extra bytes are the 8
    // of `,"data":` plus the new brace. The text must itself be one complete JSON value.
    text.pop_back();
    text.reserve(text.size() + data_text_->size() + 9);
    text += ",\"data\":";
    text += *data_text_;
    text += '}';
    return text;
}

// The qualifier is needed: inside the class the bare name finds this member, not the free
// function.
std::string Envelope::to_json_pretty() const { return output::to_json_pretty(to_value()); }

std::string Envelope::to_yaml() const { return to_yaml_text(to_value()); }

}  // namespace kl::output
