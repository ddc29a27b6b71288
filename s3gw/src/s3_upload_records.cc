// Multipart upload records (see s3_upload_records.h).
#include "s3_upload_records.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "qox/base.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "quarn_api.h"
#include "quarn_api_msg.h"
#include "quarn_req.h"
#include "s3_errors.h"
#include "s3_gw_engine.h"
#include "s3_item.h"
#include "s3_object_meta.h"
#include "s3_request.h"
#include "s3_tasks.h"
#include "s3_util.h"

namespace {

constexpr int S3_ERR_OPERATION_ABORTED_ROW = 77;

// Offsets of the formats (see the header).
constexpr uint32_t kPmEtag = 4, kPmSize = 40, kPmInstance = 48, kPmMtime = 56, kPmNumber = 64;
constexpr uint32_t kHdrBucket = 4, kHdrBucketSize = 64, kHdrKey = 68, kHdrKeySize = 1025, kHdrUploadId = 1093,
                   kHdrCount = 1176;
constexpr uint32_t kEntName = 4, kEntEtag = 1170, kEntSize = 1208, kEntOffset = 1216, kEntNumber = 1224;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

bool etag_text_ok(const char* etag) {
    for (int i = 0; i < 32; i++)
        if (!is_lower_hex(etag[i])) return false;
    return etag[32] == '\0';
}

void encode_header(const quarn_req* r, uint8_t* out) {
    memset(out, 0, S3_PARTS_HDR_SIZE);
    qox_put_le32(out, 1);
    const std::string& bucket = *r->bucket;
    const std::string& key = *r->key;
    memcpy(out + kHdrBucket, bucket.data(), std::min<size_t>(bucket.size(), kHdrBucketSize - 1));
    memcpy(out + kHdrKey, key.data(), std::min<size_t>(key.size(), kHdrKeySize - 1));
    memcpy(out + kHdrUploadId, r->cur_upload_id, S3_UPLOAD_ID_SIZE);
    qox_put_le32(out + kHdrCount, static_cast<uint32_t>(r->parts_num));
}

void encode_entry(const s3_part_node& n, uint8_t* out) {
    memset(out, 0, S3_PARTS_ENTRY_SIZE);
    memcpy(out + kEntName, n.part_name, S3_PART_NAME_SIZE);
    memcpy(out + kEntEtag, n.etag, 32);
    qox_put_le64(out + kEntSize, n.size);
    qox_put_le64(out + kEntOffset, n.offset);
    qox_put_le32(out + kEntNumber, static_cast<uint32_t>(n.part_number));
}

// A text field of `size` bytes, NUL-padded: its length, or -1 when the
// padding holds anything but NULs.
long padded_len(const uint8_t* f, size_t size) {
    const size_t n = strnlen(reinterpret_cast<const char*>(f), size);
    for (size_t i = n; i < size; i++)
        if (f[i]) return -1;
    return static_cast<long>(n);
}

// The header's bucket and key must be the request's (the request may have
// none yet, then it takes them).
bool take_header(quarn_req* r, const uint8_t* h) {
    if (qox_get_le32(h) != 1) return false;
    const long blen = padded_len(h + kHdrBucket, kHdrBucketSize);
    const long klen = padded_len(h + kHdrKey, kHdrKeySize);
    if (blen <= 0 || klen <= 0) return false;
    const std::string_view hb(reinterpret_cast<const char*>(h + kHdrBucket), static_cast<size_t>(blen));
    const std::string_view hk(reinterpret_cast<const char*>(h + kHdrKey), static_cast<size_t>(klen));
    // The header keeps at most 63 bytes of a bucket and 1024 of a key.
    if (r->bucket) {
        if (std::string_view(*r->bucket).substr(0, kHdrBucketSize - 1) != hb) return false;
    } else {
        r->bucket = std::string(hb);
    }
    if (r->key) {
        if (std::string_view(*r->key).substr(0, kHdrKeySize - 1) != hk) return false;
    } else {
        r->key = std::string(hk);
    }
    const uint32_t count = qox_get_le32(h + kHdrCount);
    if (count == 0 || count > static_cast<uint32_t>(S3_MAX_PARTS)) return false;
    for (uint32_t i = 0; i < S3_UPLOAD_ID_PREFIX; i++)
        if (!is_upper_hex(static_cast<char>(h[kHdrUploadId + i]))) return false;
    for (uint32_t i = S3_UPLOAD_ID_PREFIX; i < S3_UPLOAD_ID_SIZE; i++)
        if (!is_lower_hex(static_cast<char>(h[kHdrUploadId + i]))) return false;
    memcpy(r->cur_upload_id, h + kHdrUploadId, S3_UPLOAD_ID_SIZE);
    r->cur_upload_id[S3_UPLOAD_ID_SIZE] = '\0';
    r->parts_num = static_cast<int32_t>(count);
    r->parts_left = static_cast<int32_t>(count);
    qox_trace(7, "[%.*s] quarn_req->bucket=%s,quarn_req->key=%s,quarn_req->parts_num=%d", QUARN_REQ_TRACE_ID(r),
              r->bucket->c_str(), r->key->c_str(), r->parts_num);
    return true;
}

// One entry: part numbers rise, each part starts where the one before ended,
// and its name is a part record name of this table's upload.
bool take_entry(quarn_req* r, const uint8_t* e) {
    if (r->parts_left <= 0) return false;
    const auto number = static_cast<int32_t>(qox_get_le32(e + kEntNumber));
    if (number <= r->table_io.last_number || number > S3_MAX_PARTS) return false;
    const uint64_t size = qox_get_le64(e + kEntSize), offset = qox_get_le64(e + kEntOffset);
    if (offset != r->table_io.next_offset || offset + size < offset) return false;
    const long nlen = padded_len(e + kEntName, S3_PART_NAME_SIZE);
    if (nlen <= 4) return false;
    const auto* name = reinterpret_cast<const char*>(e + kEntName);
    const std::string dir =
        part_dir_name(*r->bucket, *r->key, std::string_view(r->cur_upload_id, S3_UPLOAD_ID_PREFIX));
    if (static_cast<size_t>(nlen) != dir.size() + 4 || memcmp(name, dir.data(), dir.size()) != 0 ||
        part_number_of_name(name, static_cast<size_t>(nlen), dir.size()) != number)
        return false;
    char etag[33];
    memcpy(etag, e + kEntEtag, 33);
    if (!etag_text_ok(etag)) return false;
    s3_part_node& n = r->parts[number];
    memcpy(n.part_name, e + kEntName, S3_PART_NAME_SIZE);
    memcpy(n.etag, etag, sizeof(n.etag));
    n.size = size;
    n.offset = offset;
    n.part_number = number;
    memset(n.name_hdr, 0, sizeof(n.name_hdr));
    r->table_io.last_number = number;
    r->table_io.next_offset = offset + size;
    r->parts_left--;
    return true;
}

quarn_req* req_of_buf(quarn_op_buf* b) {
    quarn_op* op = quarn_op_from_buff(b);
    return get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
}

}  // namespace

