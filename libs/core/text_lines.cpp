/*
 * Turns captured text into trimmed, split or word-sized pieces. The line and field splitters treat
 * the end differently: a final line break adds no line, while a final separator adds an empty
 * field. Fields are cut once, as views, and copied only for callers that want strings.
 */
#include "core/text_lines.hpp"

#include <cctype>

#include "core/utf8.hpp"

namespace kl {

std::string trimmed_output(std::string_view bytes) {
    // The trimmed view points into the temporary that utf8_lossy returns, so it is copied here,
    // before that temporary goes.
    return std::string(trim_unicode_whitespace(utf8_lossy(bytes)));
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(pos, end - pos));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        pos = end + 1;
    }
    return lines;
}

std::vector<std::string_view> split_at(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    for (std::size_t pos = 0;;) {
        auto at = text.find(separator, pos);
        // A separator at the very end leaves pos at text.size(), where substr still yields an
        // empty view: "a," gives "a" and "", and the empty text one empty field.
        fields.push_back(text.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
        if (at == std::string_view::npos) return fields;
        pos = at + 1;
    }
}

std::vector<std::string> split_fields(std::string_view text, char separator) {
    const auto fields = split_at(text, separator);
    return {fields.begin(), fields.end()};
}

std::vector<std::string> split_whitespace(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

}  // namespace kl
