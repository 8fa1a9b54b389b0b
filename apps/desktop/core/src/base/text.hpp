// Unicode helpers for text that arrives from peers as raw bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace server::text {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with
// U+FFFD. The result is always valid UTF-8.
std::string lossy_utf8(std::string_view bytes);

// True when `bytes` is valid UTF-8 as it stands.
inline bool is_valid_utf8(std::string_view bytes) { return lossy_utf8(bytes) == bytes; }

// Decodes the code point starting at valid[i] and advances i past it.
// Precondition: `valid` is valid UTF-8 and i < valid.size().
char32_t next_code_point(std::string_view valid, std::size_t& i);

// True for the code points with the Unicode White_Space property.
bool is_space(char32_t c);

// True for the code points of Unicode's Format category (Cf): bidirectional
// marks, embeddings, overrides and isolates, zero-width characters, the
// byte-order mark, soft hyphen, tags and the like. None of them is visible.
bool is_format(char32_t c);

// `valid` without Unicode whitespace at either end. Borrows from `valid`.
std::string_view trim(std::string_view valid);

}  // namespace server::text