void s3_md_ctx_free::operator()(evp_md_ctx_st* c) const { EVP_MD_CTX_free(c); }

void s3_parked_bufs::release_all(bool last) {
    std::vector<quarn_op_buf*> out;
    out.swap(bufs);
    for (quarn_op_buf* b : out) {
        b->io.size = 0;
        if (last)
            b->flags |= 1u;
        else
            b->flags &= ~1u;
        b->done(b);
    }
}

int check_upload_id(const std::string& key, std::string_view id) {
    if (id.size() != S3_UPLOAD_ID_SIZE) return S3_ERR_NO_SUCH_UPLOAD;
    for (uint32_t i = 0; i < S3_UPLOAD_ID_PREFIX; i++)
        if (!is_upper_hex(id[i])) return S3_ERR_NO_SUCH_UPLOAD;
    const std::string text(id);
    return validate_upload_id(key.c_str(), text.c_str()) == 0 ? 0 : S3_ERR_NO_SUCH_UPLOAD;
}

std::string upload_dir_name(const std::string& bucket) { return "/m/" + bucket + "/u/"; }

std::string upload_record_name(const std::string& bucket, const std::string& key, std::string_view id16) {
    return upload_dir_name(bucket) + key + std::string(id16.substr(0, S3_UPLOAD_ID_PREFIX));
}

