#pragma once
// Records: a plain struct plus one field table beside it. Readers (YAML
// text, YAML value, JSON text, JSON value), writers (YAML text, JSON compact
// or pretty, declared or byte-sorted key order) and the error texts all come
// from that table.
//
//   struct Healthcheck {
//       std::optional<std::string> test;       // optional: absent -> none
//       std::string interval = "30s";
//       std::uint32_t retries = 3;
//       std::vector<std::string> tags;
//   };
//   KL_RECORD(Healthcheck, "Healthcheck",
//       KL_FIELD("test", test),
//       KL_FIELD("interval", interval).with_default(),   // absent -> initializer
//       KL_FIELD("retries", retries).with_default(),
//       KL_FIELD("tags", tags).with_default().omit_if_empty(),
//       KL_REJECT_UNKNOWN);
//
//   enum class Mode { http, tcp };
//   KL_ENUM(Mode, "Mode", {Mode::http, "http"}, {Mode::tcp, "tcp"});
//
// A field whose member is not std::optional and has no .with_default() is
// required ("missing field `x`"). Unknown keys are skipped unless the table
// says KL_REJECT_UNKNOWN or KL_KEEP_UNKNOWN(member) (member: a YamlValue
// mapping or a map by name; such a record reads from a mapping only).
// Further table options: KL_REPEATS_REPLACE (a key given twice is no error,
// the later value wins); KL_FIELD_ITEM_BY_ITEM(key, list, notes) reads a
// list whose bad items are dropped and noted in `notes` (a vector of
// DroppedItem, named in the table with KL_NOT_SERIALIZED) instead of failing
// the record.
// Both macros go at namespace scope, in the namespace of the type.
//
// Where the table lives. KL_RECORD and KL_ENUM define the table inline, in
// the header of the type. A header that should not pull in the engine
// declares the type with KL_DECLARE_RECORD / KL_DECLARE_ENUM from
// records/record_fwd.hpp, and a `<name>_fields.cpp` beside it defines the
// table once with KL_DEFINE_RECORD / KL_DEFINE_ENUM (same arguments as
// KL_RECORD / KL_ENUM). Never both for one type.
//
// Every member is named. The table must name each member of the struct
// exactly once: a member added to the struct and forgotten in its table
// would silently vanish from every file written. A table that names fewer
// members than the struct has fails to compile ("the field table must name
// every member of the record ..."); one that names a member twice fails at
// its first use. A member that deliberately stays out of every document is
// named with KL_NOT_SERIALIZED(member). Records are therefore aggregates
// (public members, no constructors of their own, no base classes), which is
// how the member count is taken.

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/pfr/tuple_size.hpp>
#include <nlohmann/json_fwd.hpp>

#include "records/json_box.hpp"
#include "records/dropped_item.hpp"
#include "records/reader.hpp"
#include "records/record_fwd.hpp"
#include "records/yaml_value.hpp"

