// Why a file did not arrive, as the window and the terminal both say it.
#pragma once

#include <string>

#include "state/transfers.hpp"

namespace shell {

// "нет места на диске", "слишком большой для этого диска", "папка
// недоступна", "ошибка диска".
inline std::string failure_text(server::FailureReason reason) {
  switch (reason) {
    case server::FailureReason::no_room: return "нет места на диске";
    case server::FailureReason::too_large: return "слишком большой для этого диска";
    case server::FailureReason::folder_unavailable: return "папка недоступна";
    case server::FailureReason::disk_error: return "ошибка диска";
    case server::FailureReason::none: break;
  }
  return "не удалось";
}

}  // namespace shell
