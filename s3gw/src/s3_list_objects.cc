// GET Bucket and the listing pieces shared with the version and upload
// listings (see s3_list_objects.h).
#include "s3_list_objects.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "qox/base.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "quarn_api.h"
#include "quarn_api_msg.h"
#include "quarn_req.h"
#include "s3_bucket_query.h"
#include "s3_errors.h"
#include "s3_get_service.h"
#include "s3_listing_doc.h"
#include "s3_gw_engine.h"
#include "s3_list_uploads.h"
#include "s3_request.h"
#include "s3_tasks.h"

namespace {

// Bits of an item's flags word, read by listing_page_item. The second matters only on a page's
// last item, where it says that more names follow.
constexpr uint64_t kItemCommonPrefix = 0x1000;
constexpr uint64_t kItemMore = QRD_ITEM_LAST;
// Where the marker name lies in the op's payload (the prefix name is at 0).
constexpr uint32_t kMarkerOff = 2048;
// Keeps a prefix name of full length from running into the marker name, and the marker name from
// running past the payload.
static_assert(kMarkerOff >= QUARN_ITEM_NAME_MAX && kMarkerOff + QUARN_ITEM_NAME_MAX <= QUARN_OP_PAYLOAD_SIZE);

void* ctx_of(const quarn_req* r) { return reinterpret_cast<void*>(static_cast<uintptr_t>(r->gw_req_id)); }

}  // namespace

// ---- shared pieces ------------------------------------------------------------

s3_list_count_result parse_listing_count(const char* text, int32_t* out) {
    // An absent or empty count means the maximum, so "max-keys=" acts like no parameter at all.
    if (!text || !*text) {
        *out = S3_LIST_MAX_KEYS;
        return S3_LIST_COUNT_OK;
    }
    // strtoll sets errno only on failure, so an old ERANGE would otherwise be taken for an
    // overflow of this number.
    errno = 0;
    char* end = nullptr;
    // Base 0 also takes hexadecimal and octal: "0x10" is 16 and "010" is 8.
    const long long v = strtoll(text, &end, 0);
    if (errno == ERANGE) return S3_LIST_COUNT_BAD;
    if (v == 0 && (end == text || *end != '\0')) return S3_LIST_COUNT_BAD;
    // Checked in 64 bits: a count is never narrowed before it is judged.
    if (v < 0) return S3_LIST_COUNT_NEGATIVE;
    *out = v > S3_LIST_MAX_KEYS ? S3_LIST_MAX_KEYS : static_cast<int32_t>(v);
    return S3_LIST_COUNT_OK;
}

// Formats seconds since the epoch as UTC with the milliseconds fixed at 000. A time gmtime_r
// cannot convert gives the epoch itself.
std::string listing_time(int64_t seconds) {
    char when[64];
    struct tm tm = {};
    const time_t t = static_cast<time_t>(seconds);
    if (!gmtime_r(&t, &tm)) return "1970-01-01T00:00:00.000Z";
    strftime(when, sizeof when, "%Y-%m-%dT%T.000Z", &tm);
    return when;
}

// Decodes item i of a page. io.off holds the address of the item table, while name and data
// offsets count from b->data. The result only points into the buffer, so whatever must outlive
// b->done has to be copied.
listing_item listing_page_item(const quarn_op_buf* b, uint32_t i) {
    const auto* items = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(b->io.off));
    const uint8_t* it = items + uint64_t{QRD_ITEM_SIZE} * i;
    listing_item out;
    out.name = std::string_view(reinterpret_cast<const char*>(b->data) + qox_get_le32(it + QRD_ITEM_OFF_NAME_OFF),
                                qox_get_le32(it + QRD_ITEM_OFF_NAME_LEN));
    out.data_len = qox_get_le32(it + QRD_ITEM_OFF_DATA_LEN);
    // An item without data gets a null pointer, which the callers test before they read metadata.
    out.data = out.data_len ? b->data + qox_get_le32(it + QRD_ITEM_OFF_DATA_OFF) : nullptr;
    out.name_flags = qox_get_le32(it + QREC_OFF_FLAGS);
    const uint64_t flags = qox_get_le64(it + QRD_ITEM_OFF_FLAGS);
    out.common_prefix = flags & kItemCommonPrefix;
    out.more = flags & kItemMore;
    return out;
}

