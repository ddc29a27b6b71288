// The listing documents and their markers (see s3_listing_doc.h).
#include "s3_listing_doc.h"

#include <cstring>
#include <span>

#include "qox/log.h"
#include "s3_get_service.h"
#include "s3_util.h"
#include "s3_xml_text.h"

namespace {

// Turns a finished listing into its XML answer and works out the markers from which the next page
// goes on. The kinds of listing share one writer: a table gives each its root element, its head
// rows and the function that writes one entry. finish_listing_markers has to run before
// write_listing_result, because it sets the markers the head shows and may lower the number of
// entries covered. Both read entries by position through covered_at and pass over those whose text
// XML cannot carry.
constexpr char kNamespace[] = "http://s3.amazonaws.com/doc/2006-03-01/";

// The entry at position `n` (1-based) of the answer, or null.
const listing_entry* covered_at(const s3_listing* l, int64_t n) {
    // A filled versions vector takes precedence; otherwise listing_entry_at supplies the entry.
    // Callers treat null as a bug, since entry_count must not run past the entries.
    if (!l->versions.empty())
        return n > 0 && n <= static_cast<int64_t>(l->versions.size()) ? &l->versions[static_cast<size_t>(n - 1)]
                                                                       : nullptr;
    return listing_entry_at(l, n);
}

// Each entry the answer covers, in order.
template <typename F>
void for_covered(const s3_listing* l, F f) {
    // Runs to entry_count, not to the last entry held: a listing can hold more than its answer
    // covers.
    for (int64_t i = 1; i <= l->entry_count; i++) {
        const listing_entry* e = covered_at(l, i);
        if (!e) qox_bug("listing position %lld outside its entries", static_cast<long long>(i));
        f(*e);
    }
}

// What an entry shows and sorts by: a common prefix is its text and the
// delimiter.
std::string shown_text(const listing_entry& e, const s3_listing* l) {
    if (e.common_prefix && l->delimiter) return e.key + *l->delimiter;
    return e.key;
}

std::string_view upload_id_of(const listing_entry& e) {
    // The length is bounded, so an id that fills all S3_UPLOAD_ID_LEN bytes needs no terminator.
    // The view borrows from the entry.
    return std::string_view(e.info.meta.upload_id, strnlen(e.info.meta.upload_id, S3_UPLOAD_ID_LEN));
}

void element(std::string* out, const char* name, std::string_view text) {
    *out += '<';
    *out += name;
    *out += '>';
    // Only the text is escaped; the element name goes out unchanged and must already be a valid
    // XML name.
    xml_escape_append(out, text);
    *out += "</";
    *out += name;
    *out += '>';
}

// ---- head ---------------------------------------------------------------------

enum class head_text {
    bucket,
    prefix,
    key_marker,
    version_id_marker,
    upload_id_marker,
    next_key_marker,
    next_version_id_marker,
    next_upload_id_marker,
    count,
    delimiter,
    truncated,
};

struct head_row {
    const char* element;  // element name
    head_text text;       // what it carries
    bool only_when_set;   // left out when the text is absent (else written empty)
};

// Rows are written in table order, so moving a row moves its element in the answer.
constexpr head_row kObjectsHead[] = {
    {"Name", head_text::bucket, false},
    {"Prefix", head_text::prefix, false},
    {"Marker", head_text::key_marker, false},
    {"MaxKeys", head_text::count, false},
    {"Delimiter", head_text::delimiter, true},
    {"IsTruncated", head_text::truncated, false},
    {"NextMarker", head_text::next_key_marker, true},
};
constexpr head_row kVersionsHead[] = {
    {"Name", head_text::bucket, false},
    {"Prefix", head_text::prefix, false},
    {"KeyMarker", head_text::key_marker, false},
    {"VersionIdMarker", head_text::version_id_marker, false},
    {"NextKeyMarker", head_text::next_key_marker, true},
    {"NextVersionIdMarker", head_text::next_version_id_marker, true},
    {"MaxKeys", head_text::count, false},
    {"Delimiter", head_text::delimiter, true},
    {"IsTruncated", head_text::truncated, false},
};
// Unlike in the other two heads, an absent prefix is left out here instead of written empty.
constexpr head_row kUploadsHead[] = {
    {"Bucket", head_text::bucket, false},
    {"KeyMarker", head_text::key_marker, false},
    {"UploadIdMarker", head_text::upload_id_marker, false},
    {"NextKeyMarker", head_text::next_key_marker, true},
    {"NextUploadIdMarker", head_text::next_upload_id_marker, true},
    {"MaxUploads", head_text::count, false},
    {"Prefix", head_text::prefix, true},
    {"Delimiter", head_text::delimiter, true},
    {"IsTruncated", head_text::truncated, false},
};

// An absent value makes the writer leave the element out or write it empty, as the row says. A
// marker received as empty text still counts as present.
std::optional<std::string> head_value(const s3_listing* l, head_text t, std::string_view bucket) {
    switch (t) {
    case head_text::bucket: return std::string(bucket);
    case head_text::prefix: return l->prefix;
    case head_text::key_marker: return l->key_marker;
    case head_text::version_id_marker: return l->version_id_marker;
    case head_text::upload_id_marker: return l->upload_id_marker;
    case head_text::next_key_marker: return l->next_key_marker;
    case head_text::next_version_id_marker: return l->next_version_id_marker;
    case head_text::next_upload_id_marker: return l->next_upload_id_marker;
    case head_text::count:
        // The parameter as received, else the default.
        if (l->max_keys_text && !l->max_keys_text->empty()) return l->max_keys_text;
        return std::to_string(S3_LIST_MAX_KEYS);
    case head_text::delimiter: return l->delimiter;
    case head_text::truncated: return std::string(l->is_truncated ? "true" : "false");
    }
    return std::nullopt;
}

// ---- entries ------------------------------------------------------------------

void write_owner(std::string* out, const s3_object_info& info) {
    *out += "<ID>";
    out->append(info.owner_hex, strnlen(info.owner_hex, 16));
    *out += "</ID><DisplayName>";
    xml_escape_append(out, std::string_view(info.meta.owner_name, s3_display_name_len(info.meta.owner_name)));
    *out += "</DisplayName>";
}

void write_etag_and_size(std::string* out, const s3_object_info& info) {
    *out += "<ETag>&quot;";
    xml_escape_append(out, std::string_view(info.meta.etag, strnlen(info.meta.etag, sizeof info.meta.etag)));
    *out += "&quot;</ETag><Size>" + std::to_string(info.meta.size) + "</Size>";
}

// What writing one entry may look at besides the entry.
struct entry_state {
    const s3_listing* l;
    // Points into the listing's entries, which must stay in place while the document is written.
    const std::string* prev_key = nullptr;   // the key of the entry before (versions)
};

void write_object_entry(std::string* out, const listing_entry& e, entry_state*) {
    // A delete marker writes nothing but still counts as covered, so an answer can show fewer keys
    // than entry_count.
    if (e.info.meta.flags & S3_OBJ_DELETE_MARKER) return;
    *out += "<Contents>";
    element(out, "Key", e.key);
    *out += "<LastModified>" + listing_time(e.info.meta.mtime) + "</LastModified>";
    write_etag_and_size(out, e.info);
    *out += "<StorageClass>STANDARD</StorageClass><Owner>";
    write_owner(out, e.info);
    *out += "</Owner></Contents>";
}

// For entries a, a, b the first a and b are marked latest. When the request resumed inside a with
// a version-id-marker, no version of a is, since the page starts after the marker version.
void write_version_entry(std::string* out, const listing_entry& e, entry_state* st) {
    const s3_listing* l = st->l;
    // The first version of a key is its latest, except for the key an
    // answer goes on with after a version-id-marker.
    const bool latest = (!st->prev_key || *st->prev_key != e.key) &&
                        !(l->version_id_marker && l->key_marker && *l->key_marker == e.key);
    const bool marker = e.info.meta.flags & S3_OBJ_DELETE_MARKER;
    *out += marker ? "<DeleteMarker>" : "<Version>";
    element(out, "Key", e.key);
    element(out, "VersionId", e.info.version_id);
    *out += latest ? "<IsLatest>true</IsLatest>" : "<IsLatest>false</IsLatest>";
    *out += "<LastModified>" + listing_time(e.info.meta.mtime) + "</LastModified>";
    // A delete marker's element carries no ETag, size or storage class, so it ends with the owner.
    if (marker) {
        *out += "<Owner>";
        write_owner(out, e.info);
        *out += "</Owner></DeleteMarker>";
        return;
    }
    write_etag_and_size(out, e.info);
    *out += "<Owner>";
    write_owner(out, e.info);
    *out += "</Owner><StorageClass>STANDARD</StorageClass></Version>";
}

void write_upload_entry(std::string* out, const listing_entry& e, entry_state*) {
    *out += "<Upload>";
    element(out, "Key", e.key);
    element(out, "UploadId", upload_id_of(e));
    *out += "<Initiator>";
    write_owner(out, e.info);
    *out += "</Initiator><StorageClass>STANDARD</StorageClass><Initiated>" + listing_time(e.info.meta.mtime) +
            "</Initiated></Upload>";
}

struct kind_row {
    listing_kind kind;
    const char* root;                                          // document element
    std::span<const head_row> head;
    // Called only for entries whose key XML can carry, so the functions need no such test of their
    // own.
    void (*entry)(std::string*, const listing_entry&, entry_state*);   // one covered entry (not a prefix)
};

// A new listing_kind needs a row here, or kind_of stops with a bug report.
constexpr kind_row kKinds[] = {
    {listing_kind::objects, "ListBucketResult", kObjectsHead, write_object_entry},
    {listing_kind::versions, "ListVersionsResult", kVersionsHead, write_version_entry},
    {listing_kind::uploads, "ListMultipartUploadsResult", kUploadsHead, write_upload_entry},
};

const kind_row& kind_of(listing_kind k) {
    for (const kind_row& row : kKinds)
        if (row.kind == k) return row;
    qox_bug("listing kind %d without a row", static_cast<int>(k));
}

}  // namespace

