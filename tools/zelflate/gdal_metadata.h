// GDAL's metadata (TIFF tag 42112): an XML document of items, each with a
// name, and for a band's item the sample it belongs to and its role:
//
//   <GDALMetadata>
//     <Item name="SENSOR">x1</Item>
//     <Item name="STATISTICS_MEAN" sample="0">1000</Item>
//     <Item name="SCALE" sample="0" role="scale">0.5</Item>
//     <Item name="COLORINTERP" sample="0" role="colorinterp">Blue</Item>
//   </GDALMetadata>
//
// Most items do not depend on the sample values (descriptions, colour
// interpretation, offsets, the dataset's items) and stay true of the
// decoded page; the statistics of 16-bit samples do not, and a scale holds
// for the output's high bytes only when multiplied by 256.
#pragma once

#include <cstdint>
#include <string>

struct GdalMetadataEdit {
    uint32_t statisticsLeftOut = 0;  // STATISTICS_* items of 16-bit samples
    uint32_t scalesMultiplied = 0;   // SCALE items multiplied by 256
    uint32_t droppedSampleItems = 0;  // items of the dropped fourth sample
    uint32_t itemsLeft = 0;          // items the document keeps
};

// Rewrites the document for the decoded page: 16-bit samples reduced to
// their high byte (`bitsReduced`), and the samples from `keptSamples` on
// dropped (UINT32_MAX: none). Everything between the items is kept as it
// is. Negative when the text is not such a document.
int32_t gdalMetadataRewrite(const std::string& text, bool bitsReduced, uint32_t keptSamples, std::string& out,
                            GdalMetadataEdit& edit);

// What an edit did, for the notes of info and decode: "its statistics left
// out: they describe 16-bit sample values; SCALE multiplied by 256: the
// output holds the samples' high bytes".
std::string gdalMetadataEditText(const GdalMetadataEdit& edit);
