// S3 account records: layouts, names and random credentials.
#include "s3_account_records.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

namespace {

// Low byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01, and get32
// reverses it.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Takes snprintf's return value, which is the untruncated length or negative on failure, and turns
// it into the length really held in buf. A failure gives an empty name with a zero prefix.
s3_name_len finish_name(int n, size_t prefix, char* buf) {
    // snprintf cut the name at the buffer's end; the rest stays zero.
    size_t len = n < 0 ? 0 : size_t(n) >= S3_NAME_BUF ? S3_NAME_BUF - 1 : size_t(n);
    // Clears whatever the caller's buffer held past the text, so equal names give equal bytes over
    // the whole buffer.
    memset(buf + len, 0, S3_NAME_BUF - len);
    // The prefix may come from an untruncated length, as in s3_bucket_name, so it is held to the
    // text that fits.
    if (prefix > len) prefix = len;
    return {uint16_t(len), uint16_t(prefix)};
}

// Fills buf in chunks of at most 64 random bytes, so n = 100 takes 64 and then 36. No terminator
// is written, and on failure buf may be partly filled.
int draw_from(const char* alphabet, size_t size, char* buf, size_t n) {
    if (n == 0) return 0;
    uint8_t bytes[64];
    for (size_t done = 0; done < n;) {
        size_t chunk = n - done < sizeof bytes ? n - done : sizeof bytes;
        if (get_rand(bytes, chunk)) return -1;
        for (size_t i = 0; i < chunk; ++i) buf[done + i] = alphabet[bytes[i] % size];
        done += chunk;
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    return 0;
}

const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const char kUpper[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

}  // namespace

// ---- records ------------------------------------------------------------------------

void s3_user_encode(const s3_user* u, uint8_t out[S3_USER_REC_SIZE]) {
    // The struct's memory layout is the record layout. Only the two integers are then rewritten,
    // at fixed offsets, to make them little-endian on any host.
    memcpy(out, u, S3_USER_REC_SIZE);
    put32(out + 0, u->version);
    put32(out + 268, u->key_count);
}

// A null or short record leaves u untouched; bytes beyond S3_USER_REC_SIZE are ignored.
int s3_user_decode(const void* rec, size_t len, s3_user* u) {
    if (!rec || len < S3_USER_REC_SIZE) return S3_ENODATA;
    const auto* p = static_cast<const uint8_t*>(rec);
    memcpy(u, p, S3_USER_REC_SIZE);
    u->version = get32(p + 0);
    u->key_count = get32(p + 268);
    // The texts are used as C strings: keep their terminators whatever the
    // stored bytes say.
    u->email[S3_EMAIL_MAX] = 0;
    u->email[S3_EMAIL_MAX + 1] = 0;
    for (auto& k : u->keys) {
        k.access_key[S3_ACCESS_KEY_LEN] = 0;
        k.secret_key[S3_SECRET_KEY_LEN] = 0;
    }
    return 0;
}

void s3_user_init(s3_user* u, const char* id, const char* email, const char* access_key, const char* secret_key) {
    memset(u, 0, sizeof *u);
    u->version = 1;
    user_id_hex_to_bin(id, u->id);
    // strncpy adds no terminator when it cuts a long email; the memset above has already supplied
    // it.
    if (email) strncpy(u->email, email, S3_EMAIL_MAX);
    if (access_key && secret_key) s3_user_add_key(u, access_key, secret_key);
}

bool s3_user_add_key(s3_user* u, const char* access_key, const char* secret_key) {
    if (u->key_count >= S3_MAX_KEY_PAIRS) return false;
    s3_key_pair& k = u->keys[u->key_count];
    memset(&k, 0, sizeof k);
    strncpy(k.access_key, access_key, S3_ACCESS_KEY_LEN);
    strncpy(k.secret_key, secret_key, S3_SECRET_KEY_LEN);
    u->key_count++;
    return true;
}

bool s3_user_revoke_key(s3_user* u, const char* access_key) {
    // The count may come straight from a stored record, so it is bounded by the array before it is
    // used as an index.
    uint32_t n = u->key_count < S3_MAX_KEY_PAIRS ? u->key_count : S3_MAX_KEY_PAIRS;
    for (uint32_t i = 0; i < n; ++i) {
        if (strncmp(u->keys[i].access_key, access_key, S3_ACCESS_KEY_LEN) != 0) continue;
        // Later keys move down to keep the used slots contiguous and in order. With three keys,
        // revoking the first moves 1 to 0 and 2 to 1, then wipes slot 2, which still holds a copy.
        for (uint32_t j = i; j + 1 < n; ++j) u->keys[j] = u->keys[j + 1];
        OPENSSL_cleanse(&u->keys[n - 1], sizeof u->keys[n - 1]);
        u->key_count = n - 1;
        return true;
    }
    return false;
}

void s3_user_cleanse(s3_user* u) { OPENSSL_cleanse(u->keys, sizeof u->keys); }

void s3_email_record_encode(const char* user_id, uint8_t out[S3_EMAIL_REC_SIZE]) {
    memset(out, 0, S3_EMAIL_REC_SIZE);
    put32(out, 1);
    user_id_hex_to_bin(user_id, out + 4);
}

int s3_email_record_decode(const void* rec, size_t len, char user_id[17]) {
    if (!rec || len < S3_EMAIL_REC_SIZE) return S3_ENODATA;
    user_id_bin_to_hex(static_cast<const uint8_t*>(rec) + 4, user_id);
    return 0;
}

void s3_user_stat_record_encode(const char* user_id, uint8_t out[S3_STAT_REC_SIZE]) {
    memset(out, 0, S3_STAT_REC_SIZE);
    put32(out + 0, 1);
    put32(out + 4, S3_STAT_USER);
    user_id_hex_to_bin(user_id, out + 16);
}

// The bucket name follows the fixed part without a terminator, its length being stored at offset
// 64. The caller must provide S3_STAT_REC_SIZE plus strlen(bucket) bytes; the return value is the
// size used.
size_t s3_bucket_stat_record_encode(uint64_t stat_id, const char* bucket, uint8_t* out) {
    size_t n = strlen(bucket);
    memset(out, 0, S3_STAT_REC_SIZE);
    put32(out + 0, 1);
    put32(out + 4, S3_STAT_BUCKET);
    for (int i = 0; i < 8; ++i) out[16 + i] = uint8_t(stat_id >> (8 * i));
    put32(out + 64, uint32_t(n));
    memcpy(out + S3_STAT_REC_SIZE, bucket, n);
    return S3_STAT_REC_SIZE + n;
}

// ---- names --------------------------------------------------------------------------

s3_name_len s3_user_name(const char* user_id, char buf[S3_NAME_BUF]) {
    return finish_name(snprintf(buf, S3_NAME_BUF, "/u/%.*s", int(S3_USER_ID_LEN), user_id), 3, buf);
}

s3_name_len s3_email_name(const char* email, char buf[S3_NAME_BUF]) {
    return finish_name(snprintf(buf, S3_NAME_BUF, "/u/e/%s", email), 5, buf);
}

s3_name_len s3_stat_entry_name(uint64_t stat_id, char buf[S3_NAME_BUF]) {
    uint8_t bytes[8];
    // Low byte first, matching s3_user_stat_id, so a user's stat id turns back into the bytes of
    // the user id.
    for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(stat_id >> (8 * i));
    char hex[17];
    user_id_bin_to_hex(bytes, hex);
    return finish_name(snprintf(buf, S3_NAME_BUF, "/s/%s", hex), 3, buf);
}

s3_name_len s3_user_bucket_link_name(const char* user_id, const char* bucket, char buf[S3_NAME_BUF]) {
    int n = snprintf(buf, S3_NAME_BUF, "/u/%.*s/b/%s", int(S3_USER_ID_LEN), user_id, bucket);
    // The prefix covers everything up to the bucket name, which holds only if user_id has its full
    // S3_USER_ID_LEN characters.
    return finish_name(n, 3 + S3_USER_ID_LEN + 3, buf);
}

s3_name_len s3_bucket_name(const char* bucket, char buf[S3_NAME_BUF]) {
    int n = snprintf(buf, S3_NAME_BUF, "/b/%s/", bucket);
    // The whole name is the prefix, closing slash included: "/b/photos/" gives 10 for both
    // lengths.
    return finish_name(n, n < 0 ? 0 : size_t(n), buf);
}

uint64_t s3_user_stat_id(const char* user_id) {
    uint8_t b[8];
    user_id_hex_to_bin(user_id, b);
    uint64_t v = 0;
    // Runs from the last byte down, so b[0] ends up lowest: bytes 01 02 followed by zeros give
    // 0x0201.
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

// ---- random material ----------------------------------------------------------------

int get_rand(uint8_t* buf, size_t n) {
    if (n == 0) return 0;
    // RAND_bytes takes an int, so larger sizes are refused before the cast.
    if (n > INT32_MAX || RAND_bytes(buf, int(n)) != 1) return -1;
    buf[0] |= 0x80;   // a number of exactly 8n bits, written big-endian
    return 0;
}

// The "- 1" leaves the literal's terminator out of the alphabet, so no zero byte is drawn.
int get_rand_alphanumeric(char* buf, size_t n) { return draw_from(kAlnum, sizeof kAlnum - 1, buf, n); }

int get_rand_alphanumeric_upper(char* buf, size_t n) { return draw_from(kUpper, sizeof kUpper - 1, buf, n); }

int s3_generate_user_id(char out[17]) {
    // Draws again if the result equals the id reserved for anonymous access.
    do {
        uint8_t b[8];
        if (get_rand(b, sizeof b)) return -1;
        user_id_bin_to_hex(b, out);
    } while (strcmp(out, S3_ANONYMOUS_ID) == 0);
    return 0;
}

int s3_generate_access_key_id(const char* user_id, char out[S3_ACCESS_KEY_LEN + 1]) {
    // The key id starts with the owner's user id and only the rest is random. Exactly
    // S3_USER_ID_LEN characters are read from user_id.
    memcpy(out, user_id, S3_USER_ID_LEN);
    out[S3_ACCESS_KEY_LEN] = 0;
    return get_rand_alphanumeric_upper(out + S3_USER_ID_LEN, S3_ACCESS_KEY_LEN - S3_USER_ID_LEN);
}

int s3_generate_secret_key(char out[S3_SECRET_KEY_LEN + 1]) {
    out[S3_SECRET_KEY_LEN] = 0;
    return get_rand_alphanumeric(out, S3_SECRET_KEY_LEN);
}