namespace kl::records {

template <class T, class Enable = void>
struct Codec;  // specialised per kind of value below

// ---------------------------------------------------------------------------
// Reading one node: alias replay and error placement around a Codec.

template <class T>
void read_node(Reader& r, T& out) {
    std::size_t resume = r.enter_alias();
    std::size_t start = r.index();
    std::size_t path = r.path_size();
    try {
        Codec<T>::read(r, out);
    } catch (ReadError& e) {
        r.truncate_path(path);
        if (e.deferred()) e.undefer();
        else r.locate(e, start);
        throw;
    }
    if (resume != Reader::npos) r.leave_alias(resume, start);
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The optional-value rule: true when the next node leaves an optional value
// absent (the node is then consumed). Its own error is left unplaced, for
// the enclosing record to place at its start, unless the reading options
// place errors at their node.
bool take_absent_optional(Reader& r);

template <class T>
struct FieldRead {
    static void read(Reader& r, T& out) { read_node(r, out); }
};
template <class T>
struct FieldRead<std::optional<T>> {
    static void read(Reader& r, std::optional<T>& out) {
        std::size_t resume = r.enter_alias();
        std::size_t start = r.index();
        if (take_absent_optional(r)) {
            out.reset();
        } else {
            out.emplace();
            read_node(r, *out);
        }
        if (resume != Reader::npos) r.leave_alias(resume, start);
    }
};

// ---------------------------------------------------------------------------
// Scalar and collection helpers (records/read.cpp).

std::string read_string(Reader& r);
bool read_bool(Reader& r);
std::uint64_t read_unsigned(Reader& r, std::uint64_t max, std::string_view expected);
std::int64_t read_signed(Reader& r, std::int64_t min, std::int64_t max, std::string_view expected);
double read_float(Reader& r);
// A free value. A key repeated in one mapping is refused, or kept as a
// second entry for a reader that reports it in its own terms.
enum class RepeatedKeys : std::uint8_t { refuse, keep };
void read_yaml_value(Reader& r, YamlValue& out, RepeatedKeys repeated = RepeatedKeys::refuse);
// A free value that may hold no tag outside the core schema: values that are
// buffered before their type is known refuse one with "untagged and
// internally tagged enums do not support enum input".
void read_untagged_value(Reader& r, YamlValue& out);
// A free value kept as read: a local tag anywhere in it stays, as a tagged
// value that is written back with its tag.
void read_value_keeping_tags(Reader& r, YamlValue& out);
// The next node buffered as a generic value: plain scalars typed by the YAML
// core schema, core tags resolved, any other tag refused as above, aliases
// expanded and repeated keys kept. Read it back on the value road.
EventStream buffer_generic_value(Reader& r);
// The rules a union's forms read such a buffered value by: records also
// from sequences and by field index, and a null no empty collection.
inline ReadOptions generic_value_rules() {
    ReadOptions o;
    o.records_from_sequences = true;
    o.index_keys = true;
    o.null_is_empty = false;
    return o;
}
// Index of the variant in `names`; `enum_name` is cited by nested-enum errors.
std::size_t read_enum(Reader& r, std::string_view enum_name, const std::vector<std::string_view>& names);

// A sequence: false when the node is an empty one (consumed); otherwise the
// start is consumed and the depth taken. Then call `next_item` until false.
bool begin_sequence(Reader& r);
bool next_item(Reader& r);  // consumes the end (and restores depth) when done
bool begin_mapping(Reader& r);
bool next_entry(Reader& r);
// Reads a map key as text (any scalar; aliases followed); pushes it on the path.
std::string read_map_key(Reader& r);

template <>
struct Codec<std::string> {
    static void read(Reader& r, std::string& out) { out = read_string(r); }
    static void write(const std::string& v, YamlValue& out) { out = YamlValue(v); }
    static bool empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
    static void read(Reader& r, bool& out) { out = read_bool(r); }
    static void write(bool v, YamlValue& out) { out = YamlValue(v); }
    // A flag left out when empty is written only when true.
    static bool empty(bool v) { return !v; }
};

template <class T>
constexpr std::string_view integer_expected() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, unsigned long long>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static void read(Reader& r, T& out) {
        if constexpr (std::is_unsigned_v<T>) {
            out = static_cast<T>(read_unsigned(r, std::numeric_limits<T>::max(), integer_expected<T>()));
        } else {
            out = static_cast<T>(read_signed(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                             integer_expected<T>()));
        }
    }
    static void write(T v, YamlValue& out) { out = YamlValue(v); }
    static bool empty(T) { return false; }
};

template <>
struct Codec<double> {
    static void read(Reader& r, double& out) { out = read_float(r); }
    static void write(double v, YamlValue& out) { out = YamlValue(v); }
    static bool empty(double) { return false; }
};

template <>
struct Codec<YamlValue> {
    static void read(Reader& r, YamlValue& out) { read_yaml_value(r, out); }
    static void write(const YamlValue& v, YamlValue& out) { out = v; }
    static bool empty(const YamlValue& v) { return v.is_null(); }
};

// Free JSON values (server data kept as it came).
template <>
struct Codec<nlohmann::json> {
    static void read(Reader& r, nlohmann::json& out);
    static void write(const nlohmann::json& v, YamlValue& out);
    static bool empty(const nlohmann::json& v);
};

template <>
struct Codec<JsonBox> {
    static void read(Reader& r, JsonBox& out);
    static void write(const JsonBox& v, YamlValue& out);
    static bool empty(const JsonBox& v);
};

template <class T>
struct Codec<std::optional<T>> {
    static void read(Reader& r, std::optional<T>& out) { FieldRead<std::optional<T>>::read(r, out); }
    static void write(const std::optional<T>& v, YamlValue& out) {
        if (v) Codec<T>::write(*v, out);
        else out = YamlValue();
    }
    static bool empty(const std::optional<T>& v) { return !v.has_value(); }
};

template <class T>
struct Codec<std::vector<T>> {
    static void read(Reader& r, std::vector<T>& out) {
        out.clear();
        if (!begin_sequence(r)) return;
        std::size_t i = 0;
        while (next_item(r)) {
            r.push_index(i++);
            out.emplace_back();
            read_node(r, out.back());
            r.pop_path();
        }
    }
    static void write(const std::vector<T>& v, YamlValue& out) {
        out = YamlValue::sequence();
        out.items().reserve(v.size());
        for (const auto& item : v) {
            YamlValue w;
            Codec<T>::write(item, w);
            out.push_back(std::move(w));
        }
    }
    static bool empty(const std::vector<T>& v) { return v.empty(); }
};

// A list whose items are handed to `take` one by one as they are read,
// never held together: for a reply of hundreds of thousands of items of
// which each is turned into something smaller at once. Read as a vector of
// them reads (the same errors, at the same places); with `null_is_absent`,
// a null is no list, as an optional vector reads it. `given` tells whether
// the list was there. Written as an empty sequence.
template <class T>
struct HandedItems {
    std::function<void(T&&)> take;
    bool null_is_absent = false;
    bool given = false;
};

template <class T>
struct Codec<HandedItems<T>> {
    static void read(Reader& r, HandedItems<T>& out) {
        if (out.null_is_absent && take_absent_optional(r)) return;
        out.given = true;
        if (!begin_sequence(r)) return;
        std::size_t i = 0;
        while (next_item(r)) {
            r.push_index(i++);
            T item{};
            read_node(r, item);
            r.pop_path();
            if (out.take) out.take(std::move(item));
        }
    }
    static void write(const HandedItems<T>&, YamlValue& out) { out = YamlValue::sequence(); }
    static bool empty(const HandedItems<T>& v) { return !v.given; }
};

// Sets: read from a sequence (a repeated item is kept once), written as a
// sequence in the set's order (byte order for text).
template <class T>
struct Codec<std::set<T>> {
    static void read(Reader& r, std::set<T>& out) {
        std::vector<T> items;
        Codec<std::vector<T>>::read(r, items);
        out = std::set<T>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    }
    static void write(const std::set<T>& v, YamlValue& out) {
        out = YamlValue::sequence();
        for (const auto& item : v) {
            YamlValue w;
            Codec<T>::write(item, w);
            out.push_back(std::move(w));
        }
    }
    static bool empty(const std::set<T>& v) { return v.empty(); }
};

// Maps keyed by text, ordered by key bytes; a repeated key keeps the later value.
template <class T>
struct Codec<std::map<std::string, T>> {
    static void read(Reader& r, std::map<std::string, T>& out) {
        out.clear();
        if (!begin_mapping(r)) return;
        while (next_entry(r)) {
            std::string key = read_map_key(r);
            T value{};
            read_node(r, value);
            r.pop_path();
            out.insert_or_assign(std::move(key), std::move(value));
        }
    }
    static void write(const std::map<std::string, T>& v, YamlValue& out) {
        out = YamlValue::mapping();
        for (const auto& [k, item] : v) {
            YamlValue w;
            Codec<T>::write(item, w);
            out.append_entry(YamlValue(k), std::move(w));
        }
    }
    static bool empty(const std::map<std::string, T>& v) { return v.empty(); }
};

// ---------------------------------------------------------------------------
// Enumerations.

template <class E>
struct EnumDesc {
    EnumDesc(std::string_view enum_name, std::initializer_list<std::pair<E, std::string_view>> list)
        : name(enum_name), entries(list) {
        for (const auto& e : entries) names.push_back(e.second);
    }
    std::string_view name;
    std::vector<std::pair<E, std::string_view>> entries;
    std::vector<std::string_view> names;
};

template <class E, class = void>
struct is_declared_enum : std::false_type {};
template <class E>
struct is_declared_enum<E, std::void_t<decltype(kl_enum_desc(static_cast<E*>(nullptr)))>> : std::true_type {};

template <class E>
const EnumDesc<E>& enum_desc() {
    return kl_enum_desc(static_cast<E*>(nullptr));
}

// The declared name of an enumeration value.
template <class E>
std::string_view enum_name(E value) {
    for (const auto& [v, n] : enum_desc<E>().entries)
        if (v == value) return n;
    return {};
}

// The value with the given name, if any.
template <class E>
std::optional<E> enum_from_name(std::string_view name) {
    for (const auto& [v, n] : enum_desc<E>().entries)
        if (n == name) return v;
    return std::nullopt;
}

template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E> && is_declared_enum<E>::value>> {
    static void read(Reader& r, E& out) {
        const auto& d = enum_desc<E>();
        out = d.entries[read_enum(r, d.name, d.names)].first;
    }
    static void write(E v, YamlValue& out) { out = YamlValue(std::string(enum_name(v))); }
    static bool empty(E) { return false; }
};

// ---------------------------------------------------------------------------
// Records.

enum class UnknownKeys : std::uint8_t { skip, reject, keep };
enum class Presence : std::uint8_t { required, optional, defaulted };

struct FieldOps {
    virtual ~FieldOps() = default;
    virtual void read(Reader& r, void* record) const = 0;
    // The member that keeps unknown keys takes one more entry.
    virtual void read_kept(Reader& r, void* record, std::string key) const {}
    // An optional field whose every present value is read as the inner kind
    // (a null there is no absence).
    virtual void read_present(Reader& r, void* record) const { read(r, record); }
    virtual void write(const void* record, YamlValue& out) const = 0;
    virtual bool empty(const void* record) const = 0;
    virtual void* member(void* record) const = 0;
};

struct FieldInfo {
    enum class Role : std::uint8_t { field, unknown_policy, keep_unknown, repeats_replace };
    Role role = Role::field;
    std::string_view key;
    std::vector<std::string_view> aliases;
    Presence presence = Presence::required;
    bool omit_if_empty = false;  // writers leave the key out when empty/absent
    bool never_write = false;
    bool null_is_value = false;  // optional: only an absent key is none
    std::string_view number_name;  // replaces "u64" & co. in this field's errors
    bool negative_out_of_range = false;
    UnknownKeys policy = UnknownKeys::skip;
    std::shared_ptr<const FieldOps> ops;
};

// Where a field's member lies in its record, kept without the record's type:
// the operations on a member are then compiled once per kind of member
// (std::string, std::optional<std::uint32_t>, ...), shared by every field of
// that kind in every record, and only this small lookup once per record and
// kind. A record holds hundreds of fields across the program and their
// operations were most of the code the records compiled to.
template <class M>
class MemberAt {
public:
    template <class R>
    explicit MemberAt(M R::*member) : find_(&find<R>) {
        static_assert(sizeof member <= sizeof(std::uintptr_t) * 2, "a data member pointer fits the buffer");
        std::memcpy(pointer_, &member, sizeof member);
    }
    M& operator()(void* record) const { return find_(record, pointer_); }
    const M& operator()(const void* record) const { return find_(const_cast<void*>(record), pointer_); }

private:
    template <class R>
    static M& find(void* record, const unsigned char* pointer) {
        M R::*member;
        std::memcpy(&member, pointer, sizeof member);
        return static_cast<R*>(record)->*member;
    }
    M& (*find_)(void*, const unsigned char*);
    alignas(std::uintptr_t) unsigned char pointer_[sizeof(std::uintptr_t) * 2]{};
};

template <class M>
struct MemberOps final : FieldOps {
    explicit MemberOps(MemberAt<M> m) : at(m) {}
    MemberAt<M> at;
    void (*check)(const M&) = nullptr;
    void read(Reader& r, void* record) const override {
        M& member = at(record);
        if (!check) {
            FieldRead<M>::read(r, member);
            return;
        }
        std::size_t start = r.index();
        // The check may point inside the value: what it was read from stays.
        Reader::KeepingRead keeping(r);
        FieldRead<M>::read(r, member);
        try {
            check(member);
        } catch (ReadError& e) {
            r.locate(e, start);
            throw;
        }
    }
    void read_present(Reader& r, void* record) const override {
        if constexpr (is_optional<M>::value) {
            auto& m = at(record);
            m.emplace();
            read_node(r, *m);
        } else {
            read(r, record);
        }
    }
    void write(const void* record, YamlValue& out) const override { Codec<M>::write(at(record), out); }
    bool empty(const void* record) const override { return Codec<M>::empty(at(record)); }
    void* member(void* record) const override { return &at(record); }
};

template <class R>
struct FieldSpec {
    static constexpr std::size_t names_member = 1;
    FieldInfo info;
    // Absent key: the member keeps the value the default-constructed record has.
    FieldSpec with_default() && {
        info.presence = Presence::defaulted;
        return std::move(*this);
    }
    // Also accepted under another key.
    FieldSpec alias(std::string_view other) && {
        info.aliases.push_back(other);
        return std::move(*this);
    }
    // Writers leave the key out when the value is absent or empty (a flag:
    // false).
    FieldSpec omit_if_empty() && {
        info.omit_if_empty = true;
        return std::move(*this);
    }
    FieldSpec omit_if_absent() && { return std::move(*this).omit_if_empty(); }
    // Numbers of this field are named so in errors (e.g. "usize").
    FieldSpec expecting(std::string_view number_name) && {
        info.number_name = number_name;
        return std::move(*this);
    }
    // A negative number for this unsigned field is a refused value ("invalid
    // value") in YAML text too, not a value of the wrong kind.
    FieldSpec negative_out_of_range() && {
        info.negative_out_of_range = true;
        return std::move(*this);
    }
    // Read but never written.
    FieldSpec read_only() && {
        info.never_write = true;
        return std::move(*this);
    }
    // An optional field that is none only when its key is absent: a null
    // given for it is read as the inner kind (text "~", or an error).
    FieldSpec null_is_value() && {
        info.null_is_value = true;
        return std::move(*this);
    }
    // A rule the value must meet once read; `fn` throws a ReadError (placed
    // at the value) to refuse it.
    template <class M>
    FieldSpec check(void (*fn)(const M&)) && {
        auto base = std::dynamic_pointer_cast<const MemberOps<M>>(info.ops);
        auto ops = std::make_shared<MemberOps<M>>(base->at);
        ops->check = fn;
        info.ops = std::move(ops);
        return std::move(*this);
    }
};

template <class R, class M>
FieldSpec<R> field(std::string_view key, M R::*member) {
    FieldSpec<R> f;
    f.info.key = key;
    f.info.presence = is_optional<M>::value ? Presence::optional : Presence::required;
    f.info.ops = std::make_shared<MemberOps<M>>(MemberAt<M>(member));
    return f;
}

// A table entry that is about the record, not about one of its members.
template <class R>
struct TableOption {
    static constexpr std::size_t names_member = 0;
    FieldInfo info;
};

// A member that no document carries, named so that the table still names
// every member.
template <class R>
struct NotSerialized {
    static constexpr std::size_t names_member = 1;
    std::shared_ptr<const FieldOps> ops;  // locates the member; never reads or writes
};

template <class R>
TableOption<R> unknown_policy(UnknownKeys p) {
    TableOption<R> f;
    f.info.role = FieldInfo::Role::unknown_policy;
    f.info.policy = p;
    return f;
}

// How the member that keeps unknown keys takes one entry: a YamlValue
// mapping or a map by name. Kept values are buffered before they are typed,
// so a free value among them refuses tags outside the core schema, unless
// the record keeps its unknown keys with their tags.
enum class KeptTags : std::uint8_t { refuse, keep };
template <class M>
struct KeptInto;
template <class T>
void read_kept_node(Reader& r, T& out, KeptTags tags) {
    if constexpr (std::is_same_v<T, YamlValue>) {
        if (tags == KeptTags::keep) read_value_keeping_tags(r, out);
        else read_untagged_value(r, out);
    } else {
        read_node(r, out);
    }
}
template <>
struct KeptInto<YamlValue> {
    static void insert(Reader& r, YamlValue& kept, std::string key, KeptTags tags) {
        YamlValue v;
        read_kept_node(r, v, tags);
        kept.insert(YamlValue(std::move(key)), std::move(v));
    }
};
template <class T>
struct KeptInto<std::map<std::string, T>> {
    static void insert(Reader& r, std::map<std::string, T>& kept, std::string key, KeptTags tags) {
        T v{};
        read_kept_node(r, v, tags);
        kept.insert_or_assign(std::move(key), std::move(v));
    }
};

template <class M>
struct KeepOps final : FieldOps {
    KeepOps(MemberAt<M> m, KeptTags t) : at(m), tags(t) {}
    MemberAt<M> at;
    KeptTags tags;
    void read(Reader& r, void* record) const override { read_node(r, at(record)); }
    void read_kept(Reader& r, void* record, std::string key) const override {
        KeptInto<M>::insert(r, at(record), std::move(key), tags);
    }
    void write(const void* record, YamlValue& out) const override { Codec<M>::write(at(record), out); }
    bool empty(const void* record) const override { return Codec<M>::empty(at(record)); }
    void* member(void* record) const override { return &at(record); }
};

template <class R, class M>
FieldSpec<R> keep_unknown(M R::*member, KeptTags tags = KeptTags::refuse) {
    FieldSpec<R> f;
    f.info.role = FieldInfo::Role::keep_unknown;
    f.info.policy = UnknownKeys::keep;
    f.info.ops = std::make_shared<KeepOps<M>>(MemberAt<M>(member), tags);
    return f;
}

// Locates a member that no document carries; it is never read or written.
template <class M>
struct LocateOnly final : FieldOps {
    explicit LocateOnly(MemberAt<M> m) : at(m) {}
    MemberAt<M> at;
    void read(Reader&, void*) const override {}
    void write(const void*, YamlValue&) const override {}
    bool empty(const void*) const override { return true; }
    void* member(void* record) const override { return &at(record); }
};

template <class R, class M>
NotSerialized<R> not_serialized(M R::*member) {
    return NotSerialized<R>{std::make_shared<LocateOnly<M>>(MemberAt<M>(member))};
}

template <class R>
TableOption<R> record_option(FieldInfo::Role role) {
    TableOption<R> f;
    f.info.role = role;
    return f;
}

// Reads one list item at a time: an item that fails is skipped whole and
// noted in the sink; errors of the document itself (syntax, limits) still
// fail the read. `index_in_path`: the item's position is part of the key
// path of its errors (a list at the root leaves it to the note's index).
void read_items_leniently(Reader& r, const std::function<void(Reader&)>& read_item,
                          const std::function<void(DroppedItem)>& drop, bool index_in_path = true);

template <class T>
struct ItemByItemOps final : FieldOps {
    ItemByItemOps(MemberAt<std::vector<T>> items, MemberAt<std::vector<DroppedItem>> sink) : items(items), sink(sink) {}
    MemberAt<std::vector<T>> items;
    MemberAt<std::vector<DroppedItem>> sink;
    void read(Reader& r, void* record) const override {
        auto& out = items(record);
        auto& dropped = sink(record);
        out.clear();
        dropped.clear();
        read_items_leniently(
            r,
            [&](Reader& rr) {
                T item{};
                read_node(rr, item);
                out.push_back(std::move(item));
            },
            [&](DroppedItem d) { dropped.push_back(std::move(d)); });
    }
    void write(const void* record, YamlValue& out) const override {
        Codec<std::vector<T>>::write(items(record), out);
    }
    bool empty(const void* record) const override { return items(record).empty(); }
    void* member(void* record) const override { return &items(record); }
};

template <class R, class T>
FieldSpec<R> field_item_by_item(std::string_view key, std::vector<T> R::*items, std::vector<DroppedItem> R::*sink) {
    FieldSpec<R> f;
    f.info.key = key;
    f.info.presence = Presence::defaulted;
    f.info.ops = std::make_shared<ItemByItemOps<T>>(MemberAt<std::vector<T>>(items),
                                                    MemberAt<std::vector<DroppedItem>>(sink));
    return f;
}

struct RecordInfo {
    RecordInfo(std::string_view name, std::vector<FieldInfo> entries);
    std::string_view name;
    std::string expected;  // "struct Name"
    std::vector<FieldInfo> fields;
    std::vector<std::string_view> keys;  // primary keys in declaration order
    UnknownKeys unknown = UnknownKeys::skip;
    const FieldOps* keep = nullptr;
    std::shared_ptr<const FieldOps> keep_ops;
    bool repeats_replace = false;  // a key given twice: the later value wins
};

void read_record(Reader& r, void* record, const RecordInfo& info);
void write_record(const void* record, const RecordInfo& info, YamlValue& out);

template <class R>
struct RecordDesc {
    RecordDesc(std::string_view name, std::vector<FieldInfo> entries) : info(name, std::move(entries)) {}
    RecordInfo info;
};

// Throws std::logic_error naming the record when two entries of its table
// name the same member (`members` are the members' addresses in one object).
void require_distinct_members(std::string_view record, const std::vector<const void*>& members);

template <class R>
inline constexpr std::size_t member_count = boost::pfr::tuple_size_v<R>;

template <class R, class... Entries>
RecordDesc<R> make_record_desc(std::string_view name, Entries... entries) {
    static_assert(std::is_aggregate_v<R>, "a record must be an aggregate: public members, no constructors");
    constexpr std::size_t named = (std::size_t{0} + ... + Entries::names_member);
    static_assert(named == member_count<R>,
                  "the field table must name every member of the record (KL_FIELD, KL_KEEP_UNKNOWN or "
                  "KL_NOT_SERIALIZED): a member left out would vanish from every document written");
    std::vector<FieldInfo> infos;
    std::vector<const void*> members;
    R probe{};
    auto take = [&](auto& entry) {
        using E = std::decay_t<decltype(entry)>;
        if constexpr (std::is_same_v<E, NotSerialized<R>>) {
            members.push_back(entry.ops->member(&probe));
        } else {
            if (entry.info.ops) members.push_back(entry.info.ops->member(&probe));
            infos.push_back(std::move(entry.info));
        }
    };
    (take(entries), ...);
    require_distinct_members(name, members);
    return RecordDesc<R>(name, std::move(infos));
}

template <class R, class = void>
struct is_record : std::false_type {};
template <class R>
struct is_record<R, std::void_t<decltype(kl_record_desc(static_cast<R*>(nullptr)))>> : std::true_type {};

template <class R>
const RecordInfo& record_info() {
    return kl_record_desc(static_cast<R*>(nullptr)).info;
}

template <class R>
struct Codec<R, std::enable_if_t<is_record<R>::value>> {
    static void read(Reader& r, R& out) { read_record(r, &out, record_info<R>()); }
    static void write(const R& v, YamlValue& out) { write_record(&v, record_info<R>(), out); }
    static bool empty(const R&) { return false; }
};

// ---------------------------------------------------------------------------
// Untagged unions: read the node into a buffer, then try the forms.
//
//   template <> struct Codec<Image> {
//       static void read(Reader& r, Image& out) {
//           EventStream node = r.buffer_node();
//           std::string ref;
//           if (try_read(node, ref)) { out = ...; return; }
//           ...
//           throw union_mismatch("Image");
//       }
//       static void write(const Image& v, YamlValue& out) { ... }
//       static bool empty(const Image&) { return false; }
//   };

// "data did not match any variant of untagged enum <name>", placed at the
// record that holds the union.
ReadError union_mismatch(std::string_view union_name);

template <class T>
bool try_read(const EventStream& buffered, T& out, ReadOptions options = {}) {
    Reader sub(buffered, options);
    try {
        read_node(sub, out);
        return true;
    } catch (const ReadError&) {
        return false;
    }
}

// What a scalar is, for a reader that takes text and refuses the other
// kinds: a plain scalar resolves by the core rules, a quoted one is text,
// and a standard tag decides (a value its tag cannot parse fails with
// "invalid value"); a local tag is the caller's affair.
enum class ScalarClass : std::uint8_t { null, boolean, integer, floating, text };
ScalarClass classify_scalar(const Reader& r, const Event& ev);

// ---------------------------------------------------------------------------
// Entry points. Every failure is a kl::Error whose message is the display
// form of the reading error ("path: message at line L column C").

[[noreturn]] void raise_read_error(const Reader& r, const ReadError& e);
// Before the root node: with `require_document`, YAML text holding no
// document fails as the end of the stream.
void start_document(Reader& r);
// After the root node: raises a syntax error left in the text, and refuses a
// second YAML document.
void finish_document(Reader& r);
EventStream json_value_events(const nlohmann::json& value);

template <class T>
T read_document(Reader& r) {
    T out{};
    try {
        start_document(r);
        read_node(r, out);
        finish_document(r);
    } catch (const ReadError& e) {
        raise_read_error(r, e);
    }
    return out;
}

template <class T>
T read_stream(const EventStream& stream, ReadOptions options = {}) {
    Reader r(stream, options);
    return read_document<T>(r);
}

// A JSON text read as its events are made (JsonPull).
template <class T>
T read_pulled(JsonPull& pull, ReadOptions options = {}) {
    Reader r(pull, options);
    return read_document<T>(r);
}

// A list read item by item from the root of the stream: the items that
// read, in order; the others noted in `dropped`. A root that is no list,
// and errors of the document itself, still fail.
template <class T>
std::vector<T> read_stream_items(const EventStream& stream, std::vector<DroppedItem>& dropped,
                                 ReadOptions options = {}) {
    Reader r(stream, options);
    std::vector<T> out;
    dropped.clear();
    try {
        read_items_leniently(
            r,
            [&](Reader& rr) {
                T item{};
                read_node(rr, item);
                out.push_back(std::move(item));
            },
            [&](DroppedItem d) { dropped.push_back(std::move(d)); }, false);
        finish_document(r);
    } catch (const ReadError& e) {
        raise_read_error(r, e);
    }
    return out;
}

template <class T>
T read_yaml(std::string_view text, ReadOptions options = {}) {
    return read_stream<T>(load_yaml_events(text), options);
}
template <class T>
T read_yaml_value(const YamlValue& value, ReadOptions options = {}) {
    return read_stream<T>(yaml_value_events(value), options);
}
template <class T>
T read_json(std::string_view text) {
    JsonPull pull(text, Dialect::json_text);
    return read_pulled<T>(pull);
}
// JSON text whose values were buffered whole before being read (surplus
// array elements name the record's field count).
template <class T>
T read_json_buffered(std::string_view text) {
    JsonPull pull(text, Dialect::json_buffered);
    return read_pulled<T>(pull);
}
template <class T>
T read_json_value(const nlohmann::json& value, ReadOptions options = {}) {
    return read_stream<T>(json_value_events(value), options);
}

// Free YAML value from text (one document).
YamlValue parse_yaml(std::string_view text, ReadOptions options = {});

template <class T>
YamlValue to_yaml_value(const T& v) {
    YamlValue out;
    Codec<T>::write(v, out);
    return out;
}

enum class JsonLayout : std::uint8_t { compact, pretty };
enum class KeyOrder : std::uint8_t { declared, sorted };

// YAML text of a value: block mappings and sequences, strings plain where
// they read back as the same string, single-quoted where they would read
// back as another kind, literal blocks for several lines.
std::string emit_yaml(const YamlValue& v);
// JSON text; pretty uses two-space indentation. Non-finite floats are null.
std::string emit_json(const YamlValue& v, JsonLayout layout = JsonLayout::compact,
                      KeyOrder order = KeyOrder::declared);
// Two keys of one mapping that give one JSON text (1 and "1") are refused,
// or the later entry's value replaces the earlier one.
enum class SameTextKeys : std::uint8_t { refuse, later_wins };
void yaml_to_json(const YamlValue& v, nlohmann::ordered_json& out, SameTextKeys same = SameTextKeys::refuse);
void yaml_to_json(const YamlValue& v, nlohmann::json& out, SameTextKeys same = SameTextKeys::refuse);
YamlValue json_to_yaml(const nlohmann::json& v);

template <class T>
std::string to_yaml(const T& v) {
    return emit_yaml(to_yaml_value(v));
}
template <class T>
std::string to_json(const T& v, JsonLayout layout = JsonLayout::compact, KeyOrder order = KeyOrder::declared) {
    return emit_json(to_yaml_value(v), layout, order);
}
// Declared key order kept (nlohmann::ordered_json must be complete at the call site).
template <class T>
void to_json_value(const T& v, nlohmann::ordered_json& out) {
    yaml_to_json(to_yaml_value(v), out);
}
// Keys in byte order.
template <class T>
void to_json_value(const T& v, nlohmann::json& out) {
    yaml_to_json(to_yaml_value(v), out);
}

}  // namespace kl::records

