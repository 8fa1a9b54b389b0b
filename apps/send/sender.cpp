#include "sender.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/file_system.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace sender {

namespace {

using server::Error;
using server::Result;
using nlohmann::json;

// Which certificate the request expects, and whether it saw another.
struct PinCheck {
  std::string pin;
  bool mismatch = false;
  bool leaf_checked = false;  // the handshake reached the pin check and passed it
};

// The receiver's certificate is self-signed: it is trusted exactly when its
// DER hashes to the payload's pin, checked inside the handshake, before any
// byte of the request is sent.
int verify_pin(int, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check = static_cast<PinCheck*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;  // only the leaf is pinned
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  const bool match = size > 0 && server::sha256_hex({reinterpret_cast<const char*>(der), static_cast<std::size_t>(size)}) == check->pin;
  OPENSSL_free(der);
  if (!match) {
    check->mismatch = true;
    return 0;
  }
  check->leaf_checked = true;
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

CURLcode install_pin_check(CURL*, void* ssl_ctx, void* user) {
  SSL_CTX_set_app_data(static_cast<SSL_CTX*>(ssl_ctx), user);
  SSL_CTX_set_verify(static_cast<SSL_CTX*>(ssl_ctx), SSL_VERIFY_PEER, verify_pin);
  return CURLE_OK;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct Reply {
  long status = 0;
  std::string body;
};

// One request on a connection of its own (the receiver closes after each).
struct Request {
  const Pairing& pairing;
  const std::string& host;
  std::string target;
  const std::string* body = nullptr;  // POST when set
  const Options& options;
  std::function<void(std::uint64_t sent)> on_progress;
};

int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
  auto* request = static_cast<Request*>(user);
  if (request->on_progress) request->on_progress(static_cast<std::uint64_t>(sent));
  return 0;
}

Result<Reply> perform(Request& request) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(initialised ? curl_easy_init() : nullptr, curl_easy_cleanup);
  if (!curl) return Error{"libcurl недоступен"};
  CURL* c = curl.get();
  const std::string url = "https://" + request.host + ":" + std::to_string(request.pairing.port) + request.target;
  PinCheck pin{request.pairing.pin};
  Reply reply;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("x-token: " + request.pairing.token).c_str());
  headers = curl_slist_append(headers, "Expect:");  // the receiver answers no 100-continue
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.options.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);  // a stalled transfer fails after 60 s
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  // The pin check replaces the usual verification; a libcurl that cannot
  // install it must not send anything with verification off.
  if (curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, install_pin_check) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &pin) != CURLE_OK) {
    return Error{"libcurl не умеет проверять pin сертификата; ничего не отправлено"};
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);  // every handshake sees the certificate
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_callback);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &request);
  if (request.body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  const CURLcode code = curl_easy_perform(c);
  if (pin.mismatch) return Error{"сертификат получателя не совпадает с кодом сопряжения (pin); ничего не отправлено"};
  if (code != CURLE_OK) return Error{transfer_error_text(code, curl_easy_strerror(code))};
  if (!pin.leaf_checked) return Error{"сертификат получателя не проверен по pin; ответ отброшен (pin)"};
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

std::string escape(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  std::string out = escaped != nullptr ? escaped : "";
  curl_free(escaped);
  return out;
}

}  // namespace

std::string transfer_error_text(int code, const std::string& technical) {
  std::string said;
  switch (static_cast<CURLcode>(code)) {
    case CURLE_COULDNT_CONNECT:
      said = "получатель не принимает подключение: Lumaport закрыт, другой порт или брандмауэр";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      said = "адрес получателя не найден";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      said = "получатель не ответил вовремя: другая сеть, брандмауэр или гостевой Wi-Fi";
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      said = "соединение с получателем оборвалось";
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      said = "защищённое соединение с получателем не установлено";
      break;
    default:
      said = "не удалось связаться с получателем";
  }
  return said + " (" + technical + ")";
}

std::string refusal_text(long status, std::uint64_t size) {
  switch (status) {
    case 400: return "получатель отклонил запрос (400): неверное имя, размер или смещение";
    case 401: return "код сопряжения больше не действует (401): отсканируйте новый";
    case 403: return "код сопряжения устарел (403): отсканируйте новый";
    case 404: return "получатель не знает этой сессии (404)";
    case 413: return "часть больше 64 МиБ (413)";
    case 500: return "ошибка диска у получателя (500)";
    case 503: return "папка получателя недоступна (503)";
    case 507:
      return size > 0xFFFFFFFFull ? "файл слишком большой для диска получателя (507)"
                                  : "на диске получателя нет места (507)";
    default: return "неожиданный ответ получателя (" + std::to_string(status) + ")";
  }
}

std::string upload_id(const std::filesystem::path& file, std::uint64_t size, std::int64_t modified_ns) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  const std::string identity = (ec ? file : absolute).lexically_normal().string() + '\0' + std::to_string(size) +
                               '\0' + std::to_string(modified_ns);
  return server::sha256_hex(identity).substr(0, 24);
}

