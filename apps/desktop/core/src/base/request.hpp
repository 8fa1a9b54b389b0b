// A request as parsed from its head: what the network reads and the upload
// protocol decides on, below both.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

struct Request {
  std::string method;  // first token of the request line; may be empty
  std::string path;    // target before its first "?"; "/" when absent; not decoded
  std::vector<std::pair<std::string, std::string>> query;  // keys as written, values decoded
  std::map<std::string, std::string> headers;  // lower-cased names; a later line wins

  // The first value under `key`, compared byte for byte; nullptr if none.
  const std::string* query_value(std::string_view key) const;
  // The value under a lower-case header name; nullptr if none.
  const std::string* header(const std::string& lower_name) const;
};

// The number form: optional "+", then one or more ASCII digits, fitting in
// 64 bits unsigned, and nothing else.
std::optional<std::uint64_t> parse_number(std::string_view text);

}  // namespace server
