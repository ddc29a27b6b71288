// The bonding manager: loads the bonding file whenever something may have
// changed and applies it, writes a new version when this agent holds a
// newer configuration or when an administrator binds services or bans or
// unbans a host (0x116e, served one at a time), and runs at most one file
// job at a time. A load asked for while a job runs is remembered and run
// when the job ends.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bonding.h"
#include "qox/clock.h"
#include "qox/log.h"
#include "qox/loop.h"
#include "qox_quarn/qox_quarn_req.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "shared_state.h"

namespace {

// The cast holds because `svc` is the first member of agent_engine; it must stay there.
agent_engine* eng_of(qox_stor_req* req) { return reinterpret_cast<agent_engine*>(req->svc); }

// A collision raises the wanted SN to the file's epoch. With bonding_sn 7 and wanted 9 the manager
// is not ready until version 9 has been applied.
bool bonding_ready(const agent_engine* eng) {
    return eng->bonding_sn != 0 && eng->bonding_sn >= eng->bonding_wanted_sn;
}

struct ctrl_args {
    uint32_t op = 0;
    uint32_t n = 0;
    uint64_t host = 0;
    // Raw little-endian ids, to be read with qox_get_le64; null when `n` is 0.
    const uint8_t* ids = nullptr;
};

// The request's fields; false when the message does not hold them all.
bool ctrl_decode(const qox_stor_req* req, ctrl_args* a) {
    const qox_msg* m = req->msg;
    const uint8_t* head = m ? qox_stor_msg_part(m, 0, BONDING_CTRL_HEAD) : nullptr;
    if (!head) return false;
    a->op = qox_get_le32(head + 80);
    a->n = qox_get_le32(head + 84);
    a->host = qox_get_le64(head + 96);
    // Computed in 64 bits: three ids need 104 + 24 = 128 bytes, and a huge `n` from the message
    // cannot wrap round to a small size.
    uint64_t need = BONDING_CTRL_HEAD + 8ull * a->n;
    if (qox_stor_hdr_length(head) < need) return false;
    a->ids = a->n ? qox_stor_msg_part(m, BONDING_CTRL_HEAD, 8ull * a->n) : nullptr;
    return a->n == 0 || a->ids;
}

void wake_queue(agent_engine* eng) { qox_job_wakeup(&eng->bonding_job); }

void answer(qox_stor_req* req, uint32_t err) {
    if (err)
        qox_stor_req_set_err(req, err);
    else
        qox_stor_req_done(req);
}

// Finishes a request that has already been answered; `req` is null for the agent's own saves. The
// busy flag must be cleared before this call, and a new job may be started only after it.
void complete_bonding_request(agent_engine* eng, qox_stor_req* req) {
    qox_assert(!eng->bonding_busy);
    if (req) qox_stor_req_process(req);
    if (bonding_ready(eng)) wake_queue(eng);
}

void run_pending_load(agent_engine* eng) {
    if (eng->bonding_load_pending && !eng->bonding_busy) {
        // Cleared before the submit. However many loads were asked for while a job ran, one load
        // serves them all.
        eng->bonding_load_pending = 0;
        submit_load_bonding(eng);
    }
}

// Hands the image to the job; the completion callback owns it from then on and must clear
// bonding_busy. A submit that fails is fatal, since no completion would come to clear the flag.
void submit_job(agent_engine* eng, bonding_req* r, int (*body)(void*), void (*done)(qox_file_job*, int)) {
    eng->bonding_busy = 1;
    qox_file_job_init(&r->job, &eng->svc.proc, body, r, done);
    if (qox_file_job_submit(eng->fjc, &r->job) != 0) qox_fatal("Can't submit file job");
}

void save_bonding_done(qox_file_job* job, int result);

// The agents of a cluster exclude each other with a lock on the bonding
// file that fails at once; another agent holds it only while it loads or
// saves, a moment. A job that meets it is tried again after a pause, for
// a while, instead of being dropped or failing the administrator's request
// with an I/O error. True when a retry is armed; false when the lock has
// been held for too long (the job then fails as before).
constexpr uint64_t kLockRetryMs = 100;
// With a pause of 100 ms between tries, this allows about a hundred of them.
constexpr uint64_t kLockPatienceMs = 10000;

bool retry_when_unlocked(agent_engine* eng, int result, bool load) {
    if (result != -EBUSY) {
        // Any other result ends the wait, so a lock met later gets its full patience again.
        eng->bonding_locked_since = 0;
        return false;
    }
    const uint64_t now = get_abs_time_ms();
    if (!eng->bonding_locked_since) eng->bonding_locked_since = now;
    // A lock first met at 5000 ms is still retried at 14900 ms and given up at 15000 ms.
    if (now - eng->bonding_locked_since >= kLockPatienceMs) {
        qox_log(1, "bonding file still locked by another agent after %llu ms",
                static_cast<unsigned long long>(now - eng->bonding_locked_since));
        eng->bonding_locked_since = 0;
        return false;
    }
    qox_trace(3, "bonding file locked by another agent: %s again in %llu ms", load ? "load" : "save",
              static_cast<unsigned long long>(kLockRetryMs));
    // Set for a load but not cleared for a save, so that a load already waiting for the timer is
    // not lost.
    if (load) eng->bonding_retry_load = 1;
    mod_timer(&eng->bonding_retry_timer, kLockRetryMs);
    return true;
}

// A waiting load goes first and sets bonding_busy. The queue then stands still until
// load_bonding_done wakes it, and requests are served on the freshly loaded version.
void bonding_retry_fire(qox_timer* t) {
    auto* eng = static_cast<agent_engine*>(t->data);
    if (eng->bonding_retry_load) {
        eng->bonding_retry_load = 0;
        submit_load_bonding(eng);
    }
    wake_queue(eng);
}

data_cluster* my_cluster(agent_engine* eng) { return eng->my_host ? eng->my_host->cluster : nullptr; }

// A save of the current placement; with `host`, one that bans or unbans it.
void __submit_save_bonding(agent_engine* eng, qox_stor_req* req, host_entry* host, int ban) {
    data_cluster* dc = my_cluster(eng);
    qox_assert(dc);
    // SN 0 means that a list is not known yet; writing it would put an incomplete configuration on
    // the shared storage. A request is answered and completed here because no job will do it.
    if (eng->svc_cache.sn == 0 || eng->hosts_cache.sn == 0) {
        qox_trace(1, "can't save bonding config if svc or host cache is null");
        if (req) {
            answer(req, QOX_ERR_INVAL);
            complete_bonding_request(eng, req);
        }
        return;
    }
    bonding_req* r = alloc_bonding_req(eng);
    build_bonding_cfg(eng, r);
    // First gives a host to services that have none, including those whose current host is banned;
    // the change asked for is applied on top of that.
    relocate_services(0, r, dc);
    // Only the image changes here. A ban moves services away from the host; lifting it brings back
    // those that have it as persistent host.
    if (host) {
        if (ban)
            relocate_services(host->id, r, dc);
        else
            restore_services(host, r);
    }
    for (host_entry* h : dc->hosts) {
        // For the host being changed the wanted state counts, because h->banned keeps the old one
        // until update_bonding applies the saved version.
        bool banned = h == host ? ban != 0 : h->banned != 0;
        if (!banned) continue;
        qox_trace(5, "add banned host %016llx", static_cast<unsigned long long>(h->id));
        bonding_ctx_add_ban(r, h->id);
    }
    r->req = req;
    submit_job(eng, r, do_save_bonding, save_bonding_done);
}

void submit_save_bonding(agent_engine* eng, qox_stor_req* req) { __submit_save_bonding(eng, req, nullptr, 0); }

void submit_ban_host(agent_engine* eng, qox_stor_req* req, host_entry* host, int ban) {
    qox_trace(3, "host=%016llx ban=%d", static_cast<unsigned long long>(host->id), ban);
    __submit_save_bonding(eng, req, host, ban);
}

// Bind the listed services to `host`. True when the request is finished
// (answered here); false when a save serves it.
bool submit_set_bonding(agent_engine* eng, qox_stor_req* req, host_entry* host) {
    ctrl_args a;
    if (!ctrl_decode(req, &a)) {
        answer(req, QOX_ERR_PROTO);
        return true;
    }
    if (a.n == 0) {
        answer(req, 0);
        return true;
    }
    if (host->banned) {
        qox_trace(1, "Can't bind services to banned host");
        answer(req, QOX_ERR_INVAL);
        return true;
    }
    bonding_req* r = alloc_bonding_req(eng);
    build_bonding_cfg(eng, r);
    // A save rewrites the whole file, so the present bans must be repeated; without them the new
    // version would lift them.
    for (host_entry* h : my_cluster(eng)->hosts)
        if (h->banned) bonding_ctx_add_ban(r, h->id);
    int changed = 0;
    for (uint32_t i = 0; i < a.n; i++) {
        uint64_t id = qox_get_le64(a.ids + 8ull * i);
        svc_entry* s = find_service(eng, id);
        uint32_t err = 0;
        // One unknown or local service refuses the whole request. Nothing has to be undone, as
        // only the image was changed so far.
        if (!s) {
            err = QOX_ERR_NOT_FOUND;
        } else if (s->local) {
            qox_trace(1, "Can't set bonding for local sevice %016llx", static_cast<unsigned long long>(id));
            err = QOX_ERR_INVAL;
        }
        if (err) {
            destroy_bonding_req(r);
            answer(req, err);
            return true;
        }
        for (bonding_rec& b : r->recs) {
            if (b.svc != id) continue;
            // Setting both makes this the host that restore_services returns the service to after
            // a ban.
            b.cur = b.pers = host->id;
            qox_trace(3, "%016llx -> %016llx", static_cast<unsigned long long>(id),
                      static_cast<unsigned long long>(host->id));
            changed++;
            break;
        }
    }
    if (!changed) {
        destroy_bonding_req(r);
        answer(req, 0);
        return true;
    }
    r->req = req;
    submit_job(eng, r, do_save_bonding, save_bonding_done);
    return false;
}

// Serves requests until one starts a save: bonding_busy then ends the loop, and the completion
// wakes the queue again. Requests answered on the spot do not stop it.
void bonding_wakeup_queue(qox_job* job) {
    auto* eng = static_cast<agent_engine*>(job->data);
    while (eng->bonding_sn && !eng->bonding_busy && !eng->bonding_queue.empty()) {
        qox_stor_req* req = eng->bonding_queue.front();
        eng->bonding_queue.pop_front();
        ctrl_args a;
        if (!ctrl_decode(req, &a)) {
            answer(req, QOX_ERR_PROTO);
            complete_bonding_request(eng, req);
            continue;
        }
        // Looked up again because the host list may have changed while the request waited in the
        // queue.
        host_entry* h = find_host(eng, a.host);
        if (!h) {
            answer(req, QOX_ERR_NOT_FOUND);
            complete_bonding_request(eng, req);
            continue;
        }
        switch (a.op) {
        case QOX_STOR_BAN_HOST_OP:
        case QOX_STOR_UNBAN_HOST_OP: {
            int ban = a.op == QOX_STOR_BAN_HOST_OP;
            // The host is already in the wanted state: success without writing a new version.
            if ((h->banned != 0) == (ban != 0)) {
                answer(req, 0);
                complete_bonding_request(eng, req);
                continue;
            }
            submit_ban_host(eng, req, h, ban);
            break;
        }
        default:
            // Only the bind operation gets here, since bonding_ctrl_req refuses unknown codes
            // before queueing.
            if (submit_set_bonding(eng, req, h)) complete_bonding_request(eng, req);
            break;
        }
    }
}

void load_bonding_done(qox_file_job* job, int result) {
    // Works because `job` is the first member of bonding_req.
    auto* r = reinterpret_cast<bonding_req*>(job);
    agent_engine* eng = r->eng;
    eng->bonding_busy = 0;
    if (result < 0) {
        // With a retry armed, the image is still dropped; the timer starts a new load with a new
        // one.
        if (!retry_when_unlocked(eng, result, true)) qox_trace(1, "Can't load bonding configuration - %d", result);
        destroy_bonding_req(r);
        run_pending_load(eng);
        return;
    }
    eng->bonding_locked_since = 0;
    qox_trace(3, "loaded %d svc recs, %d host recs, %d bonding recs, sn=%llu", static_cast<int>(r->svcs.size()),
              static_cast<int>(r->hosts.size()), static_cast<int>(r->recs.size()),
              static_cast<unsigned long long>(r->sn));
    // The bonding file also carries the configuration, so an agent with an older list catches up
    // from it. With `version` 0 nothing was read and both lists are left alone.
    if (r->version && r->svc_cfg_sn > eng->svc_cache.sn) {
        std::vector<void*> list(r->svcs.begin(), r->svcs.end());
        // Ownership moves to `list`, so destroy_bonding_req must not find the records. Those still
        // in it after the update are freed below.
        r->svcs.clear();
        update_service_list(eng, &list);
        for (void* p : list) free_svc_entry(static_cast<svc_entry*>(p));
        eng->svc_cache.sn = r->svc_cfg_sn;
    }
    if (r->version && r->host_cfg_sn > eng->hosts_cache.sn) {
        std::vector<void*> list(r->hosts.begin(), r->hosts.end());
        r->hosts.clear();
        update_hosts_list(eng, &list);
        eng->hosts_cache.sn = r->host_cfg_sn;
    }
    // Comes after both list updates, so that bans and placements find the services and hosts just
    // added.
    update_bonding(r);
    qox_trace(3, "bonding cfg_sn=(%llu,%llu), cache cfg_sn=(%llu,%llu)",
              static_cast<unsigned long long>(eng->bonding_cfg_sn[0]),
              static_cast<unsigned long long>(eng->bonding_cfg_sn[1]),
              static_cast<unsigned long long>(eng->svc_cache.sn), static_cast<unsigned long long>(eng->hosts_cache.sn));
    destroy_bonding_req(r);
    // An agent that finds its own host banned writes a version that lifts the ban, which also
    // brings back the services that have it as persistent host.
    if (eng->my_host && eng->my_host->banned) {
        submit_ban_host(eng, nullptr, eng->my_host, 0);
    } else if (eng->bonding_sn && (eng->bonding_cfg_sn[0] < eng->svc_cache.sn ||
                                   eng->bonding_cfg_sn[1] < eng->hosts_cache.sn)) {
        // Reached when a cache is newer than the file: with file SNs (5,3) and cache SNs (6,3) a
        // new version is written.
        submit_save_bonding(eng, nullptr);
    }
    // If a save was just started, the pending load waits for its end.
    if (!eng->bonding_busy) run_pending_load(eng);
    wake_queue(eng);
}

void save_bonding_done(qox_file_job* job, int result) {
    auto* r = reinterpret_cast<bonding_req*>(job);
    agent_engine* eng = r->eng;
    eng->bonding_busy = 0;
    qox_stor_req* req = r->req;
    // Without a request the retry is a load, which then decides afresh whether a save is needed.
    if (retry_when_unlocked(eng, result, req == nullptr)) {
        // A request goes back to the head of the queue unanswered; a save
        // of the agent's own is decided again by the load after the pause.
        if (req) eng->bonding_queue.push_front(req);
        destroy_bonding_req(r);
        run_pending_load(eng);
        return;
    }
    if (result == 0) {
        qox_trace(3, "new sn=%llu", static_cast<unsigned long long>(r->sn));
        // Applied before the answer, so the requester is told of success only once this agent's
        // own tables show it.
        update_bonding(r);
        if (req) answer(req, 0);
    } else if (result == QOX_ERR_VERSION_MISMATCH) {
        // do_save_bonding left the file's epoch in r->sn. Until that version is loaded,
        // bonding_ready is false and new control requests are refused. The present request returns
        // to the head of the queue unanswered and is worked out again on the new version.
        eng->bonding_wanted_sn = r->sn;
        if (req) eng->bonding_queue.push_front(req);
        qox_trace(3, "collision: sn %llu, force reload", static_cast<unsigned long long>(r->sn));
        destroy_bonding_req(r);
        // The load started next also covers one asked for earlier.
        eng->bonding_load_pending = 0;
        submit_load_bonding(eng);
        return;
    } else {
        qox_trace(1, "Can't save bonding configuration - %d", result);
        if (req) answer(req, QOX_ERR_IO);
    }
    destroy_bonding_req(r);
    complete_bonding_request(eng, req);
    // Must follow complete_bonding_request, which asserts that no job is running, while this may
    // start one.
    run_pending_load(eng);
}

}  // namespace

