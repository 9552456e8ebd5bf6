#pragma once
// One item of a list read item by item that did not read.

#include <cstddef>
#include <string>

namespace kl::records {

struct DroppedItem {
    std::size_t index = 0;  // position in the list, from 0
    std::string reason;     // the reader's display text of the error
    bool operator==(const DroppedItem&) const = default;
};

}  // namespace kl::records