void finish_listing_markers(s3_listing* l, listing_kind kind) {
    // Cleared before the early return, so an answer that is not truncated carries no marker from
    // an earlier call.
    l->next_key_marker.reset();
    l->next_version_id_marker.reset();
    l->next_upload_id_marker.reset();
    if (!l->is_truncated || l->entry_count <= 0) return;
    // The last covered entry the document can show; the answer ends there.
    for (int64_t n = l->entry_count; n > 0; n--) {
        const listing_entry* e = covered_at(l, n);
        if (!e) qox_bug("listing position %lld outside its entries", static_cast<long long>(n));
        std::string text = shown_text(*e, l);
        if (!xml_text_carriable(text)) continue;
        // The answer is shortened to the entry the marker names. If entries 1 and 2 can be shown
        // and 3 cannot, the count drops from 3 to 2 and the marker names entry 2, so the next page
        // goes on from entry 3.
        l->entry_count = n;
        l->next_key_marker = std::move(text);
        // A common prefix stands for many names and has no version or upload id to add.
        if (e->common_prefix) return;
        if (kind == listing_kind::versions) l->next_version_id_marker = e->info.version_id;
        if (kind == listing_kind::uploads) l->next_upload_id_marker = std::string(upload_id_of(*e));
        return;
    }
    // None can be shown: go on after the last of them.
    std::string after = xml_text_after(shown_text(*covered_at(l, l->entry_count), l));
    if (after.empty())
        l->is_truncated = false;
    else
        l->next_key_marker = std::move(after);
}

