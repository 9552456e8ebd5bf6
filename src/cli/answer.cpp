#include "cli/answer.hpp"

#include <nlohmann/json.hpp>

#include "cli/command.hpp"
#include "core/error.hpp"
#include "output/envelope.hpp"
#include "records/record.hpp"

namespace kl::cli {

Answer Answer::text(std::string text, int status) {
    Answer a;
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

Answer Answer::shown(int status) {
    Answer a;
    a.status = status;
    return a;
}

output::Envelope success_envelope(std::string command, const records::YamlValue& data) {
    nlohmann::ordered_json value;
    records::yaml_to_json(data, value);
    return output::Envelope::success(std::move(command), std::move(value));
}

kl::Error not_available(std::string_view route) {
    return kl::Error("`" + std::string(route) + "` is not available in this build yet");
}

}  // namespace kl::cli
