// The Engine API form of what undeploy and gc ask and remove: full listings
// of containers, networks and volumes, and the removals whose refusal is an
// answer the caller reports ("No such container" counts as gone for some).
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "docker/api.hpp"
#include "docker/api_detail.hpp"
#include "docker/common.hpp"
#include "docker/forms.hpp"
#include "docker/refusal.hpp"

namespace kl::docker::api {

using namespace detail;

namespace {

std::string member_text(const nlohmann::json& object, const char* key) {
    auto it = object.is_object() ? object.find(key) : object.end();
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Nothing when the engine removed the object; the refusal of `command` as
// the command line prints it otherwise.
std::optional<std::string> removal_refusal(DockerCommand command, const Reply& reply) {
    if (reply.status >= 200 && reply.status <= 299) return std::nullopt;
    return refusal_text(refused(command, error_text(reply.body)));
}

}  // namespace

std::string detail::listed_label_text(const nlohmann::json& listed) {
    std::string out;
    auto labels = listed.is_object() ? listed.find("Labels") : listed.end();
    if (labels == listed.end() || !labels->is_object()) return out;
    for (const auto& [key, value] : labels->items()) {
        if (!value.is_string()) continue;
        if (!out.empty()) out += ',';
        out += key + "=" + value.get<std::string>();
    }
    return out;
}

std::map<std::string, std::string> detail::listed_labels(const nlohmann::json& listed) {
    return parse_label_list(listed_label_text(listed));
}

namespace {

// The rows of a container listing as the reader meets them: a busy host's
// listing is read in time that grows with its rows, and no row is built as
// a value. A member given twice counts as its later value, as in the parsed
// value; labels read in key order, as an object's members are held. Each
// row is built in its place among the rows.
class ContainerRowSink : public kl::JsonRowSink {
public:
    // Rows that are objects go to `rows`; with `objects`, whether each row
    // handed over was one.
    ContainerRowSink(RowLabels labels, std::vector<ContainerRow>& rows, std::vector<bool>* objects)
        : labels_(labels), rows_(rows), objects_(objects) {}

    // Ends the last row.
    void end() { finish(); }

    void row(bool object) override {
        finish();
        if (objects_) objects_->push_back(object);
        row_ = object ? &rows_.emplace_back() : nullptr;
    }
    void value(std::span<const std::string> path, Kind kind, std::string& text) override {
        if (!row_) return;
        const std::string_view member = path[0];
        if (path.size() == 1) {
            if (member == "Id") row_->id = kind == Kind::string ? std::move(text) : std::string();
            else if (member == "State") row_->state = kind == Kind::string ? std::move(text) : std::string();
            else if (member == "Names") {
                row_->name.clear();
                first_name_due_ = kind == Kind::array;
            } else if (member == "Labels") {
                seen_count_ = 0;
                labels_are_object_ = kind == Kind::object;
            }
            return;
        }
        if (path.size() != 2) return;
        if (member == "Names" && first_name_due_) {
            first_name_due_ = false;
            if (kind == Kind::string) row_->name.assign(text, std::min(text.size(), text.find_first_not_of('/')));
        } else if (member == "Labels" && labels_are_object_) {
            // A label that is not a text is left out, also over an earlier
            // text under its key. Each is kept in the order given, in
            // places kept from row to row.
            if (seen_count_ == seen_.size()) seen_.emplace_back();
            Seen& seen = seen_[seen_count_++];
            seen.key.assign(path[1]);
            seen.text = kind == Kind::string;
            seen.value.clear();
            if (seen.text) seen.value.swap(text);
        }
    }

private:
    struct Seen {
        std::string key;
        std::string value;
        bool text = false;  // whether the label is a text
    };

    // Whether the label text "key=value" reads back as this one label, with
    // nothing to trim: no piece's separator in it, no white space (ASCII's,
    // or a byte of a longer character that may be Unicode's) at either end.
    static bool reads_back(const std::string& key, const std::string& value) {
        const auto plain_end = [](unsigned char c) { return c != ' ' && (c < 0x09 || c > 0x0D) && c < 0x80; };
        const auto untrimmed = [&](const std::string& s) { return s.empty() || (plain_end(s.front()) && plain_end(s.back())); };
        return key.find_first_of(",=") == std::string::npos && value.find(',') == std::string::npos && untrimmed(key) &&
               untrimmed(value);
    }