#define KL_RECORD(Type, Name, ...) inline KL_DEFINE_RECORD(Type, Name, __VA_ARGS__)

#define KL_DEFINE_RECORD(Type, Name, ...)                                                          \
    const ::kl::records::RecordDesc<Type>& kl_record_desc(Type*) {                                 \
        using Self = Type;                                                                         \
        static const ::kl::records::RecordDesc<Type> desc =                                        \
            ::kl::records::make_record_desc<Type>(Name, __VA_ARGS__);                              \
        return desc;                                                                               \
    }                                                                                              \
    static_assert(true, "")

#define KL_FIELD(key, member) ::kl::records::field<Self>(key, &Self::member)
#define KL_REJECT_UNKNOWN ::kl::records::unknown_policy<Self>(::kl::records::UnknownKeys::reject)
#define KL_KEEP_UNKNOWN(member) ::kl::records::keep_unknown<Self>(&Self::member)
#define KL_KEEP_UNKNOWN_WITH_TAGS(member) \
    ::kl::records::keep_unknown<Self>(&Self::member, ::kl::records::KeptTags::keep)
#define KL_NOT_SERIALIZED(member) ::kl::records::not_serialized<Self>(&Self::member)
#define KL_REPEATS_REPLACE ::kl::records::record_option<Self>(::kl::records::FieldInfo::Role::repeats_replace)
#define KL_FIELD_ITEM_BY_ITEM(key, member, sink) \
    ::kl::records::field_item_by_item<Self>(key, &Self::member, &Self::sink)

#define KL_ENUM(Type, Name, ...) inline KL_DEFINE_ENUM(Type, Name, __VA_ARGS__)

#define KL_DEFINE_ENUM(Type, Name, ...)                                            \
    const ::kl::records::EnumDesc<Type>& kl_enum_desc(Type*) {                     \
        static const ::kl::records::EnumDesc<Type> desc(Name, {__VA_ARGS__});      \
        return desc;                                                               \
    }                                                                              \
    static_assert(true, "")