// Binds the queue job and the retry timer to the service's loop thread; needed before any request
// is queued or any job submitted.
void init_bonding_mgr(agent_engine* eng) {
    eng->bonding_wanted_sn = 1;
    eng->bonding_queue.clear();
    qox_job_init(&eng->bonding_job, &eng->svc.proc, bonding_wakeup_queue, eng);
    init_timer(&eng->bonding_retry_timer, &eng->svc.proc, bonding_retry_fire, eng);
}

void submit_load_bonding(agent_engine* eng) {
    if (eng->bonding_busy) {
        qox_trace(5, "load bonding is pending");
        eng->bonding_load_pending = 1;
        return;
    }
    // Without an own host or cluster URI there is no path to the file, and the call does nothing.
    if (!eng->my_host || eng->my_host->uri_text.empty()) return;
    bonding_req* r = alloc_bonding_req(eng);
    submit_job(eng, r, do_load_bonding, load_bonding_done);
}

// Checks what can be refused at once and queues the rest. A queued request is answered later, by
// the queue job or when its save ends.
void bonding_ctrl_req(qox_stor_req* req) {
    agent_engine* eng = eng_of(req);
    ctrl_args a;
    if (!ctrl_decode(req, &a)) {
        qox_stor_req_set_err(req, QOX_ERR_PROTO);
        return;
    }
    host_entry* h = find_host(eng, a.host);
    if (!h) {
        qox_stor_req_set_err(req, QOX_ERR_NOT_FOUND);
        return;
    }
    if (!eng->my_host || h->cluster != eng->my_host->cluster) {
        qox_trace(1, "host belongs to another cluster");
        qox_stor_req_set_err(req, QOX_ERR_INVAL);
        return;
    }
    // The own ban is lifted by a save that load_bonding_done starts, so the sender is asked to
    // come back.
    if (eng->my_host->banned) {
        qox_trace(1, "can not do bonding ctrl req - host is banned");
        qox_stor_req_set_err(req, QOX_ERR_TRY_LATER);
        return;
    }
    if (!bonding_ready(eng)) {
        qox_stor_req_set_err(req, QOX_ERR_NOT_READY);
        return;
    }
    switch (a.op) {
    case QOX_STOR_BAN_HOST_OP:
        // Only a ban of the own host is refused; bans of other hosts fall through to the queue.
        if (h == eng->my_host) {
            qox_trace(1, "Can't ban itself");
            qox_stor_req_set_err(req, QOX_ERR_INVAL);
            return;
        }
        [[fallthrough]];
    case QOX_STOR_SET_BONDING_OP:
    case QOX_STOR_UNBAN_HOST_OP:
        eng->bonding_queue.push_back(req);
        wake_queue(eng);
        return;
    default:
        qox_stor_req_set_err(req, QOX_ERR_PROTO);
        return;
    }
}