    void finish() {
        if (!row_) return;
        ContainerRow& row = *row_;
        row_ = nullptr;
        // The labels in key order, each key once with its later value.
        order_.clear();
        for (std::size_t i = 0; i < seen_count_; ++i) order_.push_back(i);
        std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return seen_[a].key < seen_[b].key; });
        std::size_t kept = 0;
        for (std::size_t k = 0; k < order_.size(); ++k) {
            if (k + 1 < order_.size() && seen_[order_[k + 1]].key == seen_[order_[k]].key) continue;
            if (seen_[order_[k]].text) order_[kept++] = order_[k];
        }
        order_.resize(kept);
        bool read_back = true;
        if (labels_ == RowLabels::as_listed) {
            std::size_t length = 0;
            for (const std::size_t i : order_) length += seen_[i].key.size() + seen_[i].value.size() + 2;
            row.label_text.reserve(length);
            for (const std::size_t i : order_) {
                const Seen& label = seen_[i];
                if (!row.label_text.empty()) row.label_text += ',';
                row.label_text.append(label.key).append(1, '=').append(label.value);
                read_back = read_back && reads_back(label.key, label.value);
            }
        }
        // The labels as the text reads; most texts read as the labels
        // themselves.
        if (read_back) {
            std::vector<Labels::value_type> labels;
            labels.reserve(order_.size());
            for (const std::size_t i : order_) labels.emplace_back(std::move(seen_[i].key), std::move(seen_[i].value));
            row.labels = Labels::of_sorted(std::move(labels));
        } else {
            row.labels = parse_label_list(row.label_text);
        }
        seen_count_ = 0;
        first_name_due_ = labels_are_object_ = false;
    }

    RowLabels labels_;
    std::vector<ContainerRow>& rows_;
    std::vector<bool>* objects_;
    ContainerRow* row_ = nullptr;  // the row being read, when it is an object
    // This row's labels in the order given, in the first seen_count_ places.
    std::vector<Seen> seen_;
    std::size_t seen_count_ = 0;
    std::vector<std::size_t> order_;
    bool first_name_due_ = false;
    bool labels_are_object_ = false;
};

// One member's text of each row.
class MemberTextSink : public kl::JsonRowSink {
public:
    explicit MemberTextSink(std::string_view key) : key_(key) {}
    std::vector<std::optional<std::string>> texts;

    void row(bool) override { texts.emplace_back(); }
    void value(std::span<const std::string> path, Kind kind, std::string& text) override {
        if (path.size() != 1 || path[0] != key_) return;
        if (kind == Kind::string) texts.back() = std::move(text);
        else texts.back().reset();
    }

private:
    std::string_view key_;
};

}  // namespace

std::optional<std::vector<std::optional<std::string>>> detail::listed_member_texts(const std::string& body,
                                                                                   std::string_view key) {
    MemberTextSink sink(key);
    try {
        if (!kl::scan_json_rows(body, sink)) return std::nullopt;
    } catch (const Error& e) {
        throw Error(fmt::format("Failed to deserialize JSON: {}", e.message()));
    }
    return std::move(sink.texts);
}

namespace {

// Reads the rows that are objects into `rows`; with `objects`, whether
// each row was one.
void read_container_rows(const std::string& body, RowLabels labels, std::vector<ContainerRow>& rows,
                         std::vector<bool>* objects) {
    ContainerRowSink sink(labels, rows, objects);
    bool listed = false;
    try {
        listed = kl::scan_json_rows(body, sink);
    } catch (const Error& e) {
        throw Error(fmt::format("Failed to deserialize JSON: {}", e.message()));
    }
    if (!listed) throw Error("Failed to deserialize JSON: the container list is not an array");
    sink.end();
}

}  // namespace

