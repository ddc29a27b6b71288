// The service table: records built from configuration entries, the merge of
// a new service list, and the two host bindings of every service (current
// host, persistent host) under their bonding sequence number.
#include <cinttypes>
#include <cstring>

#include "agent.h"
#include "qox/log.h"

// The caller owns the new record until add_service puts it into the table; it starts offline and
// stopped, whatever status the configuration carries, which is kept apart in cfg_status.
svc_entry* allocate_svc_entry(const qox_stor_svc_cfg_entry* e) {
    auto* s = new svc_entry();
    s->id = e->id;
    s->path = e->path;
    s->cfg_status = e->status;
    s->part = e->part;
    s->status = SVC_OFFLINE;
    s->pstate = PS_STOPPED;
    return s;
}

void free_svc_entry(svc_entry* s) {
    s->path.clear();
    s->perf.clear();
    memset(static_cast<void*>(&s->acc), 0xEE, sizeof(s->acc));
    delete s;
}

svc_entry* find_service(agent_engine* eng, uint64_t id) {
    auto it = eng->svcs.find(id);
    return it == eng->svcs.end() ? nullptr : it->second;
}

int svc_path_host(const std::string& path, uint64_t* host) {
    if (path.size() <= 7 || path.compare(0, 6, "svc://") != 0) return 0;
    const char* p = path.c_str() + 6;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(p, &end, 16);
    // Rejects a path with no digits, with something other than a slash after the number, or with a
    // value over 64 bits. The overflow shows only in errno, which is why it is cleared before the
    // call.
    if (end == p || *end != '/' || errno) return 0;
    *host = v;
    return 1;
}

namespace {

const char* host_name(const host_entry* h) { return h ? h->hostname.c_str() : "none"; }

// Runs once the service is attached to this host. A process still on its way down cannot be
// started yet, so the wish is kept in the restart flag.
void svc_bonded(svc_entry* s) {
    switch (s->pstate) {
    case PS_STOPPED:
        submit_start_svc(s);
        break;
    case PS_STARTING:
        qox_assert(s->job);
        break;
    case PS_STOP_REQ:
    case PS_SIGNALLED:
        if (!s->deleted) s->restart = 1;
        break;
    case PS_RUNNING:
        break;
    default:
        qox_bug("process state %u", s->pstate);
    }
    qox_trace(5, "%016llx", static_cast<unsigned long long>(s->id));
}

// Counterpart of svc_bonded for a service that leaves this host. Clearing restart withdraws an
// earlier wish to come back up, and a stop is submitted only for a running process.
void lost_bonding(svc_entry* s) {
    switch (s->pstate) {
    case PS_STOPPED:
    case PS_STARTING:
        break;
    case PS_STOP_REQ:
    case PS_SIGNALLED:
        s->restart = 0;
        break;
    case PS_RUNNING:
        submit_stop_svc(s);
        break;
    default:
        qox_bug("process state %u", s->pstate);
    }
    s->perf.clear();
    s->perf.shrink_to_fit();
    qox_trace(5, "%016llx", static_cast<unsigned long long>(s->id));
}

// Keeps both sides of the binding in step: pers_host in the service and pers_svcs in the host. An
// id of 0, or one find_host does not know, leaves the service unbound.
void update_svc_persistent_bonding(svc_entry* s, uint64_t id) {
    if (s->pers_host && s->pers_host->id == id) return;
    if (s->pers_host) {
        qox_trace(5, "remove persistent bind of service %016llx to host %s", static_cast<unsigned long long>(s->id),
                  s->pers_host->hostname.c_str());
        s->pers_host->pers_svcs.erase(s);
        s->pers_host = nullptr;
    }
    host_entry* h = id ? find_host(s->eng, id) : nullptr;
    if (h) {
        s->pers_host = h;
        h->pers_svcs.insert(s);
        qox_trace(5, "add persistent bind of service %016llx to host %s", static_cast<unsigned long long>(s->id),
                  h->hostname.c_str());
    }
}

// Returns 1 when this host lost or gained the service, 0 when the change concerns other hosts or
// nothing changed. Moving from this host to another therefore also gives 1, through lost_bonding.
int update_svc_temporary_bonding(svc_entry* s, uint64_t id) {
    agent_engine* eng = s->eng;
    int answer = 0;
    if (s->cur_host && s->cur_host->id == id) return 0;
    if (s->cur_host) {
        host_entry* old = s->cur_host;
        old->cur_svcs.erase(s);
        // Detached before lost_bonding runs, so the stop is submitted for a service that no longer
        // has a current host.
        s->cur_host = nullptr;
        qox_trace(5, "detach service %016llx from host %s", static_cast<unsigned long long>(s->id),
                  old->hostname.c_str());
        if (old == eng->my_host) {
            lost_bonding(s);
            answer = 1;
        }
        host_entry* h = id ? find_host(eng, id) : nullptr;
        if (!h) {
            // Only a service left without a current host goes offline here; a move from one host
            // to another keeps its status.
            s->status = SVC_OFFLINE;
            return answer;
        }
        s->cur_host = h;
        h->cur_svcs.insert(s);
    } else {
        host_entry* h = id ? find_host(eng, id) : nullptr;
        if (!h) return 0;
        s->cur_host = h;
        h->cur_svcs.insert(s);
    }
    qox_trace(5, "attach service %016llx to host %s", static_cast<unsigned long long>(s->id),
              host_name(s->cur_host));
    if (s->cur_host == eng->my_host) {
        svc_bonded(s);
        answer = 1;
    }
    return answer;
}

}  // namespace

