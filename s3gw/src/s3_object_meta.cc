// Object names, version ids and the object metadata blob (see
// s3_object_meta.h).
#include "s3_object_meta.h"

#include <cstdio>
#include <cstring>

#include "qox/base.h"
#include "qox/log.h"
#include "quarn_req.h"
#include "s3_util.h"

// Turns an object's metadata into one byte blob and back: a fixed-size record, then a
// length-prefixed block of "name=value" lines, then an optional ACL. build_object_blob writes the
// parts in that order through generate_object_metadata, and read_object_blob must walk them in the
// same order, because the ACL's start is known only once the lines block has been measured. The
// lines come from the request's headers or from a ready set of entries, and both routes go through
// lines_writer. Separate helpers build and split the stored item names, which carry bucket, key
// and version id.
static_assert(S3_OBJ_OFF_ETAG + S3_OBJECT_ETAG_FIELD == S3_OBJ_OFF_UPLOAD_ID);
static_assert(S3_OBJ_OFF_OWNER_NAME + S3_OBJECT_OWNER_NAME_FIELD == S3_OBJ_OFF_ETAG);
static_assert(S3_OBJECT_META_SIZE + S3_OBJECT_LINES_MAX <= S3_OBJECT_BLOB_MAX);

namespace {

constexpr std::string_view kMetaPrefix = "x-amz-meta-";
constexpr uint32_t kRecordVersion = 1;

// The FastCGI parameters stored as lines, with their line names.
struct std_header {
    const char* line;
    const char* param;
};
constexpr std_header kStdHeaders[] = {
    {"Cache-control", "HTTP_CACHE_CONTROL"},
    {"Content-language", "HTTP_CONTENT_LANGUAGE"},
    {"Content-disposition", "HTTP_CONTENT_DISPOSITION"},
    {"Content-encoding", "HTTP_CONTENT_ENCODING"},
    {"Expires", "HTTP_EXPIRES"},
};

// Builds a lines block in a bounded area; once a line does not fit, or a
// line could not be read back as written, the block is refused.
class lines_writer {
  public:
    lines_writer(uint8_t* area, size_t size) : area_(area), size_(size) {}

    // Appends one "name=value\n" line. The first failure is kept in error_ and turns later calls
    // into no-ops, so callers can add in a loop and look only at the result of finish.
    void add(std::string_view name, std::string_view value) {
        if (error_) return;
        // A name with "=" or a line break, or a value with a line break,
        // would split back into other lines than were written.
        if (name.empty() || name.find_first_of("=\r\n") != std::string_view::npos ||
            value.find_first_of("\r\n") != std::string_view::npos || name.find('\0') != std::string_view::npos ||
            value.find('\0') != std::string_view::npos) {
            error_ = S3_ERR_BAD_ARGUMENT_FORMAT;
            return;
        }
        const size_t need = name.size() + 1 + value.size() + 1;
        // The 5 bytes are the 4-byte length in front and the NUL behind. Testing size_ < 5 first,
        // and keeping len_ at or below size_ - 5, stops the unsigned subtraction from wrapping.
        // For "a" and "b", need is 4, for the text "a=b\n".
        if (size_ < 5 || need > size_ - 5 - len_) {
            error_ = S3_ERR_METADATA_TOO_LARGE;
            return;
        }
        uint8_t* p = area_ + 4 + len_;
        memcpy(p, name.data(), name.size());
        p[name.size()] = '=';
        memcpy(p + name.size() + 1, value.data(), value.size());
        p[need - 1] = '\n';
        len_ += need;
    }

    int finish(uint32_t* out_len) {
        if (error_) return error_;
        if (size_ < 5) return S3_ERR_METADATA_TOO_LARGE;
        // The stored length counts the lines alone, while *out_len also counts the prefix and the
        // closing NUL: one line "a=b\n" stores 4 and reports 9.
        qox_put_le32(area_, static_cast<uint32_t>(len_));
        area_[4 + len_] = 0;
        *out_len = static_cast<uint32_t>(len_ + 5);
        return 0;
    }

  private:
    uint8_t* area_;
    size_t size_;
    size_t len_ = 0;
    int error_ = 0;
};

// Caps the area at the size read_user_meta_from_mem accepts, so a larger buffer cannot yield a
// block that is refused on reading.
size_t area_limit(size_t size) { return size < S3_OBJECT_LINES_MAX ? size : S3_OBJECT_LINES_MAX; }

// Copies a whole fixed field and forces its last byte to NUL, so stored bytes without a terminator
// still give a bounded string. Both src and dst must have `field` bytes.
void copy_text(char* dst, size_t field, const uint8_t* src) {
    memcpy(dst, src, field);
    dst[field - 1] = '\0';
}

}  // namespace

// ---- record image ---------------------------------------------------------------

