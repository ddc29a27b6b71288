// The host table: one record per host of the configuration, grouped into
// data clusters by the cluster named in their URI, and the retried
// resolution of hostnames.
#include <cstring>

#include "agent.h"
#include "gossip.h"
#include "qox/clock.h"
#include "qox/log.h"

namespace {

// Keeps the host table in step with the configured hosts. update_hosts_list merges a parsed list
// into eng->hosts: known ids are updated in place, new ones added, missing ones deleted. Each
// entry in the table holds one reference on the data cluster its URI names. A remote entry's
// hostname goes through a dns_req, which alternates between a file job and a retry timer until it
// succeeds or is cancelled; success creates the entry's gossip peer or gives it the new address.
// Changing or removing this agent's own host ends the agent instead.
qox_uri* parse_uri(const std::string& text) {
    if (text.empty()) return nullptr;
    qox_trace(5, "parse URI %s", text.c_str());
    qox_uri* u = qox_parse_uri(text.c_str());
    // A URI that does not parse is taken as the empty one: the text is in
    // the cache, so ending here would end every later start as well.
    if (!u) qox_log(1, "Can't parse URI '%s'", text.c_str());
    return u;
}

// Returns the cluster with one reference taken for the caller, creating it on first use.
// attach_cluster and put_data_cluster keep refs equal to the number of hosts listed in it.
data_cluster* get_data_cluster(agent_engine* eng, const std::string& name) {
    auto it = eng->clusters.find(name);
    if (it != eng->clusters.end()) {
        it->second->refs++;
        return it->second;
    }
    auto* dc = new data_cluster();
    dc->name = name;
    dc->refs = 1;
    eng->clusters[name] = dc;
    return dc;
}

void put_data_cluster(agent_engine* eng, data_cluster* dc) {
    qox_assert(dc->refs > 0);
    if (--dc->refs) return;
    // Holds because detach_cluster takes the host out of the list before it drops the reference.
    qox_assert(dc->hosts.empty());
    eng->clusters.erase(dc->name);
    delete dc;
}

void attach_cluster(host_entry* h) {
    // Hosts with no parsed URI, or with one that names no cluster, share a fallback name and so
    // land in the same data cluster.
    std::string name = h->uri && h->uri->cluster ? h->uri->cluster : "";
    h->cluster = get_data_cluster(h->eng, name);
    h->cluster->hosts.push_back(h);
}

void detach_cluster(host_entry* h) {
    qox_assert(h->cluster);
    auto& v = h->cluster->hosts;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (*it == h) {
            v.erase(it);
            break;
        }
    put_data_cluster(h->eng, h->cluster);
    h->cluster = nullptr;
}

// Only the first address found is used. Without a gossip engine the address just stays in the
// entry, marked by has_peer.
void hostname_resolved(dns_req* r) {
    host_entry* h = r->he;
    qox_assert(h->resolve == r);
    qox_trace(5, "%016llx %s", static_cast<unsigned long long>(h->id), h->hostname.c_str());
    h->peer_addr = r->addrs[0];
    h->has_peer = 1;
    // dns_resolve_done frees the request right after this callback, so the entry must let go of it
    // here.
    h->resolve = nullptr;
    if (h->peer) {
        gossip_set_address(h->peer, &h->peer_addr);
    } else if (h->eng->gossip) {
        h->peer = gossip_add(h->eng->gossip, h->id, &h->peer_addr);
        if (h->peer) h->peer->user = h;
    }
}

void start_resolve(host_entry* h) {
    qox_trace(5, "submit resolve %s", h->hostname.c_str());
    // hostname_resolved asserts that h->resolve is the finished request, so the completion must
    // arrive after this assignment, not from inside the submit.
    h->resolve = submit_dns_resolve(h->eng, h->hostname, hostname_resolved, h, "2530");
}

void add_host_entry(agent_engine* eng, host_entry* h) {
    qox_assert(!h->eng);
    qox_trace(5, "%p %016llx (%s)", static_cast<void*>(h), static_cast<unsigned long long>(h->id),
              h->hostname.c_str());
    h->eng = eng;
    attach_cluster(h);
    eng->hosts[h->id] = h;
    if (h->id == eng->host_id)
        engine_setup_host(eng, h);
    else
        start_resolve(h);
}

// Copies what changed from n into the live entry h and returns 1 if anything did; n stays with the
// caller. For the own host a change ends the agent and leaves the old value in place.
int set_host_entry(host_entry* h, host_entry* n) {
    agent_engine* eng = h->eng;
    qox_assert(eng && h->id == n->id);
    int result = 0;
    if (h->hostname != n->hostname) {
        result = 1;
        qox_trace(3, "changed hostname for %llu: %s -> %s", static_cast<unsigned long long>(h->id),
                  h->hostname.c_str(), n->hostname.c_str());
        if (h == eng->my_host) {
            qox_log(1, "My hostname changed, restart service...");
            engine_terminate(eng);
            return 0;
        }
        h->hostname = n->hostname;
        // A late answer for the old name must not reach this entry. An existing gossip peer keeps
        // its old address until the new name resolves.
        if (h->resolve) dns_resolve_cancel(h->resolve);
        h->resolve = nullptr;
        start_resolve(h);
    }
    if (h->uri_text != n->uri_text) {
        result = 1;
        qox_trace(3, "changed cluster for %llu: %s -> %s", static_cast<unsigned long long>(h->id),
                  h->uri_text.c_str(), n->uri_text.c_str());
        if (h == eng->my_host) {
            qox_log(1, "Changed working cluster for this host, restart service..");
            engine_terminate(eng);
            return 0;
        }
        // Detaching comes before the new URI is stored, and attaching after it is parsed, since
        // attach_cluster picks the cluster from h->uri.
        detach_cluster(h);
        if (h->uri) qox_free_uri(h->uri);
        h->uri_text = n->uri_text;
        h->uri = parse_uri(h->uri_text);
        attach_cluster(h);
    }
    return result;
}

void delete_host_entry(host_entry* h) {
    agent_engine* eng = h->eng;
    qox_assert(eng);
    if (h == eng->my_host) {
        qox_log(0, "This host removed from global configuration !!!");
        engine_terminate(eng);
        return;
    }
    qox_trace(3, "%llu(%s)", static_cast<unsigned long long>(h->id), h->hostname.c_str());
    // Works on a copy, because unbinding has to empty cur_svcs while the loop runs. The persistent
    // host is passed through unchanged here; the second loop clears it.
    std::vector<svc_entry*> cur(h->cur_svcs.begin(), h->cur_svcs.end());
    for (svc_entry* s : cur) {
        qox_assert(s->cur_host == h);
        qox_trace(5, "unbind service %p %016llx", static_cast<void*>(s), static_cast<unsigned long long>(s->id));
        int a = update_svc_bonding(s, 0, s->pers_host ? s->pers_host->id : 0, s->bond_sn, 1);
        qox_assert(a == 0);
    }
    std::vector<svc_entry*> pers(h->pers_svcs.begin(), h->pers_svcs.end());
    for (svc_entry* s : pers) {
        qox_assert(s->pers_host == h);
        int a = update_svc_bonding(s, s->cur_host ? s->cur_host->id : 0, 0, s->bond_sn, 1);
        qox_assert(a == 0);
    }
    eng->hosts.erase(h->id);
    // Cancelled before the peer goes, so that no later answer can touch the freed entry or add a
    // new peer for it.
    if (h->resolve) dns_resolve_cancel(h->resolve);
    h->resolve = nullptr;
    h->has_peer = 0;
    if (h->peer) gossip_del(h->peer);
    h->peer = nullptr;
    detach_cluster(h);
    destroy_host_entry(h);
}

// ---- resolution ----

int do_dns_resolve(void* arg) {
    auto* r = static_cast<dns_req*>(arg);
    // Goes in as the room in addrs and comes back as the number of addresses found.
    r->naddr = 3;
    int rc = qox_resolve_hostname(r->host.c_str(), r->port.c_str(), r->addrs, &r->naddr, 0);
    if (rc != 0) r->naddr = 0;
    return rc;
}

void dns_resolve_done(qox_file_job* job, int result) {
    // The cast needs job to be the first member of dns_req.
    auto* r = reinterpret_cast<dns_req*>(job);
    qox_assert(r->in_flight);
    r->in_flight = 0;
    // Checked before anything else: the entry behind r->he may already be destroyed. The cancel
    // left freeing the request to this call.
    if (r->cancelled) {
        del_timer_sync(&r->timer);
        delete r;
        return;
    }
    if (result != 0 || r->naddr <= 0) {
        qox_trace(1, "Can't resolve host '%s'", r->host.c_str());
        // The request stays alive between attempts with in_flight 0, which tells
        // dns_resolve_cancel that it may free it at once.
        mod_timer(&r->timer, qox_period_ms(5000));
        return;
    }
    // The callback must not cancel r: with in_flight already 0 that would free it here and again
    // below.
    r->cb(r);
    del_timer_sync(&r->timer);
    delete r;
}

void dns_resolver_timer(qox_timer* t) {
    auto* r = static_cast<dns_req*>(t->data);
    qox_assert(!r->in_flight);
    r->in_flight = 1;
    qox_file_job_init(&r->job, &r->eng->svc.proc, do_dns_resolve, r, dns_resolve_done);
    if (qox_file_job_submit(r->eng->fjc, &r->job) != 0) qox_fatal("Can't submit file job");
}

}  // namespace

