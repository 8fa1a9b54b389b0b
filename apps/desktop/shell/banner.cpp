/*
 * Fetches a banner configuration and then an image with libcurl, checks the image's type and turns
 * it into a base64 data URI for the page. load_banner drives the path: it builds a verifying
 * BannerClient and runs fetch_banner_once, which makes two calls to get, each capped through its
 * Sink. It retries once with a non-verifying client, and only on BannerFailed. A single
 * process-wide atomic flag, set by cancel_banner_fetches and never cleared, both stops new loads
 * and aborts transfers in flight through the progress callback.
 */
#include "banner.hpp"

#include <atomic>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "env.hpp"
#include "base/file_io.hpp"

namespace shell {

namespace {

// The buffer write_body fills for one request: body points into the HttpResponse being built, and
// overflow records that the size cap, not the network, ended the transfer.
struct Sink {
  std::string* body;
  std::size_t limit;
  bool overflow = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Checked before appending, so the body never grows past limit. With a 1 MiB limit, 1,040,000
  // bytes held and a 16,384-byte chunk, the total is 1,056,384, which is over, so the chunk is
  // refused.
  if (sink->body->size() + n > sink->limit) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->body->append(data, n);
  return n;
}

// Visible ASCII, space and tab only; anything else is not a usable value.
bool is_plain_header_value(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // Tab passes even though it is below 0x20; DEL and every byte above 0x7E, which includes all
    // UTF-8, fail.
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

bool starts_with_bytes(std::string_view body, std::string_view prefix) {
  return body.size() >= prefix.size() && body.substr(0, prefix.size()) == prefix;
}

std::atomic<bool> fetches_cancelled{false};

// libcurl calls this during every phase of a transfer, waits included; a
// non-zero answer aborts it.
int abort_when_cancelled(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return fetches_cancelled.load() ? 1 : 0;
}

}  // namespace

void cancel_banner_fetches() { fetches_cancelled.store(true); }

std::unique_ptr<BannerClient> BannerClient::make(bool accept_invalid_certificates) {
  // A function-local static, so curl_global_init runs once, on the first make. If that call
  // failed, every later make returns nothing.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return nullptr;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return nullptr;
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, banner_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // timeouts without signals: we run on worker threads
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, accept_invalid_certificates ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, accept_invalid_certificates ? 0L : 2L);
  // Progress reporting must be switched on, or libcurl never calls the transfer-info callback that
  // aborts on cancellation.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_when_cancelled);
  return std::unique_ptr<BannerClient>(new BannerClient(curl));
}

BannerClient::~BannerClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

server::Result<HttpResponse> BannerClient::get(const std::string& url, std::size_t max_body) {
  CURL* curl = static_cast<CURL*>(handle_);
  HttpResponse response;
  Sink sink{&response.body, max_body};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(curl);
  // Checked before the curl code because refusing a chunk makes curl_easy_perform fail with a
  // write error; checking here first gives the caller the real reason.
  if (sink.overflow) return server::Error{"body too large"};
  if (code != CURLE_OK) return server::Error{curl_easy_strerror(code)};
  // Status and content type are read only after a transfer that completed. The content-type text
  // belongs to the handle, so it is copied out.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  char* type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) response.content_type = type;
  return response;
}

std::string sniff_mime(std::string_view body, std::string_view content_type) {
  std::string lowered(content_type);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A declared image type wins over the body's bytes and is returned in its original case.
  // Anything else, including an empty type, falls through to sniffing the body.
  if (lowered.size() >= 6 && lowered.starts_with("image/")) return std::string(content_type);
  if (starts_with_bytes(body, "GIF87a") || starts_with_bytes(body, "GIF89a")) return "image/gif";
  if (starts_with_bytes(body, "\x89PNG")) return "image/png";
  if (starts_with_bytes(body, "\xFF\xD8")) return "image/jpeg";
  if (body.size() > 12 && body.substr(0, 4) == "RIFF" && body.substr(8, 4) == "WEBP") return "image/webp";
  return "application/octet-stream";
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string config_url() {
  return env_text("LUMAPORT_BANNER_CONFIG").value_or(std::string(default_banner_host) + "/kp/banner.json");
}

std::string image_fallback_url() {
  return env_text("LUMAPORT_BANNER_IMAGE").value_or(std::string(default_banner_host) + "/kp/kp.jpg");
}

FetchOutcome fetch_banner_once(BannerClient& client, const std::string& config, const std::string& fallback) {
  std::string image_url = fallback;
  std::optional<std::string> link;

  // A configuration that cannot be had is not a failure: the fallback image
  // is shown without a link. The document itself is small; 1 MiB is plenty.
  auto document = client.get(config, 1 << 20);
  // Only a 2xx answer is read. A failed request, any other status, malformed JSON or a non-object
  // leaves the fallback image with no link.
  if (document && document->status >= 200 && document->status <= 299) {
    const auto parsed = nlohmann::json::parse(document->body, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
      if (auto it = parsed.find("image"); it != parsed.end() && it->is_string()) image_url = it->get<std::string>();
      if (auto it = parsed.find("link"); it != parsed.end() && it->is_string()) link = it->get<std::string>();
      // enabled:false turns the banner off even when image or link are also given; a non-boolean
      // enabled is ignored.
      if (auto it = parsed.find("enabled"); it != parsed.end() && it->is_boolean() && !it->get<bool>()) {
        return BannerDisabled{};
      }
    }
  }

  auto image = client.get(image_url, max_banner_bytes);
  if (!image || image->status < 200 || image->status > 299) return BannerFailed{};
  // A header value with control or non-ASCII bytes is dropped, so the type is then decided from
  // the body's signature alone.
  const std::string content_type = is_plain_header_value(image->content_type) ? image->content_type : "";
  if (image->body.empty()) return BannerFailed{};
  std::string media_type = sniff_mime(image->body, content_type);
  // The body has neither a declared image type nor a known signature, so it is not shown.
  if (media_type == "application/octet-stream") return BannerFailed{};
  return FetchedImage{std::move(image->body), std::move(media_type), std::move(link)};
}

std::optional<Banner> load_banner() {
  if (fetches_cancelled.load()) return std::nullopt;
  const std::string config = config_url();
  const std::string fallback = image_fallback_url();

  auto verifying = BannerClient::make(false);
  if (!verifying) return std::nullopt;
  FetchOutcome outcome = fetch_banner_once(*verifying, config, fallback);
  bool verified = true;
  // Only BannerFailed leads to a retry, so a configuration that says disabled is respected without
  // a second round. A cancellation during the first round also stops here.
  if (std::holds_alternative<BannerFailed>(outcome) && !fetches_cancelled.load()) {
    auto lenient = BannerClient::make(true);
    if (!lenient) return std::nullopt;
    outcome = fetch_banner_once(*lenient, config, fallback);
    verified = false;
  }
  auto* image = std::get_if<FetchedImage>(&outcome);
  // The banner was disabled, or both attempts failed: no banner.
  if (image == nullptr) return std::nullopt;
  // A picture from a server nobody verified may be shown, but it may not
  // plant a click target that opens the browser.
  if (!verified) image->link.reset();

  if (auto debug_path = env_text("LUMAPORT_DEBUG_BANNER")) server::write_whole_file(*debug_path, image->bytes, true);
  return Banner{"data:" + image->media_type + ";base64," + base64(image->bytes), std::move(image->link)};
}

std::string banner_json(const std::optional<Banner>& banner) {
  if (!banner) return "null";
  nlohmann::ordered_json doc;
  doc["data_uri"] = banner->data_uri;
  doc["link"] = banner->link ? nlohmann::ordered_json(*banner->link) : nlohmann::ordered_json(nullptr);
  // With the replace handler, invalid UTF-8 in the link or URI becomes replacement characters
  // instead of making dump throw.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace shell
