// The promotional banner: a configuration document and an image fetched over
// HTTPS, turned into a data URI for the page.
//
// Everything here blocks on the network: run it on the blocking-work pool.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace shell {

inline constexpr std::size_t max_banner_bytes = 10485760;  // 10 MiB
inline constexpr long banner_timeout_ms = 5000;           // per request, connect to last body byte
inline constexpr std::string_view default_banner_host = "https://banner.lumaport.app";

struct Banner {
  std::string data_uri;             // "data:<type>;base64,<standard Base64 with padding>"
  std::optional<std::string> link;  // opened on click; passed through unchecked
};

// {"data_uri":...,"link":... or null}, fields in that order.
std::string banner_json(const std::optional<Banner>& banner);

struct HttpResponse {
  long status = 0;
  std::string content_type;  // as received; empty when absent
  std::string body;
};

// One HTTP(S) client per attempt (libcurl): 5 s per request; server
// certificates verified unless `accept_invalid_certificates`. Follows up to
// 10 redirects and speaks only http and https, so a configuration can never
// point it at a local file.
class BannerClient {
 public:
  // Nothing when libcurl cannot make a handle.
  static std::unique_ptr<BannerClient> make(bool accept_invalid_certificates);
  ~BannerClient();

  // GET `url`. Fails on transport errors, timeouts, invalid URLs, and bodies
  // over `max_body` bytes (stopped early, never held whole).
  server::Result<HttpResponse> get(const std::string& url, std::size_t max_body);

 private:
  explicit BannerClient(void* handle) : handle_(handle) {}
  void* handle_;  // CURL*
};

struct FetchedImage {
  std::string bytes;
  std::string media_type;
  std::optional<std::string> link;
};
struct BannerDisabled {};
struct BannerFailed {};
using FetchOutcome = std::variant<FetchedImage, BannerDisabled, BannerFailed>;

// One configuration-and-image round with `client`.
FetchOutcome fetch_banner_once(BannerClient& client, const std::string& config_url, const std::string& fallback_url);

// Verifying attempt, then (only after a failure) one non-verifying attempt;
// writes the image to LUMAPORT_DEBUG_BANNER when set. Never fails loudly.
std::optional<Banner> load_banner();

// Ends every banner transfer in flight within about a second (libcurl's
// progress callback sees it) and makes later ones fail at once: the
// application is closing and must not wait on a slow vendor server.
void cancel_banner_fetches();

// LUMAPORT_BANNER_CONFIG / LUMAPORT_BANNER_IMAGE when set (even empty), else
// the defaults with paths "/kp/banner.json" and "/kp/kp.jpg".
std::string config_url();
std::string image_fallback_url();

// The media type: an "image/..." content type as received, else by the body's
// signature (GIF, PNG, JPEG, WebP), else "application/octet-stream".
std::string sniff_mime(std::string_view body, std::string_view content_type);

// Standard Base64 with padding, no line breaks.
std::string base64(std::string_view bytes);

}  // namespace shell
