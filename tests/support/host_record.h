// How the test hosts (tests/filter and fuzz_zelmain) lay out an instance
// record around the filter's private area, so that a write outside what the
// filter owns shows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeltest {

// Every byte of the record and around the private area that is the host's
// holds this, and must hold it after every message.
inline constexpr uint8_t HostPattern = 0xA5;

// Host bytes behind the private area.
inline constexpr size_t GuardBytes = 32;

// The reserved record field where the host keeps a pointer to its own view
// of the instance (its callbacks find it there).
inline constexpr size_t InstanceField = 0x08;

}  // namespace zeltest
