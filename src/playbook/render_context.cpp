/*
 * Turns texts holding `{{...}}` into plain text and gathers the host facts such texts can name.
 * `render` scans the text once and hands the inside of each placeholder to `resolve_expression`,
 * which picks a value by its namespace and passes it through the filters from left to right, each
 * taking and giving text. Failure travels as an empty optional up to `resolve_expression`, where
 * it becomes the empty text. Rendering reads the context without changing it, so facts, maps and
 * flags must be filled in beforehand.
 */
#include "playbook/render_context.hpp"

#include <sched.h>
#include <sys/utsname.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <vector>

#include "core/ascii.hpp"
#include "core/files.hpp"
#include "core/number_text.hpp"
#include "core/process.hpp"
#include "core/text_lines.hpp"
#include "core/utf8.hpp"

namespace kl::playbook {

namespace {

// The host's facts come from small system files (/proc/meminfo, the host
// name); one larger than this is no such file, and counts as unreadable.
constexpr std::size_t kHostFactFileMaxBytes = std::size_t{1} << 20;

// Turns every standard exception of the read into an empty result, so that `collect_host_facts`
// can choose a fallback instead of failing.
std::optional<std::string> try_read_file(const std::filesystem::path& path) {
    try {
        return kl::read_file(path, kHostFactFileMaxBytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string_view trim(std::string_view s) { return kl::trim_unicode_whitespace(s); }

// --- numbers of the filters ----------------------------------------------------

// The whole text as a decimal floating-point number: an optional sign, then
// digits with an optional fraction and exponent, or inf, infinity or nan in
// any letter case. No white space anywhere.
std::optional<double> parse_number(std::string_view s) {
    // The sign is taken off first because `from_chars` refuses a leading '+'. It is put back at
    // the end, which also makes "-inf" work.
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    double v = 0;
    if (equals_ignoring_ascii_case(s, "inf") || equals_ignoring_ascii_case(s, "infinity")) {
        v = std::numeric_limits<double>::infinity();
    } else if (equals_ignoring_ascii_case(s, "nan")) {
        v = std::numeric_limits<double>::quiet_NaN();
    } else {
        if (!kl::is_decimal_number_syntax(s)) return std::nullopt;
        // On a range error `from_chars` leaves `v` untouched, so the branch below has to set it:
        // "1e400" becomes infinity.
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // Out of range still reads: as the infinity or zero it rounds to.
        if (ec == std::errc::result_out_of_range) {
            const auto e = s.find_first_of("eE");
            const bool tiny = e != std::string_view::npos && s.substr(e + 1).find('-') != std::string_view::npos;
            v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        } else if (ec != std::errc() || end != s.data() + s.size()) {
            return std::nullopt;
        }
    }
    return negative ? -v : v;
}

// Saturating conversion to a signed 64-bit integer; NaN is 0.
std::int64_t to_integer(double v) {
    // These tests must come before the cast, which is undefined for NaN and for values outside the
    // range. As a double the upper limit rounds to 2^63, one past the largest integer, hence `>=`.
    // The cast itself drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

std::string integer_text(double v) { return std::to_string(to_integer(v)); }

// The shortest text that reads back as the same double, never in exponent
// form; a whole value has no fractional part.
std::string decimal_text(double v) {
    // `parse_number` accepts these spellings, so a later filter in the same chain can still work
    // on them.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return kl::positional_text(kl::shortest_digits(v), false);
}

std::string strip_all(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return std::string(s);
}

// One filter on the current value; a filter that does not apply, or that
// is not one of the known forms, leaves the value as it is.
std::string apply_filter(const std::string& value, std::string_view filter) {
    if (filter == "floor" || filter == "ceil") {
        auto v = parse_number(value);
        if (!v) return value;
        return integer_text(filter == "floor" ? std::floor(*v) : std::ceil(*v));
    }
    // Matches a filter by its prefix, colon included, so "default :x" is not recognised. A filter
    // shorter than the keyword simply compares unequal.
    auto argument = [&](std::string_view keyword) -> std::optional<std::string_view> {
        if (filter.substr(0, keyword.size()) != keyword) return std::nullopt;
        return trim(filter.substr(keyword.size()));
    };
    // Replaces only an empty value. Double quotes go before single ones, so "'x'" inside double
    // quotes ends as x, while double quotes inside single ones stay. Spaces within the quotes are
    // kept, as trimming happens before the quotes are removed.
    if (auto arg = argument("default:")) {
        if (!value.empty()) return value;
        return strip_all(strip_all(trim(*arg), '"'), '\'');
    }
    struct Arithmetic {
        std::string_view keyword;
        std::optional<std::string> (*apply)(double value, double n);
    };
    // An empty result from `apply` means the value stays as it was; division by zero uses this.
    // `percent:` multiplies before it truncates: 16001 with `percent:50` is 8000.5 and gives
    // "8000".
    static const Arithmetic arithmetic[] = {
        {"percent:", [](double v, double n) -> std::optional<std::string> { return integer_text(v * n / 100.0); }},
        {"divide:",
         [](double v, double n) -> std::optional<std::string> {
             if (n == 0) return std::nullopt;
             return decimal_text(v / n);
         }},
        {"multiply:", [](double v, double n) -> std::optional<std::string> { return decimal_text(v * n); }},
        // min is a lower bound, max an upper bound.
        {"min:", [](double v, double n) -> std::optional<std::string> { return integer_text(std::fmax(v, n)); }},
        {"max:", [](double v, double n) -> std::optional<std::string> { return integer_text(std::fmin(v, n)); }},
    };
    for (const Arithmetic& a : arithmetic) {
        auto arg = argument(a.keyword);
        if (!arg) continue;
        auto n = parse_number(*arg);
        auto v = parse_number(value);
        // An empty value is no number and passes through unchanged, so a `default:` placed after
        // the arithmetic still takes effect.
        if (!n || !v) return value;
        return a.apply(*v, *n).value_or(value);
    }
    return value;
}

std::optional<std::string> lookup(const RenderMap& map, std::string_view key) {
    auto it = map.find(std::string(key));
    if (it == map.end()) return std::nullopt;
    return it->second;
}

std::string utc_now_text() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return std::string(buf, n);
}

std::optional<std::string> system_fact(const HostFacts& f, std::string_view key) {
    if (key == "hostname") return f.hostname;
    if (key == "os") return f.os;
    if (key == "arch") return f.arch;
    if (key == "cpus") return std::to_string(f.cpus);
    if (key == "memory") return std::to_string(f.memory);
    if (key == "memory_mb") return std::to_string(f.memory_mb);
    if (key == "memory_gb") return std::to_string(f.memory_gb);
    return std::nullopt;
}

}  // namespace

std::string host_os() { return "linux"; }

std::string host_arch() {
    utsname u{};
    if (uname(&u) != 0) return "unknown";
    const std::string machine = u.machine;
    if (machine == "x86_64") return "amd64";
    if (machine == "aarch64") return "arm64";
    return machine;
}

// Each fact is gathered independently and overwrites its default only when its source could be
// read.
HostFacts collect_host_facts(const HostFactSources& sources) {
    HostFacts f;
    f.os = host_os();
    f.arch = host_arch();

    // Only the first MemTotal line counts, whatever it holds.
    if (auto text = try_read_file(sources.meminfo)) {
        for (const std::string& line : kl::split_lines(*text)) {
            if (line.rfind("MemTotal:", 0) != 0) continue;
            const std::vector<std::string> pieces = kl::split_whitespace(line);
            if (pieces.size() >= 2) {
                if (auto kb = unsigned_decimal(pieces[1])) {
                    // The guard keeps the product from wrapping; when it fails, `memory` stays 0
                    // but the two coarser figures are still set. A line with 16384000 kB gives
                    // 16777216000 bytes, 16000 MiB and 15 GiB.
                    if (*kb <= std::numeric_limits<std::uint64_t>::max() / 1024) f.memory = *kb * 1024;
                    f.memory_mb = *kb / 1024;
                    f.memory_gb = *kb / 1048576;
                }
            }
            break;
        }
    }

    // Counts the processors this process may run on, which can be fewer than the host has.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        f.cpus = static_cast<std::uint32_t>(CPU_COUNT(&set));

    // A readable but blank file gives an empty name; the command is tried only when the read
    // fails.
    if (auto text = try_read_file(sources.hostname)) {
        f.hostname = std::string(trim(*text));
    } else {
        try {
            kl::ProcessSpec spec;
            spec.argv = {"hostname"};
            spec.timeout = std::chrono::seconds(5);
            // The trimmed view must be copied within this statement, since the text it looks into
            // is a temporary.
            f.hostname = std::string(trim(kl::utf8_lossy(kl::run_process(spec).out)));
        } catch (const std::exception&) {
            // No hostname command: the host name stays empty.
        }
    }
    return f;
}

// `process_environment` keeps its default of true here, so a caller that must not expose the
// environment has to turn it off before rendering.
RenderContext RenderContext::with_host_facts() {
    RenderContext ctx;
    ctx.system = collect_host_facts();
    return ctx;
}

namespace {

// For "system.memory_mb | percent:50" the pieces are the reference and one filter; with 16000 MiB
// the value "16000" becomes "8000". The split at '|' comes first, so a default text cannot contain
// that character. `reference` and `key` are views into the local vectors, which must outlive them.
std::string resolve_expression(const RenderContext& ctx, std::string_view expression) {
    const std::vector<std::string> pieces = kl::split_fields(expression, '|');
    const std::string_view reference = trim(pieces.front());
    const std::vector<std::string> segments = kl::split_fields(reference, '.');
    const std::string_view ns = segments.front();
    const bool has_key = segments.size() >= 2;
    const std::string_view key = has_key ? segments[1] : std::string_view();

    std::optional<std::string> value;
    // Matches with or without a key. The other namespaces need one: a bare "inputs" is looked up
    // among the variables, whereas "inputs.x" never falls back to them when the input is absent.
    if (ns == "timestamp") {
        value = utc_now_text();
    } else if (has_key && ns == "system") {
        value = system_fact(ctx.system, key);
    } else if (has_key && ns == "inputs") {
        value = lookup(ctx.inputs, key);
    } else if (has_key && ns == "deploy") {
        value = lookup(ctx.deploy, key);
    } else if (has_key && ns == "secrets") {
        value = lookup(ctx.secrets, key);
    } else if (has_key && ns == "container") {
        if (key == "name") value = ctx.container_name;
        else if (key == "uid") value = ctx.container_uid;
        else if (key == "image") value = ctx.container_image;
    } else if (has_key && ns == "env") {
        // With the environment turned off, the name acts as if unset, so a `default:` still
        // applies. A value that is not valid UTF-8 is treated the same way.
        const char* v = ctx.process_environment ? std::getenv(std::string(key).c_str()) : nullptr;
        if (v && kl::is_valid_utf8(v)) value = std::string(v);
    } else {
        value = lookup(ctx.variables, reference);
    }

    // From here on an absent value and an empty one are alike, and `default:` replaces both.
    std::string result = value.value_or("");
    for (std::size_t i = 1; i < pieces.size(); ++i) result = apply_filter(result, trim(pieces[i]));
    return result;
}

}  // namespace

// Inserted values are not scanned again, so a value that itself contains "{{" comes out literally.
std::string RenderContext::render(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // A placeholder: "{{", at least one character that is not '}', "}}".
        if (text.compare(i, 2, "{{") == 0) {
            // The first '}' must be followed directly by another, so "{{a}b}}" is not a
            // placeholder, nor is the empty "{{}}".
            const std::size_t close = text.find('}', i + 2);
            if (close != std::string_view::npos && close > i + 2 && close + 1 < text.size() && text[close + 1] == '}') {
                out += resolve_expression(*this, text.substr(i + 2, close - i - 2));
                i = close + 2;
                continue;
            }
        }
        // Advances by a single character after a failed match, so a placeholder starting inside
        // the rejected stretch is still found: in "{{a}{{b}}" the second one is replaced.
        out += text[i++];
    }
    return out;
}

}  // namespace kl::playbook