std::string part_dir_name(const std::string& bucket, const std::string& key, std::string_view id16) {
    return "/m/" + bucket + "/p/" + key + std::string(id16.substr(0, S3_UPLOAD_ID_PREFIX)) + "/";
}

std::string part_record_name(const std::string& bucket, const std::string& key, std::string_view id16,
                             int32_t part_number) {
    char num[16];
    snprintf(num, sizeof(num), "%04d", part_number - 1);
    return part_dir_name(bucket, key, id16) + num;
}

bool set_item_name(quarn_item* it, const std::string& name, size_t dir_len) {
    if (name.empty() || name.size() > QUARN_ITEM_NAME_MAX || dir_len > name.size()) return false;
    memcpy(it->name, name.data(), name.size());
    it->name_len = static_cast<uint16_t>(name.size());
    it->dir_len = static_cast<uint16_t>(dir_len);
    return true;
}

int32_t part_number_of_name(const char* name, size_t len, size_t dir_len) {
    if (len != dir_len + 4) return 0;
    int32_t v = 0;
    for (size_t i = dir_len; i < len; i++) {
        if (name[i] < '0' || name[i] > '9') return 0;
        v = v * 10 + (name[i] - '0');
    }
    return v + 1;
}

void generate_upload_part_metadata(const s3_upload_part_meta* m, uint8_t* buf, uint32_t* out_len,
                                   uint32_t buf_size) {
    if (buf_size < S3_PART_META_SIZE) qox_bug("part record buffer of %u bytes", buf_size);
    memset(buf, 0, S3_PART_META_SIZE);
    qox_put_le32(buf, m->version);
    memcpy(buf + kPmEtag, m->etag, 32);
    qox_put_le64(buf + kPmSize, m->size);
    qox_put_le64(buf + kPmInstance, m->bucket_instance);
    qox_put_le64(buf + kPmMtime, static_cast<uint64_t>(m->mtime));
    qox_put_le32(buf + kPmNumber, static_cast<uint32_t>(m->part_number));
    *out_len = S3_PART_META_SIZE;
}

int read_upload_part_metadata(const uint8_t* blob, uint32_t len, s3_upload_part_meta* out) {
    *out = {};
    if (!blob || len < S3_PART_META_SIZE || qox_get_le32(blob) != 1) return -1;
    out->version = 1;
    memcpy(out->etag, blob + kPmEtag, 33);
    out->size = qox_get_le64(blob + kPmSize);
    out->bucket_instance = qox_get_le64(blob + kPmInstance);
    out->mtime = static_cast<int64_t>(qox_get_le64(blob + kPmMtime));
    out->part_number = static_cast<int32_t>(qox_get_le32(blob + kPmNumber));
    if (!etag_text_ok(out->etag) || out->part_number < 1 || out->part_number > S3_MAX_PARTS) return -1;
    return 0;
}

void start_parts_table_write(quarn_req* r) {
    r->table_io = s3_parts_table_io{};
    r->parts_num = static_cast<int32_t>(r->parts.size());
    r->parts_left = r->parts_num;
    r->cur_part = r->parts.begin();
}

void start_parts_table_read(quarn_req* r) {
    r->table_io = s3_parts_table_io{};
    r->parts.clear();
    r->cur_part = r->parts.end();
    r->parts_num = 0;
    r->parts_left = 0;
    r->table_damaged = false;
}

