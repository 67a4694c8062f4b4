// Reducing decoded samples to what the rewritten tags announce.
#pragma once

#include <cstdint>

// 16-bit samples (low byte first) to their high byte, in place: `length`
// bytes become length / 2. Returns the new length.
int32_t reduce16To8(uint8_t* bytes, int32_t length);

// Four samples per pixel to three, in place: the fourth is dropped; a last
// pixel that is not whole keeps the samples it has. Returns the new length.
int32_t reduce4To3(uint8_t* bytes, int32_t length);