namespace {

// Exactly `length` bytes of the file at `offset` into `out`. pread, so two
// threads may read one descriptor at once.
bool read_at(int fd, std::uint64_t offset, std::size_t length, std::string& out) {
  out.resize(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// SHA-256 over the bytes confirmed so far, in file order.
class RunningDigest {
 public:
  RunningDigest() { reset(); }
  void reset() {
    ctx_.reset(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx_.get(), server::sha256_algorithm(), nullptr);
    hashed_ = 0;
  }
  std::uint64_t hashed() const { return hashed_; }
  // An independent copy, to go on hashing without touching this one.
  RunningDigest copy() const {
    RunningDigest other;
    EVP_MD_CTX_copy_ex(other.ctx_.get(), ctx_.get());
    other.hashed_ = hashed_;
    return other;
  }
  void add(const char* data, std::size_t size) {
    EVP_DigestUpdate(ctx_.get(), data, size);
    hashed_ += size;
  }
  // Brings the digest to exactly `end` bytes of the file, re-reading as needed.
  bool catch_up(int fd, std::uint64_t end) {
    if (end < hashed_) reset();
    std::string block;
    while (hashed_ < end) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, end - hashed_));
      if (!read_at(fd, hashed_, want, block)) return false;
      add(block.data(), block.size());
    }
    return true;
  }
  std::string finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &size);
    return server::hex_lower({digest, size});
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{nullptr, EVP_MD_CTX_free};
  std::uint64_t hashed_ = 0;
};


}  // namespace

std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 15) return std::nullopt;  // no number, or far past any size we take
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  const std::string_view unit = text.substr(digits);
  if (unit.empty() || unit == "B") return value;
  if (unit == "KiB") return value << 10;
  if (unit == "MiB") return value << 20;
  return std::nullopt;
}

std::string printable(const std::string& text) {
  const std::string valid = server::text::lossy_utf8(text);
  std::string out;
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t at = i;
    const char32_t c = server::text::next_code_point(valid, i);
    char escaped[16];
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(c));
      out += escaped;
    } else if ((c >= 0x80 && c <= 0x9F) || server::text::is_format(c)) {
      std::snprintf(escaped, sizeof escaped, "\\u{%04x}", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out.append(valid, at, i - at);
    }
  }
  return out;
}

Result<Pairing> parse_pairing(const std::string& payload_json) {
  const auto doc = json::parse(payload_json, nullptr, false);
  if (!doc.is_object()) return Error{"код сопряжения: не JSON-объект"};
  Pairing p;
  try {
    p.hosts = doc.at("h").get<std::vector<std::string>>();
    p.port = doc.at("p").get<std::uint16_t>();
    p.pin = doc.at("k").get<std::string>();
    p.sid = doc.at("s").get<std::string>();
    p.token = doc.at("t").get<std::string>();
  } catch (const json::exception&) {
    return Error{"код сопряжения: нет полей h, p, k, s или t"};
  }
  // Without a usable pin nothing could vouch for the receiver: refuse, never
  // fall back to an unchecked connection.
  const bool hex_pin = p.pin.size() == 64 && p.pin.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (p.hosts.empty() || !hex_pin) return Error{"код сопряжения: нет адресов или неверный pin"};
  return p;
}

Result<Pairing> pairing_from_session_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"не удалось прочитать " + path.string()};
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto doc = json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("payload") || !doc["payload"].is_string()) {
    return Error{path.string() + ": нет поля payload"};
  }
  return parse_pairing(doc["payload"].get<std::string>());
}

Result<std::string> choose_host(const Pairing& pairing, const Options& options) {
  std::string last = "нет адресов";
  for (const auto& host : pairing.hosts) {
    Request request{pairing, host, "/v1/ping", nullptr, options, {}};
    auto reply = perform(request);
    if (reply && reply->status == 200) return host;
    last = host + ": " + (reply ? "ответ " + std::to_string(reply->status) : reply.error().text);
  }
  return Error{last};
}

