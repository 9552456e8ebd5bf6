/*
 * Runs the docker client against the private engine to make real containers, volumes and a
 * network, and takes them away again. The constructor makes the id twin first, because the uid and
 * the names built on it may come from its id, and records objects through `keep` under a role.
 * `objects_` finds an object by role, while `roles_` holds the order of making. The destructor and
 * a failed constructor share `remove_all`; `snapshot` and `snapshot_changes` turn inspect output
 * from two moments into a list of differences.
 */
#include "support/another_tenant.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <stdexcept>

#include "support/docker_engine_support.hpp"
#include "support/support.hpp"

namespace kl::test {

namespace {

// The tenant's own docker runs name the private engine, as DOCKER_HOST named
// it when the first tenant was made: a test may point DOCKER_HOST elsewhere
// for the program under test afterwards.
kl::ProcessResult tenant_docker(std::vector<std::string> args) {
    static const std::string host = docker_host();
    // `-H` is an option of the docker client itself, so it has to stand before the subcommand.
    args.insert(args.begin(), {"-H", host});
    return docker_cmd(args);
}

std::string trimmed(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// Returns what docker printed, an id or a name, without the final line break. A failure throws
// here, while `remove_all` and `snapshot` call `tenant_docker` directly and carry on.
std::string made(const std::vector<std::string>& args) {
    auto r = tenant_docker(args);
    if (!r.success()) throw std::runtime_error("another tenant: docker failed: " + r.err);
    return trimmed(r.out);
}

// True for an empty string, which the constructor takes as a request to derive the uid. Capitals
// are refused because Docker writes its ids in lower case, so a prefix with one would never match.
bool is_hex(const std::string& text) {
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
    return true;
}

// The idle command of every running tenant container: it stops at once (a
// `sleep 1` loop made each stop wait for the sleep under way).
const std::vector<std::string>& kIdle = kIdleCommand;

std::vector<std::string> run_args(const std::string& name, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"run", "-d", "--name", name};
    // Options must precede the image: docker reads what follows it as the container's command.
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(test_image());
    args.insert(args.end(), kIdle.begin(), kIdle.end());
    return args;
}

// `name` with the case of every letter turned; the name itself when it has none.
std::string case_turned(std::string name) {
    for (char& c : name) {
        const auto u = static_cast<unsigned char>(c);
        c = static_cast<char>(std::islower(u) ? std::toupper(u) : std::tolower(u));
    }
    return name;
}

}  // namespace

AnotherTenant::AnotherTenant(std::string uid, std::string instance_name, std::string component)
    : stem_(unique_name("kl-tenant")) {
    if (!is_hex(uid) || uid.size() > 3)
        throw std::invalid_argument("another tenant: the uid must be at most three lower-case hex digits");
    // C++ runs no destructor for an object whose constructor throws, so the handler removes what
    // was kept so far.
    try {
        make_id_twin(uid);
        uid_ = uid.empty() ? id_twin().id.substr(0, 10) : uid;
        instance_name_ = instance_name.empty() ? uid_ : std::move(instance_name);

        const std::string network = made({"network", "create", "--internal", stem_ + "-net"});
        keep("network", {"network", stem_ + "-net", network});
        keep("running", {"container", stem_ + "-running", made(run_args(stem_ + "-running", {"--network", stem_ + "-net"}))});
        const std::string stopped = made(run_args(stem_ + "-stopped"));
        made({"stop", "-t", "0", stopped});
        keep("stopped", {"container", stem_ + "-stopped", stopped});
        const std::string old_name = instance_name_ + "__old";
        keep("old_copy", {"container", old_name, made(run_args(old_name))});
        // A name without letters, such as `123`, has no twin; the role is then absent and
        // `case_twin()` throws.
        if (const std::string twin = case_turned(instance_name_); twin != instance_name_)
            keep("case_twin", {"container", twin, made(run_args(twin))});
        const std::string replica = instance_name_ + "_" + component + "_1";
        keep("replica", {"container", replica,
                         made(run_args(replica, {"--label", "qvr.labels/component=" + component, "--label",
                                                 "qvr.labels/replica-index=1"}))});
        for (const auto& [role, name] :
             {std::pair<std::string, std::string>{"dash_volume", uid_ + "-data"}, {"underscore_volume", uid_ + "_data"}})
            keep(role, {"volume", name, made({"volume", "create", name})});
    } catch (...) {
        remove_all();
        throw;
    }
}

// Container ids are random, so n wanted hex digits come up about once in 16^n tries. The limit is
// 64 times that: 1024 tries for one digit, 262144 for three. An empty prefix fits the first
// container.
void AnotherTenant::make_id_twin(const std::string& wanted_prefix) {
    // Containers are only created (never started) until one's id fits;
    // the others go at once.
    const std::size_t tries = 64u << (4 * wanted_prefix.size());
    std::vector<std::string> misses;
    const auto drop_misses = [&] {
        if (misses.empty()) return;
        std::vector<std::string> args = {"rm", "-f"};
        args.insert(args.end(), misses.begin(), misses.end());
        tenant_docker(args);
        misses.clear();
    };
    for (std::size_t i = 0; i < tries; ++i) {
        std::vector<std::string> args = {"create", test_image()};
        args.insert(args.end(), kIdle.begin(), kIdle.end());
        const std::string id = made(args);
        if (id.rfind(wanted_prefix, 0) == 0) {
            drop_misses();
            made({"rename", id, stem_ + "-idtwin"});
            made({"start", id});
            keep("id_twin", {"container", stem_ + "-idtwin", id});
            return;
        }
        misses.push_back(id);
        // One docker call removes up to 50 misses, which also bounds how many unused containers
        // pile up.
        if (misses.size() >= 50) drop_misses();
    }
    drop_misses();
    throw std::runtime_error("another tenant: no container id began with " + wanted_prefix);
}

// The role must be new: a repeat would replace the stored id, which `remove_all` needs. The
// reference stays valid as more objects are added, since a map does not move its elements, and
// ends with `remove_all`.
AnotherTenant::Object& AnotherTenant::keep(const std::string& role, Object object) {
    roles_.push_back(role);
    return objects_[role] = std::move(object);
}

const AnotherTenant::Object& AnotherTenant::add_container(const std::string& role, const std::string& name) {
    // Checked before docker is called, so a refused role leaves no container behind.
    if (objects_.count(role)) throw std::invalid_argument("another tenant: the role is taken: " + role);
    return keep(role, {"container", name, made(run_args(name))});
}

const AnotherTenant::Object& AnotherTenant::at(const std::string& role) const {
    const auto found = objects_.find(role);
    if (found == objects_.end()) throw std::out_of_range("another tenant has no " + role);
    return found->second;
}

std::vector<AnotherTenant::Object> AnotherTenant::objects() const {
    std::vector<Object> out;
    for (const auto& role : roles_) out.push_back(objects_.at(role));
    return out;
}

AnotherTenant::~AnotherTenant() { remove_all(); }

// Docker's results are ignored, so an object that is already gone does not stop the others from
// being removed.
void AnotherTenant::remove_all() {
    // Containers first: the network goes only once nothing is attached.
    for (const auto& [role, o] : objects_)
        if (o.kind == "container") tenant_docker({"rm", "-f", "-v", o.id});
    for (const auto& [role, o] : objects_)
        if (o.kind == "volume") tenant_docker({"volume", "rm", "-f", o.id});
    for (const auto& [role, o] : objects_)
        if (o.kind == "network") tenant_docker({"network", "rm", o.id});
    objects_.clear();
    roles_.clear();
}

std::map<std::string, std::string> AnotherTenant::snapshot() const {
    // One inspect per kind: docker prints the documents of the objects it
    // has (and fails for the others), each with its id or name.
    std::map<std::string, std::string> documents;
    for (const char* kind : {"container", "volume", "network"}) {
        std::vector<std::string> args = {kind, "inspect"};
        for (const auto& [role, o] : objects_)
            if (o.kind == kind) args.push_back(o.id);
        // Two words mean there is no object of this kind, and inspect without a name is a usage
        // error.
        if (args.size() == 2) continue;
        // With exceptions off, unreadable output gives a discarded value, which is no array; the
        // objects of that kind then read `<missing>`.
        const auto listed = nlohmann::json::parse(tenant_docker(args).out, nullptr, false);
        if (!listed.is_array()) continue;
        for (const auto& doc : listed) {
            const char* key = std::string(kind) == "volume" ? "Name" : "Id";
            if (doc.is_object() && doc.contains(key) && doc[key].is_string())
                documents[doc[key].get<std::string>()] = doc.dump();
        }
    }
    std::map<std::string, std::string> out;
    for (const auto& role : roles_) {
        const Object& o = objects_.at(role);
        const auto found = documents.find(o.id);
        out[role + " " + o.name] = found == documents.end() ? "<missing>" : found->second;
    }
    return out;
}

// An object deleted between the snapshots keeps its key and reads `<missing>` in the second, so it
// counts as changed. `(new)` marks a key that only `after` has, as when `add_container` ran in
// between.
std::string snapshot_changes(const std::map<std::string, std::string>& before,
                             const std::map<std::string, std::string>& after) {
    std::string changes;
    for (const auto& [key, text] : before) {
        const auto now = after.find(key);
        if (now == after.end() || now->second != text) changes += key + "\n";
    }
    for (const auto& [key, text] : after)
        if (!before.count(key)) changes += key + " (new)\n";
    return changes;
}

}  // namespace kl::test
