// OME-XML, the description of an OME-TIFF (its first page's
// ImageDescription): an XML document whose Pixels elements give, for each
// image, the type of its samples and its channels,
//
//   <Pixels ... Type="uint16" SizeC="4" ...>
//     <Channel ID="Channel:0:0" SamplesPerPixel="4"/>
//     <TiffData IFD="0" PlaneCount="1"/>
//   </Pixels>
//
// which the decoded pages no longer hold: the filter delivers 16-bit
// samples as 8-bit ones and three samples of four.
#pragma once

#include <cstdint>
#include <string>

// Whether the text is OME-XML.
bool omeXmlIs(const std::string& text);

struct OmeXmlEdit {
    uint32_t typesReduced = 0;    // Pixels of 16-bit samples now of 8
    uint32_t channelsReduced = 0;  // Channels of 4 samples per pixel now of 3
};

// Rewrites the document for what the filter delivers: every Pixels of
// Type uint16 or int16 becomes uint8 or int8 (its SignificantBits at most
// 8), and every Channel of SamplesPerPixel 4 becomes 3, its Pixels' SizeC
// one less. Negative when a Pixels or Channel element cannot be read so.
int32_t omeXmlRewrite(const std::string& text, std::string& out, OmeXmlEdit& edit);

// What an edit did, for the notes of info and decode.
std::string omeXmlEditText(const OmeXmlEdit& edit);
