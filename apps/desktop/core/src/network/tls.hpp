// The session's self-signed certificate and TLS server configuration.
#pragma once

#include <asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace server {

struct Certificate {
  std::string der;     // X.509, DER
  std::string pkcs8;   // private key, PKCS#8 DER
  std::string pin;     // SHA-256 of `der`, 64 lowercase hex digits
};

// A fresh P-256 key and a self-signed ECDSA-SHA256 certificate: subject CN
// "Orvel Receiver"; alternative names DNS "orvel.local", IP 127.0.0.1, then
// each of `hosts` that reads as an IP address, in order; valid 1975-01-01 to
// 4096-01-01 UTC. Errors carry "keygen: ", "cert params: " or "self-signed: ".
Result<Certificate> make_certificate(const std::vector<std::string>& hosts);

// A TLS 1.2/1.3 server context over the certificate: no client certificate
// requested, no ALPN selected, library defaults otherwise. Errors carry
// "tls config: ".
Result<std::shared_ptr<asio::ssl::context>> make_tls_context(const Certificate& certificate);

}  // namespace server
