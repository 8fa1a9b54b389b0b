#include "cli_text.hpp"

namespace sender {

std::string russian_cli_error(const std::string& type, const std::string& text) {
  const auto after = [&](const std::string& prefix) {
    const auto at = text.find(prefix);
    return at == std::string::npos ? text : text.substr(at + prefix.size());
  };
  const auto before = [&](const std::string& suffix) {
    const auto at = text.find(suffix);
    return at == std::string::npos ? text : text.substr(0, at);
  };
  if (type == "RequiredError") {
    const std::string what = before(" is required");
    if (what == "files") return "не указаны файлы для отправки";
    if (what.find("--payload") != std::string::npos) return "нужен код сопряжения: " + what;
    return "не указано обязательное: " + what;
  }
  if (type == "ExcludesError") {
    return "нельзя указывать вместе: " + before(" excludes ") + " и " + after(" excludes ");
  }
  if (type == "ValidationError") {
    // Our validators speak Russian already; CLI11 puts the option first.
    const std::string what = before(": ");
    const std::string why = after(": ");
    return (what == "files" ? std::string("файлы") : what) + ": " + why;
  }
  if (type == "ArgumentMismatch") return "у параметра " + before(":") + " нет значения";
  if (type == "ExtrasError" || text.find("not expected") != std::string::npos) return "лишние или неизвестные аргументы: " + after(": ");
  if (type == "ConversionError") return "неверное значение: " + after(": ");
  if (type == "HorribleError" || type == "OptionNotFound") return "ошибка в командной строке";
  return "ошибка в командной строке: " + text;
}

}  // namespace sender
