// SHA-256: the algorithm handle, and the digest of bytes in memory as lowercase hex.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "base/hex.hpp"

namespace server {

// SHA-256 looked up in the provider once. Passing EVP_sha256() to an init
// makes OpenSSL look the algorithm up again each time (locks and name
// compares), a visible share of a small upload's cost. Kept for the
// process's lifetime.
inline const EVP_MD* sha256_algorithm() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, sha256_algorithm(), nullptr);
  return hex_lower({digest, size});
}

}  // namespace server