host_entry* allocate_host_entry(uint64_t id, std::string_view hostname, std::string_view uri) {
    auto* h = new host_entry();
    h->id = id;
    h->hostname = hostname;
    h->uri_text = uri;
    h->uri = parse_uri(h->uri_text);
    return h;
}

// The entry must be detached from its cluster already, or never have been attached, like the
// parsed copies update_hosts_list discards.
void destroy_host_entry(host_entry* h) {
    qox_assert(!h->resolve && h->cur_svcs.empty() && h->pers_svcs.empty());
    if (h->uri) qox_free_uri(h->uri);
    delete h;
}

host_entry* find_host(agent_engine* eng, uint64_t id) {
    auto it = eng->hosts.find(id);
    return it == eng->hosts.end() ? nullptr : it->second;
}

// Takes over the entries in list and empties it. With records {A, B} and a list of {B2, C}, where
// B2 has B's id, B takes B2's values and B2 is destroyed, C is added and A deleted; count goes 2,
// 3, 2.
void update_hosts_list(agent_engine* eng, std::vector<void*>* list) {
    cfg_cache* c = &eng->hosts_cache;
    std::vector<void*> old;
    old.swap(c->records);
    std::set<void*> old_set(old.begin(), old.end());
    std::vector<void*> rest;
    for (void* p : *list) {
        auto* n = static_cast<host_entry*>(p);
        host_entry* known = find_host(eng, n->id);
        if (known) {
            qox_trace(5, "set host entry %p %016llx %s", static_cast<void*>(known),
                      static_cast<unsigned long long>(known->id), known->hostname.c_str());
            old_set.erase(known);
            c->records.push_back(known);
            set_host_entry(known, n);
            destroy_host_entry(n);
        } else {
            qox_trace(5, "new host %016llx", static_cast<unsigned long long>(n->id));
            c->records.push_back(n);
            c->count++;
            add_host_entry(eng, n);
            qox_assert(n->cluster);
        }
    }
    list->clear();
    for (void* p : old) {
        if (!old_set.count(p)) continue;
        auto* h = static_cast<host_entry*>(p);
        if (h == eng->my_host) {
            // The own entry stays; the agent is ending.
            c->records.push_back(h);
            // For the own host this only starts termination and returns, so the pointer just kept
            // in records stays valid.
            delete_host_entry(h);
            continue;
        }
        qox_assert(c->count > 0);
        c->count--;
        delete_host_entry(h);
    }
}

