// The sample image the program builds itself, so that `decode --sample` and
// `verify --sample` need no input file: a picture with smooth gradients and
// fine detail, RGBA with 16-bit samples, written with libtiff as Deflate
// with Predictor 2 (horizontal differencing).
#pragma once

#include <cstdint>
#include <string>

enum { SampleWidth = 640, SampleLength = 480, SampleRowsPerStrip = 8 };

// Writes the sample TIFF to `path`.
int32_t sampleWrite(const std::string& path, std::string& error);

// Writes it to a new temporary file and gives its name; the caller removes it.
int32_t sampleWriteTemporary(std::string& path, std::string& error);
