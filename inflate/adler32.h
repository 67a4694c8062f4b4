// Adler-32 (RFC 1950), the checksum a zlib stream's trailer carries.
#pragma once

#include <cstddef>
#include <cstdint>

// The checksum of an empty stream.
inline constexpr uint32_t Adler32Initial = 1;

// Folds `length` bytes at `data` into *adler. Returns 0.
int32_t adler32Update(uint32_t* adler, const uint8_t* data, size_t length);