Result<Stored> upload_file(const Pairing& pairing, const std::string& host, const std::filesystem::path& file,
                           const Options& options, const Progress& progress, const Notices& notices) {
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(file, ec);
  if (ec) return Error{file.string() + ": " + ec.message()};
  if (size == 0) return Error{file.string() + ": пустые файлы не передаются"};
  if (options.chunk_size == 0 || options.chunk_size > max_chunk) return Error{"размер части: от 1 байта до 64 МиБ"};
  const server::UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return Error{file.string() + ": не удалось открыть"};

  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Error{file.string() + ": не удалось открыть"};
  const std::int64_t modified_ns = server::file_system::modified_ns(st);
  // The receiver gives the stored file this time, so it sorts as here.
  const std::string modified = modified_ns >= 0 ? "&modified=" + std::to_string(modified_ns / 1000000) : std::string();
  const std::string base = "/v1/session/" + pairing.sid + "/file?name=" + escape(file.filename().string()) +
                           "&size=" + std::to_string(size) + "&id=" + upload_id(file, size, modified_ns) + modified +
                           "&offset=";
  RunningDigest digest;
  std::string chunk;
  // The next chunk is read on another thread while this one travels; it is
  // used when the receiver asks for exactly that part next. (Declared after
  // `spare`, so it is waited for before `spare` goes.)
  std::string spare;
  std::uint64_t spare_offset = 0;
  std::future<bool> prefetch;
  // The first request is empty and at the file's end: the receiver answers
  // with where its copy ends (409 "expected", 0 for a file it has not
  // seen), or "done" when an earlier run sent it whole. A run after an
  // interruption thus continues the same file instead of starting a copy.
  std::uint64_t offset = size;
  bool asking = true;       // the first request: where does the receiver's copy end?
  int stuck_conflicts = 0;  // 409s in a row that named the offset just tried
  for (;;) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(options.chunk_size, size - offset));
    const bool prefetched = prefetch.valid() && prefetch.get() && spare_offset == offset && spare.size() == length;
    if (prefetched) {
      std::swap(chunk, spare);
    } else if (!read_at(in.get(), offset, length, chunk)) {
      return Error{file.string() + ": ошибка чтения"};
    }
    if (offset + length < size) {
      spare_offset = offset + length;
      const auto next = static_cast<std::size_t>(std::min<std::uint64_t>(options.chunk_size, size - spare_offset));
      prefetch = std::async(std::launch::async,
                            [fd = in.get(), at = spare_offset, next, &spare] { return read_at(fd, at, next, spare); });
    }

    // The chunk is hashed on another thread while it travels; the result
    // counts only if the receiver confirms the chunk landed where the digest
    // ends. (Leaving this iteration waits for it, before `chunk` changes.)
    std::future<RunningDigest> ahead;
    if (digest.hashed() == offset) {
      ahead = std::async(std::launch::async, [next = digest.copy(), &chunk]() mutable {
        next.add(chunk.data(), chunk.size());
        return std::move(next);
      });
    }

    Result<Reply> reply = Error{""};
    int attempt = 0;
    std::optional<std::chrono::steady_clock::time_point> waiting_since;  // for a folder that is unavailable
    auto pause = std::chrono::milliseconds(500);
    for (;;) {
      Request request{pairing, host, base + std::to_string(offset), &chunk, options,
                      [&](std::uint64_t sent) { if (progress && length > 0) progress(offset + sent, size); }};
      reply = perform(request);
      if (!reply && reply.error().text.find("(pin)") != std::string::npos) return reply.error();
      if (reply && reply->status == 503) {
        // A stick pulled out, or not yet back: worth waiting for.
        const auto now = std::chrono::steady_clock::now();
        if (!waiting_since) {
          waiting_since = now;
          if (notices.waiting) notices.waiting();
        }
        if (now - *waiting_since >= options.folder_wait) break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(10'000));
        continue;
      }
      // 507: no room or too large; no retry can make room.
      if (reply && (reply->status < 500 || reply->status == 507)) break;
      if (++attempt >= options.attempts) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250) * (1 << (attempt - 1)));
    }
    if (!reply) return reply.error();

    const auto answer = json::parse(reply->body, nullptr, false);
    if (reply->status == 409 && answer.is_object() && answer.contains("expected") &&
        answer["expected"].is_number_unsigned()) {
      const auto expected = answer["expected"].get<std::uint64_t>();
      if (expected > size) return Error{"получатель хранит файл длиннее исходного"};
      // A receiver whose file never moves (another writer, a broken disk)
      // must not keep us sending for ever.
      if (asking && expected > 0 && expected < size && notices.resumed) notices.resumed(expected);
      asking = false;
      stuck_conflicts = expected == offset ? stuck_conflicts + 1 : 0;
      if (stuck_conflicts >= max_stuck_conflicts) {
        return Error{"получатель раз за разом отвечает 409 на одном и том же месте (" + std::to_string(offset) + ")"};
      }
      offset = expected;  // resume where the receiver's file ends
      continue;
    }
    asking = false;
    stuck_conflicts = 0;
    if (reply->status != 200 || !answer.is_object()) return Error{refusal_text(reply->status, size)};

    const auto written = answer.value("written", std::uint64_t{0});
    if (written == offset + length && ahead.valid()) {
      digest = ahead.get();
    } else if (!digest.catch_up(in.get(), written)) {
      return Error{file.string() + ": ошибка чтения"};
    }
    offset = written;
    if (progress) progress(offset, size);
    if (answer.value("done", false)) {
      const std::string ours = digest.finish();
      const std::string theirs = answer.value("sha256", std::string());
      if (theirs != ours) return Error{"контрольная сумма не совпала: у нас " + ours + ", у получателя " + theirs};
      return Stored{answer.value("name", std::string()), theirs};
    }
  }
}

}  // namespace sender
