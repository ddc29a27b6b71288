// Room for objects whose size is known at their create (see os_service.h:
// reservations).
#include <algorithm>
#include <array>
#include <iterator>
#include <cstring>
#include <unordered_map>

#include "qox/clock.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "os_format.h"
#include "os_service.h"

using namespace os_fmt;

namespace {

using obj_key = std::array<uint8_t, OBJ_ID_SIZE>;

struct key_hash {
    // Object ids are random: their last word spreads them well.
    size_t operator()(const obj_key& k) const { return static_cast<size_t>(qox_get_le64(k.data() + OBJ_ID_SIZE - 8)); }
};

struct reservation {
    uint64_t bytes;     // admitted (in the ledger), not yet written
    uint64_t claimed;   // of those, what writes in flight will write
    uint64_t used_ms;   // the create or the last write that claimed some (monotonic)
};

}  // namespace

struct os_reservations {
    std::unordered_map<obj_key, reservation, key_hash> map;
};

namespace {

obj_key key_of(const uint8_t* id) {
    obj_key k;
    memcpy(k.data(), id, OBJ_ID_SIZE);
    return k;
}

os_reservations* table(os_service* os) {
    if (!os->reservations) os->reservations = new os_reservations;
    return os->reservations;
}

const uint8_t* id_of(qox_stor_req* req) { return req->hdr + OBJ_OFF_ID; }
uint32_t data_len_of(qox_stor_req* req) { return qox_get_le32(req->hdr + OBJ_OFF_DATA + 4); }

// Room a streamed object of `size` bytes takes in its pool: whole chunks
// (0 when the size is out of range: the create is refused anyway).
uint64_t object_room(uint64_t size) {
    const int k = os_chunk_bits(size);
    const uint64_t n = nchunks(size, k);
    return n > OS_MAX_CHUNKS ? 0 : n << k;
}

void drop(os_service* os, std::unordered_map<obj_key, reservation, key_hash>::iterator it) {
    qox_stor_space_release(&os->space, it->second.bytes);
    os->reservations->map.erase(it);
}

// A data write of `len` bytes: claimed from its object's room when that
// holds them (0; they leave the ledger once written), else admitted on its
// own (cost and bytes) against the free space like any other write.
uint32_t admit_write(os_service* os, qox_stor_req* req, uint32_t len) {
    os_req* r = os_req_of(req);
    if (os->reservations && len) {
        auto it = os->reservations->map.find(key_of(id_of(req)));
        if (it != os->reservations->map.end() && it->second.bytes - it->second.claimed >= len) {
            it->second.claimed += len;
            it->second.used_ms = get_abs_time_ms();
            r->took = len;
            return 0;
        }
    }
    return qox_stor_space_admit_req(&os->space, req, OS_WRITE_COST + uint64_t{len});
}

}  // namespace

uint32_t os_space_admit(qox_stor_req* req, uint32_t op, uint32_t flags) {
    os_service* os = os_of(req);
    os_req* r = os_req_of(req);
    if (r->admitted) return 0;
    if (op == OBJ_OP_UPDATE && (flags & OBJ_FL_DATA)) {
        const uint32_t err = admit_write(os, req, data_len_of(req));
        r->admitted = err == 0;
        return err;
    }
    if (op != OBJ_OP_CREATE) return 0;
    const uint64_t size = qox_get_le64(req->hdr + OBJ_OFF_INODE + INO_OFF_SIZE);
    const uint64_t room = (flags & OBJ_FL_DATA) ? 0 : object_room(size);
    uint32_t err;
    if (room == 0 || !os->space.started) {
        err = qox_stor_space_admit_req(&os->space, req, OS_WRITE_COST + uint64_t{data_len_of(req)});
    } else {
        // The object's data as a whole, now: an upload either has the room
        // for all of it or is refused before it writes anything.
        auto& map = table(os)->map;
        const obj_key key = key_of(id_of(req));
        auto it = map.find(key);
        if (it != map.end()) {
            // A create sent again: the first one's room serves it.
            it->second.used_ms = get_abs_time_ms();
            err = 0;
        } else if ((err = qox_stor_space_admit_whole(&os->space, OS_WRITE_COST + room)) == 0) {
            map.emplace(key, reservation{OS_WRITE_COST + room, 0, get_abs_time_ms()});
            r->reserved = 1;
        }
    }
    r->admitted = err == 0;
    return err;
}

void os_space_landed(qox_stor_req* req) {
    os_service* os = os_of(req);
    os_req* r = os_req_of(req);
    if (!r->took) return;
    const uint64_t n = r->took;
    r->took = 0;
    if (!os->reservations) return;
    auto it = os->reservations->map.find(key_of(id_of(req)));
    // Its room may be gone already (the object removed, the stream ended):
    // it was given back whole then.
    if (it == os->reservations->map.end() || it->second.claimed < n) return;
    it->second.claimed -= n;
    it->second.bytes -= n;
    qox_stor_space_release(&os->space, n);
}

void os_space_end(qox_stor_req* req) {
    os_service* os = os_of(req);
    os_req* r = os_req_of(req);
    if (!os->reservations || !req->hdr || qox_stor_hdr_type(req->hdr) != QOX_STOR_OBJ_REQ) return;
    auto& map = os->reservations->map;
    const uint32_t op = qox_get_le32(req->hdr + OBJ_OFF_OP);
    const uint32_t flags = qox_get_le32(req->hdr + OBJ_OFF_FLAGS);
    const bool sets_size = op == OBJ_OP_UPDATE && (flags & OBJ_FL_SIZE);
    if (!r->reserved && !r->took && !sets_size) return;
    auto it = map.find(key_of(id_of(req)));
    if (it == map.end()) return;
    if (r->took) {
        // A write that wrote nothing gives back its claim, for its retry.
        it->second.claimed -= std::min(it->second.claimed, r->took);
        r->took = 0;
    }
    if (req->err) {
        // A failed create: nothing will use its room.
        if (r->reserved) drop(os, it);
        return;
    }
    // The size is set: the stream is over (its last write, or the commit
    // that cuts an upload of unknown length); whatever room is left goes.
    if (sets_size) drop(os, it);
}

void os_space_forget(os_service* os, const uint8_t* id) {
    if (!os->reservations) return;
    auto it = os->reservations->map.find(key_of(id));
    if (it != os->reservations->map.end()) drop(os, it);
}

void os_space_expire(os_service* os) {
    if (!os->reservations) return;
    const uint64_t now = get_abs_time_ms();
    const uint64_t idle = qox_period_ms(OS_RESERVE_IDLE_MS);
    auto& map = os->reservations->map;
    for (auto it = map.begin(); it != map.end();) {
        auto next = std::next(it);
        if (it->second.claimed == 0 && now - it->second.used_ms >= idle) {
            qox_log(7, "{%llx}: %llu bytes of room unused for %llu ms given back",
                    static_cast<unsigned long long>(qox_get_le64(it->first.data() + OBJ_ID_SIZE - 8)),
                    static_cast<unsigned long long>(it->second.bytes), static_cast<unsigned long long>(now - it->second.used_ms));
            drop(os, it);
        }
        it = next;
    }
}

void os_space_fini(os_service* os) {
    delete os->reservations;
    os->reservations = nullptr;
}