uint32_t write_parts_table_bytes(quarn_req* r, uint8_t* out, uint32_t cap) {
    s3_parts_table_io& io = r->table_io;
    const uint64_t total = parts_table_size(static_cast<uint64_t>(r->parts_num));
    uint32_t done = 0;
    while (done < cap && io.pos < total) {
        // The record that holds byte `pos`, encoded whole into the stage, and
        // the slice of it that fits.
        uint32_t rec_size, within;
        if (io.pos < S3_PARTS_HDR_SIZE) {
            rec_size = S3_PARTS_HDR_SIZE;
            within = static_cast<uint32_t>(io.pos);
            encode_header(r, io.stage);
        } else {
            rec_size = S3_PARTS_ENTRY_SIZE;
            within = static_cast<uint32_t>((io.pos - S3_PARTS_HDR_SIZE) % S3_PARTS_ENTRY_SIZE);
            if (r->cur_part == r->parts.end()) qox_bug("parts table longer than its parts");
            encode_entry(r->cur_part->second, io.stage);
        }
        const uint32_t n = std::min(rec_size - within, cap - done);
        memcpy(out + done, io.stage + within, n);
        done += n;
        io.pos += n;
        if (within + n == rec_size && rec_size == S3_PARTS_ENTRY_SIZE) {
            ++r->cur_part;
            r->parts_left--;
        }
    }
    if (io.pos == total && r->parts_left != 0) qox_bug("parts table ended with %d entries left", r->parts_left);
    return done;
}

int read_parts_table_bytes(quarn_req* r, const uint8_t* data, uint32_t len) {
    s3_parts_table_io& io = r->table_io;
    while (len > 0) {
        if (io.header_done && r->parts_left == 0) return -1;   // bytes past the last entry
        const uint32_t rec_size = io.header_done ? S3_PARTS_ENTRY_SIZE : S3_PARTS_HDR_SIZE;
        const uint8_t* rec;
        if (io.staged == 0 && len >= rec_size) {
            rec = data;
            data += rec_size;
            len -= rec_size;
        } else {
            const uint32_t n = std::min(rec_size - io.staged, len);
            memcpy(io.stage + io.staged, data, n);
            io.staged += n;
            data += n;
            len -= n;
            if (io.staged < rec_size) break;
            io.staged = 0;
            rec = io.stage;
        }
        io.pos += rec_size;
        if (!io.header_done) {
            if (!take_header(r, rec)) return -1;
            io.header_done = true;
        } else if (!take_entry(r, rec)) {
            return -1;
        }
    }
    return 0;
}

void write_parts_table_cb(quarn_op_buf* b) {
    quarn_req* r = req_of_buf(b);
    if (!r) {
        b->io.size = 0;
        b->flags &= ~1u;
        quarn_op_cancel(quarn_op_from_buff(b));
        b->done(b);
        return;
    }
    const uint64_t total = parts_table_size(static_cast<uint64_t>(r->parts_num));
    qox_trace(7, "[%.*s] bytes_left=%ld", QUARN_REQ_TRACE_ID(r), static_cast<long>(total - r->table_io.pos));
    b->io.off = r->table_io.pos;
    b->io.size = write_parts_table_bytes(r, b->data, b->io.size);
    if (r->table_io.pos == total) b->flags |= 1u;
    qox_trace(7, "[%.*s] b->io.size=%d,b->io.off=%ld", QUARN_REQ_TRACE_ID(r), static_cast<int>(b->io.size),
              static_cast<long>(b->io.off));
    b->done(b);
}

void read_parts_table_buff_cb(quarn_op_buf* b) {
    quarn_req* r = req_of_buf(b);
    quarn_op* op = quarn_op_from_buff(b);
    if (!r) {
        quarn_op_cancel(op);
        b->done(b);
        return;
    }
    qox_trace(7, "[%.*s] b->io.size=%d,b->io.off=%ld", QUARN_REQ_TRACE_ID(r), static_cast<int>(b->io.size),
              static_cast<long>(b->io.off));
    if (!r->table_damaged && read_parts_table_bytes(r, b->data, b->io.size) != 0) {
        qox_log(1, "[%.*s] damaged parts table of %s (at byte %llu)", QUARN_REQ_TRACE_ID(r),
                r->key ? r->key->c_str() : "?", static_cast<unsigned long long>(r->table_io.pos));
        r->table_damaged = true;
        quarn_op_cancel(op);
    }
    b->done(b);
}

