/*
 * Builds lumaport-send's hand-written Russian help and turns CLI11's English error messages into
 * Russian ones. russian_cli_error picks a wording by the error's type name, then cuts the English
 * text around fixed phrases, so only the option names and values CLI11 quoted survive.
 */
#include "cli_text.hpp"

namespace sender {

std::string help_text() {
  return "Отправляет файлы получателю Lumaport по коду сопряжения.\n"
         "\n"
         "Использование: lumaport-send --session ПУТЬ [ПАРАМЕТРЫ] ФАЙЛ...\n"
         "               lumaport-send --payload JSON [ПАРАМЕТРЫ] ФАЙЛ...\n"
         "\n"
         "Код сопряжения показывает получатель: окно Lumaport (строка «код сопряжения»\n"
         "под кодом для телефона) и приём в терминале (lumaport --headless). Получатель\n"
         "хранит его и в файле сеанса .lumaport-session.json в папке, куда сохраняются\n"
         "файлы.\n"
         "\n"
         "Откуда взять код (одно из трёх):\n"
         "  --session ПУТЬ         файл сеанса получателя (.lumaport-session.json)\n"
         "  --payload JSON         код сопряжения, как его показывает получатель\n"
         "  --payload-file ПУТЬ    файл, в котором записан код сопряжения\n"
         "\n"
         "Параметры:\n"
         "  --chunk-size РАЗМЕР    размер одной части: число байтов или с единицей KiB или\n"
         "                         MiB (512KiB, 8MiB), от 1 байта до 64 МиБ;\n"
         "                         по умолчанию 64 МиБ\n"
         "  --parallel ЧИСЛО       сколько файлов отправлять одновременно, от 1 до 16;\n"
         "                         по умолчанию 1\n"
         "  -h, --help             показать эту справку и выйти\n"
         "  --version              показать версию и выйти\n"
         "\n"
         "Отправка, прерванная на середине файла, при следующем запуске с тем же файлом\n"
         "продолжается с того места, где остановилась.\n";
}

std::string russian_cli_error(const std::string& type, const std::string& text) {
  // Both helpers return the whole text when their marker is missing, so an unexpected wording
  // still shows instead of being lost.
  const auto after = [&](const std::string& prefix) {
    const auto at = text.find(prefix);
    return at == std::string::npos ? text : text.substr(at + prefix.size());
  };
  const auto before = [&](const std::string& suffix) {
    const auto at = text.find(suffix);
    return at == std::string::npos ? text : text.substr(0, at);
  };
  if (type == "RequiredError") {
    // The files argument and the pairing-code check thrown in main, whose name contains
    // "--payload", get their own wordings; any other name is quoted as given.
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
    // For "--parallel: ожидается число от 1 до 16: 0" the split is at the first ": ", giving
    // "--parallel" and the validator's own Russian reason.
    const std::string why = after(": ");
    return (what == "files" ? std::string("файлы") : what) + ": " + why;
  }
  if (type == "ArgumentMismatch") return "у параметра " + before(":") + " нет значения";
  // Any error whose text contains "not expected" counts as extra arguments, whatever its type
  // name.
  if (type == "ExtrasError" || text.find("not expected") != std::string::npos) return "лишние или неизвестные аргументы: " + after(": ");
  if (type == "ConversionError") return "неверное значение: " + after(": ");
  // These types give no text worth quoting, so only the generic phrase is shown.
  if (type == "HorribleError" || type == "OptionNotFound") return "ошибка в командной строке";
  // Other types keep CLI11's English text after a Russian prefix.
  return "ошибка в командной строке: " + text;
}

}  // namespace sender
