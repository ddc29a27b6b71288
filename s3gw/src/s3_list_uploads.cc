// GET Bucket uploads (see s3_list_uploads.h).
#include "s3_list_uploads.h"

#include <cstring>

#include "qox/log.h"
#include "quarn_api.h"
#include "quarn_req.h"
#include "s3_errors.h"
#include "s3_listing_doc.h"
#include "s3_request.h"
#include "s3_tasks.h"
#include "s3_util.h"

namespace {

int fail_step(gateway_task* task, int row) {
    task_req(task)->error = row;
    task->done(task, 1);
    return 0;
}

// An empty value stays distinct from an absent one here; the caller drops an empty delimiter
// itself.
std::optional<std::string> query_text(const quarn_req* r, const char* name) {
    const char* v = quarn_req_query(r, name);
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace

// Appends one page of uploads, whose names are directory, key and 16 id characters run together.
// For bucket "pics" the directory "/m/pics/u/" has 10 bytes, so a 31-byte name holds a key of 31 -
// 10 - 16 = 5 bytes. Each upload stays its own entry, even when several share a key.
int add_upload_page(s3_listing* l, const quarn_op_buf* b, size_t dir_len) {
    const uint32_t n = b->io.size;
    l->pages.emplace_back();
    std::vector<listing_entry>& page = l->pages.back();
    page.reserve(n);
    for (uint32_t i = 0; i < n; i++) {
        const listing_item it = listing_page_item(b, i);
        // Must come before the skip below, or a page ending in the directory's own record would
        // lose the flag.
        if (i + 1 == n) l->more_names = it.more;
        listing_entry e;
        if (it.name.size() < dir_len) return S3_ERR_INTERNAL;
        if (it.name.size() == dir_len) continue;   // the directory's own record
        if (it.common_prefix) {
            e.common_prefix = true;
            e.key.assign(it.name.substr(dir_len));
            page.push_back(std::move(e));
            continue;
        }
        // A key of at least one byte, then the 16 characters of the id.
        if (it.name.size() <= dir_len + S3_UPLOAD_PREFIX_LEN) return S3_ERR_INTERNAL;
        uint32_t used = 0;
        if (!it.data || read_object_metadata(it.data, it.data_len, &e.info, nullptr, &used) != 0)
            return S3_ERR_INTERNAL;
        e.key.assign(it.name.substr(dir_len, it.name.size() - dir_len - S3_UPLOAD_PREFIX_LEN));
        const std::string id16(it.name.substr(it.name.size() - S3_UPLOAD_PREFIX_LEN));
        char id[S3_UPLOAD_ID_LEN + 1];
        // The name holds only the first part of the id, so the full one is generated again from
        // the key and those 16 characters.
        generate_upload_id(e.key.c_str(), id16.c_str(), id);
        // Copies the id's characters without the terminator that the local buffer has room for.
        memcpy(e.info.meta.upload_id, id, S3_UPLOAD_ID_LEN);
        page.push_back(std::move(e));
    }
    l->is_truncated = l->more_names;
    l->entry_count += static_cast<int64_t>(page.size());
    if (page.empty()) l->pages.pop_back();
    return 0;
}

void finish_upload_listing(s3_listing* l) {
    // The count must be cut before the markers are set, since both belong to the same answer.
    if (l->entry_count > l->max_keys) {
        l->is_truncated = true;
        l->entry_count = l->max_keys;
    }
    finish_listing_markers(l, listing_kind::uploads);
}

int extract_list_uploads_params(gateway_task* task) {
    quarn_req* r = task_req(task);
    s3_listing* l = &r->listing;
    l->key_marker = query_text(r, "key-marker");
    // An upload id marker only has meaning together with a key marker, so it is not even read
    // without one.
    if (l->key_marker) l->upload_id_marker = query_text(r, "upload-id-marker");
    l->prefix = query_text(r, "prefix");
    l->delimiter = query_text(r, "delimiter");
    if (l->delimiter && l->delimiter->empty()) l->delimiter.reset();
    l->max_keys_text = query_text(r, "max-uploads");
    switch (parse_listing_count(l->max_keys_text ? l->max_keys_text->c_str() : nullptr, &l->max_keys)) {
    case S3_LIST_COUNT_OK: break;
    // A negative count has its own error here, which is why parse_listing_count reports it apart
    // from unreadable text.
    case S3_LIST_COUNT_NEGATIVE: return fail_step(task, S3_ERR_LIST_MAX_UPLOADS_RANGE);
    default: return fail_step(task, S3_ERR_LIST_MAX_UPLOADS);
    }
    task->done(task, 0);
    return 0;
}

// Lists the bucket's uploads through the same read and page callback as query_objects, but without
// the bucket version check.
int query_uploads(gateway_task* task) {
    quarn_req* r = task_req(task);
    s3_listing* l = &r->listing;
    l->reset_read();
    if (l->max_keys == 0) {
        task->done(task, 0);
        return 0;
    }
    listing_read rd;
    rd.dir = "/m/" + *r->bucket + "/u/";
    rd.prefix_name = rd.dir + l->prefix.value_or("");
    if (l->key_marker && !l->key_marker->empty()) {
        // Stored names end in the first S3_UPLOAD_PREFIX_LEN characters of the id, so the client's
        // full id is cut to that length to match. Without an id marker the name ends with the key.
        rd.marker_name = rd.dir + *l->key_marker + l->upload_id_marker.value_or("").substr(0, S3_UPLOAD_PREFIX_LEN);
        rd.after = true;
    }
    // No additional name is needed, as uploads are not merged the way object versions are.
    rd.limit = static_cast<uint32_t>(l->max_keys);
    rd.page_cb = accept_objects;
    if (int row = start_listing_read(r, rd, query_uploads_done)) return fail_step(task, row);
    return 0;
}

// Completes the listing as the read's hook; a request that no longer exists is left alone.
void query_uploads_done(quarn_op* op) {
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (!r) return;
    finish_upload_listing(&r->listing);
}

int send_list_uploads_headers(gateway_task* task) {
    quarn_req* r = task_req(task);
    return send_listing_response(task, write_listing_result(&r->listing, listing_kind::uploads, *r->bucket));
}
