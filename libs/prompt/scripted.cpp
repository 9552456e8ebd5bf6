/*
 * Plays the operator from a queue of answers. The three question methods share next(), which
 * records the question, checks that it may be asked and takes the front answer; edit_file appends
 * a fixed text instead of starting an editor.
 */
#include <fstream>

#include "core/error.hpp"
#include "prompt/prompt.hpp"

namespace kl::prompt {

ScriptedPrompt::ScriptedPrompt(std::vector<std::string> answers, bool interactive)
    : answers_(answers.begin(), answers.end()), interactive_(interactive) {}

std::string ScriptedPrompt::next(std::string_view question, bool can_ask) {
    // Recorded before the checks, so a question that ends in an error still appears in asked().
    asked_.emplace_back(question);
    if (!can_ask) throw Error(std::string(question) + ": not a terminal");
    if (answers_.empty()) throw Error("input closed");
    std::string a = std::move(answers_.front());
    answers_.pop_front();
    return a;
}

std::string ScriptedPrompt::line(std::string_view question) { return next(question, interactive_); }

std::string ScriptedPrompt::typed_line(std::string_view question) { return next(question, stdin_terminal()); }

std::string ScriptedPrompt::secret(std::string_view question) {
    std::string a = next(question, interactive_);
    // An answer of one Escape byte plays the Escape key; it is used up before the throw.
    if (a == "\x1b") throw Error("input cancelled");
    return a;
}

void ScriptedPrompt::edit_file(const std::string& path) {
    asked_.push_back("edit " + path);
    if (!interactive_) throw Error("editor: not a terminal");
    std::ofstream f(path, std::ios::app | std::ios::binary);
    f << edit_suffix;
    if (!f) throw Error("cannot append to " + path);
}

}  // namespace kl::prompt
