// OME-XML of decoded pages: the sample type and the channels made those of
// what the filter delivers.

#include "ome_xml.h"

#include <cstdlib>

namespace {

// The position and length of the value of attribute `name` in the start
// tag at `at` (up to `end`); false without it.
bool findAttribute(const std::string& text, size_t at, size_t end, const char* name, size_t& value, size_t& length) {
    // The equals sign must follow the name at once. With the whitespace test on the character
    // before, it keeps a search for Type from stopping inside a longer attribute name that ends in
    // Type.
    const std::string key = std::string(name) + "=";
    for (size_t p = text.find(key, at); p != std::string::npos && p < end; p = text.find(key, p + 1)) {
        // p lies after the tag's opening bracket, so there is a character before it to look at.
        const char before = text[p - 1];
        if (before != ' ' && before != '\t' && before != '\n' && before != '\r') {
            continue;  // the end of a longer name
        }
        const char quote = text[p + key.size()];
        if (quote != '"' && quote != '\'') {
            return false;
        }
        // The value ends at the same kind of quote that opened it, and that quote must come before
        // the tag's end. On success, value and length leave both quotes out.
        const size_t close = text.find(quote, p + key.size() + 1);
        if (close == std::string::npos || close > end) {
            return false;
        }
        value = p + key.size() + 1;
        length = close - value;
        return true;
    }
    return false;
}

// Puts `text` in place of the `length` bytes at `at`.
void replaceValue(std::string& out, size_t at, size_t length, const std::string& text) {
    out.erase(at, length);
    out.insert(at, text);
}

}  // namespace

bool omeXmlIs(const std::string& text) {
    return text.find("<OME") != std::string::npos && text.find("openmicroscopy.org/Schemas/OME") != std::string::npos;
}

// Works on a copy, so text stays as it was. A return of -1 can leave out and edit with the changes
// made up to that point.
int32_t omeXmlRewrite(const std::string& text, std::string& out, OmeXmlEdit& edit) {
    edit = OmeXmlEdit{};
    out = text;
    for (size_t pixels = out.find("<Pixels"); pixels != std::string::npos; pixels = out.find("<Pixels", pixels + 1)) {
        size_t startEnd = out.find('>', pixels);
        const size_t close = out.find("</Pixels>", pixels);
        if (startEnd == std::string::npos) {
            return -1;
        }
        // With no closing tag after it, the element ends at its start tag, and the channel loop
        // below finds nothing.
        const size_t elementEnd = close == std::string::npos ? startEnd : close;
        // The channels of four samples, each made three.
        uint32_t reduced = 0;
        for (size_t channel = out.find("<Channel", startEnd); channel != std::string::npos && channel < elementEnd;
             channel = out.find("<Channel", channel + 1)) {
            const size_t channelEnd = out.find('>', channel);
            size_t value = 0;
            size_t length = 0;
            if (channelEnd != std::string::npos &&
                findAttribute(out, channel, channelEnd, "SamplesPerPixel", value, length) &&
                out.compare(value, length, "4") == 0) {
                // One character replaces one, so channelEnd and elementEnd still point at the same
                // places for the next turn.
                replaceValue(out, value, length, "3");
                reduced++;
            }
        }
        size_t value = 0;
        size_t length = 0;
        // SizeC is needed only when a channel lost a sample. SizeC="8" with two reduced channels
        // becomes 6; a value that is empty, has trailing text or is smaller than the number of
        // reduced channels fails.
        if (reduced > 0) {
            if (!findAttribute(out, pixels, startEnd, "SizeC", value, length)) {
                return -1;
            }
            char* end = nullptr;
            const std::string count = out.substr(value, length);
            const long sizeC = std::strtol(count.c_str(), &end, 10);
            if (end == count.c_str() || *end != 0 || sizeC < static_cast<long>(reduced)) {
                return -1;
            }
            replaceValue(out, value, length, std::to_string(sizeC - static_cast<long>(reduced)));
            edit.channelsReduced += reduced;
            // The new number can be shorter than the old one (10 becomes 9), which moves the tag's
            // end, so it is looked up again before the next attribute search.
            startEnd = out.find('>', pixels);
        }
        if (findAttribute(out, pixels, startEnd, "Type", value, length) &&
            (out.compare(value, length, "uint16") == 0 || out.compare(value, length, "int16") == 0)) {
            replaceValue(out, value, length, out[value] == 'u' ? "uint8" : "int8");
            edit.typesReduced++;
            startEnd = out.find('>', pixels);
            // SignificantBits is optional and touched only when Type was reduced: 12 becomes 8,
            // while 8 or less stays.
            if (findAttribute(out, pixels, startEnd, "SignificantBits", value, length) &&
                std::strtol(out.substr(value, length).c_str(), nullptr, 10) > 8) {
                replaceValue(out, value, length, "8");
            }
        }
    }
    return 0;
}

// Gives a phrase without a full stop, or an empty string when nothing was edited; a comma joins
// the two parts when both apply.
std::string omeXmlEditText(const OmeXmlEdit& edit) {
    if (edit.typesReduced == 0 && edit.channelsReduced == 0) {
        return "";
    }
    std::string text = "its OME-XML made that of the decoded pages:";
    if (edit.typesReduced != 0) {
        text.append(" the Type of 16-bit samples made that of 8-bit ones");
    }
    if (edit.channelsReduced != 0) {
        text.append(edit.typesReduced != 0 ? "," : "");
        text.append(" channels of SamplesPerPixel 4 made 3, their SizeC one less");
    }
    return text;
}
