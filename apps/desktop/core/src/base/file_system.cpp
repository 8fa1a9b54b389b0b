/*
 * Checks a create's errno against the codes that name-refusing file systems return.
 */
#include "base/file_system.hpp"

#include <cerrno>

namespace server::file_system {

bool may_be_refused_name(int error) {
  return error == EINVAL || error == ENAMETOOLONG || error == EPERM || error == ENOENT || error == EILSEQ;
}

}  // namespace server::file_system
