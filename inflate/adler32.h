// Adler-32 (RFC 1950), the checksum a zlib stream's trailer carries.
#pragma once

#include <cstddef>
#include <cstdint>

// The checksum of an empty stream.
inline constexpr uint32_t Adler32Initial = 1;

// Folds `length` bytes at `data` into *adler with the fastest form this
// processor has. Returns 0.
int32_t adler32Update(uint32_t* adler, const uint8_t* data, size_t length);

// The forms of the loop, slowest first; each processor has a prefix of them.
enum Adler32Form : int32_t { Adler32Scalar, Adler32Sse2, Adler32Avx2, Adler32Avx512 };

// The fastest form this processor (and this build) has.
int32_t adler32BestForm();

// As adler32Update with one chosen form, so that each can be tested: 0, or
// ErrDecode (nothing folded) for a form the processor does not have.
int32_t adler32UpdateForm(uint32_t* adler, const uint8_t* data, size_t length, int32_t form);

// Copies `length` bytes from src to dst (regions that do not overlap) and
// folds them into *adler, in one pass over the bytes. Returns 0.
int32_t adler32Copy(uint32_t* adler, uint8_t* dst, const uint8_t* src, size_t length);

// As adler32Copy with one chosen form: 0, or ErrDecode (nothing copied or
// folded) for a form the processor does not have.
int32_t adler32CopyForm(uint32_t* adler, uint8_t* dst, const uint8_t* src, size_t length, int32_t form);
