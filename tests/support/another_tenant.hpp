#pragma once
// Another tenant of the private engine: containers, volumes and a network
// that someone else made by hand (never this program), shaped to look like
// an instance's own. The operations commands must neither read them as the
// instance's nor change them; a test takes a full inspect of every one before
// and after a command and compares the two.
//
// The tenant holds, all without this program's labels:
// - a running container on a private network of its own, and a stopped one;
// - the id twin: a running container whose id begins with the instance's
//   uid (Docker reads a name it does not know as an id prefix);
// - `<instance name>__old`, and a case twin of the instance's name;
// - a container named like a replica of the instance's component, carrying
//   look-alike component and replica-index labels;
// - the volumes `<uid>-data` and `<uid>_data`.
// Everything is removed when the object goes, by the ids it was made with.

#include <map>
#include <string>
#include <vector>

namespace kl::test {

class AnotherTenant {
public:
    struct Object {
        std::string kind;  // "container", "volume" or "network"
        std::string name;
        std::string id;  // the full id (a volume's is its name)
    };

    // `uid`: the instance uid the tenant's objects mimic, made of hex
    // digits; containers are made until one's id begins with it (at most
    // three digits: more would take thousands of tries). Empty: the uid is
    // the first ten digits of the id twin's own id, unique to this tenant.
    // `instance_name`: the instance's container name; empty: the uid.
    // `component`: the component the replica look-alike names.
    explicit AnotherTenant(std::string uid = "", std::string instance_name = "", std::string component = "app");
    ~AnotherTenant();
    AnotherTenant(const AnotherTenant&) = delete;
    AnotherTenant& operator=(const AnotherTenant&) = delete;

    const std::string& uid() const { return uid_; }
    const std::string& instance_name() const { return instance_name_; }
    // The id twin: its full id begins with uid().
    const Object& id_twin() const { return at("id_twin"); }
    const Object& running() const { return at("running"); }
    const Object& stopped() const { return at("stopped"); }
    const Object& old_copy() const { return at("old_copy"); }
    const Object& case_twin() const { return at("case_twin"); }
    const Object& replica() const { return at("replica"); }
    const Object& network() const { return at("network"); }
    const Object& dash_volume() const { return at("dash_volume"); }
    const Object& underscore_volume() const { return at("underscore_volume"); }
    // Every object, in the order they were made.
    std::vector<Object> objects() const;

    // Makes one more unlabelled running container of the tenant's, named
    // `name` exactly (e.g. like a candidate's short id), removed with the rest.
    const Object& add_container(const std::string& role, const std::string& name);
    const Object& at(const std::string& role) const;

    // A full inspect of every object, keyed by "<kind> <name>": what a
    // command must leave as it found. An object that is gone reads
    // "<missing>".
    std::map<std::string, std::string> snapshot() const;

private:
    void make_id_twin(const std::string& wanted_prefix);
    void remove_all();
    Object& keep(const std::string& role, Object object);

    std::string stem_;
    std::string uid_;
    std::string instance_name_;
    std::vector<std::string> roles_;
    std::map<std::string, Object> objects_;
};

// The roles and names of the objects whose inspect differs between two
// snapshots, one per line ("" when nothing changed): a readable failure.
std::string snapshot_changes(const std::map<std::string, std::string>& before,
                             const std::map<std::string, std::string>& after);

}  // namespace kl::test
