/*
 * Maps each error code to its serialized text and its enumerator name through one table built at
 * compile time. Lookups use the enumerator's position as the index, so table and enum must list
 * the codes in the same order, which static assertions enforce. The list of all codes is derived
 * from the same table.
 */
#include "output/error_code.hpp"

namespace kl::output {

namespace {

struct Row {
    ErrorCode code;
    std::string_view e_code;
    std::string_view name;
};

// The name is made from the enumerator itself, so the two cannot differ; the E text is typed by
// hand and nothing here checks it for duplicates.
#define KL_CODE(name, text) Row{ErrorCode::name, text, #name}
// A new code needs an enumerator, a row at the same position and a higher kErrorCodeCount. An
// extra row does not compile.
constexpr std::array<Row, kErrorCodeCount> kRows = {{
    KL_CODE(DockerNotAvailable, "E1000"),
    KL_CODE(ContainerNotFound, "E1001"),
    KL_CODE(ContainerExists, "E1002"),
    KL_CODE(ContainerNotRunning, "E1003"),
    KL_CODE(ContainerUnhealthy, "E1004"),
    KL_CODE(ContainerCreateFailed, "E1005"),
    KL_CODE(ContainerStartFailed, "E1006"),
    KL_CODE(ContainerStopFailed, "E1007"),
    KL_CODE(ContainerRemoveFailed, "E1008"),
    KL_CODE(ImagePullFailed, "E1009"),
    KL_CODE(ImageNotFound, "E1010"),
    KL_CODE(NetworkNotFound, "E2001"),
    KL_CODE(NetworkCreateFailed, "E2002"),
    KL_CODE(NetworkConnectFailed, "E2003"),
    KL_CODE(NetworkDisconnectFailed, "E2004"),
    KL_CODE(VolumeNotFound, "E3001"),
    KL_CODE(VolumeInUse, "E3002"),
    KL_CODE(VolumeCreateFailed, "E3003"),
    KL_CODE(VolumeRemoveFailed, "E3004"),
    KL_CODE(StorageFull, "E3005"),
    KL_CODE(PermissionDenied, "E3006"),
    KL_CODE(ManifestNotFound, "E4001"),
    KL_CODE(ManifestInvalid, "E4002"),
    KL_CODE(ConfigNotFound, "E4003"),
    KL_CODE(ConfigInvalid, "E4004"),
    KL_CODE(TemplateNotFound, "E4005"),
    KL_CODE(TemplateInvalid, "E4006"),
    KL_CODE(SchemaVersionMismatch, "E4007"),
    KL_CODE(Unauthorized, "E5001"),
    KL_CODE(TokenExpired, "E5002"),
    KL_CODE(TokenInvalid, "E5003"),
    KL_CODE(InsufficientPermissions, "E5004"),
    KL_CODE(ApiUnavailable, "E6001"),
    KL_CODE(ApiTimeout, "E6002"),
    KL_CODE(ApiError, "E6003"),
    KL_CODE(ConnectionFailed, "E6004"),
    KL_CODE(DnsResolutionFailed, "E6005"),
    KL_CODE(InvalidInput, "E7001"),
    KL_CODE(MissingRequired, "E7002"),
    KL_CODE(InvalidFormat, "E7003"),
    KL_CODE(OutOfRange, "E7004"),
    KL_CODE(ConflictingOptions, "E7005"),
    KL_CODE(PortInUse, "E8001"),
    KL_CODE(DiskFull, "E8002"),
    KL_CODE(MemoryExhausted, "E8003"),
    KL_CODE(ResourceLimitReached, "E8004"),
    KL_CODE(QuotaExceeded, "E8005"),
    KL_CODE(InternalError, "E9001"),
    KL_CODE(NotImplemented, "E9002"),
    KL_CODE(UnexpectedState, "E9003"),
    KL_CODE(Unknown, "E9999"),
}};
#undef KL_CODE

// The table is indexed by the enum's position; this keeps the two in step.
constexpr bool rows_in_declaration_order() {
    // A forgotten row is caught as well: the array's unfilled tail is zeroed, so its code is
    // enumerator 0, which does not match its index.
    for (std::size_t i = 0; i < kRows.size(); ++i)
        if (static_cast<std::size_t>(kRows[i].code) != i) return false;
    return true;
}
static_assert(rows_in_declaration_order());
// Ties the count to the enum: Unknown is at position 50, and 50 + 1 = 51. Unknown must stay last,
// so new codes go before it.
static_assert(static_cast<std::size_t>(ErrorCode::Unknown) + 1 == kErrorCodeCount);

// Copies the codes out of the rows, so the list follows the table without a second one to
// maintain.
constexpr std::array<ErrorCode, kErrorCodeCount> make_all() {
    std::array<ErrorCode, kErrorCodeCount> out{};
    for (std::size_t i = 0; i < kRows.size(); ++i) out[i] = kRows[i].code;
    return out;
}
constexpr auto kAll = make_all();

}  // namespace

// The reference is to a constant with static storage, so it stays valid for the whole run.
const std::array<ErrorCode, kErrorCodeCount>& all_error_codes() { return kAll; }

// ContainerNotFound is at position 1, so this reads the second row and gives "E1001". The index is
// not checked, so `code` must be a declared enumerator. The view points at a string literal and
// can be kept.
std::string_view e_code(ErrorCode code) { return kRows[static_cast<std::size_t>(code)].e_code; }

std::string_view variant_name(ErrorCode code) { return kRows[static_cast<std::size_t>(code)].name; }

}  // namespace kl::output
