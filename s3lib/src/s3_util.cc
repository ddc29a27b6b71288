// S3 utilities (see s3_util.h).
#include "s3_util.h"

#include <libxml/parser.h>
#include <libxml/xmlmemory.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "qox/mem.h"

namespace {

// Digits map to 0 to 15 in either case. Other bytes map to 255, which no digit can give, so one
// comparison tells them apart.
constexpr std::array<uint8_t, 256> make_hex_table() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = 255;
    for (int i = 0; i < 10; i++) t['0' + i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 6; i++) {
        t['a' + i] = static_cast<uint8_t>(10 + i);
        t['A' + i] = static_cast<uint8_t>(10 + i);
    }
    return t;
}
// Built at compile time: no first-use race between threads.
constexpr std::array<uint8_t, 256> kHex = make_hex_table();

// Parse `zone` ("+hhmm") with %z into tm->tm_gmtoff. True when it parses whole.
bool parse_zone(const char* zone, struct tm* tm) {
    // Parsed into a scratch tm, so that only the offset reaches the caller's date, and only on
    // success.
    struct tm z{};
    const char* end = strptime(zone, "%z", &z);
    if (!end || *end) return false;
    tm->tm_gmtoff = z.tm_gmtoff;
    return true;
}

// Writes the prefix followed by the SHA-256 of key and prefix as 64 hex digits. Only
// S3_UPLOAD_PREFIX_LEN bytes of prefix are read, so a whole upload id can be passed. A failed hash
// leaves out empty, which callers must check.
void sha256_hex_id(const char* key, const char* prefix, char out[S3_UPLOAD_ID_LEN + 1]) {
    uint8_t md[32];
    unsigned mdlen = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, key, strlen(key)) == 1 &&
              EVP_DigestUpdate(ctx, prefix, S3_UPLOAD_PREFIX_LEN) == 1 && EVP_DigestFinal_ex(ctx, md, &mdlen) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || mdlen != 32) {
        out[0] = '\0';
        return;
    }
    memcpy(out, prefix, S3_UPLOAD_PREFIX_LEN);
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        // High half first: the byte 0xa7 becomes "a7".
        out[S3_UPLOAD_PREFIX_LEN + 2 * i] = digits[md[i] >> 4];
        out[S3_UPLOAD_PREFIX_LEN + 2 * i + 1] = digits[md[i] & 15];
    }
    out[S3_UPLOAD_ID_LEN] = '\0';
}

}  // namespace

// The match must lie wholly within len: "cd" in "abcd" with len 3 tries offsets 0 and 1 and gives
// null. A terminator in data ends the search early, and an empty needle matches at once, whatever
// len is.
const char* strnstr(const char* data, const char* needle, long len) {
    size_t n = strlen(needle);
    if (n == 0) return data;
    if (len <= 0) return nullptr;
    for (long i = 0; i + static_cast<long>(n) <= len && data[i]; i++) {
        if (data[i] == needle[0] && strncmp(data + i, needle, n) == 0) return data + i;
    }
    return nullptr;
}

// Tries a numeric zone first, then the literal GMT with an optional offset. The fields of tm stay
// in the text's local time with the offset in tm_gmtoff, so the caller has to apply it.
int parse_date_rfc2616(const char* text, struct tm* tm) {
    const char* rest = strptime(text, "%a, %d %b %Y %H:%M:%S %z", tm);
    if (!rest || *rest) {
        rest = strptime(text, "%a, %d %b %Y %H:%M:%S GMT", tm);
        if (!rest) return S3_EINVAL;
        if (*rest == '\0') {
            tm->tm_gmtoff = 0;
        } else {
            // "GMT+5:30" or "GMT+10:00": rewrite as "+0530" / "+1000".
            size_t n = strlen(rest);
            // The length test comes before the colon tests, which read up to rest[3].
            if (n < 5 || (rest[0] != '+' && rest[0] != '-')) return S3_EINVAL;
            char zone[6];
            // "+5:30" has its colon at index 2 and gets a zero put in, giving "+0530"; "+10:00"
            // has it at index 3 and only loses the colon.
            if (rest[2] == ':' && n == 5)
                snprintf(zone, sizeof(zone), "%c0%c%c%c", rest[0], rest[1], rest[3], rest[4]);
            else if (rest[3] == ':' && n == 6)
                snprintf(zone, sizeof(zone), "%c%c%c%c%c", rest[0], rest[1], rest[2], rest[4], rest[5]);
            else
                return S3_EINVAL;
            if (!parse_zone(zone, tm)) return S3_EINVAL;
        }
    }
    // tm_year counts from 1900, so this refuses dates before 1970.
    if (tm->tm_year < 70) return S3_EINVAL;
    return 0;
}

