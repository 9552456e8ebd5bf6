/*
 * Builds the error in a chain, the short code first and then the pairs in their given order.
 */
#include "slots/coded_error.hpp"

namespace kl::slots {

output::OutputError coded_error_details(std::string code, std::string message,
                                        std::vector<std::pair<std::string, std::string>> pairs) {
    auto error = output::OutputError::make(output::ErrorCode::InvalidInput, std::move(message))
                     .with_detail("codigo", std::move(code));
    // Moving from `pairs` is fine because it was taken by value.
    for (auto& [key, value] : pairs) error = std::move(error).with_detail(std::move(key), std::move(value));
    return error;
}

}  // namespace kl::slots
