#pragma once
// A JSON list read item by item as its text is scanned: only the events of
// the item being read are held, never those of the whole list. For stores
// that grow to thousands of records.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/reader.hpp"
#include "records/record.hpp"

namespace kl::records {

// A JSON text whose root is a list, scanned one item at a time: each item's
// events are a stream of their own (positions as in the whole text), handed
// out as soon as the item ends. Where the text stops being JSON inside an
// item, that item's stream carries the failure, as the whole-text stream
// would at that point; where it stops between items or after the list, the
// scan does.
class JsonListScan {
public:
    explicit JsonListScan(std::string_view text);
    JsonListScan(const JsonListScan&) = delete;
    JsonListScan& operator=(const JsonListScan&) = delete;
    ~JsonListScan();
    // Whether the root is a list at all; nothing else is scanned.
    bool root_is_list() const;
    // The list's opening event (its position), once root_is_list().
    const Event& list_start() const;
    // The next item; none after the last one, or once the text has failed.
    std::optional<EventStream> next();
    // After next() gave none: whether the text failed outside an item, and
    // the failure (position included).
    bool failed() const;
    const std::string& failure() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The list read item by item; what it gives, and every error text, are
// those of read_json<std::vector<T>>.
template <class T>
std::vector<T> read_json_list(std::string_view text) {
    JsonListScan scan(text);
    if (!scan.root_is_list()) return read_json<std::vector<T>>(text);
    std::vector<T> out;
    while (std::optional<EventStream> item = scan.next()) {
        Reader r(*item);
        try {
            // The list's own level of nesting, and the item's place in the
            // key path, as the whole-list reader gives them.
            r.enter_collection(scan.list_start());
            r.push_index(out.size());
            T value{};
            read_node(r, value);
            out.push_back(std::move(value));
        } catch (ReadError& e) {
            // An error an item leaves for its enclosing node to place is
            // placed at the list, as the whole-list reader places it.
            if (!e.located()) e.locate(scan.list_start().line, scan.list_start().column, {});
            raise_read_error(r, e);
        }
    }
    if (scan.failed()) {
        EventStream none;
        none.dialect = Dialect::json_text;
        raise_read_error(Reader(none), ReadError::fixed(scan.failure()));
    }
    return out;
}

}  // namespace kl::records
