/*
 * Parses captured command output as JSON, either line by line or as one document, and reports
 * malformed output through the running test.
 */
#include "support/json_output.hpp"

#include <gtest/gtest.h>

namespace kl::test {

std::vector<nlohmann::ordered_json> json_lines(const std::string& out) {
    std::vector<nlohmann::ordered_json> lines;
    std::size_t from = 0;
    while (from < out.size()) {
        const std::size_t end = out.find('\n', from);
        // EXPECT_NE does not stop the function, so the break below is needed; the lines already
        // parsed are still returned.
        EXPECT_NE(end, std::string::npos) << "unterminated line in " << out;
        if (end == std::string::npos) break;
        lines.push_back(nlohmann::ordered_json::parse(out.substr(from, end - from)));
        from = end + 1;
    }
    return lines;
}

nlohmann::ordered_json last_json_document(const std::string& out) {
    // The whole text is tried first because an indented document spans several lines that are not
    // JSON on their own.
    if (nlohmann::ordered_json::accept(out)) return nlohmann::ordered_json::parse(out);
    const auto lines = json_lines(out);
    if (lines.empty()) {
        ADD_FAILURE() << "no JSON in " << out;
        return nullptr;
    }
    return lines.back();
}

nlohmann::json machine_envelope(const kl::ProcessResult& run) {
    if (nlohmann::json::accept(run.out)) return nlohmann::json::parse(run.out);
    ADD_FAILURE() << "stdout is not one JSON document (exit " << run.exit_code << ")\n--- stdout\n"
                  << run.out << "\n--- stderr\n"
                  << run.err;
    return nullptr;
}

bool has_side_effect(const nlohmann::json& record, const std::string& kind, const std::string& id) {
    // Uses at(), so a record lacking one of these keys throws instead of answering false.
    for (const auto& e : record.at("side_effects"))
        if (e.at("kind") == kind && e.at("id") == id) return true;
    return false;
}

}  // namespace kl::test
