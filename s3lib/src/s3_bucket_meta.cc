// The bucket metadata record.
#include "s3_bucket_meta.h"

#include <cstring>

namespace {

// Writes the lowest byte first whatever the host's byte order, so 0x01020304 is stored as 04 03 02
// 01.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
// Starts at the highest byte and shifts it up, the reverse of put32.
uint32_t get32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

int generate_bucket_metadata(const s3_acl* acl, const char* owner_id, const char* owner_email,
                             const time_t* ctime, uint32_t versioning, uint64_t stat_id, void* buf,
                             int* length, size_t size) {
    size_t acl_size = acl_image_size(acl);
    // The fixed head and the whole ACL image must fit. Otherwise nothing is written, neither to
    // the buffer nor to *length.
    if (!buf || size < S3_BUCKET_META_HEAD + acl_size) return S3_ENODATA;
    auto* p = static_cast<uint8_t*>(buf);
    memset(p, 0, size);
    put32(p + 0, 1);
    user_id_hex_to_bin(owner_id, p + 4);
    // The field is zero-padded; a shorter text is copied up to its end.
    if (owner_email) memcpy(p + 12, owner_email, strnlen(owner_email, S3_EMAIL_FIELD));
    // Without a creation time the record gets the current time. An owner change passes the old
    // time to keep it.
    put64(p + 272, uint64_t(int64_t(ctime ? *ctime : time(nullptr))));
    put64(p + 280, stat_id);
    put32(p + 288, versioning);
    int acl_len = 0;
    int rc = write_acl_to_mem(acl, p + S3_BUCKET_META_HEAD, acl_size, &acl_len);
    if (rc) return rc;
    *length = int(S3_BUCKET_META_HEAD) + acl_len;
    return 0;
}

// Without `acl` only the fixed head is needed and read, which is enough for listings. When the
// record is too short, `out` is left untouched.
int read_bucket_metadata(const void* rec, int length, s3_bucket_meta* out, s3_acl* acl) {
    const auto* p = static_cast<const uint8_t*>(rec);
    if (!p || length < int(S3_BUCKET_META_HEAD)) return S3_ENODATA;
    if (acl) {
        if (length < int(S3_BUCKET_META_HEAD + S3_ACL_IMAGE_HEAD)) return S3_ENODATA;
        // The entry count is a little-endian 16-bit value in the image head. With 3 entries the
        // record must hold both heads plus 3 entry sizes, which is checked before the ACL is
        // parsed.
        uint16_t count = uint16_t(p[S3_BUCKET_META_HEAD + 22] | p[S3_BUCKET_META_HEAD + 23] << 8);
        if (size_t(length) < S3_BUCKET_META_HEAD + S3_ACL_IMAGE_HEAD + S3_ACL_IMAGE_ENTRY * count)
            return S3_ENODATA;
    }
    out->version = get32(p + 0);
    memcpy(out->owner_id, p + 4, 8);
    memcpy(out->owner_email, p + 12, S3_EMAIL_FIELD);
    out->creation_time = int64_t(get64(p + 272));
    out->stat_id = get64(p + 280);
    out->versioning = get32(p + 288);
    user_id_bin_to_hex(out->owner_id, out->owner_id_text);
    if (!acl) return 0;
    // The head fields are already in `out` at this point, even if reading the ACL fails.
    return read_acl_from_mem(acl, p + S3_BUCKET_META_HEAD, length - int(S3_BUCKET_META_HEAD));
}
