/*
 * Makes random tokens, reads the wall clock as Unix seconds and applies the token rule: the
 * current token always passes, and the one it replaced passes until grace_seconds after the
 * current token's `expires_at`.
 */
#include "state/credentials.hpp"

#include "base/hex.hpp"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <stdexcept>

namespace server {

std::string new_token() {
  // Sixteen random bytes become 32 hex characters.
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("CSPRNG failure");
  }
  return hex_lower(bytes);
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point wall) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
  // A clock set before 1970 reads as 0 rather than wrapping to a huge unsigned value.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t now_unix() { return unix_seconds(std::chrono::system_clock::now()); }

bool ct_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // volatile keeps the compiler from turning the loop into an early-exit compare.
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return *static_cast<volatile unsigned char*>(&diff) == 0;
}

CredentialCheck check_credentials(const Auth& auth, std::string_view presented, std::uint64_t now) {
  // Example: expires_at 1000 gives grace_end 1015. At now 1010 the previous token still passes; at
  // 1016 it is refused and `stale` is set.
  const std::uint64_t grace_end = saturating_add(auth.expires_at, grace_seconds);
  const bool current = ct_eq(presented, auth.token);
  // The emptiness check keeps an empty presented token from matching `prev_token` before the first
  // rotation.
  const bool previous = !auth.prev_token.empty() && ct_eq(presented, auth.prev_token) && now <= grace_end;
  // An empty token could only match an empty `token`, which no session issues.
  const bool accepted = !presented.empty() && (current || previous);
  return {accepted, now > grace_end};
}

std::uint64_t seconds_until_expiry(const Auth& auth, std::uint64_t now) {
  // Example: expires_at 1000 at now 990 gives 10; at now 1000 or later, 0.
  return now >= auth.expires_at ? 0 : auth.expires_at - now;
}

}  // namespace server
