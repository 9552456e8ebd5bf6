#pragma once
// A record declared without the engine, its table defined in
// declared_record_fields.cpp: what a header of the program does to stay light.

#include <cstdint>
#include <string>
#include <vector>

#include "records/record_fwd.hpp"

namespace kl::records::sample {

enum class Tier { gold, silver };
KL_DECLARE_ENUM(Tier);

struct Plan {
    std::string name;
    Tier tier = Tier::silver;
    std::uint32_t seats = 1;
    std::vector<std::string> notes;
    std::string cached_summary;  // computed on load; never stored
};
KL_DECLARE_RECORD(Plan);

// A record holding the declared one, as a template record holds its parts.
struct Account {
    std::string owner;
    Plan plan;
};
KL_DECLARE_RECORD(Account);

}  // namespace kl::records::sample
