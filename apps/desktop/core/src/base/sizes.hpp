// Sizes and durations as a Russian desktop writes them, for people: the
// window, the terminal receiver and lumaport-send say them alike.
#pragma once

#include <cstdint>
#include <string>

namespace server {

// 1000-based units, decimal comma: "17 Б", "2,0 КБ", "3,2 МБ", "1,4 ГБ".
std::string format_size(std::uint64_t bytes);

// "0:26", "12:05", "1:02:03".
std::string format_duration(std::uint64_t seconds);

}  // namespace server
