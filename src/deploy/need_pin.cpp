/*
 * Settles the alias from the given pins before the record is touched, so a null record matters
 * only when no pin matches, and even then just means no choice.
 */
#include "deploy/need_pin.hpp"

#include "manifest/deploy_record.hpp"

namespace kl::deploy {

std::optional<std::string> lookup_need_pin(std::string_view alias, const KeyValuePairs& pins,
                                           const manifest::DeployRecord* record) {
    for (const auto& [name, uid] : pins)
        if (name == alias) return uid;
    if (record == nullptr) return std::nullopt;
    const auto stored = record->needs_pins.find(std::string(alias));
    if (stored == record->needs_pins.end()) return std::nullopt;
    return stored->second;
}

}  // namespace kl::deploy
