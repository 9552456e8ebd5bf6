/*
 * Works out docker's forms by computation on text alone: nothing here calls Docker, and the only
 * thing kept between calls is compiled patterns. Image references have two separate readers. The
 * display functions cut a text into a Reference with parse_reference and put it together again
 * through familiar_name, falling back to the text itself when it cannot be cut. reference_refusal
 * has to say why a text fails, so it completes the name itself, matches it against one RE2 grammar
 * and leaves the digest to digest_refusal. Both readers decide what counts as a registry, so a
 * change to that rule in one must be made in the other.
 */
#include "docker/forms.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <set>

namespace kl::docker {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); }

}  // namespace

bool docker_less(std::string_view a, std::string_view b) {
    // At the top of each round i == j, and what lies before them is identical in both texts: any
    // difference, even in leading zeros, has already returned. That is why positions in a and b
    // can be compared directly further down.
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = is_digit(a[i]), db = is_digit(b[j]);
        // A digit goes before any other character, even one with a smaller byte: "v10" comes
        // before "v-x" although '-' is below '1' in ASCII.
        if (da != db) return da;
        if (!da) {
            // Compared as unsigned, so that UTF-8 bytes above 0x7F sort after ASCII on platforms
            // where char is signed too.
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
            continue;
        }
        // Two runs of digits: by value, then by their leading zeros.
        while (i < a.size() && a[i] == '0') ++i;
        while (j < b.size() && b[j] == '0') ++j;
        const std::size_t value_a = i, value_b = j;
        while (i < a.size() && is_digit(a[i])) ++i;
        while (j < b.size() && is_digit(b[j])) ++j;
        // Without leading zeros the longer run is the larger number, and runs of equal length
        // compare as text. No run is converted to an integer, so one of any length cannot
        // overflow. "2" against "10" is decided by lengths 1 and 2.
        if (i - value_a != j - value_b) return i - value_a < j - value_b;
        if (const auto x = a.substr(value_a, i - value_a), y = b.substr(value_b, j - value_b); x != y) return x < y;
        // Equal values: the start of the value lies further on where more zeros were skipped. For
        // "v1a" and "v01" the starts are 1 and 2, so "v1a" is first and the "a" is never looked
        // at.
        if (value_a != value_b) return value_a < value_b;
    }
    // At least one text is used up, so the one with nothing left is first. Identical texts give 0
    // < 0, false, as a sort's comparison must.
    return a.size() - i < b.size() - j;
}

std::vector<std::string> in_docker_order(std::vector<std::string> texts) {
    std::stable_sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) { return docker_less(a, b); });
    return texts;
}

