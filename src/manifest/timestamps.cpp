/*
 * Renders a time as RFC 3339 text, rewriting a closing Z to +00:00 so that UTC has one spelling.
 */
#include "manifest/timestamps.hpp"

namespace kl::manifest {

std::string record_timestamp(kl::time::Timestamp t) {
    std::string text = kl::time::rfc3339(t);
    if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
    return text;
}

std::string record_timestamp_now() { return record_timestamp(kl::time::now()); }

}  // namespace kl::manifest
