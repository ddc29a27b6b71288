// Reading multipart objects (see s3_multipart_read.h).
#include "s3_multipart_read.h"

#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "qox/base.h"
#include "qox/log.h"
#include "quarn_api.h"
#include "quarn_api_msg.h"
#include "quarn_req.h"
#include "s3_errors.h"
#include "s3_get_object.h"
#include "s3_gw_engine.h"
#include "s3_item.h"
#include "s3_multipart_upload.h"
#include "s3_object_meta.h"
#include "s3_request.h"
#include "s3_tasks.h"
#include "s3_upload_records.h"

namespace {

// The query reply holds the inode on its own, so the size field's offset is counted from the start
// of the inode and not from the start of the message.
constexpr uint32_t kInodeSizeOff = QOM_OFF_INODE_SIZE - QOM_OFF_INODE;

bool multipart(const quarn_req* r) { return r->object_info.meta.flags & S3_OBJ_MULTIPART; }

// Damaged stored data: logged, answered 500, never served.
void damaged(gateway_task* task, const char* what) {
    quarn_req* r = task_req(task);
    qox_log(1, "[%.*s] multipart object %s: %s", QUARN_REQ_TRACE_ID(r), r->key ? r->key->c_str() : "?", what);
    mpu_fail(task, S3_ERR_INTERNAL);
}

// A failed op with code 0 is reported as 1, so that a caller testing for nonzero cannot take the
// failure for success.
int op_error(const quarn_op* op) {
    return op->state == QUARN_OP_FAILED ? static_cast<int>(op->err ? op->err : 1) : 0;
}

// The request is looked up by id, so a request that ended while the op ran gives null. One whose
// task was aborted or finished meanwhile is completed here, after an error answer if it finished
// and still has its FastCGI request. A caller that gets null must return without touching the
// request.
quarn_req* waiting_req(quarn_op* op) {
    g_s3gw.stats.storage_bytes_read += QUARN_OP_PAYLOAD_SIZE;
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (!r) return nullptr;
    if (r->pending_op == op) r->pending_op = nullptr;
    if (op->state == QUARN_OP_FAILED)
        qox_trace(7, "[%.*s] Operation failed with code %u: %s", QUARN_REQ_TRACE_ID(r), op->err,
                  qox_strerror(static_cast<int>(op->err)));
    if (r->task.state == GW_TASK_ABORTED || r->task.state == GW_TASK_FINISHED) {
        const uint64_t id = r->gw_req_id;
        if (r->task.state == GW_TASK_FINISHED && r->fcgi_req)
            send_error_response(r, r->error ? r->error : S3_ERR_INTERNAL);
        complete_req(id);
        return nullptr;
    }
    return r;
}

void query_parts_table_info_done(quarn_op* op) {
    quarn_req* r = waiting_req(op);
    if (!r) return;
    gateway_task* task = &r->task;
    if (int err = op_error(op)) {
        task->done(task, err);
        return;
    }
    const uint64_t size = qox_get_le64(op->args->query.inode + kInodeSizeOff);
    // The length must be the header plus a whole number of entries, from 1 to S3_MAX_PARTS. The
    // lower bound is tested first, which keeps the unsigned subtraction from wrapping.
    if (size < parts_table_size(1) || size > parts_table_size(S3_MAX_PARTS) ||
        (size - S3_PARTS_HDR_SIZE) % S3_PARTS_ENTRY_SIZE != 0) {
        damaged(task, "parts table of a wrong length");
        return;
    }
    // read_parts_table reads this many bytes, so the length has to be stored before that step
    // runs.
    r->item.size = size;
    task->done(task, 0);
}

void read_parts_table_done(quarn_op* op) {
    quarn_req* r = waiting_req(op);
    if (!r) return;
    gateway_task* task = &r->task;
    if (r->table_damaged) {
        damaged(task, "damaged parts table");
        return;
    }
    if (int err = op_error(op)) {
        task->done(task, err);
        return;
    }
    // A read can succeed and still stop short of the entries the header announced. The test for an
    // empty map also protects the rbegin() below.
    if (!r->table_io.header_done || r->parts_left != 0 || r->parts.empty()) {
        damaged(task, "parts table ends before its last entry");
        return;
    }
    // Offsets are running sums in part order, so the last entry gives the object's size: parts of
    // 8, 8 and 3 MiB put the last one at 16, and 16 + 3 = 19 MiB.
    const s3_part_node& last = r->parts.rbegin()->second;
    const uint64_t size = last.offset + last.size;
    if (r->req_flags & QUARN_REQ_INTERNAL) {
        // A roll-forward builds the object the table describes.
        r->object_info.meta.size = size;
    } else if (size != r->object_info.meta.size ||
               memcmp(r->cur_upload_id, r->object_info.meta.upload_id, S3_UPLOAD_ID_SIZE) != 0) {
        damaged(task, "parts table of another object");
        return;
    }
    task->done(task, 0);
}

// Runs on a buffer of the part listing and copies the record headers of the wanted parts into
// their table entries. A mismatch only sets table_damaged, which query_parts_for_read_done turns
// into an error. The buffer is handed back even when the request is gone.
void accept_parts_for_read(quarn_op_buf* b) {
    quarn_op* op = quarn_op_from_buff(b);
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (r) {
        for_each_listed_part(r, b, [r](const s3_listed_part& p) {
            if (p.number < 0) {
                r->table_damaged = true;
                return;
            }
            auto it = r->parts.find(p.number);
            // A listed part that the table does not name, or that lies outside the parts to read,
            // is skipped and is not damage.
            if (it == r->parts.end() || p.number < r->first_read_part || p.number > r->last_read_part) return;
            s3_part_node& n = it->second;
            // The part record must be the one the table was made from.
            if (memcmp(p.meta.etag, n.etag, 32) != 0 || p.meta.size != n.size ||
                strnlen(n.part_name, sizeof(n.part_name)) != p.name_len ||
                memcmp(n.part_name, p.name, p.name_len) != 0) {
                r->table_damaged = true;
                return;
            }
            // read_current_part locates the part's data by this header, and a nonzero byte in it
            // also marks the record as found.
            memcpy(n.name_hdr, p.hdr, sizeof(n.name_hdr));
        });
    }
    b->done(b);
}

// An all-zero header means that the listing gave no record for this part.
bool header_found(const s3_part_node& n) {
    for (uint8_t c : n.name_hdr)
        if (c) return true;
    return false;
}

void query_parts_for_read_done(quarn_op* op) {
    quarn_req* r = waiting_req(op);
    if (!r) return;
    gateway_task* task = &r->task;
    if (int err = op_error(op)) {
        task->done(task, err);
        return;
    }
    if (r->table_damaged) {
        damaged(task, "a part record differs from its table entry");
        return;
    }
    // The walk follows table entries, not consecutive numbers, so gaps between part numbers are
    // fine. An empty part needs a record but no data object.
    for (auto it = r->parts.find(r->first_read_part); it != r->parts.end() && it->first <= r->last_read_part; ++it) {
        const s3_part_node& n = it->second;
        const bool has_data = qox_get_le32(n.name_hdr + QREC_OFF_FLAGS) & QREC_F_OBJ;
        if (!header_found(n) || (n.size > 0 && !has_data)) {
            damaged(task, "a part record is missing");
            return;
        }
    }
    task->done(task, 0);
}

void read_part_done(quarn_op* op);

// A partial read may take only some bytes of a part, and their digest could not be compared with
// an MD5 of the whole part.
bool md5_on(const quarn_req* r) {
    return (g_s3gw.params.flags & S3_GW_VALIDATE_MD5) && !(r->req_flags & QUARN_REQ_PARTIAL);
}

// Read the bytes of the current part that the range covers; false when it
// covers none (an empty part).
bool read_current_part(quarn_req* r) {
    const s3_part_node& n = r->cur_part->second;
    const auto first = static_cast<uint64_t>(r->range_start), last = static_cast<uint64_t>(r->range_end);
    if (n.size == 0) return false;
    quarn_item* it = &r->item;
    // Both range ends are inclusive. For a part at offset 100 with 50 bytes, range 120 to 200
    // gives offset 20 and size 50 - 20 = 30, while range 120 to 129 gives size 129 - 100 - 20 + 1
    // = 10. The part must overlap the range, or these unsigned differences wrap.
    it->offset = first > n.offset ? first - n.offset : 0;
    const uint64_t part_last = n.offset + n.size - 1;
    it->size = last < part_last ? last - n.offset - it->offset + 1 : n.size - it->offset;
    memcpy(it->name_hdr, n.name_hdr, sizeof(it->name_hdr));
    if (md5_on(r)) {
        // The context is allocated once and initialised again for each part, so every part gets a
        // digest of its own.
        if (!r->md5_ctx) r->md5_ctx = EVP_MD_CTX_new();
        if (!r->md5_ctx || EVP_DigestInit_ex(r->md5_ctx, EVP_md5(), nullptr) != 1) qox_alloc_failed();
    }
    read_quarn_item(r, it, read_part_done, read_buff_cb);
    return true;
}

// Read from the current part on; the step ends after the last covered part.
void read_from_current(quarn_req* r) {
    // Only parts with nothing to read are stepped over here. Once a read starts, cur_part stays on
    // that part until read_part_done advances it, so one part is read at a time.
    for (; r->cur_part != r->parts.end() && r->cur_part->first <= r->last_read_part; ++r->cur_part)
        if (read_current_part(r)) return;
    r->task.done(&r->task, 0);
}

void read_part_done(quarn_op* op) {
    quarn_req* r = waiting_req(op);
    if (!r) return;
    if (int err = op_error(op)) {
        r->task.done(&r->task, err);
        return;
    }
    ++r->cur_part;
    read_from_current(r);
}

}  // namespace