namespace {

// One reference cut into its parts, the name as Docker Hub normalises it.
struct Reference {
    std::string domain;
    std::string path;
    std::string tag;     // empty when none
    std::string digest;  // empty when none
};

// A path component: lower-case letters and digits, joined by ".", "_",
// "__" or runs of "-".
bool is_path_component(std::string_view c) {
    // With a letter or digit required at both ends, every separator run found below lies between
    // two of them.
    if (c.empty() || !is_lower_alnum(c.front()) || !is_lower_alnum(c.back())) return false;
    for (std::size_t i = 0; i < c.size();) {
        if (is_lower_alnum(c[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < c.size() && !is_lower_alnum(c[end])) ++end;
        // The whole run is judged at once: "a__b" and "a---b" pass, while "a._b" gives the run
        // "._" and fails. An upper-case letter lands in such a run too and is refused.
        const std::string_view sep = c.substr(i, end - i);
        if (sep != "." && sep != "_" && sep != "__" && sep.find_first_not_of('-') != std::string_view::npos) return false;
        i = end;
    }
    return true;
}

bool is_tag(std::string_view t) {
    const auto word = [](char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (t.empty() || t.size() > 128 || !word(t.front())) return false;
    return std::all_of(t.begin(), t.end(), [&](char c) { return word(c) || c == '.' || c == '-'; });
}

// Looser than digest_refusal: any algorithm name and any number of hex digits in either case will
// do, since this reader only has to split a reference for display.
bool is_digest(std::string_view d) {
    const auto colon = d.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= d.size()) return false;
    const auto hex = d.substr(colon + 1);
    return std::all_of(hex.begin(), hex.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

bool is_domain(std::string_view d) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) {
        return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == ':' ||
               c == '[' || c == ']';
    });
}

std::optional<Reference> parse_reference(std::string_view text) {
    // A full id is never a repository name.
    if (text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }))
        return std::nullopt;
    Reference r;
    std::string_view rest = text;
    // The digest comes off first because it holds a ":" of its own, which the search for the tag
    // would otherwise find.
    if (const auto at = rest.find('@'); at != std::string_view::npos) {
        r.digest = std::string(rest.substr(at + 1));
        if (!is_digest(r.digest)) return std::nullopt;
        rest = rest.substr(0, at);
    }
    // The last ":" starts a tag only when no "/" follows it; otherwise it belongs to a registry's
    // port. "localhost:5000/app:1" gives the tag "1", and "localhost:5000/app" gives none.
    if (const auto colon = rest.rfind(':'); colon != std::string_view::npos && rest.find('/', colon) == std::string_view::npos) {
        r.tag = std::string(rest.substr(colon + 1));
        if (!is_tag(r.tag)) return std::nullopt;
        rest = rest.substr(0, colon);
    }
    // A first component with a "." or ":", "localhost", or any upper-case
    // letter names a registry; anything else is a repository on Docker Hub.
    const auto slash = rest.find('/');
    const std::string_view first = rest.substr(0, slash);
    const bool registry = slash != std::string_view::npos &&
                          (first.find_first_of(".:") != std::string_view::npos || first == "localhost" ||
                           std::any_of(first.begin(), first.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
    if (registry) {
        if (!is_domain(first)) return std::nullopt;
        r.domain = std::string(first);
        r.path = std::string(rest.substr(slash + 1));
    } else {
        r.domain = "docker.io";
        r.path = std::string(rest);
    }
    if (r.domain == "index.docker.io") r.domain = "docker.io";
    // Done after the alias above is replaced, so "nginx", "docker.io/nginx" and
    // "index.docker.io/nginx" all end as "docker.io" with "library/nginx".
    if (r.domain == "docker.io" && r.path.find('/') == std::string::npos) r.path = "library/" + r.path;
    // Checks each component between slashes, empty ones included, so "a//b", a trailing "/" and an
    // empty reference are all refused here.
    for (std::size_t pos = 0;;) {
        const auto end = r.path.find('/', pos);
        if (!is_path_component(std::string_view(r.path).substr(pos, end == std::string::npos ? end : end - pos)))
            return std::nullopt;
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return r;
}

std::string familiar_name(const Reference& r) {
    if (r.domain != "docker.io") return r.domain + "/" + r.path;
    const std::string_view path = r.path;
    // "library/" (8 characters) is dropped only before a single component: "library/nginx" becomes
    // "nginx", but "library/a/b" stays whole, since "a/b" would name another repository.
    if (path.rfind("library/", 0) == 0 && path.find('/', 8) == std::string_view::npos) return std::string(path.substr(8));
    return r.path;
}

}  // namespace

namespace {

// docker's grammar of a reference: a name (an optional registry, its host
// and port, then path components), an optional tag, an optional digest.
// Groups: the path, the digest.
const RE2& reference_grammar() {
    static const RE2 grammar = [] {
        const std::string component = "(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])";
        const std::string host = "(?:" + component + "(?:\\." + component + ")*|\\[[a-fA-F0-9:]+\\])";
        const std::string path_component = "[a-z0-9]+(?:(?:[._]|__|[-]+)[a-z0-9]+)*";
        const std::string tag = "[\\w][\\w.-]{0,127}";
        const std::string digest = "[A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[[:xdigit:]]{32,}";
        // Only the path and the digest are capturing groups, and callers take them by position.
        // Any group added must be non-capturing.
        return std::string("(?:") + host + "(?::[0-9]+)?/)?(" + path_component + "(?:/" + path_component +
               ")*)(?::" + tag + ")?(?:@(" + digest + "))?";
    }();
    return grammar;
}

// Why docker will not take `digest` ("<algorithm>:<hex>"), in its words.
std::optional<std::string> digest_refusal(std::string_view digest) {
    const auto colon = digest.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == digest.size())
        return "invalid checksum digest format";
    const std::string_view algorithm = digest.substr(0, colon), hex = digest.substr(colon + 1);
    // Hex digits the algorithm calls for; 0 marks one not known here. A well-formed digest of such
    // an algorithm, like "md5:abcd", is reported as unsupported and anything else as badly formed.
    std::size_t length = 0;
    if (algorithm == "sha256") length = 64;
    else if (algorithm == "sha384") length = 96;
    else if (algorithm == "sha512") length = 128;
    if (length == 0) {
        static const RE2 form(R"([a-z0-9]+(?:[.+_-][a-z0-9]+)*:[a-zA-Z0-9=_-]+)");
        return RE2::FullMatch(digest, form) ? "unsupported digest algorithm" : "invalid checksum digest format";
    }
    if (hex.size() != length) return "invalid checksum digest length";
    if (!std::all_of(hex.begin(), hex.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }))
        return "invalid checksum digest format";
    return std::nullopt;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::optional<std::string> reference_refusal(std::string_view reference) {
    // A full image id, or a digest alone, names an image as it is.
    static const RE2 full_id("[a-f0-9]{64}");
    // No refusal from digest_refusal means that the whole text is a valid digest. For an ordinary
    // name it does give a reason, which is dropped here, and the reading goes on.
    if (RE2::FullMatch(reference, full_id) || !digest_refusal(reference)) return std::nullopt;
    // The name as docker completes it: Docker Hub's, and "library/" for an
    // official image, unless its first component names a registry.
    std::string domain = "docker.io";
    std::string rest(reference);
    if (const auto slash = reference.find('/'); slash != std::string_view::npos) {
        const std::string_view first = reference.substr(0, slash);
        if (first == "index.docker.io") {
            rest = std::string(reference.substr(slash + 1));
        } else if (first == "localhost" || first.find_first_of(".:") != std::string_view::npos || lower(first) != first) {
            domain = std::string(first);
            rest = std::string(reference.substr(slash + 1));
        }
    }
    if (domain == "docker.io" && rest.find('/') == std::string::npos) rest = "library/" + rest;
    // Cut at the first ":", so that capitals in a tag do not count: "Bad:V1" is refused as
    // "library/Bad", while "bad:V1" passes.
    const std::string repository = rest.substr(0, rest.find(':'));
    if (lower(repository) != repository)
        return "invalid reference format: repository name (" + repository + ") must be lowercase";
    const std::string full = domain + "/" + rest;
    std::string path, digest;
    if (!RE2::FullMatch(full, reference_grammar(), &path, &digest)) {
        // Matching once in small letters means capitals were the only obstacle. "Foo_bar/x" gets
        // here: its capital makes "Foo_bar" a registry, whose host may not hold "_", while
        // "foo_bar/x" reads as a plain path.
        if (RE2::FullMatch(lower(full), reference_grammar()))
            return std::string("invalid reference format: repository name must be lowercase");
        return std::string("invalid reference format");
    }
    if (path.size() > 255) return std::string("repository name must not be more than 255 characters");
    // The grammar takes 32 or more hex digits after any algorithm name; the exact length and small
    // letters are enforced only here. A "sha256" digest of 32 digits is refused for its length.
    if (!digest.empty()) return digest_refusal(digest);
    return std::nullopt;
}

std::string familiar_image_reference(std::string_view reference) {
    const auto r = parse_reference(reference);
    if (!r) return std::string(reference);
    std::string out = familiar_name(*r);
    if (!r->tag.empty()) out += ":" + r->tag;
    if (!r->digest.empty()) out += "@" + r->digest;
    return out;
}

std::string pulled_image_reference(std::string_view reference) {
    const auto r = parse_reference(reference);
    // A text that cannot be read, such as a full id, also goes this way and comes back without
    // ":latest".
    if (!r || !r->tag.empty() || !r->digest.empty()) return familiar_image_reference(reference);
    return familiar_name(*r) + ":latest";
}

std::vector<std::string> docker_capabilities(const std::vector<std::string>& capabilities) {
    std::set<std::string> out;
    for (std::string cap : capabilities) {
        for (char& c : cap)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (cap != "ALL" && cap.rfind("CAP_", 0) != 0) cap.insert(0, "CAP_");
        // Inserted only once normalised, so "net_admin" and "CAP_NET_ADMIN" fall together; the set
        // also gives the sorted order.
        out.insert(std::move(cap));
    }
    return {out.begin(), out.end()};
}

std::string docker_port_protocol(std::string_view protocol) {
    std::string out(protocol);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out.empty() ? "tcp" : out;
}

std::string short_id(std::string_view id) {
    if (const auto colon = id.find(':'); colon != std::string_view::npos) id.remove_prefix(colon + 1);
    return std::string(id.substr(0, 12));
}

std::string listed_image(std::string_view image, std::string_view image_id) {
    if (image.empty()) return "<no image>";
    // Both sides are cut to 12 characters, so a full id, with or without its algorithm, or a
    // prefix of 12 or more digits matches. A shorter prefix does not and is read as a name below.
    if (short_id(image) == short_id(image_id)) return short_id(image_id);
    const auto r = parse_reference(image);
    if (!r) return std::string(image);
    return r->tag.empty() ? familiar_name(*r) : familiar_name(*r) + ":" + r->tag;
}

}  // namespace kl::docker
