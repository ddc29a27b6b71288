// Name operations, message 0x1182: create, lookup, update, guard, validate
// and delete of name records in index 0.
//
// Every operation is a request handler that may run again after a wait. It
// makes every check, and reads every record it needs, before its first
// change; a changing operation remembers in its state that the names index
// holds its change (`changed`), so that a wait for the GC entry that goes
// with it resumes there. Replies of changing operations go out once the
// change is durable.
#include <cstring>

#include "ns_req.h"
#include "qox/clock.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"

namespace {

constexpr uint32_t NS_WAIT = ~0u;
constexpr uint32_t NS_FAILED = ~1u;   // the request has failed already

uint32_t msg_size(const qox_stor_req* req) {
    return req->msg ? req->msg->size : qox_stor_hdr_length(req->hdr);
}

struct name_msg {
    uint8_t* b;
    uint32_t size;
    uint32_t op() const { return qox_get_le32(b + NS_MSG_OFF_OP); }
    uint32_t flags() const { return qox_get_le32(b + NS_MSG_OFF_FLAGS); }
    uint32_t attr_mask() const { return qox_get_le32(b + NS_MSG_OFF_ATTR_MASK); }
    uint16_t name_len() const { return qox_get_le16(b + NS_MSG_OFF_NAME_LEN); }
    uint16_t prefix_len() const { return qox_get_le16(b + NS_MSG_OFF_PREFIX_LEN); }
    uint32_t name_off() const { return qox_get_le32(b + NS_MSG_OFF_NAME_OFF); }
    uint64_t exp_epoch() const { return qox_get_le64(b + NS_MSG_OFF_EXP_EPOCH); }
    uint8_t* image() const { return b + NS_MSG_OFF_REC; }
    uint32_t data_off() const { return qox_get_le32(b + NS_MSG_OFF_DATA_OFF); }
    uint32_t data_len() const { return qox_get_le32(b + NS_MSG_OFF_DATA_LEN); }
    const uint8_t* name() const { return b + name_off(); }
    const uint8_t* data() const { return b + data_off(); }
    uint64_t ref() const { return qox_get_le64(image() + NS_REC_OFF_LOC); }
    const uint8_t* loc() const { return image() + NS_REC_OFF_LOC; }
    uint8_t* gc_id() const { return b + NS_MSG_OFF_GC_ID; }
    ns_name_desc desc() const { return {name_len(), prefix_len(), name()}; }
};

name_msg msg_of(qox_stor_req* req) { return {req->hdr, msg_size(req)}; }

// The name part is sound: offset, length 1..1184, inside the message, prefix
// no longer than the name.
bool ns_name_msg_valid(const name_msg& m) {
    const uint64_t off = m.name_off(), len = m.name_len();
    return off >= NS_MSG_SIZE && len >= 1 && len <= NS_NAME_MAX && off + len <= m.size && m.prefix_len() <= len;
}

bool data_sane(const name_msg& m) {
    const uint32_t dlen = m.data_len();
    return ns_rec_dlen(m.image()) == dlen && dlen <= NS_DATA_MAX;
}

ns_name_state* state(qox_stor_req* req) { return &ns_req_of(req)->name; }

void clear_not_found(qox_stor_req* req) { qox_stor_clnt_set_running(&req->ctx); }

bool not_found(const qox_stor_req* req) { return req->ctx.error == static_cast<int32_t>(QOX_ERR_NOT_FOUND); }

// The record of a name: its value (the 104-byte header and the data), or
// null with NS_WAIT, QOX_ERR_NOT_FOUND or another error in *err.
uint8_t* lookup(qox_stor_req* req, const uint8_t* key, uint32_t klen, uint32_t* err) {
    uint8_t* rec = qox_btree_lookup_vkey(ns_names(ns_req_service(req)), &req->ctx, key, static_cast<int>(klen));
    if (rec) {
        *err = 0;
        return qox_btree_vrec_val(rec);
    }
    if (req->ctx.status == QOX_STOR_WAITING) {
        *err = NS_WAIT;
    } else {
        *err = static_cast<uint32_t>(req->ctx.error);
        if (not_found(req)) clear_not_found(req);
    }
    return nullptr;
}

void ns_lookup_next_cb(const uint8_t* prefix, int plen, const uint8_t* skey, int slen, uint8_t* rec, void* arg) {
    ns_name_state* st = state(static_cast<qox_stor_req*>(arg));
    if (st->found) return;
    if (plen) memcpy(st->key, prefix, plen);
    memcpy(st->key + plen, skey, slen);
    st->klen = static_cast<uint32_t>(plen + slen);
    st->key[st->klen] = 0;
    st->rec = qox_btree_vrec_val(rec);
    st->found = 1;
}

// The first key at (or after, with `after`) `key` into the slot: 0 found,
// NS_WAIT, QOX_ERR_NOT_FOUND when none, or another error.
uint32_t lookup_next(qox_stor_req* req, const uint8_t* key, uint32_t klen, int after) {
    ns_name_state* st = state(req);
    st->found = 0;
    st->klen = 0;
    st->rec = nullptr;
    qox_btree_iter_cbs cbs{nullptr, ns_lookup_next_cb, req};
    int r = qox_btree_next_vkey(ns_names(ns_req_service(req)), &req->ctx, key, static_cast<int>(klen), after, &cbs, 1);
    if (r == 1) return NS_WAIT;
    if (r == 0) return st->found ? 0 : uint32_t{QOX_ERR_NOT_FOUND};
    uint32_t err = static_cast<uint32_t>(req->ctx.error);
    if (not_found(req)) clear_not_found(req);
    return err;
}

bool has_prefix(const uint8_t* key, uint32_t klen, const uint8_t* p, uint32_t plen) {
    return klen >= plen && memcmp(key, p, plen) == 0;
}

// The parent-directory check (flag 0x800): 0 passed, NS_WAIT, or the error.
uint32_t chk_dir(qox_stor_req* req, const name_msg& m) {
    ns_service* ns = ns_req_service(req);
    const uint8_t* dir = m.name();
    const uint32_t dlen = m.prefix_len();
    const uint32_t flags = m.flags();
    const qox_stor_inst_ver want = ns_inst_ver_at(m.b + NS_MSG_OFF_DIR_VER);
    if (flags & NS_F_DIR_VER_CACHE) return ns_inst_ver_check(&ns->ivc, dir, dlen, want);
    if (dlen == 0) return QOX_ERR_NO_DIR;
    uint32_t r = lookup_next(req, dir, dlen, 0);
    if (r == QOX_ERR_NOT_FOUND) return QOX_ERR_NO_DIR;
    if (r) return r;
    ns_name_state* st = state(req);
    if (ns_rec_plen(st->rec) != dlen || !has_prefix(st->key, st->klen, dir, dlen)) return QOX_ERR_NO_DIR;
    if (!(flags & NS_F_DIR_VER)) return 0;
    if (st->klen != dlen) return QOX_ERR_NO_DIR;
    if (ns_inst_ver_cmp(ns_rec_inst_ver(st->rec), want) != 0) return QOX_ERR_DIR_VERSION;
    return 0;
}

// The directory-empty check (flag 0x400; the name is the directory): 0
// empty, NS_WAIT, or the error (26 not empty).
uint32_t chk_dir_empty(qox_stor_req* req, const name_msg& m) {
    uint32_t r = lookup_next(req, m.name(), m.name_len(), 1);
    if (r == QOX_ERR_NOT_FOUND) return 0;
    if (r) return r;
    ns_name_state* st = state(req);
    if (ns_rec_plen(st->rec) != m.name_len()) return 0;
    return has_prefix(st->key, st->klen, m.name(), m.name_len()) ? uint32_t{QOX_ERR_DIR_NOT_EMPTY} : 0;
}

// The completion hook: the reply is the request cut to its fixed part.
void name_truncate_response(qox_stor_req* req) {
    if (req->rsp || !req->msg) return;
    uint8_t* b = req->hdr;
    qox_stor_hdr_set_length(b, NS_MSG_SIZE);
    req->msg->size = NS_MSG_SIZE;
    memset(b + NS_MSG_OFF_NAME_LEN, 0, 16);
    memset(b + NS_MSG_OFF_DATA_OFF, 0, 8);
}

void allocate_metadata_response(qox_stor_req* req, const uint8_t* v) {
    const uint32_t dlen = ns_rec_dlen(v);
    qox_msg* rsp = qox_stor_alloc_response(req->hdr, NS_MSG_SIZE + dlen);
    uint8_t* o = rsp->data;
    memcpy(o + QOX_STOR_HDR_SIZE, req->hdr + QOX_STOR_HDR_SIZE, NS_MSG_SIZE - QOX_STOR_HDR_SIZE);
    memset(o + NS_MSG_OFF_NAME_LEN, 0, 16);
    qox_put_le32(o + NS_MSG_OFF_DATA_OFF, NS_MSG_SIZE);
    qox_put_le32(o + NS_MSG_OFF_DATA_LEN, dlen);
    memcpy(o + NS_MSG_SIZE, v + NS_REC_HDR_SIZE, dlen);
    req->rsp = rsp;
}

void ns_name_rec_new_sn(ns_service* ns, uint8_t* v) {
    qox_put_le64(v + NS_REC_OFF_SN, qox_stor_bts_new_sn(&ns->bts));
    qox_put_le64(v + NS_REC_OFF_UPD, 0);
}

void ns_name_rec_inc_upd(uint8_t* v) { qox_put_le64(v + NS_REC_OFF_UPD, ns_rec_upd(v) + 1); }

// Reply once every commit started so far is durable: a success that rests on
// a change made by another request is not acknowledged before that change.
void reply_after_commits(qox_stor_req* req) {
    if (req->pos == 0) {
        req->pos = 1;
        if (qox_stor_blk_cache_commits_wait(&ns_req_service(req)->bts.cache, &req->ctx) == 1) return;
    }
    qox_stor_req_done(req);
}

// Add the GC entry of the object a changed record no longer references.
void finish_change(qox_stor_req* req) {
    ns_name_state* st = state(req);
    if (st->gc_needed) {
        const name_msg m = msg_of(req);
        int r = ns_gc_add(ns_req_service(req), req, m.gc_id(), st->gc_loc);
        if (r == 1) return;
        if (r != 0) {
            ns_req_fail(req, static_cast<uint32_t>(req->ctx.error));
            return;
        }
        st->gc_needed = 0;
    }
    ns_commit_req(req);
}

// Prepare the GC entry for the location of a record that loses it.
// 0 go on, NS_WAIT, or NS_FAILED (the request has failed, nothing changed).
uint32_t prepare_gc(qox_stor_req* req, const name_msg& m, const uint8_t* v) {
    ns_name_state* st = state(req);
    st->gc_needed = 0;
    if (!(ns_rec_flags(v) & NS_REC_F_OBJ)) return 0;
    ns_gc_make_id(v + NS_REC_OFF_LOC, m.gc_id());
    int r = ns_gc_prepare(ns_req_service(req), req, m.gc_id());
    if (r == 1) return NS_WAIT;
    if (r != 0) return NS_FAILED;
    memcpy(st->gc_loc, v + NS_REC_OFF_LOC, NS_LOC_SIZE);
    st->gc_needed = 1;
    return 0;
}

// The one reply of a create whose directory is missing: 75 with the storage
// epoch and arrival time of this message, which the client sends back with
// 0x8000 to create the name without the parent check.
void reply_no_dir(qox_stor_req* req) {
    uint8_t data[16];
    memcpy(data, req->hdr + QOX_STOR_HDR_OFF_EPOCH, 16);
    ns_req_fail(req, QOX_ERR_NO_DIR);
    if (req->msg) qox_stor_specific_err_req_reply(req, 1024, sizeof data, data);
}

void name_create(qox_stor_req* req) {
    ns_service* ns = ns_req_service(req);
    ns_name_state* st = state(req);
    if (st->changed) {
        finish_change(req);
        return;
    }
    const name_msg m = msg_of(req);
    const uint32_t flags = m.flags();
    uint8_t* img = m.image();
    if (!ns_name_msg_valid(m) || ns_rec_epoch(img) == 0 || ns_rec_plen(img) != m.prefix_len() ||
        (m.ref() == 0 && ((flags & NS_F_GUARDED) || (ns_rec_flags(img) & NS_REC_F_OBJ))) || !data_sane(m)) {
        ns_req_fail(req, QOX_ERR_INVAL);
        return;
    }
    if (flags & NS_F_CHK_DIR) {
        uint32_t e = chk_dir(req, m);
        if (e == NS_WAIT) return;
        if (e == QOX_ERR_NO_DIR) {
            reply_no_dir(req);
            return;
        }
        if (e) {
            ns_req_fail(req, e);
            return;
        }
    }
    if (flags & NS_F_STAMPED) {
        const uint64_t now = get_abs_time_us(), stamp = qox_get_le64(m.b + NS_MSG_OFF_STAMP);
        if (qox_get_le64(m.b + NS_MSG_OFF_STOR_EPOCH) != qox_stor_bts_epoch(&ns->bts) || stamp > now ||
            now - stamp > 8999999) {
            ns_req_fail(req, QOX_ERR_STALE_CREATE);
            return;
        }
    }
    uint32_t err;
    uint8_t* old = lookup(req, m.name(), m.name_len(), &err);
    if (err == NS_WAIT) return;
    if (err && err != QOX_ERR_NOT_FOUND) {
        ns_req_fail(req, err);
        return;
    }
    if (old && ns_rec_epoch(old) != ns_rec_epoch(img)) {
        if (!(flags & NS_F_REPLACE) || (ns_rec_flags(old) & NS_REC_F_NO_REPLACE)) {
            ns_req_fail(req, QOX_ERR_EXISTS);
            return;
        }
    } else if (old) {
        // The same create again: it succeeds when it asks for what is stored.
        memcpy(img + NS_REC_OFF_SN, old + NS_REC_OFF_SN, 16);
        if (memcmp(old, img, NS_REC_HDR_SIZE) != 0) {
            ns_req_fail(req, QOX_ERR_EXISTS);
            return;
        }
        req->handler = reply_after_commits;
        reply_after_commits(req);
        return;
    }
    if ((flags & NS_F_GUARDED) && !ns_has_guard(&ns->guards, m.desc(), m.loc())) {
        ns_req_fail(req, QOX_ERR_VERSION_MISMATCH);
        return;
    }
    const uint32_t dlen = m.data_len();
    uint8_t* rec;
    if (old) {
        if ((err = prepare_gc(req, m, old)) != 0) {
            if (err != NS_WAIT && err != NS_FAILED) ns_req_fail(req, err);
            return;
        }
        const int delta = static_cast<int>(NS_REC_HDR_SIZE + dlen) - static_cast<int>(ns_name_rec_size(old));
        rec = qox_btree_modify_vkey(ns_names(ns), &req->ctx, m.name(), m.name_len(), delta);
    } else {
        rec = qox_btree_insert_vkey(ns_names(ns), &req->ctx, m.name(), m.name_len(),
                                    static_cast<int>(NS_REC_HDR_SIZE + dlen));
    }
    if (!rec) {
        if (req->ctx.status != QOX_STOR_WAITING) ns_req_fail(req, static_cast<uint32_t>(req->ctx.error));
        return;
    }
    if (flags & NS_F_GUARDED) ns_drop_guard(&ns->guards, m.loc());
    uint8_t* v = qox_btree_vrec_val(rec);
    memcpy(v, img, NS_REC_HDR_SIZE);
    ns_name_rec_new_sn(ns, v);
    memcpy(img + NS_REC_OFF_SN, v + NS_REC_OFF_SN, 16);
    if (dlen) memcpy(v + NS_REC_HDR_SIZE, m.data(), dlen);
    st->changed = 1;
    finish_change(req);
}

void name_lookup(qox_stor_req* req) {
    const name_msg m = msg_of(req);
    const uint32_t flags = m.flags();
    if (!ns_name_msg_valid(m)) {
        ns_req_fail(req, QOX_ERR_INVAL);
        return;
    }
    if (flags & NS_F_CHK_DIR) {
        uint32_t e = chk_dir(req, m);
        if (e == NS_WAIT) return;
        if (e) {
            ns_req_fail(req, e);
            return;
        }
    }
    uint32_t err;
    const uint8_t* v = lookup(req, m.name(), m.name_len(), &err);
    if (err == NS_WAIT) return;
    if (err) {
        ns_req_fail(req, err);
        return;
    }
    if (ns_rec_plen(v) != m.prefix_len() || (m.exp_epoch() && m.exp_epoch() != ns_rec_epoch(v)) ||
        ((flags & NS_F_MATCH_REF) && m.ref() != ns_rec_ref(v))) {
        ns_req_fail(req, QOX_ERR_NOT_FOUND);
        return;
    }
    memcpy(m.image(), v, NS_REC_HDR_SIZE);
    if ((flags & NS_F_GET_DATA) && ns_rec_dlen(v) && req->msg) {
        allocate_metadata_response(req, v);
    } else {
        qox_put_le32(m.b + NS_MSG_OFF_DATA_OFF, 0);
        qox_put_le32(m.b + NS_MSG_OFF_DATA_LEN, 0);
    }
    qox_stor_req_done(req);
}

void name_update(qox_stor_req* req) {
    ns_service* ns = ns_req_service(req);
    const name_msg m = msg_of(req);
    const uint32_t flags = m.flags();
    uint8_t* img = m.image();
    const uint32_t mask = m.attr_mask();
    if (!ns_name_msg_valid(m) || !data_sane(m) || (mask & (NS_REC_F_OBJ | NS_REC_F_VERSIONED))) {
        ns_req_fail(req, QOX_ERR_INVAL);
        return;
    }
    const uint64_t new_epoch = ns_rec_epoch(img), exp = m.exp_epoch();
    if ((flags & NS_F_NEW_EPOCH) && (new_epoch == 0 || exp == 0 || new_epoch == exp)) {
        ns_req_fail(req, QOX_ERR_INVAL);
        return;
    }
    if (flags & NS_F_CHK_DIR) {
        uint32_t e = chk_dir(req, m);
        if (e == NS_WAIT) return;
        if (e) {
            ns_req_fail(req, e);
            return;
        }
    }
    // Every check on a read-only lookup first: a refused update changes nothing.
    uint32_t err;
    const uint8_t* cur = lookup(req, m.name(), m.name_len(), &err);
    if (err == NS_WAIT) return;
    if (err) {
        ns_req_fail(req, err);
        return;
    }
    if (ns_rec_plen(cur) != m.prefix_len()) {
        ns_req_fail(req, QOX_ERR_NOT_FOUND);
        return;
    }
    if (exp && exp != ns_rec_epoch(cur) && !((flags & NS_F_NEW_EPOCH) && ns_rec_epoch(cur) == new_epoch)) {
        ns_req_fail(req, QOX_ERR_EPOCH_MISMATCH);
        return;
    }
    const uint32_t dlen = m.data_len();
    const int delta = (flags & NS_F_SET_DATA) ? static_cast<int>(dlen) - static_cast<int>(ns_rec_dlen(cur)) : 0;
    uint8_t* rec = qox_btree_modify_vkey(ns_names(ns), &req->ctx, m.name(), m.name_len(), delta);
    if (!rec) {
        if (req->ctx.status != QOX_STOR_WAITING) ns_req_fail(req, static_cast<uint32_t>(req->ctx.error));
        return;
    }
    uint8_t* v = qox_btree_vrec_val(rec);
    if (flags & NS_F_NEW_EPOCH) qox_put_le64(v + NS_REC_OFF_EPOCH, new_epoch);
    if (flags & NS_F_SET_DATA) {
        qox_put_le16(v + NS_REC_OFF_DLEN, static_cast<uint16_t>(dlen));
        if (dlen) memcpy(v + NS_REC_HDR_SIZE, m.data(), dlen);
    }
    if (flags & NS_F_SET_ATTR) qox_put_le32(v, (ns_rec_flags(v) & ~mask) | (ns_rec_flags(img) & mask));
    ns_name_rec_inc_upd(v);
    memcpy(img, v, NS_REC_HDR_SIZE);
    ns_commit_req(req);
}

void name_create_guard(qox_stor_req* req) {
    ns_service* ns = ns_req_service(req);
    const name_msg m = msg_of(req);
    const uint32_t flags = m.flags();
    if (!ns_name_msg_valid(m) || m.ref() == 0 || (flags & ~(NS_F_CHK_DIR | NS_F_DIR_VER))) {
        ns_req_fail(req, QOX_ERR_INVAL);
        return;
    }
    if (flags & NS_F_CHK_DIR) {
        uint32_t e = chk_dir(req, m);
        if (e == NS_WAIT) return;
        if (e) {
            ns_req_fail(req, e);
            return;
        }
    }
    if (uint32_t e = ns_create_guard(&ns->guards, m.desc(), m.loc())) {
        ns_req_fail(req, e);
        return;
    }
    qox_stor_req_done(req);
}

void name_validate(qox_stor_req* req) {
    ns_service* ns = ns_req_service(req);
    const name_msg m = msg_of(req);
    if (!ns_name_msg_valid(m) || m.ref() == 0 || m.flags() != NS_F_VALIDATE) {
        ns_req_fail(req, QOX_ERR_INVAL);
        return;
    }
    uint32_t err;
    const uint8_t* v = lookup(req, m.name(), m.name_len(), &err);
    if (err == NS_WAIT) return;
    if (!err && (ns_rec_plen(v) != m.prefix_len() || memcmp(v + NS_REC_OFF_LOC, m.loc(), NS_LOC_SIZE) != 0))
        err = QOX_ERR_NOT_FOUND;
    if (ns_has_guard(&ns->guards, m.desc(), m.loc())) ns_drop_guard(&ns->guards, m.loc());
    if (err) {
        ns_req_fail(req, err);
        return;
    }
    req->handler = reply_after_commits;
    reply_after_commits(req);
}

// Put back the lease a failed delete held (0x4000).
void check_put_lease(const name_msg& m, ns_dir_name_entry* e, ns_lease_ref* l) {
    if ((m.flags() & NS_F_PUT_LEASE) && e && l) ns_put_lease_by_lease_ref(e, l);
}

void name_del(qox_stor_req* req) {
    ns_service* ns = ns_req_service(req);
    ns_name_state* st = state(req);
    if (st->changed) {
        finish_change(req);
        return;
    }
    const name_msg m = msg_of(req);
    const uint32_t flags = m.flags();
    if (!ns_name_msg_valid(m) || ((flags & NS_F_DIR_DELETE) && m.name_len() != m.prefix_len())) {
        ns_req_fail(req, QOX_ERR_INVAL);
        return;
    }
    ns_dir_name_entry* dir_e = ns_find_dir_name_entry(&ns->leases, m.name(), m.name_len());
    ns_lease_ref* lease = nullptr;
    if ((flags & NS_F_LEASED) && dir_e) {
        lease = ns_find_lease_ref(dir_e, qox_get_le64(m.b + NS_MSG_OFF_LEASE_ID));
        if (!lease) {
            ns_req_fail(req, QOX_ERR_NO_LEASE);
            return;
        }
    }
    if (flags & NS_F_CHK_DIR) {
        uint32_t e = chk_dir(req, m);
        if (e == NS_WAIT) return;
        if (e) {
            check_put_lease(m, dir_e, lease);
            ns_req_fail(req, e);
            return;
        }
    }
    uint32_t err;
    const uint8_t* v = lookup(req, m.name(), m.name_len(), &err);
    if (err == NS_WAIT) return;
    if (err) {
        ns_req_fail(req, err);
        return;
    }
    if (ns_rec_plen(v) != m.prefix_len() || (m.exp_epoch() && m.exp_epoch() != ns_rec_epoch(v))) {
        check_put_lease(m, dir_e, lease);
        ns_req_fail(req, QOX_ERR_NOT_FOUND);
        return;
    }
    if (flags & NS_F_DIR_DELETE) {
        uint32_t e = chk_dir_empty(req, m);
        if (e == NS_WAIT) return;
        if (e) {
            check_put_lease(m, dir_e, lease);
            ns_req_fail(req, e);
            return;
        }
        // The check moved the slot; the record is found again without a wait.
        v = lookup(req, m.name(), m.name_len(), &err);
        if (err == NS_WAIT) return;
        if (err) {
            ns_req_fail(req, err);
            return;
        }
    }
    if ((err = prepare_gc(req, m, v)) != 0) {
        if (err != NS_WAIT && err != NS_FAILED) ns_req_fail(req, err);
        return;
    }
    uint8_t hdr[NS_REC_HDR_SIZE];
    memcpy(hdr, v, NS_REC_HDR_SIZE);
    int r = qox_btree_delete_vkey(ns_names(ns), &req->ctx, m.name(), m.name_len());
    if (r == 1) return;
    if (r != 0) {
        ns_req_fail(req, static_cast<uint32_t>(req->ctx.error));
        return;
    }
    memcpy(m.image(), hdr, NS_REC_HDR_SIZE);
    if (dir_e) ns_rm_dir_name_entry(dir_e);
    st->changed = 1;
    finish_change(req);
}

}  // namespace

