#include "cli/answer.hpp"

#include "cli/command.hpp"
#include "core/error.hpp"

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

kl::Error not_available(std::string_view route) {
    return kl::Error("`" + std::string(route) + "` is not available in this build yet");
}

}  // namespace kl::cli
