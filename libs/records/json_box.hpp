#pragma once
// A JSON value held by a record without the record's header pulling in the
// whole JSON library: a box that owns one nlohmann::json and copies it
// deeply. Absent or default-constructed, it holds JSON null.

#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace kl::records {

class JsonBox {
public:
    JsonBox();
    JsonBox(const nlohmann::json& value);  // NOLINT: boxes convert implicitly
    JsonBox(const JsonBox& other);
    JsonBox(JsonBox&& other) noexcept;
    JsonBox& operator=(const JsonBox& other);
    JsonBox& operator=(JsonBox&& other) noexcept;
    ~JsonBox();

    const nlohmann::json& get() const { return *value_; }
    nlohmann::json& get() { return *value_; }
    bool is_null() const;

    friend bool operator==(const JsonBox& a, const JsonBox& b);
    friend bool operator!=(const JsonBox& a, const JsonBox& b) { return !(a == b); }

private:
    std::unique_ptr<nlohmann::json> value_;
};

}  // namespace kl::records
