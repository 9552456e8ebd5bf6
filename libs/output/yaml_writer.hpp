#pragma once
// The program's one YAML writer. Envelopes (`to_yaml_text`) and record files
// (records' `emit_yaml`) both go through it: one set of rules decides how a
// scalar is written and how block mappings and sequences are laid out.
//
// Scalars: a string is plain unless it would read back as another type
// (then single-quoted), holds a line break (literal block, or double quotes
// where a block cannot carry it), holds a character plain YAML cannot carry
// as it is (indicators, ": ", " #", edge spaces: single quotes) or one only
// an escape can carry (double quotes).
//
// Blocks: nested maps indented by two spaces, sequences under a key at the
// key's own column, a collection inside a sequence item starting on the
// item's line, empty collections as {} and [], keys that cannot be simple
// keys (multi-line, long, or collections) in the explicit "? " form, a tag
// before its node.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kl::output::yaml {

// The few details in which a caller's existing files pin another form.
// The defaults are the envelope's.
struct ScalarStyle {
    // A tab is written as the escape \t in double quotes; otherwise it is
    // kept as it is, in single quotes or inside a literal block.
    bool escape_tabs = true;
    // BEL, BS, VT, FF and ESC as \a \b \v \f \e; otherwise as \xNN.
    bool named_control_escapes = true;
    // A literal block whose first line starts with a space or a line break
    // carries an indentation hint ("|2"); otherwise such a text, and one of
    // line breaks only, is written in double quotes.
    bool indentation_hint = true;
};

// A string scalar. `content_indent` is the column of a literal block's
// lines; `simple_key` for a one-line key (never a block). A literal block
// ends with a line break, the other forms do not. Throws kl::Error when the
// text is not valid UTF-8.
std::string string_scalar(std::string_view text, int content_indent, bool simple_key, const ScalarStyle& style);

// Shortest text that reads back as the same double: positional between 1e-5
// and 1e16 (a whole number keeps ".0"), with an exponent outside; ".inf",
// "-.inf", ".nan" for the special values.
std::string float_text(double v);

// A tag as written before its node: a local tag ("!name") as it is, any
// other in the verbatim form "!<...>".
std::string tag_text(const std::string& tag);

// Keys longer than this are written in the explicit form.
inline constexpr std::size_t kMaxSimpleKey = 128;

// The block writer over a tree. `Tree` supplies, for its cheap handle type
// `Tree::Node`:
//   is_mapping(n), is_sequence(n), size(n) (of a collection),
//   for_each_item(n, f(Node)), for_each_entry(n, f(Node key, Node value)),
//   tag(n): the tag of a tagged node or nullptr, and untag(n): the node under it,
//   string(n): the text of a string scalar or nullptr,
//   is_null(n), scalar_text(n): the plain text of any other scalar.
template <class Tree>
class BlockWriter {
public:
    using Node = typename Tree::Node;

    explicit BlockWriter(ScalarStyle style = {}) : style_(style) {}

    // The document, ending with one line break.
    std::string document(const Node& root) {
        out_.clear();
        node(root, Place::root, 0);
        return std::move(out_);
    }

private:
    // Where a node is written:
    //  - root: on lines of its own at `column` (the document itself, or a
    //    tagged collection under its tag);
    //  - after_key: right after "key:" of a mapping whose keys sit at `column`;
    //  - inline_: right after an indicator ("- ", "? ", ": ", a tag) with the
    //    cursor at `column`, where the node's block content belongs.
    enum class Place { root, after_key, inline_ };

    ScalarStyle style_;
    std::string out_;

    static bool block_collection(const Node& n) {
        return (Tree::is_mapping(n) || Tree::is_sequence(n)) && Tree::size(n) > 0;
    }

    void indent(int n) { out_.append(static_cast<std::size_t>(n), ' '); }

    // Column of a literal block's lines for a scalar written at `place`.
    static int content_indent(Place place, int column) {
        return place == Place::after_key ? column + 2 : place == Place::root ? 2 : column;
    }