// A zone is required: text that ends after the seconds or the fraction is refused. As with
// parse_date_rfc2616, the offset is stored and not applied to the other fields.
int parse_date_iso8601(const char* text, struct tm* tm) {
    const char* rest = strptime(text, "%Y-%m-%dT%T", tm);
    if (!rest) return S3_EINVAL;
    // An optional fraction of a second (1 to 9 digits, dropped: times have
    // second resolution), then "Z" or a numeric zone.
    if (*rest == '.') {
        size_t digits = strspn(rest + 1, "0123456789");
        if (digits == 0 || digits > 9) return S3_EINVAL;
        // Skips the point and its digits: for ".123Z" that is 4 characters, leaving "Z".
        rest += 1 + digits;
    }
    if (strcmp(rest, "Z") == 0) {
        tm->tm_gmtoff = 0;
        return 0;
    }
    if ((rest[0] == '+' || rest[0] == '-') && parse_zone(rest, tm)) return 0;
    return S3_EINVAL;
}

// Works in place. Text made up wholly of accepted characters becomes empty, and accept is never
// asked about the terminator.
void trim_specific_characters_from_start_and_end(char* text, int (*accept)(int)) {
    size_t lead = 0;
    while (text[lead] && accept(static_cast<unsigned char>(text[lead]))) lead++;
    size_t len = strlen(text + lead);
    // len + 1 moves the terminator along with the text.
    if (lead) memmove(text, text + lead, len + 1);
    while (len > 0 && accept(static_cast<unsigned char>(text[len - 1]))) text[--len] = '\0';
}

void str_to_lowercase(char* text) {
    // The cast matters: tolower is undefined for negative values, which a plain char above 0x7f
    // may have.
    for (; *text; text++) *text = static_cast<char>(tolower(static_cast<unsigned char>(*text)));
}

uint8_t hex_to_num(char c) { return kHex[static_cast<unsigned char>(c)]; }

// Turns "a%20b+c" into "a b c". Decoding never lengthens text, so len + 1 bytes suffice. On
// success the caller owns *out; on failure it is not set.
int url_decode(const char* in, char** out) {
    size_t len = strlen(in);
    char* buf = static_cast<char*>(qox_malloc(len + 1));
    if (!buf) return S3_ENOMEM;
    char* w = buf;
    for (size_t i = 0; i < len; i++) {
        char c = in[i];
        if (c == '+') {
            *w++ = ' ';
        } else if (c == '%') {
            // For "ab%4", i is 2 and len is 4, so the loop stops and the result is "ab".
            if (i + 2 >= len) break;   // a cut escape ends the text
            uint8_t hi = hex_to_num(in[i + 1]), lo = hex_to_num(in[i + 2]);
            uint8_t v = static_cast<uint8_t>((hi << 4) | lo);
            // A decoded zero byte is refused because it would end the C string early.
            if (hi == 255 || lo == 255 || v == 0) {
                qox_free(buf);
                return S3_EINVAL;
            }
            *w++ = static_cast<char>(v);
            i += 2;
        } else {
            *w++ = c;
        }
    }
    *w = '\0';
    *out = buf;
    return 0;
}

// Fills buf with raw random bytes, not printable text, and adds no terminator. The size limit
// keeps the cast to int exact.
int generate_random_string(void* buf, size_t size) {
    if (size > static_cast<size_t>(INT32_MAX)) return S3_ENODATA;
    return RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(size)) == 1 ? 0 : S3_ENODATA;
}

int validate_bucket_name(const char* name) {
    size_t n = strlen(name);
    if (n < 3 || n > 63) return S3_EINVAL;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // isascii comes first, so a locale in which isalnum accepts higher bytes cannot widen the
        // set.
        if (!(isascii(c) && (isalnum(c) || c == '-' || c == '.' || c == '_'))) return S3_EINVAL;
    }
    return 0;
}

