#pragma once
// What the create_container phase did to the instance's containers, handed
// to the phases after it: the rollback puts the moved containers back, the
// commit discards their "<name>__old" copies, and the messages name them.

#include <string>
#include <vector>

namespace kl::deploy {

struct ReplacedContainers {
    // Renamed to "<name>__old" and stopped in this run, in the order moved.
    std::vector<std::string> moved;
    // Removed and recreated under the same name (their spec sets a network
    // mode): nothing of theirs is kept to roll back to.
    std::vector<std::string> replaced_in_place;
    // Created in this run, in spec order.
    std::vector<std::string> created;
    // The primary's new container id (the full id).
    std::string primary_container_id;
};

// The first 12 characters of a container id, as Docker shows it.
inline std::string short_container_id(const std::string& id) { return id.substr(0, 12); }

}  // namespace kl::deploy
