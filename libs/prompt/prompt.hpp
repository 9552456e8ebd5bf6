#pragma once
// Questions to the operator at a terminal: the question goes to stderr and
// the answer comes from stdin, so stdout stays the command's own (the hidden
// answer is the exception: it is asked on stdout, among the lines of the
// command that asks it). Commands take a `Prompt` (the Context's) rather than
// reading the terminal themselves, so their flows can be driven by scripted
// answers in tests. An answer longer than 1 MiB throws kl::Error "input line
// longer than 1048576 bytes": no real answer comes near it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::prompt {

class Prompt {
public:
    virtual ~Prompt() = default;

    // Whether questions can be asked: stdin and stderr are terminals.
    virtual bool interactive() = 0;
    // Whether stdin is a terminal, wherever stderr goes (`2>>log`): enough
    // for a question whose answer the operator types even when its text
    // lands in a log.
    virtual bool stdin_terminal() = 0;
    // Shows `question` and reads one line, without its line break (a CR
    // before it goes too). Throws kl::Error "<question>: not a terminal"
    // when there is no terminal to ask, "input closed" at end of input.
    virtual std::string line(std::string_view question) = 0;
    // line() for a caller that asks whenever stdin_terminal(): the question
    // goes to stderr wherever it leads. Throws like line(), "not a terminal"
    // only when stdin is not one.
    virtual std::string typed_line(std::string_view question) = 0;
    // A hidden answer read key by key, the question and what the keys show
    // on stdout: each character shows '*', Backspace erases the last one
    // (cursor left, erase to the end of the line), Escape throws
    // kl::Error("input cancelled"), Enter ends; any other key (a cursor or
    // editing key, whose sequence begins with the Escape byte) does nothing.
    // Without a terminal, or where it cannot be put in raw mode, the stdin
    // line without its CRs and LFs at the end (the empty text at end of
    // input, as an empty line would give).
    virtual std::string secret(std::string_view question) = 0;
    // Runs the operator's editor ($VISUAL, else $EDITOR, else vi) on `path`
    // at the terminal and waits for it; throws kl::Error when it cannot be
    // run or exits non-zero.
    virtual void edit_file(const std::string& path) = 0;
};

// The process's terminal.
std::shared_ptr<Prompt> terminal_prompt();

// The next line of stdin, read byte by byte (nothing past it is taken),
// without its line break and a CR before it; none at end of input. A read
// that fails throws its I/O error, never passing for the end of input; a
// line past 1 MiB throws "input line longer than 1048576 bytes".
std::optional<std::string> next_stdin_line();

// Answers given in advance, for tests: every question is recorded, each
// line/secret takes the next answer, and running out of answers reads as
// closed input. `edit_file` appends `edit_suffix` to the file.
class ScriptedPrompt final : public Prompt {
public:
    explicit ScriptedPrompt(std::vector<std::string> answers = {}, bool interactive = true);

    bool interactive() override { return interactive_; }
    bool stdin_terminal() override { return stdin_terminal_.value_or(interactive_); }
    std::string line(std::string_view question) override;
    std::string typed_line(std::string_view question) override;
    std::string secret(std::string_view question) override;
    void edit_file(const std::string& path) override;

    void add(std::string answer) { answers_.push_back(std::move(answer)); }
    const std::vector<std::string>& asked() const { return asked_; }
    std::size_t remaining() const { return answers_.size(); }
    std::string edit_suffix = "\n# edited\n";
    // A stdin terminal with stderr elsewhere (`2>>log`), or the reverse.
    void set_stdin_terminal(bool on) { stdin_terminal_ = on; }

private:
    std::string next(std::string_view question, bool can_ask);
    std::deque<std::string> answers_;
    std::vector<std::string> asked_;
    bool interactive_;
    std::optional<bool> stdin_terminal_;  // as interactive_ unless set
};

// Questions built on Prompt::line. Each shows its choices or default in the
// common form (escaped as `terminal_safe` shows them: they may be names read
// from the host or a server) and asks again after an answer it cannot use.

// "<question> [y/N] " (or "[Y/n]"): y/yes or n/no in any case, surrounding
// blanks ignored; an empty answer takes the default.
bool confirm(Prompt& p, std::string_view question, bool default_yes);

// The options numbered from 1 under the question, then "Select [1-N]: "
// (with the preselected number as the default: "Select [1-N] (default K): ");
// returns the index (from 0) of the option picked.
std::size_t choose(Prompt& p, std::string_view question, const std::vector<std::string>& options,
                   std::optional<std::size_t> preselected = std::nullopt);

// "<question> [default]: " or "<question>: "; an empty answer takes the
// default, or asks again when `required` and there is none.
std::string text(Prompt& p, std::string_view question, const std::optional<std::string>& default_value,
                 bool required = false);

// A whole number in [min, max]; asks again on anything else.
std::int64_t number(Prompt& p, std::string_view question, std::int64_t min, std::int64_t max,
                    std::optional<std::int64_t> default_value = std::nullopt);

}  // namespace kl::prompt
