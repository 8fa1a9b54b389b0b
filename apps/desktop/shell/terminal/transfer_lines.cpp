#include "terminal/transfer_lines.hpp"

#include <ctime>
#include <string_view>

#include "failures.hpp"

namespace shell {

namespace {

std::string one_decimal(double value) {
  const auto tenths = static_cast<std::uint64_t>(value * 10 + 0.5);
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10);
}

std::string local_time(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  localtime_r(&t, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &parts);
  return text;
}

}  // namespace

std::string format_size(std::uint64_t bytes) {
  constexpr std::string_view units[] = {"Б", "КБ", "МБ", "ГБ", "ТБ"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1000 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  // Rounding may carry to the next unit: 999,96 КБ is 1,0 МБ.
  if (unit > 0 && value >= 999.95 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  const std::string number =
      unit == 0 || value >= 100 ? std::to_string(static_cast<std::uint64_t>(value + 0.5)) : one_decimal(value);
  return number + " " + std::string(units[unit]);
}

std::string completed_line(const server::TransferView& file) {
  return local_time(file.last_activity) + "  получен  " + file.name + "  " + format_size(file.size) + "  " +
         format_size(file.bytes_per_second) + "/с  sha256 " + file.sha256.substr(0, 12);
}

std::string failed_line(const server::TransferView& file) {
  return local_time(file.last_activity) + "  не получен  " + file.name + "  " + format_size(file.size) + "  " +
         failure_text(file.reason);
}

std::string interrupted_line(const server::TransferView& file) {
  return local_time(file.last_activity) + "  прервано: ждём телефон  " + file.name + "  " +
         format_size(std::min(file.received, file.size)) + " из " + format_size(file.size);
}

std::string status_text(const std::vector<server::TransferView>& active) {
  if (active.empty()) return {};
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  std::uint64_t rate = 0;
  bool silent = true;
  for (const auto& t : active) {
    size += t.size;
    received += std::min(t.received, t.size);
    if (t.state == server::TransferState::receiving) {
      rate += t.bytes_per_second;
      silent = false;
    }
  }
  const std::uint64_t percent = size > 0 ? received * 100 / size : 100;
  std::string text = active.size() == 1 ? "приём: " + active.front().name + " "
                                        : "приём " + std::to_string(active.size()) + " файлов: ";
  text += std::to_string(percent) + " %";
  // No speed yet in the first moments of a file: nothing to say then.
  if (silent) {
    text += " · ожидание";
  } else if (rate > 0) {
    text += " · " + format_size(rate) + "/с · ещё " + format_duration((size - received) / rate);
  }
  return text;
}

std::string format_duration(std::uint64_t seconds) {
  const auto two = [](std::uint64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); };
  const std::uint64_t h = seconds / 3600;
  const std::uint64_t m = seconds % 3600 / 60;
  return h > 0 ? std::to_string(h) + ":" + two(m) + ":" + two(seconds % 60)
               : std::to_string(m) + ":" + two(seconds % 60);
}

std::string unfinished_line(const server::TransferView& file) {
  return "не завершён: " + file.name + " — " + format_size(std::min(file.received, file.size)) + " из " +
         format_size(file.size);
}

}  // namespace shell