// Turns an item into a listing entry, or returns an error row. With directory "/b/pics/" (8
// bytes), the common prefix "/b/pics/a/" becomes the key "a/" and carries no metadata. Keys are
// copied, since the item's name lies in the page buffer.
int object_entry_from_item(const listing_item& it, size_t dir_len, listing_entry* e) {
    // substr throws when its start lies beyond the end, so a name shorter than its directory is
    // refused first.
    if (it.name.size() < dir_len) return S3_ERR_INTERNAL;
    if (it.common_prefix) {
        e->common_prefix = true;
        e->key.assign(it.name.substr(dir_len));
        return 0;
    }
    std::string_view key;
    uint64_t version = 0;
    if (!split_object_name(it.name.data(), it.name.size(), dir_len, it.name_flags, &key, &version))
        return S3_ERR_INTERNAL;
    uint32_t used = 0;
    if (!it.data || read_object_metadata(it.data, it.data_len, &e->info, nullptr, &used) != 0) return S3_ERR_INTERNAL;
    e->key.assign(key);
    e->version = version;
    format_version_id(version, e->info.version_id);
    return 0;
}

// Appends one page of results and folds a key's null version and its newest version into one
// entry. An error can leave the page partly filled; accept_objects then marks the listing damaged.
int add_object_page(s3_listing* l, const quarn_op_buf* b, size_t dir_len) {
    const uint32_t n = b->io.size;
    l->pages.emplace_back();
    std::vector<listing_entry>& page = l->pages.back();
    page.reserve(n);
    for (uint32_t i = 0; i < n; i++) {
        const listing_item it = listing_page_item(b, i);
        // Read before any entry is merged away, so the flag counts even when the last item adds no
        // entry.
        if (i + 1 == n) l->more_names = it.more;
        listing_entry e;
        if (int row = object_entry_from_item(it, dir_len, &e)) return row;
        // The entry before this one: on this page, or the last of the
        // previous page (a key's null version and its newest version can
        // arrive on two pages).
        listing_entry* prev = nullptr;
        if (!page.empty())
            prev = &page.back();
        else if (l->pages.size() >= 2)
            prev = &l->pages[l->pages.size() - 2].back();
        if (prev && !prev->common_prefix && !e.common_prefix && prev->version == 0 && e.version != 0 &&
            prev->key == e.key) {
            // The later ctime wins and a tie keeps the null version. With a null version at 500, a
            // version at 900 replaces it and one at 400 is dropped. Either way the key stays a
            // single entry, in the place of the first.
            if (e.info.meta.ctime_us > prev->info.meta.ctime_us) *prev = std::move(e);
            continue;
        }
        page.push_back(std::move(e));
    }
    l->is_truncated = l->more_names;
    l->entry_count += static_cast<int64_t>(page.size());
    // A page whose only item was merged into the previous one is empty. Dropping it keeps back()
    // on the previous page valid for the next call.
    if (page.empty()) l->pages.pop_back();
    return 0;
}

// Finds the n-th entry, counted from 1 across all pages. With pages of 3 and 2 entries, n = 4
// leaves 1 after the first page and gives the first entry of the second. Out-of-range numbers give
// null.
const listing_entry* listing_entry_at(const s3_listing* l, int64_t n) {
    if (n <= 0) return nullptr;
    for (const auto& page : l->pages) {
        if (n <= static_cast<int64_t>(page.size())) return &page[static_cast<size_t>(n - 1)];
        n -= static_cast<int64_t>(page.size());
    }
    return nullptr;
}

void finish_object_listing(s3_listing* l) {
    // query_objects reads one name too many. With max_keys 100, 101 entries are cut to 100 and
    // marked truncated. The surplus entry stays in pages, so readers must go by entry_count. If a
    // merge left just 100, is_truncated keeps the value from more_names.
    if (l->entry_count > l->max_keys) {
        l->is_truncated = true;
        l->entry_count = l->max_keys;
    }
    // Whenever the answer is cut, it says where to go on: a page whose
    // entries are all delete markers lists no key a client could go on from.
    finish_listing_markers(l, listing_kind::objects);
}