namespace {

// The bytes an encoded word may carry as they are: the characters RFC 2047
// allows in every place a word may stand (a phrase is the strictest).
bool mime_plain(unsigned c) {
    // '_' is left out because it stands for a space in the Q form; a real underscore is written as
    // "=5F".
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '*' ||
           c == '+' || c == '-' || c == '/';
}

// Bytes one byte of text takes in an encoded word.
size_t mime_width(unsigned c) { return mime_plain(c) || c == ' ' ? 1 : 3; }

// Append the Q form of one byte.
void mime_put(std::string* out, unsigned c) {
    static const char digits[] = "0123456789ABCDEF";
    if (mime_plain(c)) {
        out->push_back(static_cast<char>(c));
    } else if (c == ' ') {
        out->push_back('_');
    } else {
        out->push_back('=');
        out->push_back(digits[c >> 4]);
        out->push_back(digits[c & 15]);
    }
}

// Length of the UTF-8 character starting at `p` (a stray byte counts alone),
// at most `left`.
size_t utf8_char_len(const unsigned char* p, size_t left) {
    // Starts at 1, so a caller looping over the text always moves on. Continuation bytes are
    // counted but the sequence is not validated.
    size_t n = 1;
    while (n < left && n < 4 && (p[n] & 0xC0) == 0x80) n++;
    return n;
}

}  // namespace

// Returns the size needed with the terminator, even when out is too small, so a result above
// out_size means the text was cut. The encoded-word frame is not added.
size_t mime_encode(const char* text, char* out, size_t out_size) {
    if (out_size) memset(out, 0, out_size);
    size_t need = 0;
    bool full = false;   // once a piece does not fit, nothing more is written
    std::string piece;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        piece.clear();
        mime_put(&piece, *p);
        // The strict comparison leaves room for the terminator that memset wrote. With out_size 4
        // and the bytes C3 A9, "=C3" fits, the second piece does not, and 7 is returned.
        if (!full && need + piece.size() < out_size)
            memcpy(out + need, piece.data(), piece.size());
        else
            full = true;
        need += piece.size();
    }
    return need + 1;
}

// Returns false and leaves *out alone when the value is printable ASCII or empty and can be sent
// as it is. Otherwise the whole value is encoded, not just the odd characters.
bool mime_header_value(std::string_view value, std::string* out) {
    bool plain = true;
    for (unsigned char c : value)
        if (c < 0x20 || c >= 0x7f) plain = false;
    if (plain) return false;
    constexpr std::string_view kOpen = "=?UTF-8?Q?", kClose = "?=";
    constexpr size_t kWordMax = 75;   // RFC 2047's bound on one encoded word
    // 75 - 10 - 2 leaves 63 characters of text for each word.
    constexpr size_t kTextMax = kWordMax - kOpen.size() - kClose.size();
    out->clear();
    const auto* p = reinterpret_cast<const unsigned char*>(value.data());
    size_t i = 0, text = 0;
    bool open = false;
    while (i < value.size()) {
        // A character is never split between two words.
        const size_t n = utf8_char_len(p + i, value.size() - i);
        size_t width = 0;
        for (size_t k = 0; k < n; k++) width += mime_width(p[i + k]);
        // A two-byte character with both bytes escaped takes 6, so ten make 60; an eleventh would
        // reach 66 and opens a new word. The widest character takes 12, so it fits any fresh word.
        if (open && text + width > kTextMax) {
            out->append(kClose);
            open = false;
        }
        if (!open) {
            // Decoders drop white space between adjacent encoded words, so this space does not
            // become part of the text.
            if (!out->empty()) out->push_back(' ');
            out->append(kOpen);
            open = true;
            text = 0;
        }
        for (size_t k = 0; k < n; k++) mime_put(out, p[i + k]);
        text += width;
        i += n;
    }
    if (open) out->append(kClose);
    return true;
}

// Gives one line without newlines, terminated, with out_len not counting the terminator: 16 bytes
// become 24 characters. The caller owns *out. Empty input is an error.
int base64_encode(const void* data, size_t len, char** out, size_t* out_len) {
    if (len == 0 || len > static_cast<size_t>(INT32_MAX)) return S3_ESSL;
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        return S3_ESSL;
    }
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO_push(b64, mem);
    int rc = S3_ESSL;
    // The flush writes out the last incomplete group with its padding; without it the end would be
    // missing.
    if (BIO_write(b64, data, static_cast<int>(len)) == static_cast<int>(len) && BIO_flush(b64) == 1) {
        char* text = nullptr;
        long n = BIO_get_mem_data(mem, &text);
        if (n > 0) {
            // The text belongs to the memory BIO and goes away with BIO_free_all, hence the copy.
            char* copy = static_cast<char*>(qox_malloc(static_cast<size_t>(n) + 1));
            if (!copy) {
                rc = S3_ENOMEM;
            } else {
                memcpy(copy, text, static_cast<size_t>(n));
                copy[n] = '\0';
                *out = copy;
                *out_len = static_cast<size_t>(n);
                rc = 0;
            }
        }
    }
    BIO_free_all(b64);
    return rc;
}

