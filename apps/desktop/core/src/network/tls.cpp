/*
 * Builds the session's self-signed certificate and TLS server context with OpenSSL.
 * make_certificate generates a P-256 key and fills an X.509 v3 certificate whose issuer is its own
 * subject. It adds DNS and IP alternative names, signs with SHA-256, and returns the certificate
 * and key as DER with a SHA-256 hex pin. make_tls_context loads those DER blobs into an Asio
 * server context limited to TLS 1.2 and 1.3. The helpers wrap OpenSSL objects in unique_ptr and
 * turn the OpenSSL error queue into Error text behind a stage prefix.
 */
#include "network/tls.hpp"

#include <asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/sha256.hpp"

namespace server {

namespace {

// Lets unique_ptr release each OpenSSL object through its own free function.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// The newest OpenSSL error as text, emptying the queue.
std::string openssl_error() {
  // ERR_get_error takes the code at the front of the thread's error queue. Clearing the rest keeps
  // stale entries from showing up in a later failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Error fail(const char* prefix) { return Error{prefix + openssl_error()}; }

template <typename T, typename I2D>
std::string to_der(T* object, I2D i2d) {
  // Two passes: with a null output, the call only returns the encoded length. The second call
  // writes into the string. A length of zero or less yields an empty string, which callers treat
  // as failure.
  const int size = i2d(object, nullptr);
  if (size <= 0) return {};
  std::string der(static_cast<std::size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d(object, &out);
  return der;
}

bool add_name(GENERAL_NAMES* names, int type, ASN1_STRING* value) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (name == nullptr) return false;
  // The name takes ownership of value, and a successful push hands the name to the stack.
  GENERAL_NAME_set0_value(name, type, value);
  return sk_GENERAL_NAME_push(names, name) > 0;
}

bool add_ip(GENERAL_NAMES* names, const asio::ip::address& address) {
  ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    // The octet string's length marks the family: 4 bytes for IPv4, 16 for IPv6.
    ASN1_OCTET_STRING_set(octets, b.data(), static_cast<int>(b.size()));
  } else {
    const auto b = address.to_v6().to_bytes();
    ASN1_OCTET_STRING_set(octets, b.data(), static_cast<int>(b.size()));
  }
  return add_name(names, GEN_IPADD, octets);
}

bool add_dns(GENERAL_NAMES* names, const char* dns) {
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  // A length of -1 makes OpenSSL take the string's length up to its terminating NUL.
  ASN1_STRING_set(text, dns, -1);
  return add_name(names, GEN_DNS, text);
}

// The X509 variant stores UTCTime for years 1950 to 2049 and GeneralizedTime outside them, as
// X.509 requires; 4096 therefore becomes GeneralizedTime.
bool set_time(ASN1_TIME* field, const char* when) { return ASN1_TIME_set_string_X509(field, when) == 1; }

}  // namespace

Result<Certificate> make_certificate(const std::vector<std::string>& hosts) {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return fail("keygen: ");

  X509Ptr cert(X509_new());
  Names names(GENERAL_NAMES_new());
  if (!cert || !names || !add_dns(names.get(), "orvel.local")) return fail("cert params: ");

  unsigned char serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  // BN_bin2bn reads the bytes big-endian, so byte 0 holds the bit that DER would read as the sign.
  serial_bytes[0] &= 0x7F;  // a positive serial
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  // The value is copied into the certificate's own serial field, so the BIGNUM is freed right
  // after.
  const bool serial_ok = serial != nullptr && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(serial);

  X509_NAME* subject = X509_get_subject_name(cert.get());
  bool ok = serial_ok && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>("Orvel Receiver"), -1, -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), subject) == 1 &&
            set_time(X509_getm_notBefore(cert.get()), "19750101000000Z") &&
            set_time(X509_getm_notAfter(cert.get()), "40960101000000Z") &&
            X509_set_pubkey(cert.get(), key.get()) == 1 &&
            add_ip(names.get(), asio::ip::make_address_v4("127.0.0.1"));
  // Hosts that do not parse as IP addresses are skipped. Once ok is false, && stops any further
  // names from being added.
  for (const auto& host : hosts) {
    std::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) ok = ok && add_ip(names.get(), address);
  }
  // The names are encoded into the extension, and the GENERAL_NAMES stack stays owned by names.
  ok = ok && X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
  if (!ok) return fail("cert params: ");

  // X509_sign returns the signature's size, so zero or less is failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail("self-signed: ");

  Certificate result;
  result.der = to_der(cert.get(), i2d_X509);
  Pkcs8 info(EVP_PKEY2PKCS8(key.get()));
  if (result.der.empty() || !info) return fail("self-signed: ");
  result.pkcs8 = to_der(info.get(), i2d_PKCS8_PRIV_KEY_INFO);

  // Each call makes a new key and a random serial, so the DER and this pin differ on every call.
  result.pin = sha256_hex(result.der);
  return result;
}

Result<std::shared_ptr<asio::ssl::context>> make_tls_context(const Certificate& certificate) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  std::error_code ec;
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return fail("tls config: ");
  }
  // An error from set_options is kept in ec. The checks that follow skip loading the certificate
  // and key and report it as "tls config: ".
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::single_dh_use, ec);
  // One request per connection: a session ticket could never be used again,
  // it would only cost a signature-free key schedule and bytes on the wire.
  // Renegotiation is a way to make the server work that no phone needs.
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  // Under TLS 1.3 the server sends tickets after the handshake; a count of zero stops them.
  SSL_CTX_set_num_tickets(native, 0);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  // TLS 1.2 only with forward secrecy and authenticated encryption (the key
  // is ECDSA, so these are all the suites that can apply).
  if (SSL_CTX_set_cipher_list(native, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305") != 1) {
    return fail("tls config: ");
  }
  // asn1 here means the DER blobs are loaded as they are, with no PEM decoding.
  if (!ec) context->use_certificate(asio::buffer(certificate.der), asio::ssl::context::asn1, ec);
  if (!ec) context->use_private_key(asio::buffer(certificate.pkcs8), asio::ssl::context::asn1, ec);
  // Confirms that the loaded key matches the certificate's public key before the context is
  // returned.
  if (!ec && SSL_CTX_check_private_key(native) != 1) return fail("tls config: ");
  if (ec) return Error{"tls config: " + ec.message()};
  // On a server, verify_none means no CertificateRequest is sent during the handshake.
  context->set_verify_mode(asio::ssl::verify_none, ec);  // never ask the phone for a certificate
  return context;
}

}  // namespace server