void s3_object_meta_encode(const s3_object_meta& m, uint8_t out[S3_OBJECT_META_SIZE]) {
    // Clearing first gives any bytes between or after the fields a fixed value, so equal metadata
    // encodes to equal bytes.
    memset(out, 0, S3_OBJECT_META_SIZE);
    qox_put_le32(out + S3_OBJ_OFF_VERSION, m.version);
    memcpy(out + S3_OBJ_OFF_OWNER_ID, m.owner_id, sizeof m.owner_id);
    memcpy(out + S3_OBJ_OFF_OWNER_NAME, m.owner_name, sizeof m.owner_name);
    out[S3_OBJ_OFF_OWNER_NAME + S3_OBJECT_OWNER_NAME_FIELD - 1] = 0;
    memcpy(out + S3_OBJ_OFF_ETAG, m.etag, sizeof m.etag);
    out[S3_OBJ_OFF_ETAG + S3_OBJECT_ETAG_FIELD - 1] = 0;
    memcpy(out + S3_OBJ_OFF_UPLOAD_ID, m.upload_id, sizeof m.upload_id);
    qox_put_le64(out + S3_OBJ_OFF_CTIME, m.ctime_us);
    qox_put_le64(out + S3_OBJ_OFF_SIZE, m.size);
    qox_put_le64(out + S3_OBJ_OFF_BUCKET_INSTANCE, m.bucket_instance);
    qox_put_le64(out + S3_OBJ_OFF_MTIME, static_cast<uint64_t>(m.mtime));
    qox_put_le32(out + S3_OBJ_OFF_FLAGS, m.flags);
    qox_put_le32(out + S3_OBJ_OFF_UPLOAD_STATUS, m.upload_status);
}

void s3_object_meta_decode(const uint8_t in[S3_OBJECT_META_SIZE], s3_object_meta* m) {
    *m = {};
    m->version = qox_get_le32(in + S3_OBJ_OFF_VERSION);
    memcpy(m->owner_id, in + S3_OBJ_OFF_OWNER_ID, sizeof m->owner_id);
    copy_text(m->owner_name, sizeof m->owner_name, in + S3_OBJ_OFF_OWNER_NAME);
    copy_text(m->etag, sizeof m->etag, in + S3_OBJ_OFF_ETAG);
    memcpy(m->upload_id, in + S3_OBJ_OFF_UPLOAD_ID, sizeof m->upload_id);
    m->ctime_us = qox_get_le64(in + S3_OBJ_OFF_CTIME);
    m->size = qox_get_le64(in + S3_OBJ_OFF_SIZE);
    m->bucket_instance = qox_get_le64(in + S3_OBJ_OFF_BUCKET_INSTANCE);
    m->mtime = static_cast<int64_t>(qox_get_le64(in + S3_OBJ_OFF_MTIME));
    m->flags = qox_get_le32(in + S3_OBJ_OFF_FLAGS);
    m->upload_status = qox_get_le32(in + S3_OBJ_OFF_UPLOAD_STATUS);
}

// ---- version ids and names -----------------------------------------------------

void format_version_id(uint64_t id, char out[S3_VERSION_ID_TEXT]) {
    // Id 0 stands for the null version; the 5 bytes copied include the terminator. Other ids
    // become 16 upper-case digits, so 255 gives "00000000000000FF" and text order equals numeric
    // order.
    if (id == 0)
        memcpy(out, "null", 5);
    else
        snprintf(out, S3_VERSION_ID_TEXT, "%016llX", static_cast<unsigned long long>(id));
}

// Inverse of format_version_id, but more lenient: shorter text is accepted, so "FF" gives 255, and
// "0" gives the same id as "null". *id is written only on success.
int parse_version_id(std::string_view text, uint64_t* id) {
    if (text == "null") {
        *id = 0;
        return 0;
    }
    // Sixteen digits of 4 bits fill the 64-bit value exactly, so the shift below cannot push out a
    // digit.
    if (text.empty() || text.size() > 16) return S3_ERR_INVALID_VERSION_ID;
    uint64_t v = 0;
    for (char c : text) {
        const int d = hex_to_num(c);
        if (d > 15) return S3_ERR_INVALID_VERSION_ID;
        v = v << 4 | static_cast<uint64_t>(d);
    }
    *id = v;
    return 0;
}

