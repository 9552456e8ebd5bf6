#pragma once
// The fixed table of error codes of machine output. A code only names the
// failure; nothing in the output layer behaves differently by code.

#include <array>
#include <cstddef>
#include <string_view>

namespace kl::output {

enum class ErrorCode {
    // container and image
    DockerNotAvailable,
    ContainerNotFound,
    ContainerExists,
    ContainerNotRunning,
    ContainerUnhealthy,
    ContainerCreateFailed,
    ContainerStartFailed,
    ContainerStopFailed,
    ContainerRemoveFailed,
    ImagePullFailed,
    ImageNotFound,
    // network
    NetworkNotFound,
    NetworkCreateFailed,
    NetworkConnectFailed,
    NetworkDisconnectFailed,
    // volume and storage
    VolumeNotFound,
    VolumeInUse,
    VolumeCreateFailed,
    VolumeRemoveFailed,
    StorageFull,
    PermissionDenied,
    // manifest, configuration and template
    ManifestNotFound,
    ManifestInvalid,
    ConfigNotFound,
    ConfigInvalid,
    TemplateNotFound,
    TemplateInvalid,
    SchemaVersionMismatch,
    // authentication
    Unauthorized,
    TokenExpired,
    TokenInvalid,
    InsufficientPermissions,
    // server API and connection
    ApiUnavailable,
    ApiTimeout,
    ApiError,
    ConnectionFailed,
    DnsResolutionFailed,
    // input
    InvalidInput,
    MissingRequired,
    InvalidFormat,
    OutOfRange,
    ConflictingOptions,
    // resources
    PortInUse,
    DiskFull,
    MemoryExhausted,
    ResourceLimitReached,
    QuotaExceeded,
    // internal
    InternalError,
    NotImplemented,
    UnexpectedState,
    // catch-all
    Unknown,
};

inline constexpr std::size_t kErrorCodeCount = 51;

// Every code in declaration order.
const std::array<ErrorCode, kErrorCodeCount>& all_error_codes();

// "E1001": the text and serialized form.
std::string_view e_code(ErrorCode code);
// "ContainerNotFound": the debugging form.
std::string_view variant_name(ErrorCode code);

}  // namespace kl::output