// Text "node1:7000" gives host node1 and port 7000; plain "node1" takes default_port, which may be
// null only when the text has a port. The request frees itself after the callback, so the caller
// must not use it afterwards.
dns_req* submit_dns_resolve(agent_engine* eng, const std::string& text, dns_cb cb, host_entry* he,
                            const char* default_port) {
    auto* r = new dns_req();
    r->eng = eng;
    init_timer(&r->timer, &eng->svc.proc, dns_resolver_timer, r);
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        qox_assert(default_port);
        r->host = text;
        r->port = default_port;
    } else {
        r->host = text.substr(0, colon);
        r->port = text.substr(colon + 1);
    }
    r->he = he;
    r->cb = cb;
    r->in_flight = 1;
    qox_file_job_init(&r->job, &eng->svc.proc, do_dns_resolve, r, dns_resolve_done);
    if (qox_file_job_submit(eng->fjc, &r->job) != 0) qox_fatal("Can't submit file job");
    return r;
}

// The callback will not run after this. A running job cannot be recalled, so dns_resolve_done
// frees the request then; otherwise it is freed here. Either way the caller must drop its pointer.
void dns_resolve_cancel(dns_req* r) {
    r->cancelled = 1;
    if (!r->in_flight) {
        del_timer_sync(&r->timer);
        delete r;
    }
}
