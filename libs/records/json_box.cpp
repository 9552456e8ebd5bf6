/*
 * Keeps a JSON value allocated in each box through construction, copy and move, so get(),
 * comparison and the codec can dereference the pointer unchecked.
 */
#include "records/json_box.hpp"

#include <nlohmann/json.hpp>

#include "records/record.hpp"

namespace kl::records {

JsonBox::JsonBox() : value_(std::make_unique<nlohmann::json>()) {}
JsonBox::JsonBox(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}
JsonBox::JsonBox(const JsonBox& other) : value_(std::make_unique<nlohmann::json>(*other.value_)) {}
// A moved-from box still holds a value (null), so get() never dangles.
JsonBox::JsonBox(JsonBox&& other) noexcept : value_(std::make_unique<nlohmann::json>()) {
    value_.swap(other.value_);
}
JsonBox& JsonBox::operator=(const JsonBox& other) {
    if (this != &other) *value_ = *other.value_;
    return *this;
}
JsonBox& JsonBox::operator=(JsonBox&& other) noexcept {
    // The source is left with this box's old value, not null; both pointers stay set, even on
    // self-move.
    value_.swap(other.value_);
    return *this;
}
// Defined here because unique_ptr needs the complete json type to delete it.
JsonBox::~JsonBox() = default;

bool JsonBox::is_null() const { return value_->is_null(); }

bool operator==(const JsonBox& a, const JsonBox& b) { return *a.value_ == *b.value_; }

void Codec<JsonBox>::read(Reader& r, JsonBox& out) { Codec<nlohmann::json>::read(r, out.get()); }
void Codec<JsonBox>::write(const JsonBox& v, YamlValue& out) { Codec<nlohmann::json>::write(v.get(), out); }
// Only JSON null counts as empty; {}, [], 0 and "" do not.
bool Codec<JsonBox>::empty(const JsonBox& v) { return v.is_null(); }

}  // namespace kl::records
