// The rule of every tag the program knows, and the reading of a page's
// directory entries with their values.
//
// A tag is kept when it is still true of the decoded output: it describes
// the picture (its text, its colours, its place on the earth, its kind of
// page), not the way the input stores it, nor sample values that the
// filter's reduction from 16 bits to 8 or its drop of a fourth sample
// changes. The tags of the raster itself (size, samples, compression,
// strips, resolution, colour map) are written by the host from the decoded
// page.

#include "page_tags.h"

#include <algorithm>
#include <cstring>

#include "gdal_metadata.h"
#include "ome_xml.h"
#include "page_decode.h"

namespace {

enum TagRule : uint8_t {
    RuleCopied,              // true whatever the conversion
    RuleCopiedUnlessBits,    // sample values: untrue once 16 bits become 8
    RuleCopiedUnlessChange,  // a value per sample or per sample value: untrue after either reduction
    RuleHost,                // written by the host from the decoded page (the strips included)
    RuleStorage,             // how the input stores its data, of no meaning for the output
    RulePointer,             // an offset of another structure in the input file
    RuleGdalMetadata,        // GDAL's items: those the reductions make untrue changed or left out
    RuleDescription,         // copied; OME-XML made that of the decoded pages
};

struct TagRuleEntry {
    uint16_t tag;
    const char* name;
    TagRule rule;
};

// In tag order.
constexpr TagRuleEntry tagRules[] = {
    {254, "NewSubfileType", RuleCopied},  // per page: reduced-resolution images and masks stay so
    {255, "SubfileType", RuleStorage},
    {256, "ImageWidth", RuleHost},
    {257, "ImageLength", RuleHost},
    {258, "BitsPerSample", RuleHost},
    {259, "Compression", RuleHost},
    {262, "PhotometricInterpretation", RuleHost},
    {266, "FillOrder", RuleCopied},
    {269, "DocumentName", RuleCopied},
    {270, "ImageDescription", RuleDescription},
    {271, "Make", RuleCopied},
    {272, "Model", RuleCopied},
    {273, "StripOffsets", RuleHost},
    {274, "Orientation", RuleCopied},
    {277, "SamplesPerPixel", RuleHost},
    {278, "RowsPerStrip", RuleHost},
    {279, "StripByteCounts", RuleHost},
    {280, "MinSampleValue", RuleCopiedUnlessChange},
    {281, "MaxSampleValue", RuleCopiedUnlessChange},
    {282, "XResolution", RuleHost},
    {283, "YResolution", RuleHost},
    {284, "PlanarConfiguration", RuleHost},
    {285, "PageName", RuleCopied},
    {286, "XPosition", RuleCopied},
    {287, "YPosition", RuleCopied},
    {290, "GrayResponseUnit", RuleCopied},
    {291, "GrayResponseCurve", RuleCopiedUnlessBits},
    {296, "ResolutionUnit", RuleHost},
    {297, "PageNumber", RuleHost},
    {301, "TransferFunction", RuleCopiedUnlessChange},
    {305, "Software", RuleCopied},
    {306, "DateTime", RuleCopied},
    {315, "Artist", RuleCopied},
    {316, "HostComputer", RuleCopied},
    {317, "Predictor", RuleStorage},
    {318, "WhitePoint", RuleCopied},
    {319, "PrimaryChromaticities", RuleCopied},
    {320, "ColorMap", RuleHost},
    {322, "TileWidth", RuleStorage},
    {323, "TileLength", RuleStorage},
    {324, "TileOffsets", RuleStorage},
    {325, "TileByteCounts", RuleStorage},
    {330, "SubIFDs", RuleHost},  // written by the host for the SubIFDs it writes after their page
    {338, "ExtraSamples", RuleHost},
    {339, "SampleFormat", RuleHost},
    {340, "SMinSampleValue", RuleCopiedUnlessChange},
    {341, "SMaxSampleValue", RuleCopiedUnlessChange},
    {400, "GlobalParametersIFD", RulePointer},
    {529, "YCbCrCoefficients", RuleCopied},
    {530, "YCbCrSubSampling", RuleCopied},
    {531, "YCbCrPositioning", RuleCopied},
    {532, "ReferenceBlackWhite", RuleCopiedUnlessBits},
    {700, "XMP", RuleCopied},
    {32997, "ImageDepth", RuleStorage},
    {32998, "TileDepth", RuleStorage},
    {33432, "Copyright", RuleCopied},
    {33550, "ModelPixelScale", RuleCopied},
    {33723, "IPTC", RuleCopied},
    {33922, "ModelTiepoint", RuleCopied},
    {34264, "ModelTransformation", RuleCopied},
    {34377, "Photoshop", RuleCopied},
    {34665, "ExifIFD", RulePointer},
    {34675, "ICCProfile", RuleCopied},
    {34735, "GeoKeyDirectory", RuleCopied},
    {34736, "GeoDoubleParams", RuleCopied},
    {34737, "GeoAsciiParams", RuleCopied},
    {34853, "GPSIFD", RulePointer},
    {40965, "InteroperabilityIFD", RulePointer},
    {42016, "ImageUniqueID", RuleCopied},
    {42112, "GDALMetadata", RuleGdalMetadata},
    {42113, "GDALNoData", RuleCopiedUnlessBits},  // no 8-bit sample equals a 16-bit nodata value
};

const TagRuleEntry* ruleOf(uint16_t tag) {
    const auto* end = std::end(tagRules);
    const auto* found = std::lower_bound(std::begin(tagRules), end, tag,
                                         [](const TagRuleEntry& e, uint16_t t) { return e.tag < t; });
    return found != end && found->tag == tag ? found : nullptr;
}

// Bytes of one value of a TIFF field type; 0 for a type not known.
uint32_t typeSize(uint16_t type) {
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7: return 1;
        case 3:
        case 8: return 2;
        case 4:
        case 9:
        case 11:
        case 13: return 4;
        case 5:
        case 10:
        case 12:
        case 16:
        case 17:
        case 18: return 8;
        default: return 0;
    }
}