    void node(const Node& v, Place place, int column) {
        if (const std::string* tag = Tree::tag(v)) return tagged(v, *tag, place, column);
        if (Tree::is_mapping(v)) return mapping(v, place, column);
        if (Tree::is_sequence(v)) return sequence(v, place, column);
        if (place == Place::after_key) out_ += ' ';
        if (const std::string* s = Tree::string(v)) {
            std::string text = string_scalar(*s, content_indent(place, column), false, style_);
            out_ += text;
            if (text.back() != '\n') out_ += '\n';
            return;
        }
        out_ += Tree::scalar_text(v);
        out_ += '\n';
    }

    void tagged(const Node& v, const std::string& tag, Place place, int column) {
        Node inner = Tree::untag(v);
        if (place == Place::after_key) out_ += ' ';
        out_ += tag_text(tag);
        if (block_collection(inner)) {
            // The tag ends its line; the collection's lines follow.
            out_ += '\n';
            int at = column;
            if (place == Place::after_key && Tree::is_mapping(inner)) at = column + 2;
            if (Tree::is_mapping(inner))
                mapping(inner, Place::root, at);
            else
                sequence(inner, Place::root, at);
            return;
        }
        if (Tree::is_null(inner)) {
            out_ += '\n';
            return;
        }
        out_ += ' ';
        node(inner, Place::inline_, content_indent(place, column));
    }

    void mapping(const Node& m, Place place, int column) {
        if (Tree::size(m) == 0) {
            out_ += place == Place::after_key ? " {}\n" : "{}\n";
            return;
        }
        int keys_at = column;
        bool first_inline = place == Place::inline_;
        if (place == Place::after_key) {
            out_ += '\n';
            keys_at = column + 2;
        }
        bool first = true;
        Tree::for_each_entry(m, [&](const Node& key, const Node& value) {
            if (!(first && first_inline)) indent(keys_at);
            first = false;
            entry(key, value, keys_at);
        });
    }

    void entry(const Node& key, const Node& value, int keys_at) {
        if (std::optional<std::string> text = simple_key(key)) {
            out_ += *text;
            // A tag directly before ':' would take the colon into the tag.
            out_ += Tree::tag(key) ? " :" : ":";
            node(value, Place::after_key, keys_at);
            return;
        }
        // A key a reader cannot take as a simple key: explicit form.
        out_ += "? ";
        node(key, Place::inline_, keys_at + 2);
        indent(keys_at);
        out_ += ": ";
        node(value, Place::inline_, keys_at + 2);
    }

    // A key's text on one line, or nothing when it needs the explicit form.
    std::optional<std::string> simple_key(const Node& key) const {
        if (const std::string* tag = Tree::tag(key)) {
            Node inner = Tree::untag(key);
            if (Tree::is_null(inner)) return tag_text(*tag);
            std::optional<std::string> text = simple_key(inner);
            if (!text) return std::nullopt;
            return tag_text(*tag) + " " + *text;
        }
        if (const std::string* s = Tree::string(key)) {
            if (s->find('\n') != std::string::npos || s->size() > kMaxSimpleKey) return std::nullopt;
            return string_scalar(*s, 0, true, style_);
        }
        if (Tree::is_mapping(key)) return Tree::size(key) == 0 ? std::optional<std::string>("{}") : std::nullopt;
        if (Tree::is_sequence(key)) return Tree::size(key) == 0 ? std::optional<std::string>("[]") : std::nullopt;
        return Tree::scalar_text(key);
    }

    void sequence(const Node& s, Place place, int column) {
        if (Tree::size(s) == 0) {
            out_ += place == Place::after_key ? " []\n" : "[]\n";
            return;
        }
        bool first_inline = place == Place::inline_;
        if (place == Place::after_key) out_ += '\n';  // items at the key's own column
        bool first = true;
        Tree::for_each_item(s, [&](const Node& item) {
            if (!(first && first_inline)) indent(column);
            first = false;
            out_ += "- ";
            node(item, Place::inline_, column + 2);
        });
    }
};

}  // namespace kl::output::yaml