void update_bonding(bonding_req* r) {
    agent_engine* eng = r->eng;
    // Applies a version once, and only a newer one. A load that found nothing new therefore ends
    // here without effect.
    if (eng->bonding_sn >= r->sn) return;
    eng->bonding_sn = r->sn;
    if (r->version) {
        eng->bonding_cfg_sn[0] = r->svc_cfg_sn;
        eng->bonding_cfg_sn[1] = r->host_cfg_sn;
    }
    qox_trace(3, "bonding_sn=%llu banned=%d", static_cast<unsigned long long>(eng->bonding_sn),
              static_cast<int>(r->bans.size()));
    for (auto& [id, h] : eng->hosts) {
        // The image's list replaces the former bans entirely: a host missing from it is no longer
        // banned.
        h->banned = std::find(r->bans.begin(), r->bans.end(), id) != r->bans.end();
        if (!h->banned) continue;
        if (h == eng->my_host)
            qox_log(1, "I am banned");
        else
            qox_trace(3, "host %llx (%s) banned", static_cast<unsigned long long>(id), h->hostname.c_str());
    }
    for (const bonding_rec& b : r->recs) {
        svc_entry* s = find_service(eng, b.svc);
        if (!s || s->local) continue;
        update_svc_bonding(s, b.cur, b.pers, r->sn, 0);
    }
    // The new SN travels in the shared state: the others reload on it.
    engine_svc_cfg_changed(eng);
}