void ns_req_fail_(qox_stor_req* req, uint32_t err, const char* file, int line) {
    if (qox_stor_clnt_data_is_dirty(&req->ctx)) qox_stor_clnt_data_ignore_dirty(&req->ctx);
    qox_stor_req_set_err_(req, err, file, line);
}

void ns_storage_name_req(qox_stor_req* req) {
    const name_msg m = msg_of(req);
    if (m.size < NS_MSG_SIZE) {
        ns_req_fail(req, QOX_ERR_PROTO);
        return;
    }
    const uint64_t noff = m.name_off(), nlen = m.name_len(), doff = m.data_off(), dlen = m.data_len();
    if ((nlen && (noff < NS_MSG_SIZE || noff + nlen > m.size)) || (dlen && (doff < NS_MSG_SIZE || doff + dlen > m.size))) {
        ns_req_fail(req, QOX_ERR_PROTO);
        return;
    }
    if (req->msg) req->complete_hook = name_truncate_response;
    // A nearly full disk refuses what adds names or data (5, before any
    // change); lookups and deletes go on, and so does what frees space. The
    // name of a guarded object put completes an upload whose data was
    // admitted and written, and the writes of a removal (its intent record,
    // the state that fences it) free space: they go on as long as half the
    // reserve is left.
    if (m.op() == NS_OP_CREATE || m.op() == NS_OP_UPDATE) {
        qox_stor_space* space = &ns_req_service(req)->space;
        const uint64_t bytes = NS_WRITE_COST + nlen + dlen;
        const bool half = (m.flags() & NS_F_REMOVAL) || (m.op() == NS_OP_CREATE && (m.flags() & NS_F_GUARDED));
        const uint32_t err =
            half ? qox_stor_space_admit_completion_req(space, req, bytes) : qox_stor_space_admit_req(space, req, bytes);
        if (err) {
            ns_req_fail(req, err);
            return;
        }
    }
    switch (m.op()) {
    case NS_OP_CREATE:
        req->handler = name_create;
        break;
    case NS_OP_LOOKUP:
        req->handler = name_lookup;
        break;
    case NS_OP_UPDATE:
        req->handler = name_update;
        break;
    case NS_OP_GUARD:
        req->handler = name_create_guard;
        break;
    case NS_OP_VALIDATE:
        req->handler = name_validate;
        break;
    case NS_OP_DELETE:
        req->handler = name_del;
        break;
    default:
        ns_req_fail(req, QOX_ERR_INVAL);
        return;
    }
    req->handler(req);
}