std::string write_listing_result(const s3_listing* l, listing_kind kind, std::string_view bucket) {
    const kind_row& k = kind_of(kind);
    std::string doc;
    // An estimate of 512 bytes per entry and one share for the head; a longer document only makes
    // the string grow.
    doc.reserve(static_cast<size_t>(l->entry_count + 1) * 512);
    doc += "<?xml version=\"1.0\" encoding=\"UTF-8\"?><";
    doc += k.root;
    doc += " xmlns=\"";
    doc += kNamespace;
    doc += "\">";
    for (const head_row& h : k.head) {
        const std::optional<std::string> v = head_value(l, h.text, bucket);
        if (!v && h.only_when_set) continue;
        element(&doc, h.element, v.value_or(""));
    }
    entry_state st{l};
    // Entries and common prefixes are mixed in the listing's order, so two passes are needed to
    // write the prefixes after the entries.
    for_covered(l, [&](const listing_entry& e) {
        if (e.common_prefix) return;
        // Versions of one key lie together: a key left out leaves the
        // others' IsLatest as it is.
        if (xml_text_carriable(e.key)) k.entry(&doc, e, &st);
        // Set after the call, because the entry function compares its key with the one before.
        st.prev_key = &e.key;
    });
    for_covered(l, [&](const listing_entry& e) {
        if (!e.common_prefix) return;
        // The delimiter is part of what is shown, so the joined text is tested and not the key
        // alone.
        const std::string text = shown_text(e, l);
        if (!xml_text_carriable(text)) return;
        doc += "<CommonPrefixes>";
        element(&doc, "Prefix", text);
        doc += "</CommonPrefixes>";
    });
    doc += "</";
    doc += k.root;
    doc += '>';
    return doc;
}