// An id of 0 means "unbind", not "leave alone", so each call settles both bindings. Forced calls
// skip the sequence check, leave bond_sn as it is and may name at most one host.
int update_svc_bonding(svc_entry* s, uint64_t cur_id, uint64_t pers_id, uint64_t sn, int forced) {
    qox_assert(s->eng && s->eng->my_host);
    if (!forced) {
        if (sn < s->bond_sn) return 0;
        // An equal number is accepted only while one of the bindings is missing. With bond_sn 7,
        // an update numbered 6 is dropped, and another 7 counts only if cur_host or pers_host is
        // null.
        if (sn == s->bond_sn && s->cur_host && s->pers_host) return 0;
        s->bond_sn = sn;
    } else {
        qox_assert(!(cur_id && pers_id));
    }
    update_svc_persistent_bonding(s, pers_id);
    return update_svc_temporary_bonding(s, cur_id);
}

// Takes a record that has no engine and no job yet. The id must not be in the table, since the
// assignment would replace the pointer stored there; update_service_list looks it up first.
void add_service(agent_engine* eng, svc_entry* s) {
    qox_assert(!s->eng && !s->job && eng->my_host);
    s->eng = eng;
    eng->svcs[s->id] = s;
    init_timer(&s->timer, &eng->svc.proc, svc_timer_cb, s);
    s->timer_init = 1;
    uint64_t host = 0;
    s->local = svc_path_host(s->path, &host);
    qox_trace(3, "%016llx path=%s (%s)", static_cast<unsigned long long>(s->id), s->path.c_str(),
              s->local ? "local" : "HA");
    // The path of a local service names its host, which becomes both current and persistent host.
    // If that is this host, the start is submitted from within this call, so engine, table entry
    // and timer have to be set up before it.
    if (s->local) update_svc_bonding(s, host, host, 1, 0);
}

// Takes the record out of the table and both host sets first, so lookups no longer find it while
// its process winds down. A stopped service is destroyed right here, so callers must not use s
// afterwards.
void delete_service(svc_entry* s) {
    if (s->deleted) return;
    agent_engine* eng = s->eng;
    qox_assert(eng);
    eng->svcs.erase(s->id);
    if (s->cur_host) s->cur_host->cur_svcs.erase(s);
    if (s->pers_host) s->pers_host->pers_svcs.erase(s);
    s->cur_host = s->pers_host = nullptr;
    s->deleted = 1;
    s->restart = 0;
    qox_trace(3, "%016llx", static_cast<unsigned long long>(s->id));
    switch (s->pstate) {
    case PS_STOPPED:
        destroy_svc(s);
        break;
    case PS_STARTING:
    case PS_STOP_REQ:
        break;   // destroyed once the job has finished
    case PS_RUNNING:
        submit_stop_svc(s);
        break;
    case PS_SIGNALLED:
        break;   // destroyed once reaped
    default:
        qox_bug("process state %u", s->pstate);
    }
}

// Does nothing while a restart is already pending. Otherwise the failure count is reset even if no
// start follows, as for a stopped service bound to another host.
void restart_service(svc_entry* s) {
    if (s->restart || s->deleted) return;
    s->fails = 0;
    set_svc_fail_num(s->eng, s->id, 0);
    switch (s->pstate) {
    case PS_STARTING:
    case PS_STOP_REQ:
        qox_assert(s->job);
        s->restart = 1;
        break;
    case PS_RUNNING:
        s->restart = 1;
        submit_stop_svc(s);
        break;
    case PS_SIGNALLED:
        s->restart = 1;
        break;
    case PS_STOPPED:
        // Only a service of this host is started here.
        if (s->eng->my_host && s->cur_host == s->eng->my_host) submit_start_svc(s);
        break;
    default:
        qox_bug("process state %u", s->pstate);
    }
}

// Merges by id. With A and B cached and B', C incoming, the records become B and C, A is deleted,
// and B' stays in the list for its owner to free. The count goes 2 + 1 - 1 = 2.
void update_service_list(agent_engine* eng, std::vector<void*>* list) {
    cfg_cache* c = &eng->svc_cache;
    std::vector<void*> old;
    old.swap(c->records);
    std::set<void*> old_set(old.begin(), old.end());
    std::vector<void*> keep;   // new records that stay in `list` (freed with it)
    for (void* p : *list) {
        auto* n = static_cast<svc_entry*>(p);
        svc_entry* known = find_service(eng, n->id);
        if (known) {
            if (known->path != n->path) {
                // The known record takes the new path, once no job of it runs.
                if (known->job) {
                    known->next_path = n->path;
                    known->has_next_path = 1;
                } else {
                    known->path = n->path;
                }
                restart_service(known);
            }
            old_set.erase(known);
            // The known record stays in use, so its process state, job and bindings survive the
            // merge; the incoming duplicate only supplies a path.
            c->records.push_back(known);
            keep.push_back(n);
        } else {
            add_service(eng, n);
            c->records.push_back(n);
            c->count++;
        }
    }
    list->swap(keep);
    // Whatever is still in old_set was not named by the new list. Deleting comes last, after every
    // incoming entry has been matched against the table.
    for (void* p : old) {
        if (!old_set.count(p)) continue;
        qox_assert(c->count > 0);
        c->count--;
        delete_service(static_cast<svc_entry*>(p));
    }
}
