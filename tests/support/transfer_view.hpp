// A transfer as a snapshot lists it, for tests that feed snapshots by hand.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "state/transfers.hpp"

namespace testing_support {

inline server::TransferView transfer_view(std::uint64_t id, std::string name, std::uint64_t size,
                                          std::uint64_t received, server::TransferState state,
                                          std::uint64_t bytes_per_second = 0) {
  server::TransferView v;
  v.id = id;
  v.name = std::move(name);
  v.size = size;
  v.received = received;
  v.state = state;
  v.bytes_per_second = bytes_per_second;
  return v;
}

}  // namespace testing_support
