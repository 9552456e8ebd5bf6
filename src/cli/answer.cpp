/*
 * Builds the answers that commands return and later turns one into an output envelope. The basic
 * factories start from a default Answer and set just the fields their case needs; the narrower
 * ones go through text, payload or the general failure. answer_envelope then looks at error, data
 * and data_json to pick the kind of envelope, while then_fail plays no part in that choice.
 */
#include "cli/answer.hpp"

#include <nlohmann/json.hpp>

#include "cli/command.hpp"
#include "core/error.hpp"
#include "output/envelope.hpp"
#include "output/output_error.hpp"
#include "records/record.hpp"

namespace kl::cli {

Answer Answer::text(std::string text, int status) {
    Answer a;
    // The closure owns the text and returns a copy, so the renderer can be called more than once.
    a.human = [text = std::move(text)] { return text; };
    a.status = status;
    return a;
}

Answer Answer::payload(std::string command, records::YamlValue data, std::function<std::string()> human) {
    Answer a;
    a.command = std::move(command);
    a.data = std::move(data);
    a.human = std::move(human);
    return a;
}

Answer Answer::envelope(std::string command, records::YamlValue data) {
    // A null renderer makes `human` an empty std::function, which would throw if called;
    // envelope_only marks the answer so that it isn't.
    Answer a = payload(std::move(command), std::move(data), nullptr);
    a.envelope_only = true;
    return a;
}

Answer Answer::shown(int status) {
    Answer a;
    a.status = status;
    return a;
}

Answer Answer::failure(std::string command, output::OutputError error, std::function<std::string()> human,
                       std::shared_ptr<const kl::Error> then_fail) {
    Answer a;
    a.command = std::move(command);
    a.error = std::make_shared<const output::OutputError>(std::move(error));
    a.human = std::move(human);
    a.then_fail = std::move(then_fail);
    return a;
}

Answer Answer::failure(std::string command, const kl::Error& e) {
    // The message starts empty because it is assembled from the error chain below.
    output::OutputError error = output::OutputError::make(output::ErrorCode::InternalError, "");
    std::vector<std::string> chain = e.chain();
    if (const output::OutputError* own = output::find_output_error(e)) {
        error.code = own->code;
        // The chain holds the coded text ("[E7001] ..."); the envelope
        // carries the code apart.
        for (std::string& m : chain) {
            // Only an entry equal to the whole coded text is swapped; "[E7001] no host" becomes
            // "no host", while an entry that merely contains it stays.
            if (m == own->to_string()) m = own->message;
        }
    }
    // A chain of "a" and "b" gives "a: b".
    for (const std::string& m : chain) error.message += (error.message.empty() ? "" : ": ") + m;
    return failure(std::move(command), std::move(error), nullptr, std::make_shared<const kl::Error>(e));
}

Answer Answer::failed_after(std::string out, std::string err, const kl::Error& e) {
    Answer a = text(std::move(out));
    a.on_stderr(std::move(err));
    a.then_fail = std::make_shared<const kl::Error>(e);
    return a;
}

Answer Answer::json(const nlohmann::ordered_json& doc, int status) {
    // The replace handler matters: the library's default one throws on invalid UTF-8.
    return text(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", status);
}

Answer Answer::json(const nlohmann::json& doc, int status) {
    return text(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", status);
}

Answer& Answer::on_stderr(std::string text, std::size_t at) {
    if (!text.empty()) err.push_back(Aside{std::move(text), at});
    return *this;
}

output::Envelope answer_envelope(const Answer& answer) {
    // An error without `data` is settled first, so data_json is ignored beside an error.
    if (answer.error && !answer.data) return output::Envelope::error(answer.command, *answer.error);
    if (answer.data_json && !answer.error) return output::Envelope::success_text(answer.command, answer.data_json);
    nlohmann::ordered_json value;
    // With neither payload set, a default YamlValue is converted instead.
    records::yaml_to_json(answer.data ? *answer.data : records::YamlValue(), value);
    if (!answer.error) return output::Envelope::success(answer.command, std::move(value));
    return output::Envelope::failure(answer.command, std::move(value), *answer.error);
}

kl::Error not_available(std::string_view route) {
    return kl::Error("`" + std::string(route) + "` is not available in this build yet");
}

}  // namespace kl::cli