// The byte order of values read from a big-endian file turned into the
// machine's (little-endian) order: each value, or each half of a rational.
void toMachineOrder(TagValue& value, bool bigEndian) {
    uint32_t unit = typeSize(value.type);
    if (value.type == 5 || value.type == 10) {
        unit = 4;
    }
    if (!bigEndian || unit <= 1) {
        return;
    }
    for (size_t at = 0; at + unit <= value.bytes.size(); at += unit) {
        std::reverse(value.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     value.bytes.begin() + static_cast<std::ptrdiff_t>(at + unit));
    }
}

uint64_t readUnsigned(const uint8_t* bytes, uint32_t size, bool bigEndian) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < size; i++) {
        const uint32_t at = bigEndian ? i : size - 1 - i;
        v = v << 8 | bytes[at];
    }
    return v;
}

constexpr const char* storageReason = "describes the input's storage";

// Values larger than this are not copied (a hostile count would ask for
// gigabytes).
constexpr uint64_t largestValue = uint64_t{64} << 20;

TagDecision decide(uint16_t tag, uint16_t type, SampleChange change, bool keepUnknown) {
    TagDecision d;
    d.tag = tag;
    const TagRuleEntry* rule = ruleOf(tag);
    if (rule == nullptr) {
        if (type == 13 || type == 18) {
            d.reason = "an offset into the input file";
        } else if (keepUnknown && (type == 16 || type == 17)) {
            d.reason = "a private tag of 64-bit values, which a classic TIFF output cannot hold";
        } else if (keepUnknown) {
            d.fate = TagKept;
        } else {
            d.reason = "a private tag this program does not know; --keep-unknown-tags copies it";
        }
        return d;
    }
    switch (rule->rule) {
        case RuleCopied:
        case RuleGdalMetadata:
        case RuleDescription: d.fate = TagKept; break;
        case RuleCopiedUnlessBits:
            if (change.bitsReduced) {
                d.reason = tag == 42113 ? "the nodata value of 16-bit samples, which no 8-bit sample equals"
                                        : "describes 16-bit sample values, the output has 8 bits";
            } else {
                d.fate = TagKept;
            }
            break;
        case RuleCopiedUnlessChange:
            if (change.bitsReduced) {
                d.reason = "describes 16-bit sample values, the output has 8 bits";
            } else if (change.samplesReduced) {
                d.reason = "has a value for the dropped fourth sample";
            } else {
                d.fate = TagKept;
            }
            break;
        case RuleHost: d.fate = TagRewritten; break;
        case RuleStorage:
            d.reason = storageReason;
            break;
        case RulePointer: d.reason = "an offset into the input file"; break;
    }
    return d;
}

}  // namespace

std::string tagName(uint16_t tag) {
    const TagRuleEntry* rule = ruleOf(tag);
    return rule != nullptr ? rule->name : "tag " + std::to_string(tag);
}

const TagValue* keptTag(const std::vector<TagValue>& kept, uint16_t tag) {
    for (const TagValue& value : kept) {
        if (value.tag == tag) {
            return &value;
        }
    }
    return nullptr;
}

std::string tagText(const TagValue& value) {
    const auto end = std::find(value.bytes.begin(), value.bytes.end(), uint8_t{0});
    return std::string(value.bytes.begin(), end);
}

bool tagIsStorage(const TagDecision& decision) {
    const TagRuleEntry* rule = ruleOf(decision.tag);
    return decision.fate == TagLeftOut && rule != nullptr && rule->rule == RuleStorage;
}

