#include "core/json_text.hpp"

#include <fmt/core.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"

namespace kl {

std::optional<std::string> json_limits_problem(std::string_view text, const JsonLimits& limits) {
    if (text.size() > limits.max_bytes)
        return fmt::format("JSON text larger than the {} allowed", kl::size_text(limits.max_bytes));
    int depth = 0;
    bool in_string = false;
    std::uint64_t line = 1, column = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        ++column;
        if (c == '\n') {
            ++line;
            column = 0;
            continue;
        }
        if (in_string) {
            if (c == '\\') {
                // The escaped character cannot end the string; a line break
                // there is the parser's to refuse.
                if (i + 1 < text.size() && text[i + 1] != '\n') {
                    ++i;
                    ++column;
                }
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limits.max_depth)
                return fmt::format("recursion limit exceeded at line {} column {}", line, column);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

namespace {

// The parser ends its message with the token it stopped in ("; last read:
// '...'"): a piece of the document, which may be a secret (an inspect
// document holds the container's environment). The line and column before
// it say where.
[[noreturn]] void throw_parse_error(std::string_view what) {
    throw kl::Error(std::string(what.substr(0, what.find("; last read:"))));
}

nlohmann::json parsed(std::string_view text, const JsonLimits& limits) {
    if (auto problem = json_limits_problem(text, limits)) throw kl::Error(*problem);
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw_parse_error(e.what());
    }
}

// Builds the value of a text as the parser reads it, leaving out the members
// `keep` refuses. Each event costs the same whatever has been built before
// it, so a listing of n rows is read in time linear in n. (The library's own
// filtering builder looks through the whole enclosing array for a dropped
// value each time an object ends: its time grows with the square of the
// rows.)
class PrunedBuilder {
public:
    explicit PrunedBuilder(const JsonMemberKeep& keep) : keep_(keep) {}

    nlohmann::json& value() { return root_; }
    const std::string& error() const { return error_; }

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(nlohmann::json::number_integer_t v) { return put(v); }
    bool number_unsigned(nlohmann::json::number_unsigned_t v) { return put(v); }
    bool number_float(nlohmann::json::number_float_t v, const std::string&) { return put(v); }
    bool string(std::string& v) { return put(std::move(v)); }
    bool binary(nlohmann::json::binary_t& v) { return put(std::move(v)); }
    bool start_object(std::size_t) { return open(nlohmann::json::object()); }
    bool start_array(std::size_t) { return open(nlohmann::json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& k) {
        // Every member is asked about, also inside a refused one, with the
        // names of the arrays and objects around it; only the answers about
        // members of kept objects matter.
        const bool kept = keep_(std::span<const std::string>(names_), k);
        key_ = std::move(k);
        if (skipped_levels_ > 0) return true;
        if (!kept) {
            skip_next_ = true;
            return true;
        }
        member_ = &(*built_.back())[key_];
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
        error_ = e.what();
        return false;
    }

private:
    // Where the next value goes: the whole value, the end of an array, or
    // the member whose key was just read. None while a refused member's
    // value is passed over.
    nlohmann::json* place(nlohmann::json&& v) {
        if (skip_next_) {
            skip_next_ = false;
            return nullptr;
        }
        if (skipped_levels_ > 0) return nullptr;
        if (built_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        nlohmann::json& parent = *built_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        *member_ = std::move(v);
        return member_;
    }
    template <class V>
    bool put(V&& v) {
        place(nlohmann::json(std::forward<V>(v)));
        return true;
    }
    bool open(nlohmann::json&& container) {
        // The name the keep rule knows this array or object by: the key it is
        // the value of, "" for the whole value and for an array's element.
        const bool in_object = !names_.empty() && objects_.back();
        names_.push_back(in_object ? key_ : std::string());
        objects_.push_back(container.is_object());
        if (skipped_levels_ > 0 || skip_next_) {
            skip_next_ = false;
            ++skipped_levels_;
            return true;
        }
        built_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        names_.pop_back();
        objects_.pop_back();
        if (skipped_levels_ > 0) --skipped_levels_;
        else built_.pop_back();
        return true;
    }

    const JsonMemberKeep& keep_;
    nlohmann::json root_;
    // The arrays and objects being built, outermost first. An element is
    // placed only once the one before it has closed, so these stay valid.
    std::vector<nlohmann::json*> built_;
    // Of every array and object open around the parser, built or passed
    // over: its name and whether it is an object.
    std::vector<std::string> names_;
    std::vector<bool> objects_;
    nlohmann::json* member_ = nullptr;
    std::string key_;
    bool skip_next_ = false;
    int skipped_levels_ = 0;
    std::string error_;
};

}  // namespace

nlohmann::json parse_json(std::string_view text, const JsonLimits& limits) { return parsed(text, limits); }

nlohmann::json parse_json_pruned(std::string_view text, const JsonMemberKeep& keep, const JsonLimits& limits) {
    if (auto problem = json_limits_problem(text, limits)) throw kl::Error(*problem);
    PrunedBuilder builder(keep);
    if (!nlohmann::json::sax_parse(text, &builder)) throw_parse_error(builder.error());
    return std::move(builder.value());
}

nlohmann::json parse_json_or_discarded(std::string_view text, const JsonLimits& limits) {
    if (json_limits_problem(text, limits)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace kl
