// What Docker answers is outside input: the Engine API's error bodies,
// durations, `Api-Version` header, inspect mount lists and the listing of
// every container as the looks read it, the command
// line's owner lines, label lists, labelled listing lines and diagnosis
// lines, the client's version line, and a pull's progress lines. Every
// reader gives a result or throws kl::Error, and what it gives keeps its
// promises.

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "docker/api.hpp"
#include "docker/api_detail.hpp"
#include "docker/cli.hpp"
#include "docker/common.hpp"
#include "docker/diagnosis.hpp"
#include "docker/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // A duration is a count of nanoseconds: negative only when written with
    // a minus, and whole seconds read as that many seconds.
    try {
        const auto ns = kl::docker::api::parse_go_duration(text);
        if (ns < 0 && text.front() != '-') std::abort();
    } catch (const kl::Error&) {
    }
    if (!text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos) {
        const long long secs = std::stoll(text);
        if (kl::docker::api::parse_go_duration(text + "s") != secs * 1000000000LL) std::abort();
    }

    // An error body gives a text; a body that is not JSON is its own text.
    (void)kl::docker::api::detail::error_text(text);

    // The version spoken is ours or an older one the engine names, which
    // reads as two numbers that are not negative.
    namespace detail = kl::docker::api::detail;
    const std::string spoken = detail::api_version_to_speak(text);
    const auto ours = detail::parse_api_version(kl::docker::api::kApiVersion);
    const auto version = detail::parse_api_version(spoken);
    if (!ours || !version || version->first < 0 || version->second < 0 || *version > *ours) std::abort();
    // Its numbers are the ones written in it, leading zeros aside.
    std::string canonical;
    bool leading = true;
    for (char c : spoken) {
        if (c == '.') {
            canonical += leading ? "0." : ".";
            leading = true;
        } else if (!(leading && c == '0')) {
            canonical += c;
            leading = false;
        }
    }
    if (leading) canonical += '0';
    if (canonical != std::to_string(version->first) + "." + std::to_string(version->second)) std::abort();
    if (spoken != kl::docker::api::kApiVersion && spoken != kl::docker::trim(text)) std::abort();

    // A pull's progress line reports an error only as an object's `error`
    // text, and gives that text back when it is written in one.
    if (auto reported = detail::pull_line_error(text)) {
        const auto item = nlohmann::json::parse(text, nullptr, false);
        if (!item.is_object() || item.value("error", std::string()) != *reported) std::abort();
        if (detail::pull_line_error(nlohmann::json{{"error", *reported}}.dump()) != reported) std::abort();
        // The launch warns of that line too, without the error's own text.
        if (detail::pull_line_warning(text) != std::optional<std::string>("Docker stream error")) std::abort();
    }
    // The launch's warning of a line is one of its two texts, or none.
    if (auto warned = detail::pull_line_warning(text);
        warned && *warned != "Docker stream error" && warned->rfind("Failed to deserialize JSON: ", 0) != 0)
        std::abort();

    // Mounts read back from the list written with them.
    const auto list = nlohmann::json::parse(text, nullptr, false);
    if (auto mounts = detail::mounts_from_list(list)) {
        if (!list.is_array() || mounts->size() > list.size()) std::abort();
        nlohmann::json written = nlohmann::json::array();
        for (const auto& m : *mounts)
            written.push_back({{"Type", m.type}, {"Source", m.source}, {"Name", m.source},
                               {"Destination", m.destination}, {"RW", m.writable}});
        if (detail::mounts_from_list(written) != mounts) std::abort();
    } else if (list.is_array()) {
        std::abort();
    }

    if (auto owner = kl::docker::cli::parse_owner_line(text)) {
        if (owner->id.empty()) std::abort();
        if (owner->uid && owner->uid->empty()) std::abort();
    }

    for (const auto& [key, value] : kl::docker::parse_label_list(text)) {
        if (key.find(',') != std::string::npos) std::abort();
        (void)value;
    }

    // The version and listing replies decode or fail with a kl::Error; every
    // volume a disk-usage report gives has a size.
    try {
        (void)detail::version_in_reply(text);
    } catch (const kl::Error&) {
    }
    try {
        (void)detail::names_in_listing(text, "web");
    } catch (const kl::Error&) {
    }
    try {
        for (const auto& [name, size] : detail::volume_sizes_in_reply(text))
            if (size.empty()) std::abort();
    } catch (const kl::Error&) {
    }
    for (const auto& [name, size] : kl::docker::cli::parse_volume_sizes(text))
        if (name.empty() || size.empty() || size == "N/A") std::abort();

    // The client's `--version` line gives a text with no "," and no blanks
    // around it.
    const std::string client = kl::docker::cli::client_version_in(text);
    if (client.find(',') != std::string::npos || client != kl::docker::trim(client)) std::abort();

    // The labelled listing: at most one container per line, each with an
    // id, and neither its id nor its name holds a tab or a line break; each
    // reads back from the line written for it.
    const auto listed = kl::docker::cli::parse_labelled_lines(text);
    if (listed.size() > static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1) std::abort();
    for (const auto& container : listed) {
        if (container.id.empty() || container.id.find_first_of("\t\n") != std::string::npos ||
            container.name.find_first_of("\t\n") != std::string::npos)
            std::abort();
        nlohmann::json labels = nlohmann::json::object();
        for (const auto& [k, v] : container.labels) labels[k] = v;
        const auto back = kl::docker::cli::parse_labelled_lines(container.id + "\t/" + container.name + "\t" + labels.dump());
        if (back.size() != 1 || back[0].id != container.id || back[0].name != container.name ||
            back[0].labels != container.labels)
            std::abort();
    }

    // The listing of every container as the looks read it: a listing of
    // container summaries (objects whose names are texts) and no other; each
    // row keeps what a look reads as the whole document has it, and the
    // names of its networks.
    try {
        const auto listed_rows = detail::listed_rows(text);
        const auto whole = nlohmann::json::parse(text);
        bool summaries = whole.is_array();
        for (std::size_t i = 0; summaries && i < whole.size(); ++i) {
            summaries = whole[i].is_object();
            if (!summaries || !whole[i].contains("Names")) continue;
            const auto& names = whole[i]["Names"];
            summaries = names.is_array() && std::all_of(names.begin(), names.end(), [](const auto& n) { return n.is_string(); });
        }
        if (listed_rows.has_value() != summaries) std::abort();
        const auto rows = listed_rows.value_or(nlohmann::json::array());
        if (listed_rows && rows.size() != whole.size()) std::abort();
        for (std::size_t i = 0; listed_rows && i < rows.size(); ++i) {
            for (const char* key : {"Id", "Names", "State", "Status", "Labels", "Ports", "Mounts"})
                if (whole[i].contains(key) != rows[i].contains(key) ||
                    (whole[i].contains(key) && whole[i][key] != rows[i][key]))
                    std::abort();
            const auto networks = [](const nlohmann::json& row) {
                std::vector<std::string> names;
                const auto settings = row.find("NetworkSettings");
                if (settings == row.end() || !settings->is_object() || !settings->contains("Networks")) return names;
                const auto& listed = (*settings)["Networks"];
                if (listed.is_object())
                    for (const auto& [name, endpoint] : listed.items()) names.push_back(name);
                return names;
            };
            if (networks(rows[i]) != networks(whole[i])) std::abort();
        }
    } catch (const kl::Error&) {
    }

    const auto diagnosis = kl::docker::parse_diagnosis(text);
    if (diagnosis.advice.empty()) std::abort();
    if (diagnosis.is_problem && diagnosis.status != "dead" && diagnosis.status != "exited" &&
        diagnosis.status != "running" && diagnosis.status != "restarting")
        std::abort();
    return 0;
}
