// Text in the XML documents of the S3 side (see s3_xml_text.h).
#include "s3_xml_text.h"

#include <cstdint>
#include <vector>

namespace {

bool xml_char(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// The length of the carried character at `i` (1..4), or 0 when the bytes
// there start none (a control byte, a byte that is not UTF-8, an overlong
// or cut sequence, a surrogate, a code point XML 1.0 excludes).
size_t carried_len(std::string_view s, size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t c, min;
    if (b0 < 0x80) {
        return xml_char(b0) ? 1 : 0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2, c = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3, c = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() - i < n) return 0;
    for (size_t k = 1; k < n; k++) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    return c >= min && xml_char(c) ? n : 0;
}

}  // namespace

bool xml_text_carriable(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = carried_len(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void xml_escape_append(std::string* out, std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = carried_len(text, i);
        if (n == 0) {
            *out += "\xEF\xBF\xBD";   // U+FFFD
            i++;
            continue;
        }
        if (n == 1) {
            switch (text[i]) {
            case '&': *out += "&amp;"; break;
            case '<': *out += "&lt;"; break;
            case '>': *out += "&gt;"; break;
            case '"': *out += "&quot;"; break;
            case '\'': *out += "&apos;"; break;
            case '\r': *out += "&#13;"; break;
            default: out->push_back(text[i]); break;
            }
        } else {
            out->append(text.substr(i, n));
        }
        i += n;
    }
}

namespace {

// The length a character starting with byte `b` has in UTF-8 (2..4 also
// for leads that only make overlong or too large code points), and the
// bits of the code point `b` holds; 0 for a byte that starts none.
size_t lead_len(unsigned char b, uint32_t* bits) {
    if (b < 0x80) return *bits = b, 1;
    if (b >= 0xC0 && b <= 0xDF) return *bits = b & 0x1F, 2;
    if (b >= 0xE0 && b <= 0xEF) return *bits = b & 0x0F, 3;
    if (b >= 0xF0 && b <= 0xF7) return *bits = b & 0x07, 4;
    return 0;
}

// The smallest carried code point whose UTF-8 encoding begins with `part`
// (a first byte and some of its continuation bytes), or -1.
int64_t min_char_with_prefix(std::string_view part) {
    static constexpr uint32_t kRanges[][2] = {
        {0x9, 0xA}, {0xD, 0xD}, {0x20, 0xD7FF}, {0xE000, 0xFFFD}, {0x10000, 0x10FFFF}};
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    uint32_t c = 0;
    const size_t n = lead_len(static_cast<unsigned char>(part[0]), &c);
    if (n == 0 || part.size() > n) return -1;
    for (size_t k = 1; k < part.size(); k++) {
        const auto b = static_cast<unsigned char>(part[k]);
        if ((b & 0xC0) != 0x80) return -1;
        c = (c << 6) | (b & 0x3F);
    }
    const unsigned rem = static_cast<unsigned>(6 * (n - part.size()));
    uint32_t lo = c << rem;
    const uint32_t hi = lo | ((1u << rem) - 1);
    if (lo < kMin[n]) lo = kMin[n];
    for (const auto& r : kRanges)
        if (lo <= hi && hi >= r[0] && lo <= r[1]) return lo > r[0] ? lo : r[0];
    return -1;
}

std::string utf8(uint32_t c) {
    std::string e;
    if (c < 0x80) {
        e += static_cast<char>(c);
    } else if (c < 0x800) {
        e += static_cast<char>(0xC0 | (c >> 6));
        e += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        e += static_cast<char>(0xE0 | (c >> 12));
        e += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        e += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        e += static_cast<char>(0xF0 | (c >> 18));
        e += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        e += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        e += static_cast<char>(0x80 | (c & 0x3F));
    }
    return e;
}

}  // namespace

std::string xml_text_after(std::string_view name) {
    // Where the carried characters of the name start; `carried` is the end
    // of its carried beginning.
    std::vector<size_t> starts;
    size_t carried = 0;
    for (size_t n; carried < name.size() && (n = carried_len(name, carried)) != 0; carried += n)
        starts.push_back(carried);
    // The answer shares the longest possible beginning name[0..j) with the
    // name, then has a greater byte (or, for j == size, goes on), completed
    // by the smallest carried character. name[0..j) must be carried
    // characters and the start of one more.
    for (size_t j = name.size() + 1; j-- > 0;) {
        // Where the character holding position j starts.
        size_t from = carried;
        if (j < carried) {
            from = 0;
            for (const size_t st : starts)
                if (st <= j) from = st;
        }
        const std::string_view part = name.substr(from, j - from);
        if (j == name.size()) {
            // Going on after the whole name: only a cut last character.
            if (part.empty()) continue;
            const int64_t c = min_char_with_prefix(part);
            if (c >= 0 && utf8(static_cast<uint32_t>(c)).size() > part.size())
                return std::string(name.substr(0, from)) + utf8(static_cast<uint32_t>(c));
            continue;
        }
        if (!part.empty() && min_char_with_prefix(part) < 0) continue;
        for (unsigned b = static_cast<unsigned char>(name[j]) + 1u; b <= 0xFF; b++) {
            const std::string next = std::string(part) + static_cast<char>(b);
            const int64_t c = min_char_with_prefix(next);
            if (c >= 0) return std::string(name.substr(0, from)) + utf8(static_cast<uint32_t>(c));
        }
    }
    return {};
}
