// GET Bucket versions (see s3_list_versions.h).
#include "s3_list_versions.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qox/base.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "quarn_api.h"
#include "quarn_req.h"
#include "s3_bucket_query.h"
#include "s3_errors.h"
#include "s3_gw_engine.h"
#include "s3_listing_doc.h"
#include "s3_request.h"
#include "s3_tasks.h"

namespace {

// Answers a bucket's version listing as a chain of steps: read the parameters, look up the null
// version of the marker key, read the versions, send the document. Storage ops carry the request's
// id instead of its pointer, so a callback looks the request up and stops when it is gone. Pages
// collect in the request's listing; once the read has ended, entries are sorted by time within
// each key and cut to max-keys. The sort is needed because a null version is stored under the bare
// key name, ahead of the key's other versions whatever its age.
void* ctx_of(const quarn_req* r) { return reinterpret_cast<void*>(static_cast<uintptr_t>(r->gw_req_id)); }

// The failure travels through done and the error field, not through the return value, which is 0
// on success as well.
int fail_step(gateway_task* task, int row) {
    task_req(task)->error = row;
    task->done(task, 1);
    return 0;
}

std::optional<std::string> query_text(const quarn_req* r, const char* name, bool empty_is_absent) {
    const char* v = quarn_req_query(r, name);
    if (!v || (empty_is_absent && !*v)) return std::nullopt;
    return std::string(v);
}

std::string bucket_dir(const quarn_req* r) { return "/b/" + *r->bucket + "/"; }

// Stored name of one version: directory, key, a NUL, then the id as 16 hex digits, so 31 becomes
// 000000000000001F. The fixed width makes byte order equal numeric order; as ids are the bitwise
// complement of ctime_us, newer versions sort first.
std::string version_name(const std::string& dir, const std::string& key, uint64_t id) {
    char suffix[S3_VERSION_ID_TEXT];
    snprintf(suffix, sizeof suffix, "%016llX", static_cast<unsigned long long>(id));
    std::string n = dir + key;
    n += '\0';
    n += suffix;
    return n;
}

// The text an entry sorts by: a common prefix lies where its names lie,
// at its text followed by the delimiter.
std::string_view order_text(const listing_entry& e, const s3_listing* l, std::string* buf) {
    if (!e.common_prefix || !l->delimiter) return e.key;
    *buf = e.key + *l->delimiter;
    return *buf;
}

// A key the listing shows as itself (not folded into a common prefix).
bool listed_as_key(const s3_listing* l, const std::string& key) {
    // The delimiter is looked for only after the prefix: with prefix "a/" and delimiter "/", "a/b"
    // is listed as itself, while "a/b/c" has a delimiter at offset 3 and folds.
    const size_t from = l->prefix ? l->prefix->size() : 0;
    if (l->prefix && key.compare(0, from, *l->prefix) != 0) return false;
    if (l->delimiter) {
        const std::string_view d = std::string_view(*l->delimiter).substr(0, S3_LIST_DELIM_MAX);
        if (std::string_view(key).find(d, from) != std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

int parse_version_id_marker(const char* text, uint64_t* id) {
    if (strcmp(text, "null") == 0) {
        *id = 0;
        return 0;
    }
    // strtoull would skip leading blanks and accept a sign, so the first character must be a hex
    // digit; an empty marker is refused here too.
    if (!isxdigit(static_cast<unsigned char>(text[0]))) return S3_ERR_LIST_VERSION_ID;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = strtoull(text, &end, 16);
    if (errno == ERANGE) return S3_ERR_LIST_VERSION_ID;
    // A zero must be the whole text: "0" gives the null id, "0z" is refused. After a nonzero value
    // the rest is ignored, so "1Fz" gives 31.
    if (v == 0 && *end != '\0') return S3_ERR_LIST_VERSION_ID;
    *id = v;
    return 0;
}

int add_version_page(s3_listing* l, const quarn_op_buf* b, size_t dir_len) {
    const uint32_t n = b->io.size;
    for (uint32_t i = 0; i < n; i++) {
        const listing_item it = listing_page_item(b, i);
        // Only a page's last item tells whether names remain; an empty page leaves the earlier
        // answer standing.
        if (i + 1 == n) l->more_names = it.more;
        listing_entry e;
        if (int row = object_entry_from_item(it, dir_len, &e)) return row;
        e.seq = ++l->seq;
        l->versions.push_back(std::move(e));
    }
    l->is_truncated = l->more_names;
    l->entry_count += n;
    return 0;
}

void finish_version_listing(s3_listing* l) {
    auto& v = l->versions;
    // When the read stopped inside the last key it reached, that key's null
    // version belongs before the versions read only when it is newer than
    // all of them; otherwise its place is not known yet, and the next page
    // (whose marker is a version of this key) lists it.
    const bool inside = l->more_names && !v.empty() && !v.back().common_prefix;
    // Copied, because the erasing, appending and sorting below move or destroy the last entry.
    const std::string last_key = inside ? v.back().key : std::string();
    const uint64_t last_ctime = inside ? v.back().info.meta.ctime_us : 0;
    // Measured against the last version read: with times 90 and 80 read and more to come, a null
    // version of time 85 stays between them, while one of 80 or 70 is dropped. Equality is
    // included so that a null version which is itself the last entry read is dropped too.
    auto unplaced = [&](const listing_entry& e) {
        return inside && !e.common_prefix && e.version == 0 && e.key == last_key && e.info.meta.ctime_us <= last_ctime;
    };
    std::erase_if(v, unplaced);
    // The key-marker's null version, when it is older than the marker
    // version: it lies before the marker in name order, after it in time.
    if (l->marker_null && l->version_marker != 0 && l->marker_null->info.meta.ctime_us < ~l->version_marker &&
        listed_as_key(l, l->marker_null->key) && !unplaced(*l->marker_null)) {
        // The complement of the marker id is the marker's time: after a marker of time 100, a null
        // version of time 70 is added, one of 120 is not. It did not come through the listing
        // read, so prefix and delimiter had to be tested separately.
        listing_entry e = *l->marker_null;
        e.seq = ++l->seq;
        v.push_back(std::move(e));
    }
    std::string ba, bb;
    std::sort(v.begin(), v.end(), [&](const listing_entry& a, const listing_entry& b) {
        const std::string_view ka = order_text(a, l, &ba), kb = order_text(b, l, &bb);
        if (ka != kb) return ka < kb;
        if (a.info.meta.ctime_us != b.info.meta.ctime_us) return a.info.meta.ctime_us > b.info.meta.ctime_us;
        return a.seq > b.seq;
    });
    l->entry_count = static_cast<int64_t>(v.size());
    l->is_truncated = l->more_names;
    // The read asks for one entry more than max_keys: with max_keys 2 and three entries, two are
    // covered and the answer is truncated.
    if (l->entry_count > l->max_keys) {
        l->is_truncated = true;
        l->entry_count = l->max_keys;
    }
    // Comes last, as it works from the final count and order and may lower the count again.
    finish_listing_markers(l, listing_kind::versions);
}

// ---- chain ----------------------------------------------------------------------

int extract_get_bucket_object_versions_params(gateway_task* task) {
    quarn_req* r = task_req(task);
    s3_listing* l = &r->listing;
    l->key_marker = query_text(r, "key-marker", false);
    if (const char* vm = quarn_req_query(r, "version-id-marker")) {
        if (!l->key_marker) return fail_step(task, S3_ERR_LIST_VERSION_NO_KEY);
        if (int row = parse_version_id_marker(vm, &l->version_marker)) return fail_step(task, row);
        l->version_id_marker = vm;
    }
    l->prefix = query_text(r, "prefix", true);
    l->delimiter = query_text(r, "delimiter", true);
    l->max_keys_text = query_text(r, "max-keys", false);
    if (parse_listing_count(l->max_keys_text ? l->max_keys_text->c_str() : nullptr, &l->max_keys) != S3_LIST_COUNT_OK)
        return fail_step(task, S3_ERR_LIST_MAX_KEYS);
    task->done(task, 0);
    return 0;
}

int first_object_query_null_version(gateway_task* task) {
    quarn_req* r = task_req(task);
    s3_listing* l = &r->listing;
    l->marker_null.reset();
    // The lookup matters only when the listing resumes inside a key. It runs for any marker
    // version, because the null version's time decides on which side of the marker it lies.
    if (!l->version_id_marker || !l->key_marker || l->key_marker->empty() || l->max_keys == 0) {
        task->done(task, 0);
        return 0;
    }
    const std::string dir = bucket_dir(r);
    const std::string name = dir + *l->key_marker;
    if (name.size() > QUARN_ITEM_NAME_MAX) return fail_step(task, S3_ERR_KEY_TOO_LONG);
    quarn_op* op = quarn_op_alloc(g_s3gw.api, QUARN_OP_QUERY);
    if (!op) qox_alloc_failed();
    op->ctx = ctx_of(r);
    op->callback = gateway_quarn_op_complete;
    memcpy(op->payload, name.data(), name.size());
    op->args->query.name = {static_cast<uint16_t>(name.size()), static_cast<uint16_t>(dir.size()), 0, 0};
    op->args->query.flags = QUARN_QUERY_NAME;
    task->op_hook = first_object_query_null_version_done;
    r->pending_op = op;
    g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
    quarn_op_submit(op);
    return 0;
}

void first_object_query_null_version_done(quarn_op* op) {
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (!r) return;
    const quarn_blob d = op->args->query.name_data;
    listing_entry e;
    uint32_t used = 0;
    // Testing the offset first keeps the subtraction from wrapping.
    if (d.off > QUARN_OP_REPLY_SIZE || d.len > QUARN_OP_REPLY_SIZE - d.off ||
        read_object_metadata(op->reply + d.off, d.len, &e.info, nullptr, &used) != 0) {
        qox_log(1, "[%.*s] the null version of a key of bucket %s does not read", QUARN_REQ_TRACE_ID(r),
                r->bucket->c_str());
        const uint64_t id = r->gw_req_id;
        r->task.state = GW_TASK_FINISHED;
        send_error_response(r, S3_ERR_INTERNAL);
        complete_req(id);
        return;
    }
    e.key = *r->listing.key_marker;
    e.version = 0;
    format_version_id(0, e.info.version_id);
    r->listing.marker_null = std::move(e);
}

int query_object_versions(gateway_task* task) {
    quarn_req* r = task_req(task);
    s3_listing* l = &r->listing;
    l->reset_read();
    if (l->max_keys == 0) {
        task->done(task, 0);
        return 0;
    }
    listing_read rd;
    rd.dir = bucket_dir(r);
    rd.prefix_name = rd.dir + l->prefix.value_or("");
    if (l->key_marker && !l->key_marker->empty()) {
        rd.after = true;
        // Names of one key run from newest to oldest: time 100 has the suffix FFFFFFFFFFFFFF9B and
        // time 90 FFFFFFFFFFFFFFA5, so reading after the first yields the second.
        if (l->version_id_marker && l->version_marker != 0) {
            // After exactly that version: the key's older versions follow.
            rd.marker_name = version_name(rd.dir, *l->key_marker, l->version_marker);
        } else if (l->version_id_marker && l->marker_null) {
            // After the null version: the key's versions older than it.
            rd.marker_name = version_name(rd.dir, *l->key_marker, ~l->marker_null->info.meta.ctime_us);
        } else {
            // Also reached when the marker is "null" but the lookup found no such version; the
            // whole key is then passed over.
            rd.marker_name = rd.dir + *l->key_marker;
            rd.skip_versions = true;
        }
    } else if (!l->prefix) {
        rd.marker_name = rd.dir;
        rd.after = true;
    }
    rd.check_dir = true;
    rd.limit = static_cast<uint32_t>(l->max_keys) + 1;
    rd.page_cb = accept_object_versions;
    l->versions.reserve(rd.limit);
    if (int row = start_listing_read(r, rd, query_object_versions_done)) return fail_step(task, row);
    return 0;
}

void accept_object_versions(quarn_op_buf* b) {
    quarn_op* op = quarn_op_from_buff(b);
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    // Pages for a vanished request, a replaced op or a damaged listing are dropped, but the buffer
    // is still handed back below. The length covers "/b/", the bucket name and "/": 10 for a name
    // of six letters.
    if (r && r->pending_op == op && !r->listing.damaged &&
        add_version_page(&r->listing, b, 4 + r->bucket->size()) != 0) {
        qox_log(1, "[%.*s] a listed record of bucket %s does not read", QUARN_REQ_TRACE_ID(r), r->bucket->c_str());
        // Makes later pages be ignored and the error callback leave the error set here alone.
        r->listing.damaged = true;
        r->error = S3_ERR_INTERNAL;
        quarn_op_cancel(op);
    }
    b->done(b);
}

void query_object_versions_done(quarn_op* op) {
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (!r) return;
    finish_version_listing(&r->listing);
}

int send_get_bucket_object_versions_headers(gateway_task* task) {
    quarn_req* r = task_req(task);
    // With max_keys 0 no read was started, so no completion has finished the listing.
    if (r->listing.max_keys == 0) finish_version_listing(&r->listing);
    return send_listing_response(task, write_listing_result(&r->listing, listing_kind::versions, *r->bucket));
}

int32_t get_bucket_object_versions_error_cb(gateway_task* task, int32_t err) {
    quarn_req* r = task_req(task);
    const gateway_task_step_fn step = task->chain[task->index];
    if (r->listing.damaged) return err;
    // A key without a null version is no failure: the chain goes on with marker_null empty.
    if (err == static_cast<int32_t>(QOX_ERR_NOT_FOUND) && step == first_object_query_null_version) return 0;
    if (err == static_cast<int32_t>(QOX_ERR_NO_DIR)) {
        r->error = S3_ERR_NO_SUCH_BUCKET;
        return err;
    }
    if (err == static_cast<int32_t>(QOX_ERR_DIR_VERSION)) {
        // The bucket was deleted and made again, or its record rewritten,
        // since it was read: read it again and list from the start.
        r->state_flags &= static_cast<uint8_t>(~QUARN_STATE_BUCKET_CACHED);
        // Only the listing step starts over; elsewhere the error stands, with the cached bucket
        // record already given up.
        if (step != query_object_versions) return err;
        r->listing.reset_read();
        rerun_from_bucket_query(task);
        return 0;
    }
    if (err == static_cast<int32_t>(QOX_ERR_NOT_FOUND) && (step == query_bucket || step == query_object_versions))
        r->error = S3_ERR_NO_SUCH_BUCKET;
    return err;
}