// Builds and submits one directory read. It returns 0 once the op is under way, or an error row
// before anything is allocated, in which case the caller must end the step itself. Pages go to
// rd.page_cb, and hook is stored as the task's op_hook.
int start_listing_read(quarn_req* r, const listing_read& rd, void (*hook)(quarn_op* op)) {
    if (rd.prefix_name.size() > QUARN_ITEM_NAME_MAX || (rd.marker_name && rd.marker_name->size() > QUARN_ITEM_NAME_MAX))
        return S3_ERR_KEY_TOO_LONG;
    quarn_op* op = quarn_op_alloc(g_s3gw.api, QUARN_OP_RDDIR);
    if (!op) qox_alloc_failed();
    op->ctx = ctx_of(r);
    op->callback = gateway_quarn_op_complete;
    quarn_rddir_args* a = &op->args->rddir;
    const auto dir_len = static_cast<uint16_t>(rd.dir.size());
    memcpy(op->payload, rd.prefix_name.data(), rd.prefix_name.size());
    a->prefix = {0, static_cast<uint32_t>(rd.prefix_name.size())};
    uint8_t flags = QUARN_RDDIR_PREFIX | QUARN_RDDIR_DATA;
    if (rd.marker_name) {
        memcpy(op->payload + kMarkerOff, rd.marker_name->data(), rd.marker_name->size());
        a->marker = {static_cast<uint16_t>(rd.marker_name->size()), dir_len, kMarkerOff};
        if (rd.after) flags |= QUARN_RDDIR_AFTER;
        if (rd.skip_versions) flags |= QUARN_RDDIR_SKIP_VERSIONS;
    } else {
        a->marker = {0, dir_len, 0};
    }
    // The field has a fixed size: a shorter delimiter is padded with zeros and a longer one is cut
    // to S3_LIST_DELIM_MAX.
    memset(a->delim, 0, sizeof a->delim);
    if (r->listing.delimiter) {
        memcpy(a->delim, r->listing.delimiter->data(), std::min(r->listing.delimiter->size(), S3_LIST_DELIM_MAX));
        flags |= QUARN_RDDIR_DELIM;
    }
    if (rd.one_version) flags |= QUARN_RDDIR_ONE_VERSION;
    // Ties the read to the bucket version the request already holds. A mismatch arrives as
    // QOX_ERR_DIR_VERSION, which get_bucket_error_cb handles.
    if (rd.check_dir) {
        qox_put_le64(a->dir_ver, r->bucket_instance_version[0]);
        qox_put_le64(a->dir_ver + 8, r->bucket_instance_version[1]);
        flags |= QUARN_RDDIR_CHK_DIR;
    }
    a->flags = flags;
    a->max_items = rd.limit;
    a->page_cb = rd.page_cb;
    // Hook and pending_op must be in place before the submit, because accept_objects ignores pages
    // whose op is not the request's pending one.
    r->task.op_hook = hook;
    r->pending_op = op;
    g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
    quarn_op_submit(op);
    return 0;
}

// Writes headers and document as one response and ends the step. The write results are combined in
// rc, so a failure in any of them reaches flush_response.
int send_listing_response(gateway_task* task, const std::string& doc) {
    quarn_req* r = task_req(task);
    qox_fcgi_writer w;
    // The additional 1024 bytes leave room for the headers in front of the document.
    if (qox_fcgi_init_writer(&w, static_cast<uint32_t>(doc.size() + 1024)) != 0) qox_alloc_failed();
    int rc = qox_fcgi_puts(&w, "Status: 200 OK\r\nContent-Type: application/xml\r\n");
    rc |= send_common_response_headers(r, &w);
    rc |= qox_fcgi_puts(&w, "Connection: close\r\n\r\n");
    rc |= qox_fcgi_write(&w, doc.data(), doc.size());
    flush_response(r, &w, rc);
    task->done(task, 0);
    return 0;
}

// ---- GET Bucket ---------------------------------------------------------------

namespace {

// With empty_is_absent, "prefix=" gives no value; without it, the same text gives an empty string.
std::optional<std::string> query_text(const quarn_req* r, const char* name, bool empty_is_absent) {
    const char* v = quarn_req_query(r, name);
    if (!v || (empty_is_absent && !*v)) return std::nullopt;
    return std::string(v);
}

// Ends the step as failed with the given error row. The 0 is only the step function's return
// value; the failure travels through done.
int fail_step(gateway_task* task, int row) {
    task_req(task)->error = row;
    task->done(task, 1);
    return 0;
}

// The length is always 4 plus that of the bucket name, which accept_objects relies on when it
// strips the directory.
std::string bucket_dir(const quarn_req* r) { return "/b/" + *r->bucket + "/"; }

}  // namespace

int extract_get_bucket_params(gateway_task* task) {
    quarn_req* r = task_req(task);
    s3_listing* l = &r->listing;
    l->key_marker = query_text(r, "marker", false);
    // An empty prefix is no prefix: with one, the bucket's own record would
    // be listed as the key "".
    l->prefix = query_text(r, "prefix", true);
    l->delimiter = query_text(r, "delimiter", true);
    l->max_keys_text = query_text(r, "max-keys", false);
    // Negative and unreadable counts get the same error here, unlike in the uploads listing.
    if (parse_listing_count(l->max_keys_text ? l->max_keys_text->c_str() : nullptr, &l->max_keys) != S3_LIST_COUNT_OK)
        return fail_step(task, S3_ERR_LIST_MAX_KEYS);
    task->done(task, 0);
    return 0;
}