// Builds "/b/<bucket>/<key>", plus a version suffix when version_id is not 0. Bucket "pics" and
// key "a.jpg" give dir = 3 + 4 + 1 = 8 and total = 13. The name gets no terminator, so readers
// must use name_len.
int make_object_name(quarn_item* it, std::string_view bucket, std::string_view key, uint64_t version_id) {
    const size_t dir = 3 + bucket.size() + 1;
    const size_t total = dir + key.size() + (version_id ? S3_VERSION_SUFFIX_LEN : 0);
    // Checked before the first write, so a name that is too long leaves the item as it was.
    if (total > QUARN_ITEM_NAME_MAX) return S3_ERR_KEY_TOO_LONG;
    char* p = it->name;
    memcpy(p, "/b/", 3);
    memcpy(p + 3, bucket.data(), bucket.size());
    p[dir - 1] = '/';
    memcpy(p + dir, key.data(), key.size());
    if (version_id) {
        char suffix[S3_VERSION_SUFFIX_LEN + 1];
        // The suffix is a NUL followed by 16 hex digits. snprintf adds its own terminator, which
        // is why the array is one byte longer than the part copied into the name.
        snprintf(suffix + 1, sizeof suffix - 1, "%016llX", static_cast<unsigned long long>(version_id));
        suffix[0] = '\0';
        memcpy(p + dir + key.size(), suffix, S3_VERSION_SUFFIX_LEN);
        it->name_flags |= QUARN_NAME_VERSIONED;
    } else {
        // Cleared explicitly, so an item that held a versioned name before does not keep the flag
        // that split_object_name relies on.
        it->name_flags &= ~QUARN_NAME_VERSIONED;
    }
    it->name_len = static_cast<uint16_t>(total);
    it->dir_len = static_cast<uint16_t>(dir);
    return 0;
}

// Undoes make_object_name. The flag, not the presence of a NUL, decides whether a suffix is cut
// off. *key is a view into `name` and lives only as long as that buffer; it is not set when the
// result is false.
bool split_object_name(const char* name, size_t len, size_t dir_len, uint32_t name_flags, std::string_view* key,
                       uint64_t* version_id) {
    if (len < dir_len) return false;
    *version_id = 0;
    size_t key_len = len - dir_len;
    if (name_flags & QUARN_NAME_VERSIONED) {
        // Without this test a short name would have its suffix read from the directory part, and
        // the subtraction below would wrap.
        if (key_len < S3_VERSION_SUFFIX_LEN) return false;
        const char* s = name + len - S3_VERSION_SUFFIX_LEN;
        if (s[0] != '\0') return false;
        uint64_t v = 0;
        for (size_t i = 1; i < S3_VERSION_SUFFIX_LEN; i++) {
            const int d = hex_to_num(s[i]);
            if (d > 15) return false;
            v = v << 4 | static_cast<uint64_t>(d);
        }
        *version_id = v;
        key_len -= S3_VERSION_SUFFIX_LEN;
    }
    *key = std::string_view(name + dir_len, key_len);
    return true;
}

// ---- lines block ---------------------------------------------------------------

int write_user_meta_to_mem(const quarn_req* r, uint8_t* area, size_t size, uint32_t* out_len) {
    lines_writer w(area, area_limit(size));
    // amz_headers holds lower-case names in byte order.
    for (auto it = r->amz_headers.lower_bound(std::string(kMetaPrefix)); it != r->amz_headers.end(); ++it) {
        const std::string& name = it->first;
        if (name.compare(0, kMetaPrefix.size(), kMetaPrefix) != 0) break;
        if (name.size() == kMetaPrefix.size()) continue;
        qox_trace(7, "User meta: key=%s, value=%s", name.c_str(), it->second.c_str());
        w.add(name, it->second);
    }
    // nginx passes CONTENT_TYPE empty when the request has none.
    const char* ct = quarn_req_param(r, "CONTENT_TYPE");
    w.add("Content-type", ct && *ct ? ct : "binary/octet-stream");
    for (const std_header& h : kStdHeaders)
        if (const char* v = quarn_req_param(r, h.param)) w.add(h.line, v);
    return w.finish(out_len);
}

int write_user_meta_from_rb_tree_to_mem(const s3_meta_entries& lines, uint8_t* area, size_t size,
                                        uint32_t* out_len) {
    lines_writer w(area, area_limit(size));
    for (const auto& [name, value] : lines) w.add(name, value);
    return w.finish(out_len);
}

// Parses a block in the format lines_writer produces and reports its full size in *out_len, so the
// caller can find what follows it.
int read_user_meta_from_mem(s3_meta_entries* lines, const uint8_t* block, size_t avail, uint32_t* out_len) {
    if (avail < 5) return S3_ERR_INTERNAL;
    const uint32_t len = qox_get_le32(block);
    // The length is bounded before it is used as an index. avail is at least 5 here, so avail - 5
    // does not wrap.
    if (len > S3_OBJECT_LINES_MAX || len > avail - 5 || block[4 + len] != 0) return S3_ERR_INTERNAL;
    const std::string_view text(reinterpret_cast<const char*>(block + 4), len);
    if (text.find('\0') != std::string_view::npos || text.find('\r') != std::string_view::npos)
        return S3_ERR_INTERNAL;
    s3_meta_entries found;
    size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '\n') {
            pos++;
            continue;
        }
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        // The first "=" ends the name, so values may contain more: "a=b=c" gives name "a" and
        // value "b=c". This is why the writer refuses "=" in names.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) return S3_ERR_INTERNAL;
        found.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
        pos = end;
    }
    // Entries are handed over only after the whole block has parsed, so a malformed line leaves
    // the caller's set untouched.
    lines->merge(found);
    *out_len = len + 5;
    return 0;
}

