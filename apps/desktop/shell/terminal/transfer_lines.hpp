// What the terminal receiver prints about the files it receives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state/transfers.hpp"

namespace shell {

// A size as a Russian desktop writes it: 1000-based units, decimal comma
// ("17 Б", "2,0 КБ", "3,2 МБ", "1,4 ГБ").
std::string format_size(std::uint64_t bytes);

// One line per received file: local time it completed, stored name, size,
// speed, the first 12 hexadecimal digits of its SHA-256.
// "12:41:07  получен  IMG_0001.JPG  3,2 МБ  15,0 МБ/с  sha256 1a2b3c4d5e6f"
std::string completed_line(const server::TransferView& file);

// One line per file that did not arrive, printed once:
// "12:41:07  не получен  VID_0001.MP4  4,3 ГБ  слишком большой для этого диска"
std::string failed_line(const server::TransferView& file);

// A file whose phone went silent mid-way, printed once:
// "12:41:07  прервано: ждём телефон  VID_0001.MP4  120 МБ из 300 МБ"
std::string interrupted_line(const server::TransferView& file);

// What is arriving, for the status line a terminal redraws in place; empty
// when nothing is. "приём: IMG_0001.JPG 45 % · 12,3 МБ/с · ещё 0:26" or
// "приём 3 файлов: 45 % · …"; when every sender has gone silent,
// "ожидание" in place of the speed and the time left.
std::string status_text(const std::vector<server::TransferView>& active);

// Seconds as the window writes them: "0:26", "12:05", "1:02:03".
std::string format_duration(std::uint64_t seconds);

// A file left unfinished when the receiver stops:
// "не завершён: VID_0001.MP4 — 120 МБ из 300 МБ".
std::string unfinished_line(const server::TransferView& file);

}  // namespace shell
