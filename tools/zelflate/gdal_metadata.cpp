// GDAL's metadata of a decoded page: the items that the reductions make
// untrue left out, the scale of 16-bit samples multiplied by 256.

#include "gdal_metadata.h"

#include <charconv>
#include <cstdlib>

namespace {

// The value of attribute `name` in an element's start tag; false without it.
bool attribute(const std::string& startTag, const char* name, std::string& value) {
    // The space before the name keeps "name" from matching the end of a longer attribute name. An
    // attribute set off by a tab or line break is not found.
    const std::string key = std::string(" ") + name + "=";
    const size_t at = startTag.find(key);
    if (at == std::string::npos || at + key.size() >= startTag.size()) {
        return false;
    }
    const char quote = startTag[at + key.size()];
    // The value ends at the next quote of the same kind, so a value in double quotes may contain
    // single ones.
    const size_t end = startTag.find(quote, at + key.size() + 1);
    if ((quote != '"' && quote != '\'') || end == std::string::npos) {
        return false;
    }
    // In `<Item name="SCALE"` the key starts at 5 and is 6 long, the closing quote is at 17, and
    // 17 - 5 - 6 - 1 gives the 5 characters of the value. XML entities stay as written.
    value = startTag.substr(at + key.size() + 1, end - at - key.size() - 1);
    return true;
}

// `text` as a number multiplied by 256, written back as short as it reads
// the same; false when it is not a number.
bool times256(const std::string& text, std::string& out) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The number must reach the end of the text: empty text, or a number with a unit or a space
    // after it, is refused.
    if (end == text.c_str() || *end != 0) {
        return false;
    }
    char digits[64];
    // to_chars without a precision writes the shortest digits that read back as the same double:
    // "0.5" becomes "128".
    const auto written = std::to_chars(digits, digits + sizeof digits, value * 256);
    out.assign(digits, written.ptr);
    return true;
}

}  // namespace

int32_t gdalMetadataRewrite(const std::string& text, bool bitsReduced, uint32_t keptSamples, std::string& out,
                            GdalMetadataEdit& edit) {
    // Both results start afresh. After a negative return `out` may hold the part rewritten so far,
    // so it is of use only on success.
    edit = GdalMetadataEdit{};
    out.clear();
    if (text.find("<GDALMetadata") == std::string::npos) {
        return -1;
    }
    // `at` is the end of the last item handled; everything before it has been copied or left out.
    size_t at = 0;
    for (;;) {
        const size_t item = text.find("<Item", at);
        if (item == std::string::npos) {
            out += text.substr(at);
            break;
        }
        const size_t startEnd = text.find('>', item);
        if (startEnd == std::string::npos) {
            return -1;
        }
        const std::string startTag = text.substr(item, startEnd - item);
        // The start tag is taken without its '>', so an item with no content ends in '/'.
        const bool empty = startTag.back() == '/';
        const size_t close = empty ? startEnd : text.find("</Item>", startEnd);
        if (close == std::string::npos) {
            return -1;
        }
        // 7 is the length of "</Item>".
        const size_t itemEnd = empty ? startEnd + 1 : close + 7;
        std::string name;
        std::string sample;
        std::string role;
        // A missing name or role stays empty, which the tests below rely on.
        attribute(startTag, "name", name);
        const bool ofSample = attribute(startTag, "sample", sample);
        attribute(startTag, "role", role);
        // The item with the white space before it, from the end of the last.
        const std::string before = text.substr(at, item - at);
        // Moved on before the tests, so an item that is left out takes the white space before it
        // along and leaves no blank line.
        at = itemEnd;
        // Samples count from 0: with 3 kept, sample="3" goes and sample="2" stays. This test comes
        // first, so a statistic of a dropped sample is counted once, as dropped.
        if (ofSample && keptSamples != UINT32_MAX && std::strtoul(sample.c_str(), nullptr, 10) >= keptSamples) {
            edit.droppedSampleItems++;
            continue;
        }
        if (bitsReduced && name.compare(0, 11, "STATISTICS_") == 0) {
            edit.statisticsLeftOut++;
            continue;
        }
        std::string scaled;
        // A role decides over the name: an item called SCALE with another role is not scaled. A
        // scale that is not a number fails times256 and is copied unchanged.
        if (bitsReduced && !empty && (role == "scale" || (name == "SCALE" && role.empty())) &&
            times256(text.substr(startEnd + 1, close - startEnd - 1), scaled)) {
            out += before + text.substr(item, startEnd + 1 - item) + scaled + "</Item>";
            edit.scalesMultiplied++;
        } else {
            out += before + text.substr(item, itemEnd - item);
        }
        edit.itemsLeft++;
    }
    return 0;
}

// The parts are joined with "; ". An edit that changed nothing gives an empty string.
std::string gdalMetadataEditText(const GdalMetadataEdit& edit) {
    std::string text;
    const auto add = [&](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
    if (edit.statisticsLeftOut != 0) {
        add("its statistics left out: they describe 16-bit sample values");
    }
    if (edit.scalesMultiplied != 0) {
        add("SCALE multiplied by 256: the output holds the samples' high bytes");
    }
    if (edit.droppedSampleItems != 0) {
        add("the items of the dropped fourth sample left out");
    }
    return text;
}
