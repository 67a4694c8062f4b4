// The tags of an input page beyond the raster's own: which of them the
// decoded output keeps, which it leaves out and why. The rule of every tag
// the program knows is in one table (page_tags.cpp). The values of the kept
// tags are read from the page's directory as they are stored (type, count,
// bytes), and copied into a TIFF output unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tiff_input.h"

// A tag's value as the input stores it, in the machine's byte order.
struct TagValue {
    uint16_t tag = 0;
    uint16_t type = 0;  // TIFF field type: 1 BYTE, 2 ASCII, 3 SHORT, ... 12 DOUBLE, 16 LONG8
    uint64_t count = 0;
    std::vector<uint8_t> bytes;
};

// What becomes of one tag of the input.
enum TagFate : uint8_t {
    TagKept,     // copied into the output as it is
    TagLeftOut,  // not in the output; `reason` says why
    TagRewritten,  // the output has a value of its own, written from the decoded page
    TagAmended,    // copied with what the conversion makes untrue changed or left out; `reason` says what
};

struct TagDecision {
    uint16_t tag = 0;
    TagFate fate = TagLeftOut;
    std::string reason;  // for a tag left out or amended
};

// How the filter changes the page's samples, and what the output holds of
// the input.
struct SampleChange {
    bool bitsReduced = false;     // 16-bit samples become 8-bit
    bool samplesReduced = false;  // a fourth sample is dropped
    bool somePages = false;       // the output holds only some of the input's pages
};

// Reads the page's directory and decides for every tag in it. The values of
// the kept tags go into `kept`, in tag order. Unknown private tags are left
// out unless `keepUnknown`.
int32_t pageTagsRead(const TiffFile& file, const PageInfo& info, SampleChange change, bool keepUnknown,
                     std::vector<TagValue>& kept, std::vector<TagDecision>& decisions, std::string& error);

// The text of the page's ASCII tag `tag` up to its first NUL: 1 when the
// page has it, 0 when not, negative when it cannot be read.
int32_t pageTagText(const TiffFile& file, const PageInfo& info, uint16_t tag, std::string& text);

// "ImageDescription", "GeoKeyDirectory", ...; "tag 65000" for an unknown one.
std::string tagName(uint16_t tag);

// The kept tag `tag`, or null.
const TagValue* keptTag(const std::vector<TagValue>& kept, uint16_t tag);

// The bytes of an ASCII value up to its first NUL.
std::string tagText(const TagValue& value);

// The names of the decisions of one fate, with the reasons of tags left out
// or amended: "ImageDescription, Software" or "SMinSampleValue (16-bit
// sample values)";
// the tags of the input's storage (Predictor, the tiles) only `withStorage`.
std::string tagList(const std::vector<TagDecision>& decisions, TagFate fate, bool withStorage = true);

// Whether a tag left out describes only the input's storage (Predictor, the
// tiles): nothing of the picture is lost with it.
bool tagIsStorage(const TagDecision& decision);
