// SHA-256 of bytes in memory, as lowercase hex.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "hex.hpp"

namespace server {

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return hex_lower({digest, size});
}

}  // namespace server