quarn_op* put_parts_table_item(quarn_req* r, const quarn_item* it, uint64_t owner, void (*done)(quarn_op*)) {
    if (uint64_t{it->name_len} + it->meta_len > QUARN_OP_PAYLOAD_SIZE) qox_bug("parts table put too large");
    start_parts_table_write(r);
    quarn_op* op = quarn_op_alloc(g_s3gw.api, QUARN_OP_PUT);
    if (!op) qox_alloc_failed();
    op->ctx = reinterpret_cast<void*>(static_cast<uintptr_t>(r->gw_req_id));
    op->callback = done;
    quarn_put_args* p = &op->args->put;
    memcpy(op->payload, it->name, it->name_len);
    p->name = {it->name_len, it->dir_len, 0, it->epoch};
    if (it->meta_len) memcpy(op->payload + it->name_len, it->meta, it->meta_len);
    p->name_data = {it->name_len, it->meta_len};
    qox_put_le32(p->record + QREC_OFF_FLAGS, it->name_flags);
    p->flags = QUARN_PUT_OBJ | QUARN_PUT_NAME | QUARN_PUT_STREAM;
    if (it->item_flags & QUARN_ITEM_REPLACE) p->flags |= QUARN_PUT_REPLACE;
    if (it->item_flags & QUARN_ITEM_CHK_PARENT) {
        p->flags |= QUARN_PUT_CHK_DIR;
        memcpy(p->dir_ver, it->parent_version, sizeof(p->dir_ver));
    }
    const uint64_t size = parts_table_size(static_cast<uint64_t>(r->parts_num));
    qox_put_le64(p->inode + 144, size);
    qox_put_le64(p->inode + 192, owner ? owner : 1);
    p->write_len = size;
    p->write_cb = write_parts_table_cb;
    r->pending_op = op;
    g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
    quarn_op_submit(op);
    return op;
}

int set_upload_status(quarn_req* r, uint32_t status) {
    r->item = {};
    if (!set_item_name(&r->item, upload_record_name(*r->bucket, *r->key, std::string_view(r->cur_upload_id, 16)),
                       upload_dir_name(*r->bucket).size()))
        return S3_ERR_INTERNAL;
    // Tied to the epoch of the record as query_upload read it.
    memcpy(r->item.name_hdr, r->upload_hdr, sizeof(r->item.name_hdr));
    r->item.name_flags = S3_NAME_NOT_REPLACEABLE;
    // An abort frees the upload's space: it is served on a full disk.
    if (status == S3_UPLOAD_ABORTING) r->item.item_flags |= QUARN_ITEM_REMOVAL;
    r->object_info.meta.upload_status = status;
    uint32_t len = 0;
    if (int row = build_object_blob(r, &r->object_info, &r->meta_entries, &r->object_acl, r->meta_buf,
                                    sizeof(r->meta_buf), &len))
        return row;
    r->meta_len = len;
    r->item.meta = r->meta_buf;
    r->item.meta_len = len;
    update_quarn_name_item(r, &r->item, gateway_quarn_op_complete);
    return 0;
}

namespace {

int set_status_step(gateway_task* task, uint32_t status) {
    quarn_req* r = task_req(task);
    // Only an upload in progress changes hands: one that a completion or
    // an abort owns already is theirs (the record read is the one the
    // update is tied to).
    if (r->object_info.meta.upload_status != S3_UPLOAD_IN_PROGRESS) {
        r->error = S3_ERR_OPERATION_ABORTED_ROW;
        task->done(task, QOX_ERR_EXISTS);
        return 0;
    }
    if (int row = set_upload_status(r, status)) {
        r->error = row;
        task->done(task, 1);
    }
    return 0;
}

}  // namespace

int set_upload_status_completing(gateway_task* task) { return set_status_step(task, S3_UPLOAD_COMPLETING); }
int set_upload_status_aborting(gateway_task* task) { return set_status_step(task, S3_UPLOAD_ABORTING); }