std::vector<std::optional<ContainerRow>> detail::container_rows_of_each(const std::string& body, RowLabels labels) {
    std::vector<ContainerRow> read;
    std::vector<bool> objects;
    read_container_rows(body, labels, read, &objects);
    std::vector<std::optional<ContainerRow>> rows;
    rows.reserve(objects.size());
    auto next = read.begin();
    for (const bool object : objects) {
        if (object) rows.emplace_back(std::move(*next++));
        else rows.emplace_back();
    }
    return rows;
}

std::vector<ContainerRow> detail::container_rows(const std::string& body, RowLabels labels) {
    std::vector<ContainerRow> rows;
    read_container_rows(body, labels, rows, nullptr);
    return rows;
}

std::vector<ContainerRow> list_containers(Engine& engine, const std::optional<std::string>& label,
                                         detail::RowLabels labels) {
    std::vector<std::pair<std::string, std::string>> query = {{"all", "1"}};
    if (label) query.emplace_back("filters", nlohmann::json{{"label", {*label}}}.dump());
    return with_context("Failed to list containers", [&] {
        Reply reply;
        try {
            reply = engine.get("/containers/json", form_query(query), request_limits());
        } catch (Error& e) {
            // The engine refused: docker's words, as a listing of the
            // command line that ran and failed carries them.
            if (e.payload<EngineRefusal>()) throw Error::with_payload(e.message(), ListingRefused{e.message()});
            throw;
        }
        return container_rows(reply.body, labels);
    });
}

std::vector<ContainerRow> list_containers(Engine& engine, const std::optional<std::string>& label) {
    return list_containers(engine, label, RowLabels::as_listed);
}

std::optional<std::uint64_t> network_container_count(Engine& engine, const std::string& name) {
    if (!is_probe_name(name)) return std::nullopt;
    try {
        auto reply = engine.get_status("/networks/" + escape(name), request_limits());
        if (reply.status != 200) return std::nullopt;
        const auto doc = parse_json(reply.body);
        auto containers = doc.is_object() ? doc.find("Containers") : doc.end();
        if (containers == doc.end() || containers->is_null()) return 0;
        if (!containers->is_object()) return std::nullopt;
        return containers->size();
    } catch (const Error& e) {
        if (is_no_answer(e)) throw;  // the runtime stops asking this engine
        return std::nullopt;
    }
}

namespace {

std::vector<std::string> listed_volume_names(Engine& engine, const std::string& query) {
    const nlohmann::json doc = with_context("Failed to list volumes", [&] {
        return parse_json(engine.get("/volumes", query, request_limits()).body);
    });
    std::vector<std::string> names;
    auto volumes = doc.is_object() ? doc.find("Volumes") : doc.end();
    if (volumes != doc.end() && volumes->is_array())
        for (const auto& volume : *volumes)
            if (std::string name = member_text(volume, "Name"); !name.empty()) names.push_back(std::move(name));
    // The engine answers in its map's order, another on every call; `docker
    // volume ls` sorts.
    return in_docker_order(std::move(names));
}

}  // namespace

std::vector<std::string> volume_names(Engine& engine, bool dangling_only) {
    std::string query;
    if (dangling_only) query = form_query({{"filters", nlohmann::json{{"dangling", {"true"}}}.dump()}});
    return listed_volume_names(engine, query);
}

std::vector<std::string> volume_names_labelled(Engine& engine, const std::string& label) {
    return listed_volume_names(engine, form_query({{"filters", nlohmann::json{{"label", {label}}}.dump()}}));
}

std::optional<std::string> remove_container_forced(Engine& engine, const std::string& target) {
    require_name(target, "container");
    return removal_refusal(DockerCommand::rm, engine.send("DELETE", "/containers/" + escape(target), form_query({{"force", "1"}}), {},
                                       request_limits()));
}

std::optional<std::string> remove_network(Engine& engine, const std::string& name) {
    require_name(name, "network name");
    return removal_refusal(DockerCommand::network_rm, engine.send("DELETE", "/networks/" + escape(name), {}, {}, request_limits()));
}

std::optional<std::string> remove_volume(Engine& engine, const std::string& name) {
    require_name(name, "volume name");
    return removal_refusal(DockerCommand::volume_rm, engine.send("DELETE", "/volumes/" + escape(name), {}, {}, request_limits()));
}

}  // namespace kl::docker::api
