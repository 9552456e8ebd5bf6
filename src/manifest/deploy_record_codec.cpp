// Interim JSON conversion of the deploy record, replaced by the record
// engine's field tables.

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "manifest/deploy_record.hpp"

namespace kl::manifest {

using ojson = nlohmann::ordered_json;

namespace {

// Leaves the key out when v is empty instead of writing null. get_opt reads a missing key and a
// null one alike, so an absent value comes back absent.
void put_opt(ojson& j, const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
}

// Starting from ojson::object() matters for an empty map: it dumps as {} where an untouched ojson
// would dump as null. Keys come out in byte order, because std::map iterates that way and ojson
// keeps insertion order.
ojson smap(const std::map<std::string, std::string>& m) {
    ojson j = ojson::object();
    for (const auto& [k, v] : m) j[k] = v;
    return j;
}

std::optional<std::string> get_opt(const ojson& j, const char* key) {
    // The contains test has to come first, since operator[] on a const object needs an existing
    // key. A value that is neither null nor a string throws in get, and deploy_record_from_json
    // turns that into an Error.
    if (!j.contains(key) || j[key].is_null()) return std::nullopt;
    return j[key].get<std::string>();
}

}  // namespace

std::string deploy_record_to_json(const DeployRecord& r) {
    // ordered_json keeps keys in the order they are assigned, so the statements below fix the
    // member order of the file.
    ojson j = ojson::object();
    j["instance_uid"] = r.instance_uid;
    j["species"] = r.species;
    j["idem_key"] = r.idem_key;
    j["state"] = std::string(deploy_state_name(r.state));
    if (r.template_ref)
        j["template"] = {{"hash", r.template_ref->hash},
                         {"source", r.template_ref->source},
                         {"freshness", r.template_ref->freshness}};
    put_opt(j, "rendered_spec_hash", r.rendered_spec_hash);
    put_opt(j, "image_digest", r.image_digest);
    put_opt(j, "container_id", r.container_id);
    put_opt(j, "prior_container_id", r.prior_container_id);
    put_opt(j, "archetype", r.archetype);
    put_opt(j, "storage_base", r.storage_base);
    // Assigned before the loop so that a record without dependencies still writes "deps": [].
    j["deps"] = ojson::array();
    for (const auto& d : r.deps) {
        ojson e = ojson::object();
        e["need"] = d.need;
        e["asset_uid"] = d.asset_uid;
        e["owner"] = d.owner;
        put_opt(e, "user", d.user);
        put_opt(e, "db", d.db);
        e["db_mutated"] = d.db_mutated;
        put_opt(e, "species", d.species);
        put_opt(e, "on_decommission", d.on_decommission);
        if (!d.returns.empty()) e["returns"] = smap(d.returns);
        j["deps"].push_back(e);
    }
    j["data_volumes"] = r.data_volumes;
    j["checkpoints"] = smap(r.checkpoints);
    // A last_good with none of its four fields set still writes {}, and the reader turns {} into a
    // present LastGood with four empty fields. Present-but-empty and absent therefore stay
    // distinct.
    if (r.last_good) {
        ojson g = ojson::object();
        put_opt(g, "version", r.last_good->version);
        put_opt(g, "image_digest", r.last_good->image_digest);
        put_opt(g, "rendered_spec_hash", r.last_good->rendered_spec_hash);
        put_opt(g, "container_id", r.last_good->container_id);
        j["last_good"] = g;
    }
    j["history"] = ojson::array();
    // Each inner pair begins with a string, so the library builds one object per entry rather than
    // an array of arrays.
    for (const auto& h : r.history)
        j["history"].push_back({{"version", h.version}, {"committed_at", h.committed_at}, {"db_mutated", h.db_mutated}});
    j["side_effects"] = ojson::array();
    for (const auto& s : r.side_effects)
        j["side_effects"].push_back({{"kind", s.kind}, {"id", s.id}, {"created_this_run", s.created_this_run}});
    j["budgets"] = {{"rollover", r.budgets.rollover},
                    {"auto_correct", r.budgets.auto_correct},
                    {"redo", r.budgets.redo},
                    {"rollback", r.budgets.rollback}};
    // An empty map writes no key at all here, unlike deps or checkpoints, which appear even when
    // empty.
    if (!r.components.empty()) {
        ojson c = ojson::object();
        for (const auto& [k, v] : r.components) {
            ojson e = ojson::object();
            e["container_name"] = v.container_name;
            put_opt(e, "container_id", v.container_id);
            put_opt(e, "prior_container_id", v.prior_container_id);
            put_opt(e, "image_digest", v.image_digest);
            c[k] = e;
        }
        j["components"] = c;
    }
    if (!r.needs_pins.empty()) j["needs_pins"] = smap(r.needs_pins);
    if (!r.placeholder_secrets.empty()) j["placeholder_secrets"] = r.placeholder_secrets;
    if (!r.inputs.empty()) j["inputs"] = smap(r.inputs);
    // Indents by two spaces and leaves non-ASCII text as UTF-8. The strict handler throws on
    // invalid UTF-8 instead of replacing or dropping bytes.
    return j.dump(2, ' ', false, ojson::error_handler_t::strict);
}

DeployRecord deploy_record_from_json(std::string_view text) {
    try {
        ojson j = ojson::parse(text);
        DeployRecord r;
        // at() throws on a missing key, which makes these four members required. Those read
        // through get_opt or contains may be missing.
        r.instance_uid = j.at("instance_uid").get<std::string>();
        r.species = j.at("species").get<std::string>();
        r.idem_key = j.at("idem_key").get<std::string>();
        std::string st = j.at("state").get<std::string>();
        // Finds the state by comparing names, so the range must cover the whole enum: an
        // enumerator placed after ABANDONED would never be matched.
        for (int i = 0; i <= static_cast<int>(DeployState::ABANDONED); ++i)
            if (deploy_state_name(static_cast<DeployState>(i)) == st) r.state = static_cast<DeployState>(i);
        r.rendered_spec_hash = get_opt(j, "rendered_spec_hash");
        r.image_digest = get_opt(j, "image_digest");
        r.container_id = get_opt(j, "container_id");
        if (j.contains("last_good") && !j["last_good"].is_null()) {
            const auto& g = j["last_good"];
            r.last_good = LastGood{get_opt(g, "version"), get_opt(g, "image_digest"),
                                   get_opt(g, "rendered_spec_hash"), get_opt(g, "container_id")};
        }
        // A missing key keeps the record's default list, but an explicit null throws, because null
        // does not convert to a vector.
        if (j.contains("data_volumes")) r.data_volumes = j["data_volumes"].get<std::vector<std::string>>();
        if (j.contains("checkpoints"))
            for (auto& [k, v] : j["checkpoints"].items()) r.checkpoints[k] = v.get<std::string>();
        if (j.contains("side_effects"))
            for (auto& s : j["side_effects"])
                r.side_effects.push_back({s.at("kind").get<std::string>(), s.at("id").get<std::string>(),
                                          s.at("created_this_run").get<bool>()});
        return r;
    } catch (const nlohmann::json::exception& e) {
        // Syntax errors, missing keys and wrong types all derive from this one library exception,
        // so callers have a single Error type to catch.
        throw Error(e.what());
    }
}

}  // namespace kl::manifest
