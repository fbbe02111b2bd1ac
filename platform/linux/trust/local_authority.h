// Whether a certificate is an authority for this machine's own names alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::trust {

// Why the DER certificate `der` is no local authority, or nothing when it is one: a certificate
// authority (basic constraints CA:TRUE) with critical name constraints whose permitted names are
// only localhost, 127.0.0.1/32 and ::1/128 (at least one of them).
std::optional<std::string> whyNotLocalAuthority(std::string_view der);

}  // namespace platform::trust