std::string tagList(const std::vector<TagDecision>& decisions, TagFate fate, bool withStorage) {
    std::string text;
    for (const TagDecision& d : decisions) {
        if (d.fate != fate || (!withStorage && tagIsStorage(d))) {
            continue;
        }
        text += (text.empty() ? "" : ", ") + tagName(d.tag);
        if ((fate == TagLeftOut || fate == TagAmended) && !d.reason.empty()) {
            text += " (" + d.reason + ")";
        }
    }
    return text;
}

namespace {

// A page's directory as stored: its entries, and the bytes read with them.
struct Directory {
    std::vector<uint8_t> table;
    uint64_t entries = 0;
    uint32_t countSize = 2;
    uint32_t entrySize = 12;
    uint32_t inlineSize = 4;
};

int32_t readDirectory(const TiffFile& file, const PageInfo& info, Directory& dir, std::string& error) {
    const bool big = file.bigEndian;
    dir.countSize = file.bigTiff ? 8 : 2;
    dir.entrySize = file.bigTiff ? 20 : 12;
    dir.inlineSize = file.bigTiff ? 8 : 4;
    // One read takes the whole directory of most pages; a longer one is
    // read again whole.
    dir.table.resize(std::min<uint64_t>(4096, file.fileSize > info.dirOffset ? file.fileSize - info.dirOffset : 0));
    if (dir.table.size() < dir.countSize || tiffReadBytes(file, info.dirOffset, dir.table.size(), dir.table.data()) < 0) {
        error = pageName(info) + ": its directory cannot be read";
        return -1;
    }
    dir.entries = readUnsigned(dir.table.data(), dir.countSize, big);
    const uint64_t tableBytes = dir.countSize + dir.entries * dir.entrySize;
    if (dir.entries > 0xFFFF ||
        (tableBytes > dir.table.size() &&
         (dir.table.resize(tableBytes), tiffReadBytes(file, info.dirOffset, tableBytes, dir.table.data()) < 0))) {
        error = pageName(info) + ": its directory of " + std::to_string(dir.entries) + " entries cannot be read";
        return -1;
    }
    return 0;
}

// Entry `i` of the directory: its tag, type and count, and where its value
// or the value's offset is.
struct Entry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint64_t count = 0;
    const uint8_t* field = nullptr;
};

Entry entryAt(const TiffFile& file, const Directory& dir, uint64_t i) {
    const bool big = file.bigEndian;
    const uint8_t* e = dir.table.data() + dir.countSize + i * dir.entrySize;
    Entry entry;
    entry.tag = static_cast<uint16_t>(readUnsigned(e, 2, big));
    entry.type = static_cast<uint16_t>(readUnsigned(e + 2, 2, big));
    entry.count = readUnsigned(e + 4, file.bigTiff ? 8 : 4, big);
    entry.field = e + (file.bigTiff ? 12 : 8);
    return entry;
}

// Reads an entry's value (of a known type and a size already checked), in
// the machine's byte order; negative when it lies past the end of the file.
int32_t readValue(const TiffFile& file, const PageInfo& info, const Directory& dir, const Entry& entry,
                  TagValue& value) {
    value.tag = entry.tag;
    value.type = entry.type;
    value.count = entry.count;
    value.bytes.resize(entry.count * typeSize(entry.type));
    const uint64_t at = readUnsigned(entry.field, dir.inlineSize, file.bigEndian);
    if (value.bytes.size() <= dir.inlineSize) {
        std::memcpy(value.bytes.data(), entry.field, value.bytes.size());
    } else if (at >= info.dirOffset && at - info.dirOffset <= dir.table.size() &&
               value.bytes.size() <= dir.table.size() - (at - info.dirOffset)) {
        // Values written beside the directory came with its read.
        std::memcpy(value.bytes.data(), dir.table.data() + (at - info.dirOffset), value.bytes.size());
    } else if (tiffReadBytes(file, at, value.bytes.size(), value.bytes.data()) < 0) {
        return -1;
    }
    toMachineOrder(value, file.bigEndian);
    return 0;
}

// A text tag whose value is replaced by `text`, with the reason why.
void amendAscii(TagValue& value, TagDecision& d, const std::string& text, const std::string& why) {
    d.fate = TagAmended;
    d.reason = why;
    value.bytes.assign(text.begin(), text.end());
    value.bytes.push_back(0);
    value.count = value.bytes.size();
}

