#include <poll.h>
#include <termios.h>
#include <cerrno>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/fault.hpp"
#include "core/process.hpp"
#include "prompt/prompt.hpp"

namespace kl::prompt {

namespace {

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;  // nothing sensible to do with a broken stderr
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Through the C stream and flushed at once: the command's own lines go the
// same way, so what the operator sees keeps its order. A failing stdout has
// no better place to tell of it.
void write_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// No answer typed or piped in comes near this; an endless line (a stream
// with no line break) stops here rather than filling the memory.
constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;

// `c` appended to the answer read so far, within the bound.
void append_to_answer(std::string& answer, char c) {
    if (answer.size() >= kMaxAnswerBytes)
        throw Error("input line longer than " + std::to_string(kMaxAnswerBytes) + " bytes");
    answer.push_back(c);
}

// One byte of stdin; false at end of input. A read that fails is that I/O
// error, never the end of input: an unreadable stdin must not pass for an
// empty answer.
bool read_byte(char& c) {
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) return true;
        if (n == 0) return false;
        if (errno != EINTR) throw Error(io_error_text(errno));
    }
}

}  // namespace

// The next stdin line without its line break and a CR before it; none at
// end of input.
std::optional<std::string> next_stdin_line() {
    std::string answer;
    char c;
    bool any = false;
    while (read_byte(c)) {
        any = true;
        if (c == '\n') break;
        append_to_answer(answer, c);
    }
    if (!any) return std::nullopt;
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    return answer;
}

namespace {

std::string read_line_from_stdin() {
    auto answer = next_stdin_line();
    if (!answer) throw Error("input closed");
    return std::move(*answer);
}

// A terminal sends the bytes of one key together; a byte that follows an
// Escape later than this was typed on its own.
constexpr int kKeyGapMs = 100;

// One byte of stdin if it comes within `ms`; false otherwise.
bool byte_within(char& c, int ms) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&p, 1, ms);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && read_byte(c);
}

// After an Escape byte: reads the rest of the key it begins and answers
// true, or answers false when it was the Escape key itself (nothing follows
// at once, or another Escape does). Cursor and editing keys send "ESC [",
// parameters and one final byte (Left "ESC [ D", Delete "ESC [ 3 ~") or
// "ESC O" and one byte (Home "ESC O H"); an Alt chord sends ESC and its key.
bool rest_of_key_after_escape() {
    char c;
    if (!byte_within(c, kKeyGapMs) || c == 0x1b) return false;
    if (c == 'O') {
        byte_within(c, kKeyGapMs);
    } else if (c == '[') {
        // Parameter and intermediate bytes (0x20-0x3F), up to the final
        // byte (0x40-0x7E); anything else cuts the sequence short.
        while (byte_within(c, kKeyGapMs)) {
            const auto b = static_cast<unsigned char>(c);
            if (b < 0x20 || b > 0x3f) break;
        }
    }
    return true;
}

void require_terminal(std::string_view question, bool stdin_only = false) {
    if (!::isatty(STDIN_FILENO) || (!stdin_only && !::isatty(STDERR_FILENO))) {
        std::string what(question);
        while (!what.empty() && (what.back() == ' ' || what.back() == ':' || what.back() == '?')) what.pop_back();
        throw Error((what.empty() ? std::string("question") : what) + ": not a terminal");
    }
}

// Puts stdin in non-canonical, non-echoing mode for its lifetime.
class RawMode {
public:
    bool enter() {
        if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return false;
        termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return false;
        active_ = true;
        return true;
    }
    ~RawMode() {
        if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }

private:
    termios saved_{};
    bool active_ = false;
};

// Bytes that continue a UTF-8 character.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

class TerminalPrompt final : public Prompt {
public:
    bool interactive() override { return ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO); }
    bool stdin_terminal() override { return ::isatty(STDIN_FILENO); }

    std::string line(std::string_view question) override {
        require_terminal(question);
        write_stderr(question);
        return read_line_from_stdin();
    }

    std::string typed_line(std::string_view question) override {
        require_terminal(question, true);
        write_stderr(question);
        return read_line_from_stdin();
    }

    std::string secret(std::string_view question) override {
        // Raw mode before the question: keys typed once it shows are never
        // echoed nor flushed away by the switch.
        RawMode raw;
        const bool by_key = ::isatty(STDIN_FILENO) && raw.enter();
        write_stdout(question);
        // Without a terminal the answer is the next stdin line, every CR and
        // LF at its end removed; nothing is echoed. Input already at its end
        // reads as an empty line, so the answer is the empty text.
        if (!by_key) {
            std::string answer = next_stdin_line().value_or("");
            while (!answer.empty() && (answer.back() == '\r' || answer.back() == '\n')) answer.pop_back();
            return answer;
        }
        std::string answer;
        std::size_t shown = 0;  // stars on screen: one per character, not per byte
        char c;
        for (;;) {
            if (!read_byte(c)) {
                write_stdout("\n");
                throw Error("input closed");
            }
            if (c == '\r' || c == '\n') break;
            if (c == 0x1b) {
                if (rest_of_key_after_escape()) continue;  // another key: nothing to do
                write_stdout("\n");
                throw Error("input cancelled");
            }
            if (c == 0x7f || c == 0x08) {
                if (answer.empty()) continue;
                while (!answer.empty() && is_continuation(answer.back())) answer.pop_back();
                if (!answer.empty()) answer.pop_back();
                if (shown > 0) {
                    --shown;
                    // One column left, then erase to the end of the line.
                    write_stdout("\x1b[1D\x1b[0K");
                }
                continue;
            }
            if (static_cast<unsigned char>(c) < 0x20) continue;  // other control keys do nothing
            try {
                append_to_answer(answer, c);
            } catch (const Error&) {
                write_stdout("\n");
                throw;
            }
            if (!is_continuation(c)) {
                ++shown;
                write_stdout("*");
            }
        }
        write_stdout("\n");
        return answer;
    }

    void edit_file(const std::string& path) override {
        require_terminal("editor");
        std::string editor;
        for (const char* name : {"VISUAL", "EDITOR"}) {
            const char* v = std::getenv(name);
            if (v && *v) {
                editor = v;
                break;
            }
        }
        if (editor.empty()) editor = "vi";
        // The variable may carry options ("code -w"): words split at blanks,
        // the file one more argument, never a shell line.
        ProcessSpec spec;
        std::string word;
        for (char c : editor) {
            if (c == ' ' || c == '\t') {
                if (!word.empty()) spec.argv.push_back(std::move(word)), word.clear();
            } else {
                word.push_back(c);
            }
        }
        if (!word.empty()) spec.argv.push_back(std::move(word));
        spec.argv.push_back(path);
        spec.inherit_stdin = true;
        spec.capture_stdout = false;
        spec.capture_stderr = false;
        ProcessResult r;
        try {
            r = run_process(spec);
        } catch (Error& e) {
            throw std::move(e).context("cannot run the editor '" + spec.argv.front() + "'");
        }
        if (!r.success())
            throw Error("the editor '" + spec.argv.front() + "' exited with status " + std::to_string(r.exit_code));
    }
};

}  // namespace

std::shared_ptr<Prompt> terminal_prompt() { return std::make_shared<TerminalPrompt>(); }

}  // namespace kl::prompt