// The decoded form is shorter than the text, so a buffer of len bytes is enough. Empty input and
// input that yields no bytes are errors; otherwise the caller owns *out.
int base64_decode(const char* text, size_t len, uint8_t** out, size_t* out_len) {
    if (len == 0 || len > static_cast<size_t>(INT32_MAX)) return S3_ESSL;
    uint8_t* buf = static_cast<uint8_t*>(qox_zalloc(len));
    if (!buf) return S3_ENOMEM;
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new_mem_buf(text, static_cast<int>(len));
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        qox_free(buf);
        return S3_ESSL;
    }
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO_push(b64, mem);
    int n = BIO_read(b64, buf, static_cast<int>(len));
    BIO_free_all(b64);
    if (n <= 0) {
        qox_free(buf);
        return S3_ESSL;
    }
    *out = buf;
    *out_len = static_cast<size_t>(n);
    return 0;
}

void md5_to_etag(const uint8_t md5[16], char etag[S3_ETAG_SIZE]) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        etag[2 * i] = digits[md5[i] >> 4];
        etag[2 * i + 1] = digits[md5[i] & 15];
    }
    etag[32] = '\0';
}

// Without a content_md5 nothing is compared. Text that does not decode to 16 bytes is an invalid
// digest, while a well-formed one that differs is a bad digest. The etag is written only on
// success.
int check_md5_and_convert_to_etag(const char* content_md5, const uint8_t md5[16], char etag[S3_ETAG_SIZE]) {
    if (content_md5) {
        uint8_t* dec = nullptr;
        size_t n = 0;
        if (base64_decode(content_md5, strlen(content_md5), &dec, &n) != 0) return S3_ERR_INVALID_DIGEST;
        int rc = 0;
        if (n != 16)
            rc = S3_ERR_INVALID_DIGEST;
        else if (CRYPTO_memcmp(dec, md5, 16) != 0)
            rc = S3_ERR_BAD_DIGEST;
        qox_free(dec);
        if (rc) return rc;
    }
    md5_to_etag(md5, etag);
    return 0;
}

// Splits at the first sep: "a=b=c" gives "a" and "b=c". Both results share one allocation, so only
// *key is to be freed.
int parse_key_value(const char* text, char sep, char** key, char** value) {
    char* copy = qox_strdup(text);
    if (!copy) return S3_ENOMEM;
    char* s = strchr(copy, sep);
    // strchr finds the terminator when sep is zero, and *value would then point past the end of
    // the copy.
    if (!s || sep == '\0') {
        qox_free(copy);
        return S3_EINVAL;
    }
    *s = '\0';
    *key = copy;
    *value = s + 1;
    return 0;
}

// The prefix must be exactly S3_UPLOAD_PREFIX_LEN long, since that many bytes are copied and
// hashed; otherwise out is left empty.
void generate_upload_id(const char* key, const char* prefix, char out[S3_UPLOAD_ID_LEN + 1]) {
    out[0] = '\0';
    if (strnlen(prefix, S3_UPLOAD_PREFIX_LEN + 1) != S3_UPLOAD_PREFIX_LEN) return;
    sha256_hex_id(key, prefix, out);
}

// Recomputes the id from the key and the id's own prefix, so no lookup is needed. A match ties the
// id to the key but does not show that the upload still exists.
int validate_upload_id(const char* key, const char* upload_id) {
    if (strnlen(upload_id, S3_UPLOAD_ID_LEN) < S3_UPLOAD_ID_LEN) return S3_ERR_NO_SUCH_UPLOAD;
    char expect[S3_UPLOAD_ID_LEN + 1];
    sha256_hex_id(key, upload_id, expect);
    // An empty expect means that the hash failed, which counts as no match.
    if (expect[0] == '\0' || CRYPTO_memcmp(expect, upload_id, S3_UPLOAD_ID_LEN) != 0) return S3_ERR_NO_SUCH_UPLOAD;
    return 0;
}

void xml_free(void* ptr) { __qox_free(ptr); }
void* xml_malloc(size_t size) { return qox_malloc(size); }
void* xml_realloc(void* ptr, size_t size) { return qox_realloc(ptr, size); }
char* xml_strdup(const char* s) { return qox_strdup(s); }

void s3_xml_setup() {
    static bool done = false;
    if (done) return;
    done = true;
    // Has to come before xmlInitParser and other libxml2 use, or memory taken from one allocator
    // could be released through the other.
    xmlMemSetup(xml_free, xml_malloc, xml_realloc, xml_strdup);
    xmlInitParser();
}
