// Strips and tiles that the file holds no data for (byte count 0). GDAL
// writes a block of nothing but the nodata value so (SPARSE_OK=TRUE), and
// GDAL and tifffile read such a block back as that value, or as zeros when
// the page has none; libtiff's own decoder refuses it. The program reads
// them as GDAL does: nothing goes to the filter, and the strip or tile's
// place in the decoded page is filled with the value, reduced as the filter
// reduces samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filter_host.h"
#include "tiff_input.h"

// The bytes of one sample of a sparse strip or tile as the page is
// delivered (16-bit samples reduced to their high byte); empty for zeros:
// without a nodata value (GDALNoData), or for samples of less than a byte.
std::vector<uint8_t> sparseSample(const PageInfo& info);

// Fills the place of sparse strip or tile `target` describes.
void sparseChunkPut(const PageInfo& info, ChunkTarget& target);

// What sparse strips and tiles of the page decode to: "zeros" or "the
// nodata value -9999".
std::string sparseFillText(const PageInfo& info);
