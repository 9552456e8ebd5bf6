#pragma once
// The systemd service and timer that run `kestrolane certs sync` two minutes
// after boot and every ten minutes, so exported certificates follow Traefik's
// renewals.

#include <string>

namespace kl::certs {

inline constexpr const char* kTimerUnitBase = "kestrolane-certs-sync";
inline constexpr const char* kSystemdUnitDir = "/etc/systemd/system";

// The service unit running `executable certs sync`.
std::string certs_sync_service_unit(const std::string& executable);
// The timer unit.
std::string certs_sync_timer_unit();

// Writes kestrolane-certs-sync.service and .timer under /etc/systemd/system
// where they differ (each replaced atomically, 0644), runs `systemctl
// daemon-reload` when one was written, and always `systemctl enable --now`
// the timer (their outcome is ignored: a host without systemd still gets the
// files). The service runs /usr/local/bin/kestrolane when it exists, else
// /usr/bin/kestrolane, else the running executable. Returns whether a file
// was written; throws kl::Error when no executable can be named or a file
// cannot be written.
bool install_certs_sync_timer();

}  // namespace kl::certs
