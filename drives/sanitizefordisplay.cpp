#include "sanitizefordisplay.h"

#include <cstddef>
#include <cstdint>

namespace Drivelist {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

struct Range {
    char32_t first;
    char32_t last;
};

// Characters that render as nothing or change the direction of what follows.
constexpr Range kInvisible[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160},
    {0x17B4, 0x17B5},   {0x180B, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x2069},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
    {0xE0000, 0xE007F}, {0xE0100, 0xE01EF},
};

bool isInvisible(char32_t cp)
{
    for (const Range &r : kInvisible) {
        if (cp >= r.first && cp <= r.last)
            return true;
    }
    return false;
}

// Length of the sequence a lead byte announces, 0 for a byte that cannot lead.
size_t sequenceLength(uint8_t lead)
{
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 0;
}

// Decodes the well-formed sequence of `length` bytes at `p`; returns false for
// a bad continuation byte, an overlong form, a surrogate or a value past U+10FFFF.
bool decode(const uint8_t *p, size_t length, char32_t &cp)
{
    static constexpr uint8_t kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    cp = p[0] & kLeadMask[length];
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return false;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < kSmallest[length])
        return false;
    if (cp >= 0xD800 && cp <= 0xDFFF)
        return false;
    return cp <= 0x10FFFF;
}

} // namespace

std::string sanitizeForDisplay(const std::string &name)
{
    std::string result;
    result.reserve(name.size());
    const auto *bytes = reinterpret_cast<const uint8_t *>(name.data());
    const size_t size = name.size();
    size_t i = 0;
    while (i < size) {
        const uint8_t byte = bytes[i];
        if (byte >= 0x20 && byte <= 0x7E) {
            result.push_back(static_cast<char>(byte));
            ++i;
            continue;
        }
        if (byte < 0x80) {
            result.push_back(' ');
            ++i;
            continue;
        }
        const size_t length = sequenceLength(byte);
        char32_t cp = 0;
        if (length == 0 || i + length > size || !decode(bytes + i, length, cp)) {
            result.append(kReplacement);
            ++i;
            continue;
        }
        if (!isInvisible(cp))
            result.append(name, i, length);
        i += length;
    }
    return result;
}

} // namespace Drivelist