// ---- blob ------------------------------------------------------------------------

int generate_object_metadata(const quarn_req* r, s3_object_info* oi, const s3_meta_entries* lines, uint8_t* buf,
                             uint32_t* out_len, size_t buf_size) {
    // Both writers below are told they have S3_OBJECT_LINES_MAX bytes whatever the real buffer
    // size, so a smaller buffer would be overrun.
    if (buf_size < S3_OBJECT_META_SIZE + S3_OBJECT_LINES_MAX) qox_bug("object metadata buffer of %zu bytes", buf_size);
    memset(buf, 0, buf_size);
    // owner_hex is the source for the binary owner id. This and the version are stored into the
    // caller's oi, replacing what its meta held.
    user_id_hex_to_bin(oi->owner_hex, oi->meta.owner_id);
    oi->meta.version = kRecordVersion;
    s3_object_meta_encode(oi->meta, buf);
    uint32_t block = 0;
    const int rc = lines ? write_user_meta_from_rb_tree_to_mem(*lines, buf + S3_OBJECT_META_SIZE,
                                                               S3_OBJECT_LINES_MAX, &block)
                         : write_user_meta_to_mem(r, buf + S3_OBJECT_META_SIZE, S3_OBJECT_LINES_MAX, &block);
    if (rc) return rc;
    *out_len = static_cast<uint32_t>(S3_OBJECT_META_SIZE + block);
    return 0;
}

int read_object_metadata(const uint8_t* blob, size_t len, s3_object_info* oi, s3_meta_entries* lines,
                         uint32_t* out_len) {
    if (len < S3_OBJECT_META_SIZE) return S3_ERR_INTERNAL;
    s3_object_meta m;
    s3_object_meta_decode(blob, &m);
    uint32_t used = S3_OBJECT_META_SIZE;
    if (lines) {
        uint32_t block = 0;
        if (read_user_meta_from_mem(lines, blob + S3_OBJECT_META_SIZE, len - S3_OBJECT_META_SIZE, &block))
            return S3_ERR_INTERNAL;
        used += block;
    }
    // oi is filled only after the lines were accepted, so a failed read does not change it. With
    // null `lines` the block is not examined and *out_len covers the record alone.
    oi->meta = m;
    user_id_bin_to_hex(m.owner_id, oi->owner_hex);
    // The version id is the complement of the creation time, so newer versions get smaller ids and
    // sort first: times 1 and 2 give ids ending in FE and FD.
    format_version_id((m.flags & S3_OBJ_NULL_VERSION) ? 0 : ~m.ctime_us, oi->version_id);
    *out_len = used;
    return 0;
}

int build_object_blob(const quarn_req* r, s3_object_info* oi, const s3_meta_entries* lines, const s3_acl* acl,
                      uint8_t* buf, size_t buf_size, uint32_t* out_len) {
    // Keeps the blob within what read_object_blob accepts. The assertion at the top guarantees
    // that record and lines still fit after this cut.
    if (buf_size > S3_OBJECT_BLOB_MAX) buf_size = S3_OBJECT_BLOB_MAX;
    uint32_t used = 0;
    if (int rc = generate_object_metadata(r, oi, lines, buf, &used, buf_size)) return rc;
    if (acl) {
        int acl_len = 0;
        if (write_acl_to_mem(acl, buf + used, buf_size - used, &acl_len) != 0) return S3_ERR_METADATA_TOO_LARGE;
        used += static_cast<uint32_t>(acl_len);
    }
    *out_len = used;
    return 0;
}

int read_object_blob(const uint8_t* blob, size_t len, s3_object_info* oi, s3_meta_entries* lines, s3_acl* acl) {
    if (len > S3_OBJECT_BLOB_MAX) return S3_ERR_INTERNAL;
    s3_meta_entries scratch;
    uint32_t used = 0;
    // The lines are always checked: the ACL follows them.
    if (read_object_metadata(blob, len, oi, lines ? lines : &scratch, &used)) return S3_ERR_INTERNAL;
    // For a delete marker the ACL bytes are not read and the caller's acl stays as it was passed
    // in.
    if (acl && !(oi->meta.flags & S3_OBJ_DELETE_MARKER)) {
        if (read_acl_from_mem(acl, blob + used, static_cast<int>(len - used)) != 0) {
            // A failed read may have filled part of the container, so it is released here before
            // the error is returned.
            release_acl_container(acl);
            return S3_ERR_INTERNAL;
        }
    }
    return 0;
}
