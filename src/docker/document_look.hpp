#pragma once
// Looks at a container made from its inspect document, for both back-ends:
// `docker inspect` prints the document the Engine API answers, so the
// readings render alike from either (api_inspection.cpp).

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "docker/runtime.hpp"

namespace kl::docker {

// Asks Docker for one reading of a container a look cannot give itself.
using ReadingAsker = std::function<Reading(InspectReading)>;

// The look that one inspect of `reference` gives, from the document it
// answered (an object, already read): absent when the document is of a
// container that answers to the reference only by an id prefix; none
// (Docker could not tell) for a document without a text `Id` or a `State`
// object; else present, with the state container_state reads and every
// reading rendered from the document. `text` is where the document was read
// from.
std::shared_ptr<const ContainerLook> look_from_document(std::string_view reference, nlohmann::json doc,
                                                        std::string_view text);

// The look at a container no one has by the name `name`: its readings are
// what read_container answers for it.
std::shared_ptr<const ContainerLook> absent_look(const std::string& name);

}  // namespace kl::docker
