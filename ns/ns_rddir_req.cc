// Directory listing, message 0x1188: the name records of index 0 in key
// order from a marker or a prefix, limited to the prefix, grouped at a
// delimiter into common prefixes, optionally one version per versioned name
// and with each name's data. One reply of up to 0x21000 bytes is built in
// place: items grow from the front, names and data from the back, and the
// reply is cut to what it carries; the client goes on from the last item,
// which then carries 0x8000.
#include <cstring>

#include "ns_req.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"

namespace {

// Lists names by walking the index with callbacks that write straight into the reply.
// ns_storage_readdir_req checks the message, sets up the context and calls qox_btree_next_vkey
// until ns_readdir_cb sets end or the index runs out; finish closes the reply and, when asked,
// starts readdir_chk_dir. Progress is kept in ns_readdir_ctx, so a request that waited for a block
// goes on where it was. c->key has two uses: the position to resume from, and the bytes the skip
// tests compare with.
ns_readdir_ctx* rd_of(qox_stor_req* req) { return &ns_req_of(req)->rd; }

uint32_t msg_size(const qox_stor_req* req) { return req->msg ? req->msg->size : qox_stor_hdr_length(req->hdr); }

// A key given in two parts (the node's shared prefix and the key's own
// bytes), read as one.
struct key2 {
    const uint8_t* a;
    uint32_t alen;
    const uint8_t* b;
    uint32_t blen;
    uint32_t len() const { return alen + blen; }
    uint8_t at(uint32_t i) const { return i < alen ? a[i] : b[i - alen]; }
    // Compares a first and the rest in b: for "foo" and "/bar", the prefix "foo/b" takes 3 bytes
    // from a and 2 from b.
    bool begins_with(const uint8_t* p, uint32_t n) const {
        if (n > len()) return false;
        const uint32_t first = n < alen ? n : alen;
        if (first && memcmp(a, p, first) != 0) return false;
        return n <= alen || memcmp(b, p + alen, n - alen) == 0;
    }
    void copy_to(uint8_t* out) const {
        if (alen) memcpy(out, a, alen);
        if (blen) memcpy(out + alen, b, blen);
    }
};

// Called for skipped keys too. The skip tests stay valid, since a skipped key begins with the very
// bytes they compare. The buffer needs one byte more than the key.
void save_key(ns_readdir_ctx* c, const key2& k) {
    k.copy_to(c->key);
    c->klen = k.len();
    c->key[c->klen] = 0;
    c->has_key = 1;
}

// Position of the delimiter in `key` from `from` on, the key read as a
// zero-terminated string; -1 when absent.
int64_t find_delim(const uint8_t* key, uint32_t klen, uint32_t from, const char* delim, uint32_t dl) {
    if (dl == 0) return -1;
    // A zero byte ends the search, so a delimiter behind it does not count. In "a/b/c" from 2, "/"
    // is found at 3.
    for (uint32_t i = from; i + dl <= klen; i++) {
        if (key[i] == 0) return -1;
        if (memcmp(key + i, delim, dl) == 0) return i;
    }
    return -1;
}

bool skip_version_prefix(ns_readdir_ctx* c, const key2& k, uint32_t rflags) {
    // Another version of a name has the same total length and the same bytes up to skip_pos; a
    // longer name that begins alike is kept by the length test. The first key that fails clears
    // version_klen and ends the skipping.
    if (c->version_klen == k.len() && (rflags & NS_REC_F_VERSIONED) && c->skip_pos >= 0 &&
        k.begins_with(c->key, static_cast<uint32_t>(c->skip_pos)))
        return true;
    c->version_klen = 0;
    return false;
}

bool skip_marker_prefix(ns_readdir_ctx* c, const key2& k) {
    if (c->marker_prefix && k.begins_with(c->key, c->marker_prefix)) return true;
    c->marker_prefix = 0;
    return false;
}

bool skip_delim_prefix(ns_readdir_ctx* c, const key2& k) {
    // The delimiter is part of the comparison: after "foo/x" with skip_pos 3, "foo/y" is skipped
    // but "foobar" is not.
    return c->delim_skip && c->skip_pos >= 0 && k.begins_with(c->key, static_cast<uint32_t>(c->skip_pos) + c->delim_len);
}

// Skip callback of the walk: a subtree whose keys all lie inside the
// current common prefix is passed over.
int ns_readdir_skip_cb(const uint8_t* prefix, int plen, const uint8_t* skey, int slen, void* arg) {
    ns_readdir_ctx* c = rd_of(static_cast<qox_stor_req*>(arg));
    key2 k{prefix, static_cast<uint32_t>(plen), skey, static_cast<uint32_t>(slen)};
    return !c->end && skip_delim_prefix(c, k);
}

void ns_readdir_cb(const uint8_t* prefix, int plen, const uint8_t* skey, int slen, uint8_t* rec, void* arg) {
    ns_readdir_ctx* c = rd_of(static_cast<qox_stor_req*>(arg));
    if (c->end) return;
    const key2 k{prefix, static_cast<uint32_t>(plen), skey, static_cast<uint32_t>(slen)};
    const uint8_t* val = qox_btree_vrec_val(rec);
    const uint32_t rflags = ns_rec_flags(val);
    const uint32_t klen = k.len();
    // A versioned key ends in 16 version bytes and v is the length without them, so 26 bytes give
    // v = 10. A delimiter found at or after v is not used for grouping.
    const uint32_t v = (rflags & NS_REC_F_VERSIONED) && klen >= 16 ? klen - 16 : klen;
    // Keys arrive in order and the walk starts no earlier than the prefix, so the first key
    // outside it ends the listing.
    if ((c->flags & NS_RD_PREFIX) && (v < c->prefix_len || !k.begins_with(c->prefix, c->prefix_len))) {
        c->end = 1;
        return;
    }
    if (skip_version_prefix(c, k, rflags) || skip_marker_prefix(c, k) || skip_delim_prefix(c, k)) {
        qox_trace(8, "skip");
        save_key(c, k);
        return;
    }
    // The old skip state refers to bytes of c->key, so it is cleared before save_key replaces
    // them.
    c->delim_skip = 0;
    c->skip_pos = -1;
    save_key(c, k);
    bool common = false;
    uint32_t name_len = klen;
    if (c->delim_len) {
        // The search starts behind the requested prefix: with prefix "a/" and key "a/b/c" the
        // delimiter is at 3, and the item is named "a/b", without its delimiter.
        const uint32_t from = (c->flags & NS_RD_PREFIX) ? c->prefix_len : 0;
        int64_t d = find_delim(c->key, klen, from, c->delim, c->delim_len);
        if (d >= 0 && d < v) {
            common = true;
            name_len = static_cast<uint32_t>(d);
            c->skip_pos = static_cast<int32_t>(d);
            c->delim_skip = 1;
        }
    }
    if (!common && (c->flags & NS_RD_ONE_VERSION) && (rflags & NS_REC_F_VERSIONED)) {
        // The first version in key order is listed; later keys with this length and the same first
        // v bytes are then skipped.
        c->skip_pos = static_cast<int32_t>(v);
        c->version_klen = klen;
    }
    const uint32_t data_len = (c->flags & NS_RD_DATA) && !common ? ns_rec_dlen(val) : 0;
    // The items at the front, with the new one, must not run into the bytes in use at the back,
    // which begin at free_end. A limit of 0 means none.
    const uint64_t need = uint64_t{NS_RD_FIXED} + uint64_t{NS_RD_ITEM_SIZE} * (c->n + 1) + name_len + data_len;
    if (need > c->free_end || (c->limit && c->n >= c->limit)) {
        // The mark is set when a further key turns up, so a listing that ends exactly at the limit
        // carries none. Offset 0 means no item yet, as items start at NS_RD_FIXED.
        if (c->last_item) {
            uint8_t* it = c->out + c->last_item;
            qox_put_le64(it + NS_ITEM_OFF_FLAGS, qox_get_le64(it + NS_ITEM_OFF_FLAGS) | NS_ITEM_LAST);
        }
        c->end = 1;
        return;
    }
    const uint32_t at = NS_RD_FIXED + NS_RD_ITEM_SIZE * c->n;
    uint8_t* it = c->out + at;
    // The buffer holds arbitrary bytes. For a common prefix the data offset stays 0, which finish
    // takes as absent.
    memset(it, 0, NS_RD_ITEM_SIZE);
    if (common)
        qox_put_le64(it + NS_ITEM_OFF_FLAGS, NS_ITEM_COMMON_PREFIX);
    else
        memcpy(it, val, NS_REC_HDR_SIZE);
    c->free_end -= name_len;
    memcpy(c->out + c->free_end, c->key, name_len);
    qox_put_le32(it + NS_ITEM_OFF_NAME_OFF, c->free_end);
    qox_put_le32(it + NS_ITEM_OFF_NAME_LEN, name_len);
    if (data_len) {
        c->free_end -= data_len;
        memcpy(c->out + c->free_end, val + NS_REC_HDR_SIZE, data_len);
        qox_put_le32(it + NS_ITEM_OFF_DATA_OFF, c->free_end);
        qox_put_le32(it + NS_ITEM_OFF_DATA_LEN, data_len);
    }
    c->n++;
    c->last_item = at;
}

// Key order of the index: bytes, then the shorter key first.
int key_cmp(const uint8_t* a, uint32_t alen, const uint8_t* b, uint32_t blen) {
    int r = memcmp(a, b, alen < blen ? alen : blen);
    if (r) return r;
    return alen < blen ? -1 : alen > blen ? 1 : 0;
}

void init_readdir_ctx(ns_readdir_ctx* c, const uint8_t* b) {
    c->flags = qox_get_le32(b + NS_RD_OFF_FLAGS);
    c->limit = qox_get_le32(b + NS_RD_OFF_LIMIT);
    c->skip_pos = -1;
    c->marker_prefix = c->version_klen = c->delim_skip = c->after = c->end = 0;
    c->has_key = 0;
    c->klen = 0;
    memset(c->delim, 0, sizeof c->delim);
    c->delim_len = 0;
    if (c->flags & NS_RD_DELIM) {
        memcpy(c->delim, b + NS_RD_OFF_DELIM, 8);
        c->delim_len = static_cast<uint32_t>(strnlen(c->delim, NS_DELIM_MAX));
    }
    c->prefix_len = 0;
    c->prefix = nullptr;
    if (c->flags & NS_RD_PREFIX) {
        c->prefix_len = qox_get_le32(b + NS_RD_OFF_PREFIX_LEN);
        c->prefix = b + qox_get_le32(b + NS_RD_OFF_PREFIX_OFF);
    }
    const uint8_t* mk = b + NS_RD_OFF_MARKER;
    const bool marker = qox_get_le32(b + NS_RD_OFF_COUNT) == 1;
    const uint32_t mlen = marker ? qox_get_le32(mk + NS_ITEM_OFF_NAME_LEN) : 0;
    const uint8_t* mname = marker ? b + qox_get_le32(mk + NS_ITEM_OFF_NAME_OFF) : nullptr;
    // A marker that orders before the prefix starts the listing at the
    // prefix, as a listing without a marker does: every key of the prefix
    // lies after it.
    if (marker && c->prefix && key_cmp(mname, mlen, c->prefix, c->prefix_len) < 0) {
        qox_trace(7, "marker orders before the prefix: listing from the prefix");
    } else if (marker) {
        memcpy(c->key, mname, mlen);
        c->klen = mlen;
        c->key[mlen] = 0;
        c->has_key = 1;
        qox_trace(7, "marker='%.*s' %u bytes", static_cast<int>(mlen), reinterpret_cast<const char*>(mname), mlen);
        // Without NS_RD_AFTER the marker itself may be the first key listed, so none of the skips
        // below is set up.
        c->after = c->flags & NS_RD_AFTER ? 1 : 0;
        if (c->after) {
            const uint64_t iflags = qox_get_le64(mk + NS_ITEM_OFF_FLAGS);
            if (iflags & NS_ITEM_COMMON_PREFIX) {
                // Replies name a common prefix without its delimiter, so it is put back: marker
                // "foo" with "/" gives the key "foo/" and skip_pos 3, and the rest of that group
                // is passed over.
                memcpy(c->key + mlen, c->delim, c->delim_len);
                c->klen = mlen + c->delim_len;
                c->key[c->klen] = 0;
                c->skip_pos = static_cast<int32_t>(mlen);
                c->delim_skip = 1;
            } else if (ns_rec_flags(mk) & NS_REC_F_VERSIONED) {
                if ((c->flags & NS_RD_ONE_VERSION) && mlen >= 16) {
                    c->skip_pos = static_cast<int32_t>(mlen - 16);
                    c->version_klen = mlen;
                }
            } else {
                // Version keys of a plain name are 17 bytes longer than the name: after a marker
                // of 10 bytes, versioned keys of 27 bytes that begin with it are skipped.
                if (c->flags & NS_RD_SKIP_VERSIONS) {
                    c->skip_pos = static_cast<int32_t>(mlen);
                    c->version_klen = mlen + 17;
                    qox_trace(7, "skip %u/%u version bytes", mlen, mlen + 17);
                }
                if (c->delim_len) {
                    const uint32_t from = c->prefix ? c->prefix_len : 0;
                    int64_t d = find_delim(c->key, mlen, from, c->delim, c->delim_len);
                    if (d >= 0) {
                        // The marker lies inside a group: for "a/b" with "/" this is 2, and
                        // following keys that begin with "a/" are passed over.
                        c->marker_prefix = static_cast<uint32_t>(d) + c->delim_len;
                        qox_trace(7, "skip %u bytes prefix", c->marker_prefix);
                    }
                }
            }
        }
        return;
    }
    if (c->prefix) {
        memcpy(c->key, c->prefix, c->prefix_len);
        c->klen = c->prefix_len;
        c->key[c->klen] = 0;
        c->has_key = 1;
    }
}

// The checks of a new listing: 0, or the code of the refusal.
uint32_t check_msg(const uint8_t* b, uint32_t size) {
    // Layout errors come first and give QOX_ERR_PROTO, bad field values after them give
    // QOX_ERR_INVAL. init_readdir_ctx reads offsets and lengths without testing them again.
    if (size < NS_RD_FIXED) return QOX_ERR_PROTO;
    const uint32_t flags = qox_get_le32(b + NS_RD_OFF_FLAGS);
    const uint32_t count = qox_get_le32(b + NS_RD_OFF_COUNT);
    const uint8_t* mk = b + NS_RD_OFF_MARKER;
    if (count == 1) {
        if (size < NS_RD_FIXED + NS_RD_ITEM_SIZE) return QOX_ERR_PROTO;
        const uint64_t off = qox_get_le32(mk + NS_ITEM_OFF_NAME_OFF), len = qox_get_le32(mk + NS_ITEM_OFF_NAME_LEN);
        if (off + len > size) return QOX_ERR_PROTO;
    }
    const uint64_t poff = qox_get_le32(b + NS_RD_OFF_PREFIX_OFF), plen = qox_get_le32(b + NS_RD_OFF_PREFIX_LEN);
    if ((flags & NS_RD_PREFIX) && poff + plen > size) return QOX_ERR_PROTO;

    if (count > 1) return QOX_ERR_INVAL;
    if (count == 1) {
        const uint32_t off = qox_get_le32(mk + NS_ITEM_OFF_NAME_OFF), len = qox_get_le32(mk + NS_ITEM_OFF_NAME_LEN);
        if (off < NS_RD_FIXED + NS_RD_ITEM_SIZE || len == 0 || len > NS_NAME_MAX) return QOX_ERR_INVAL;
        if ((qox_get_le64(mk + NS_ITEM_OFF_FLAGS) & NS_ITEM_COMMON_PREFIX) && !(flags & NS_RD_DELIM))
            return QOX_ERR_INVAL;
    } else if (flags & NS_RD_AFTER) {
        return QOX_ERR_INVAL;
    }
    if ((flags & NS_RD_PREFIX) && (poff < NS_RD_FIXED + uint64_t{NS_RD_ITEM_SIZE} * count || plen == 0 || plen > NS_NAME_MAX))
        return QOX_ERR_INVAL;
    // A first byte that is set and an eighth that is zero make the field a terminated string of
    // one to seven bytes.
    if ((flags & NS_RD_DELIM) && (b[NS_RD_OFF_DELIM] == 0 || b[NS_RD_OFF_DELIM + 7] != 0)) return QOX_ERR_INVAL;
    if (flags & NS_RD_CHK_DIR) {
        const uint32_t dlen = qox_get_le32(b + NS_RD_OFF_DIR_LEN);
        if (!(flags & NS_RD_PREFIX) || dlen == 0 || dlen > plen) return QOX_ERR_INVAL;
    }
    return 0;
}

// Runs once the reply is built, and a failure here fails the whole listing. With
// NS_RD_DIR_VER_CACHE the cache decides and the index is not read.
void readdir_chk_dir(qox_stor_req* req) {
    ns_service* ns = ns_req_service(req);
    ns_readdir_ctx* c = rd_of(req);
    const uint8_t* b = req->hdr;
    const uint32_t dlen = qox_get_le32(b + NS_RD_OFF_DIR_LEN);
    const qox_stor_inst_ver want = ns_inst_ver_at(b + NS_RD_OFF_DIR_VER);
    if (c->flags & NS_RD_DIR_VER_CACHE) {
        if (uint32_t e = ns_inst_ver_check(&ns->ivc, c->prefix, dlen, want)) {
            ns_req_fail(req, e);
            return;
        }
        qox_stor_req_done(req);
        return;
    }
    uint8_t* rec = qox_btree_lookup_vkey(ns_names(ns), &req->ctx, c->prefix, static_cast<int>(dlen));
    if (!rec) {
        if (req->ctx.status == QOX_STOR_WAITING) return;
        const uint32_t e = static_cast<uint32_t>(req->ctx.error);
        ns_req_fail(req, e == QOX_ERR_NOT_FOUND ? uint32_t{QOX_ERR_NO_DIR} : e);
        return;
    }
    const uint8_t* v = qox_btree_vrec_val(rec);
    if ((c->flags & NS_RD_DIR_VER) && ns_inst_ver_cmp(ns_rec_inst_ver(v), want) != 0) {
        ns_req_fail(req, QOX_ERR_DIR_VERSION);
        return;
    }
    if (ns_rec_plen(v) != dlen) {
        ns_req_fail(req, QOX_ERR_NO_DIR);
        return;
    }
    qox_stor_req_done(req);
}

// The reply is cut to what it carries: names and data move down to just
// after the items. The buffer was not zeroed, so the bytes between are never
// sent.
void finish(qox_stor_req* req) {
    ns_readdir_ctx* c = rd_of(req);
    uint8_t* o = c->out;
    const uint32_t items_end = NS_RD_FIXED + NS_RD_ITEM_SIZE * c->n;
    // With items_end 500 and free_end 2000 the gap is 1500: a name at 2100 moves to 600, and the
    // length falls from 135168 to 133668. Offsets of 0 mean no such part and stay 0.
    const uint32_t gap = c->free_end - items_end;
    uint32_t len = QOX_STOR_MAX_MSG;
    if (gap) {
        memmove(o + items_end, o + c->free_end, QOX_STOR_MAX_MSG - c->free_end);
        for (uint32_t i = 0; i < c->n; i++) {
            uint8_t* it = o + NS_RD_FIXED + NS_RD_ITEM_SIZE * i;
            for (uint32_t off : {uint32_t{NS_ITEM_OFF_NAME_OFF}, uint32_t{NS_ITEM_OFF_DATA_OFF}})
                if (uint32_t x = qox_get_le32(it + off)) qox_put_le32(it + off, x - gap);
        }
        len -= gap;
    }
    qox_put_le32(o + NS_RD_OFF_COUNT, c->n);
    qox_stor_hdr_set_length(o, len);
    c->rsp->size = len;
    if (c->flags & NS_RD_CHK_DIR) {
        // Set before the call, so that a wait for a block resumes the check; running finish again
        // would move the data a second time.
        req->handler = readdir_chk_dir;
        readdir_chk_dir(req);
        return;
    }
    qox_stor_req_done(req);
}

}  // namespace

