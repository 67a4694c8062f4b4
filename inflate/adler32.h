// Adler-32 (RFC 1950), the checksum a zlib stream's trailer carries.
#pragma once

#include <cstddef>
#include <cstdint>

// The checksum of an empty stream.
inline constexpr uint32_t Adler32Initial = 1;

// Folds `length` bytes at `data` into *adler in the form
// kernelForm(KernelAdler32) gives (kernel_forms.h). Returns 0.
int32_t adler32Update(uint32_t* adler, const uint8_t* data, size_t length);

// As adler32Update in one chosen form (FormPortable up to the one
// kernelForm gives; the forms narrower than it all run on this processor), so
// that each can be tested: 0, or ErrDecode (nothing folded) for a wider form.
int32_t adler32UpdateForm(uint32_t* adler, const uint8_t* data, size_t length, int32_t form);

// Copies `length` bytes from src to dst (regions that do not overlap) and
// folds them into *adler, in one pass over the bytes. Returns 0.
int32_t adler32Copy(uint32_t* adler, uint8_t* dst, const uint8_t* src, size_t length);

// As adler32Copy in one chosen form: 0, or ErrDecode (nothing copied or
// folded) for a form wider than the one kernelForm gives.
int32_t adler32CopyForm(uint32_t* adler, uint8_t* dst, const uint8_t* src, size_t length, int32_t form);
