/*
 * Formats byte counts as 1000-based sizes with a decimal comma, and second counts as m:ss or
 * h:mm:ss. format_size divides down through the unit table, may step up once more when rounding
 * would reach 1000, and then prints either a whole number or one decimal through one_decimal.
 */
#include "base/sizes.hpp"

#include <iterator>
#include <string_view>

namespace server {

namespace {

// Rounds to whole tenths before splitting, so 2.04 gives tenths 20 and "2,0", and 3.25 gives 33
// and "3,3".
std::string one_decimal(double value) {
  const auto tenths = static_cast<std::uint64_t>(value * 10 + 0.5);
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10);
}

}  // namespace

std::string format_size(std::uint64_t bytes) {
  constexpr std::string_view units[] = {"Б", "КБ", "МБ", "ГБ", "ТБ"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // The loop stops at the last unit, so very large counts stay in that unit. For example,
  // 1,500,000 bytes becomes 1500, then 1.5 in unit 2.
  while (value >= 1000 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  // Rounding may carry to the next unit: 999,96 КБ is 1,0 МБ.
  if (unit > 0 && value >= 999.95 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  // Plain bytes are never fractional. Larger units show one decimal below 100 and whole numbers
  // from 100 up, so 123.4 prints as "123".
  const std::string number =
      unit == 0 || value >= 100 ? std::to_string(static_cast<std::uint64_t>(value + 0.5)) : one_decimal(value);
  return number + " " + std::string(units[unit]);
}

std::string format_duration(std::uint64_t seconds) {
  // Pads only to two digits. Hours are not padded, so 3723 seconds gives h 1, m 2 and "1:02:03".
  const auto two = [](std::uint64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); };
  const std::uint64_t h = seconds / 3600;
  const std::uint64_t m = seconds % 3600 / 60;
  return h > 0 ? std::to_string(h) + ":" + two(m) + ":" + two(seconds % 60)
               : std::to_string(m) + ":" + two(seconds % 60);
}

}  // namespace server