// GDAL's metadata of a page whose samples the filter reduces: rewritten
// (gdal_metadata), or left out when nothing of it is left or it cannot be
// read.
void amendGdalMetadata(SampleChange change, TagValue& value, TagDecision& d) {
    std::string rewritten;
    GdalMetadataEdit edit;
    if (value.type != 2 ||
        gdalMetadataRewrite(tagText(value), change.bitsReduced, change.samplesReduced ? 3 : UINT32_MAX, rewritten,
                            edit) < 0) {
        d.fate = TagLeftOut;
        d.reason = "not GDAL's metadata as this program reads it, and the samples it may describe change";
        return;
    }
    if (edit.itemsLeft == 0) {
        d.fate = TagLeftOut;
        d.reason = "none of its items stays true: " + gdalMetadataEditText(edit);
        return;
    }
    const std::string what = gdalMetadataEditText(edit);
    if (what.empty()) {
        return;
    }
    amendAscii(value, d, rewritten, what);
}

// OME-XML describes every page of the file: made that of the decoded pages
// (ome_xml), or left out where it cannot be kept true.
void amendOmeXml(SampleChange change, TagValue& value, TagDecision& d) {
    if (change.somePages) {
        d.fate = TagLeftOut;
        d.reason = "OME-XML that describes pages the output does not hold (--page)";
        return;
    }
    std::string rewritten;
    OmeXmlEdit edit;
    if (omeXmlRewrite(tagText(value), rewritten, edit) < 0) {
        d.fate = TagLeftOut;
        d.reason = "OME-XML whose channels this program cannot make those of the decoded pages";
        return;
    }
    const std::string what = omeXmlEditText(edit);
    if (what.empty()) {
        return;
    }
    amendAscii(value, d, rewritten, what);
}

}  // namespace

int32_t pageTagText(const TiffFile& file, const PageInfo& info, uint16_t tag, std::string& text) {
    text.clear();
    Directory dir;
    std::string error;
    if (readDirectory(file, info, dir, error) < 0) {
        return -1;
    }
    for (uint64_t i = 0; i < dir.entries; i++) {
        const Entry entry = entryAt(file, dir, i);
        if (entry.tag != tag) {
            continue;
        }
        TagValue value;
        if (entry.type != 2 || entry.count == 0 || entry.count > largestValue ||
            readValue(file, info, dir, entry, value) < 0) {
            return -1;
        }
        text = tagText(value);
        return 1;
    }
    return 0;
}

int32_t pageTagsRead(const TiffFile& file, const PageInfo& info, SampleChange change, bool keepUnknown,
                     std::vector<TagValue>& kept, std::vector<TagDecision>& decisions, std::string& error) {
    kept.clear();
    decisions.clear();
    Directory dir;
    if (readDirectory(file, info, dir, error) < 0) {
        return -1;
    }
    for (uint64_t i = 0; i < dir.entries; i++) {
        const Entry entry = entryAt(file, dir, i);
        if (!decisions.empty() && decisions.back().tag == entry.tag) {
            continue;  // a repeated entry: the first counts, as libtiff reads it
        }
        TagDecision d = decide(entry.tag, entry.type, change, keepUnknown);
        const uint32_t unit = typeSize(entry.type);
        if (d.fate == TagKept && (unit == 0 || entry.count == 0 || entry.count > largestValue / unit)) {
            d.fate = TagLeftOut;
            d.reason = unit == 0 ? "a field type this program does not know" : "an empty or oversized value";
        }
        if (d.fate == TagKept) {
            TagValue value;
            if (readValue(file, info, dir, entry, value) < 0) {
                d.fate = TagLeftOut;
                d.reason = "its value lies past the end of the file";
            } else if (ruleOf(entry.tag) != nullptr && ruleOf(entry.tag)->rule == RuleGdalMetadata &&
                       (change.bitsReduced || change.samplesReduced)) {
                amendGdalMetadata(change, value, d);
            } else if (ruleOf(entry.tag) != nullptr && ruleOf(entry.tag)->rule == RuleDescription && value.type == 2 &&
                       omeXmlIs(tagText(value))) {
                amendOmeXml(change, value, d);
            }
            if (d.fate != TagLeftOut) {
                kept.push_back(std::move(value));
            }
        }
        decisions.push_back(std::move(d));
    }
    // An extra sample that the filter drops takes its ExtraSamples value
    // along: with no extra sample left, the output has no ExtraSamples. The
    // SubIFDs of a SubIFD are left out: libtiff does not nest them.
    for (TagDecision& d : decisions) {
        if (d.tag == 330 && info.subIfd != 0) {
            d.fate = TagLeftOut;
            d.reason = "SubIFDs of a SubIFD, which libtiff cannot write";
        }
        if (d.tag == 338 && change.samplesReduced && info.samplesPerPixel == colourSamples(info.photometric) + 1) {
            d.fate = TagLeftOut;
            d.reason = "describes the dropped fourth sample";
        }
    }
    std::sort(kept.begin(), kept.end(), [](const TagValue& a, const TagValue& b) { return a.tag < b.tag; });
    return 0;
}