// Objects that are not multipart pass straight through this step and the next two.
int query_parts_table_info(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (!multipart(r)) {
        task->done(task, 0);
        return 0;
    }
    // The object's own name record, as its lookup found it, unless a
    // roll-forward named the record that holds the table.
    if (!r->parts_loc_saved) {
        // Saved only once, because read_current_part later overwrites item.name_hdr with part
        // headers; a repeated step would otherwise take a part's header for the table's location.
        memcpy(r->parts_table_loc, r->item.name_hdr, sizeof(r->parts_table_loc));
        r->parts_loc_saved = true;
    }
    memcpy(r->item.name_hdr, r->parts_table_loc, sizeof(r->item.name_hdr));
    query_quarn_object(r, &r->item, query_parts_table_info_done);
    return 0;
}

// Needs the item.size set by query_parts_table_info_done and reads the table from offset 0 to that
// length.
int read_parts_table(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (!multipart(r)) {
        task->done(task, 0);
        return 0;
    }
    start_parts_table_read(r);
    memcpy(r->item.name_hdr, r->parts_table_loc, sizeof(r->item.name_hdr));
    r->item.offset = 0;
    read_quarn_item(r, &r->item, read_parts_table_done, read_parts_table_buff_cb);
    return 0;
}

// Picks the first and last part that the range touches, then lists their records to check them
// against the table before any data is read.
int query_parts_for_read(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (!multipart(r) || r->object_info.meta.size == 0 || r->range_end < r->range_start) {
        task->done(task, 0);
        return 0;
    }
    const auto first = static_cast<uint64_t>(r->range_start), last = static_cast<uint64_t>(r->range_end);
    r->first_read_part = r->last_read_part = 0;
    // With three parts of 10 bytes and range 12 to 25, part 1 ends before byte 12 and is passed
    // over, and parts 2 and 3 are chosen. Offsets rise with the part number, so the first part
    // beyond the range ends the walk. Empty parts inside the range are included, so their records
    // are checked too.
    for (const auto& [number, n] : r->parts) {
        if (n.offset > last) break;
        if (n.offset + n.size > first || (n.size == 0 && n.offset >= first)) {
            if (r->first_read_part == 0) r->first_read_part = number;
            r->last_read_part = number;
        }
    }
    // Part numbers start at 1, so 0 can stand for no part found.
    if (r->first_read_part == 0) {
        damaged(task, "no part covers the range");
        return 0;
    }
    r->table_damaged = false;
    const std::string start = part_record_name(*r->bucket, *r->key, cur_upload_prefix(r), r->first_read_part);
    // The count spans the numbers, not the table entries: first part 2 and last part 5 give 4,
    // even if the table lacks 3 and 4, whose records may still be listed.
    list_part_dir(r, start, false, static_cast<uint32_t>(r->last_read_part - r->first_read_part + 1), true,
                  accept_parts_for_read, query_parts_for_read_done);
    return 0;
}

// Starts the chain of part reads, which read_part_done carries on. query_parts_for_read must have
// chosen a first part before this; its early exits choose none.
int read_multipart_object(gateway_task* task) {
    quarn_req* r = task_req(task);
    r->cur_part = r->parts.find(r->first_read_part);
    if (r->cur_part == r->parts.end()) qox_bug("first part to read %d is not in the table", r->first_read_part);
    read_from_current(r);
    return 0;
}
