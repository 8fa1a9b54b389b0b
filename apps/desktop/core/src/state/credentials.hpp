// Access tokens and the rule by which a presented token is accepted.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace server {

// The credentials a phone must present. Guarded by `Shared::auth`.
struct Auth {
  std::string token;       // current token: 32 lowercase hex digits
  std::string prev_token;  // the token the latest rotation replaced; empty before the first
  std::uint64_t expires_at = 0;  // Unix seconds at which `token` is due to be replaced
};

// How long after `expires_at` the previous token is still honoured, for a
// rotation that comes late.
inline constexpr std::uint64_t grace_seconds = 15;

// The rotation period used when none (or 0) is given.
inline constexpr std::uint64_t default_rotation_seconds = 60;

// 32 lowercase hex characters from 16 bytes of OpenSSL's CSPRNG.
// Throws std::runtime_error only if the CSPRNG itself fails (a broken system).
std::string new_token();

// Wall-clock seconds since 1970-01-01 UTC; 0 for a clock set before that.
std::uint64_t now_unix();
// The same for a given reading of the wall clock.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point wall);

// a + b, or UINT64_MAX where the sum would wrap.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Equality that, for texts of equal length, looks at every byte whatever
// differs, so timing tells nothing beyond the lengths.
bool ct_eq(std::string_view a, std::string_view b);

struct CredentialCheck {
  bool accepted = false;  // presented equals `token`, or `prev_token` within the grace window
  bool stale = false;     // now > expires_at + grace: a refusal is then 403, not 401
};

// The credential rule, evaluated on one consistent copy of `auth`. An empty
// presented token is never accepted.
CredentialCheck check_credentials(const Auth& auth, std::string_view presented, std::uint64_t now);

// Seconds from `now` until `auth.expires_at`; 0 once it has passed.
std::uint64_t seconds_until_expiry(const Auth& auth, std::uint64_t now);

}  // namespace server