void ns_storage_readdir_req(qox_stor_req* req) {
    ns_service* ns = ns_req_service(req);
    ns_readdir_ctx* c = rd_of(req);
    // A resumed request comes back with started set and goes straight to the walk, keeping the
    // items written so far.
    if (!c->started) {
        const uint8_t* b = req->hdr;
        if (uint32_t e = check_msg(b, msg_size(req))) {
            ns_req_fail(req, e);
            return;
        }
        if (!req->msg) {
            ns_req_fail(req, QOX_ERR_PROTO);
            return;
        }
        // Built in place from both ends; zeroing 132 KiB per listing (so per
        // GET) would cost more than most replies carry.
        c->rsp = qox_stor_alloc_response_unzeroed(req->hdr, QOX_STOR_MAX_MSG);
        req->rsp = c->rsp;
        c->out = c->rsp->data;
        memcpy(c->out + QOX_STOR_HDR_SIZE, b + QOX_STOR_HDR_SIZE, NS_RD_FIXED - QOX_STOR_HDR_SIZE);
        qox_put_le32(c->out + NS_RD_OFF_COUNT, 0);
        init_readdir_ctx(c, b);
        c->cbs = {ns_readdir_skip_cb, ns_readdir_cb, req};
        c->free_end = QOX_STOR_MAX_MSG;
        c->started = 1;
    }
    for (;;) {
        int r = qox_btree_next_vkey(ns_names(ns), &req->ctx, c->has_key ? c->key : nullptr, static_cast<int>(c->klen),
                                    c->after, &c->cbs, 0);
        if (r == 1) return;
        if (r == -1) {
            if (req->ctx.error == static_cast<int32_t>(QOX_ERR_NOT_FOUND)) {
                // Running out of keys is a normal end. The error state is cleared before finish,
                // since readdir_chk_dir may use the same context for its lookup.
                qox_stor_clnt_set_running(&req->ctx);
                qox_stor_clnt_release_blks(&req->ctx);
                finish(req);
                return;
            }
            ns_req_fail(req, static_cast<uint32_t>(req->ctx.error));
            return;
        }
        qox_stor_clnt_release_blks(&req->ctx);
        if (c->end) {
            finish(req);
            return;
        }
        // The saved key has been dealt with, so the next step must start behind it or it would be
        // delivered again.
        c->after = 1;
    }
}