int query_objects(gateway_task* task) {
    quarn_req* r = task_req(task);
    s3_listing* l = &r->listing;
    // The step can run again after a bucket version mismatch, so entries of an earlier read must
    // go first.
    l->reset_read();
    // Nothing is read for zero keys, and the step ends at once with an empty listing.
    if (l->max_keys == 0) {
        task->done(task, 0);
        return 0;
    }
    listing_read rd;
    rd.dir = bucket_dir(r);
    rd.prefix_name = rd.dir + l->prefix.value_or("");
    // A client's marker continues after that key and its versions. Without a marker or prefix,
    // reading starts after the directory name itself. A prefix alone needs no marker, because the
    // bucket's own record is shorter than any name with that prefix.
    if (l->key_marker && !l->key_marker->empty()) {
        rd.marker_name = rd.dir + *l->key_marker;
        rd.after = true;
        rd.skip_versions = true;
    } else if (!l->prefix) {
        // Not the bucket's own record.
        rd.marker_name = rd.dir;
        rd.after = true;
    }
    rd.one_version = true;
    rd.check_dir = true;
    // One name more than the answer holds: a key whose null version ends
    // the answer is judged together with its newest version.
    rd.limit = static_cast<uint32_t>(l->max_keys) + 1;
    rd.page_cb = accept_objects;
    if (int row = start_listing_read(r, rd, query_objects_done)) return fail_step(task, row);
    return 0;
}

// Takes one page for either an object or an upload listing. Pages are passed over when the request
// is gone, has moved on to another op, or has already met a damaged record.
void accept_objects(quarn_op_buf* b) {
    quarn_op* op = quarn_op_from_buff(b);
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (r && r->pending_op == op && !r->listing.damaged) {
        // The directory lengths follow from the names: "/m/" and "/u/" add 6 bytes to the bucket
        // name, "/b/" and "/" add 4.
        const int rc = r->task.type == S3_LIST_UPLOADS_TYPE
                           ? add_upload_page(&r->listing, b, 6 + r->bucket->size())
                           : add_object_page(&r->listing, b, 4 + r->bucket->size());
        if (rc != 0) {
            // A record that does not read is never listed: the answer is 500.
            qox_log(1, "[%.*s] a listed record of bucket %s does not read", QUARN_REQ_TRACE_ID(r), r->bucket->c_str());
            // Set along with the error so that get_bucket_error_cb leaves the 500 alone when the
            // cancelled op ends.
            r->listing.damaged = true;
            r->error = S3_ERR_INTERNAL;
            quarn_op_cancel(op);
        }
    }
    // Reached on every path, ignored pages included. The buffer must not be touched after this
    // call.
    b->done(b);
}

// Stored as the read's hook by query_objects; it trims the collected entries and sets the markers
// before the answer is written.
void query_objects_done(quarn_op* op) {
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (!r) return;
    finish_object_listing(&r->listing);
}

int send_get_bucket_headers(gateway_task* task) {
    quarn_req* r = task_req(task);
    return send_listing_response(task, write_listing_result(&r->listing, listing_kind::objects, *r->bucket));
}

// Translates storage errors into S3 errors. Returning err lets the failure stand, while 0 is
// returned after the chain has been sent back to the bucket query.
int32_t get_bucket_error_cb(gateway_task* task, int32_t err) {
    quarn_req* r = task_req(task);
    const gateway_task_step_fn step = task->chain[task->index];
    if (r->listing.damaged) return err;
    if (err == static_cast<int32_t>(QOX_ERR_NO_DIR)) {
        r->error = S3_ERR_NO_SUCH_BUCKET;
        return err;
    }
    if (err == static_cast<int32_t>(QOX_ERR_DIR_VERSION)) {
        // The bucket was deleted and made again, or its record rewritten,
        // since it was read: read it again and list from the start.
        r->state_flags &= static_cast<uint8_t>(~QUARN_STATE_BUCKET_CACHED);
        if (step != query_objects) return err;
        r->listing.reset_read();
        rerun_from_bucket_query(task);
        return 0;
    }
    // "Not found" means a missing bucket only in these steps; elsewhere the error already set is
    // kept.
    if (err == static_cast<int32_t>(QOX_ERR_NOT_FOUND) && (step == query_bucket || step == query_objects || step == query_uploads))
        r->error = S3_ERR_NO_SUCH_BUCKET;
    return err;
}