// Moves each service whose current host is `failed`; 0 selects those without one. The hosts are
// taken from the end of the cluster's list, leaving out banned ones and the failed one.
void relocate_services(uint64_t failed, bonding_req* r, data_cluster* dc) {
    qox_assert(dc && !dc->hosts.empty());
    std::vector<host_entry*> usable;
    for (auto it = dc->hosts.rbegin(); it != dc->hosts.rend(); ++it)
        if (!(*it)->banned && (*it)->id != failed) usable.push_back(*it);
    size_t next = 0;
    for (bonding_rec& b : r->recs) {
        if (b.cur != failed) continue;
        if (usable.empty()) {
            qox_trace(1, "No suitable hosts for service %016llx", static_cast<unsigned long long>(b.svc));
            b.cur = 0;
            continue;
        }
        // Round robin: with hosts A, B, C and A failed, the usable ones are C, B, and three
        // services get C, B, C.
        host_entry* h = usable[next++ % usable.size()];
        qox_trace(3, "%016llx -> %016llx", static_cast<unsigned long long>(b.svc), static_cast<unsigned long long>(h->id));
        b.cur = h->id;
        // Only a service that had no host gets a new persistent one. After a ban the old one
        // stays, so restore_services can undo the move.
        if (failed == 0) b.pers = h->id;
    }
    // Reorders the cluster's live list, not the image: A, B, C with A failed becomes B, C, A, and
    // later calls start from that order.
    std::stable_partition(dc->hosts.begin(), dc->hosts.end(),
                          [&](host_entry* h) { return !h->banned && h->id != failed; });
}

// The counterpart of a ban: a service with persistent host A that was moved to B returns to A.
// Services with another persistent host stay where they are.
void restore_services(host_entry* h, bonding_req* r) {
    for (bonding_rec& b : r->recs) {
        if (b.pers != h->id) continue;
        qox_trace(3, "%016llx -> %016llx", static_cast<unsigned long long>(b.svc), static_cast<unsigned long long>(h->id));
        b.cur = h->id;
    }
}
