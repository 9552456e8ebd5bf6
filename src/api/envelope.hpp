#pragma once
// The server's reply envelope {"success": bool, <payload key>: ...}, read
// straight from the reply text. It is a JSON object only (no array form), and
// its `success` (present once, a boolean) is judged before the payload is read,
// wherever the payload sits in the text.

#include <string_view>

#include "records/record.hpp"

namespace kl::api {

namespace envelope_detail {
struct SuccessFlag {
    bool success = false;
};
KL_RECORD(SuccessFlag, "ApiResponse",
    KL_FIELD("success", success));
}  // namespace envelope_detail

// R: a record named "ApiResponse" with `success` and its payload field.
// Throws kl::Error with the reader's message, which carries a line and column.
template <class R>
R read_api_response(std::string_view text) {
    // Two readings of the text, each holding only what it is reading: the
    // flag, wherever it is, then the payload.
    records::JsonPull flag_pull(text, records::Dialect::json_buffered);
    records::Reader probe(flag_pull);
    try {
        const records::Event& first = probe.peek();
        if (first.kind != records::EventKind::map_start) probe.fail_invalid_type(first, "struct ApiResponse");
    } catch (records::ReadError& e) {
        // Like every other reading error of the reply, this one names its
        // place in the text: where the value that is no object begins.
        probe.locate(e, probe.index());
        records::raise_read_error(probe, e);
    }
    records::read_pulled<envelope_detail::SuccessFlag>(flag_pull);
    records::JsonPull payload_pull(text, records::Dialect::json_buffered);
    return records::read_pulled<R>(payload_pull);
}

}  // namespace kl::api
