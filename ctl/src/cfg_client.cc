// The client of the configuration service and the host agents (see
// quarn_ctl/cfg_client.h).
#include "quarn_ctl/cfg_client.h"

#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "qox/clock.h"
#include "qox/hostinfo.h"
#include "qox/log.h"
#include "qox/paths.h"
#include "qox_auth.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_ctl/cmd.h"
#include "quarn_ctl/password.h"

// Keeps one RPC connection to a configuration service or host agent alive and fetches paged lists
// over it. Init builds the engine, the timers, the password job and the connection; connect then
// dials. When the connection ends, conn_aborting chooses between a timed redial, a password prompt
// and the user's aborted callback. Lists sit on top: send_page asks for a page, list_page_done
// hands the response to quarn_cfg_list_take_page, and the two repeat until no more is announced
// and the result callback runs. The client's key, key_len and key_wanted link the authentication
// callback, the password job and the redial.
quarn_cfg_client g_client;

namespace {

// The six connection parameters: head, largest message, connect and
// handshake time, calls in flight, reply time-out, idle periods.
constexpr qox_rpc_params kClientParams = {24, 135168, 15000, 50, 30000, 1};
constexpr uint64_t kRetryPauseMs = 2500;     // after a local shortage (4)
constexpr uint64_t kRefusedPauseMs = 100;    // after an attempt that never connected

char g_prompt[128];

// Works because init stores the client in the connection's priv before anything dials.
quarn_cfg_client* client_of(qox_rpc_conn* c) { return static_cast<quarn_cfg_client*>(qox_rpc_conn_priv(c)); }

// There is one passwd_job per client, so passwd_pending keeps it from being submitted again while
// a prompt is open. If the submit fails, the flag is taken back and the user sees an
// authentication error, as no completion will follow.
void start_password_job(quarn_cfg_client* c) {
    if (c->passwd_pending) return;
    c->passwd_pending = 1;
    int rc = qox_file_job_submit(c->fjc, &c->passwd_job);
    if (rc < 0) {
        c->passwd_pending = 0;
        qox_log(0, "Can't start password prompt - %s", qox_strerror(rc));
        if (c->aborted) c->aborted(c, QOX_ERR_AUTH);
    }
}

// Runs after a redial as well, so the user's connected callback must expect to send its request
// again. The bind command relies on this for its retries.
void on_connected(qox_rpc_conn* conn) {
    quarn_cfg_client* c = client_of(conn);
    c->was_connected = 1;
    qox_rpc_enable(conn, 0);
    if (c->connected) c->connected(c);
}

// The 16-byte cluster id follows the RPC head, so a shorter hello is refused before the copy.
int on_peer_id(qox_rpc_conn* conn, const uint8_t* hello, uint32_t len) {
    quarn_cfg_client* c = client_of(conn);
    if (len < QOX_RPC_HEAD + 16) return -1;
    memcpy(c->cluster_id, hello + QOX_RPC_HEAD, 16);
    c->have_cluster_id = 1;
    return 0;
}

void conn_aborting(qox_rpc_conn* conn, int err) {
    quarn_cfg_client* c = client_of(conn);
    qox_trace(7, "error=%d", err);
    // Read and cleared together, so the flag describes this connection only. A lost connection is
    // redialled at once, but if that redial fails before connecting, the next one waits 100 ms,
    // which avoids a busy loop.
    bool was_connected = c->was_connected;
    c->was_connected = 0;
    if (cfg_client_transient_error(err)) {
        qox_trace(7, "request reconnect");
        quarn_cfg_client_reconnect(c, was_connected ? 0 : kRefusedPauseMs);
    } else if (err == QOX_ERR_NET_RETRY) {
        quarn_cfg_client_reconnect(c, kRetryPauseMs);
    } else if (err == QOX_ERR_AUTH && c->key_len == 0 && c->key_wanted) {
        // Prompts only if the authentication callback was asked and had no key. Once a password
        // has been entered, key_len is nonzero and a further authentication error goes to the
        // aborted callback instead of a second prompt.
        start_password_job(c);
    } else if (c->aborted) {
        c->aborted(c, err);
    }
}

void reconnect_timer(qox_timer* t) {
    auto* c = static_cast<quarn_cfg_client*>(t->data);
    qox_trace(7, "reconnect");
    qox_rpc_reset(c->conn);
    qox_rpc_connect(c->conn);
}

void timeout_timer(qox_timer* t) {
    auto* c = static_cast<quarn_cfg_client*>(t->data);
    if (c->timeout) c->timeout(c);
}

// Runs as a file job because reading a password blocks. It fills c->key but leaves key_len at 0,
// so cfg_client_passwd_cb does not hand out a half-written key; ask_password_done sets the length
// afterwards.
int password_work(void* arg) {
    auto* c = static_cast<quarn_cfg_client*>(arg);
    return ask_cluster_passw_once(QOX_AUTH_TYPE_DIGEST, c->key, sizeof c->key, c->auth_name);
}

// A positive result is the key's length. Zero or a negative result ends the attempt with an
// authentication error; otherwise the connection is dialled again, now with a key to offer.
void ask_password_done(qox_file_job* job, int result) {
    auto* c = static_cast<quarn_cfg_client*>(job->arg);
    qox_assert(c->passwd_pending);
    c->passwd_pending = 0;
    if (result <= 0) {
        if (c->aborted) c->aborted(c, QOX_ERR_AUTH);
        return;
    }
    c->key_len = result;
    qox_rpc_reset(c->conn);
    qox_rpc_connect(c->conn);
}

}  // namespace

bool cfg_client_transient_error(int err) { return err >= 10 && err <= 13; }

void quarn_cfg_client_wipe(quarn_cfg_client* c) {
    // A plain memset may be dropped by the compiler when the memory is not read again;
    // OPENSSL_cleanse is not.
    OPENSSL_cleanse(c->key, sizeof c->key);
    c->key_len = 0;
}

// Returns the number of bytes copied, cut to the caller's buffer: a 20-byte key with size 16 gives
// 16. Without a key it sets key_wanted, which tells conn_aborting that a prompt can help.
int cfg_client_passwd_cb(int, void* buf, int size, void* arg) {
    auto* c = static_cast<quarn_cfg_client*>(arg);
    if (c->key_len == 0) {
        c->key_wanted = 1;
        return -1;
    }
    int n = size < c->key_len ? size : c->key_len;
    memcpy(buf, c->key, static_cast<size_t>(n));
    return n;
}

int quarn_cfg_client_init(quarn_cfg_client* c, qox_process* proc, const char* name, const char* keys_dir,
                          const char* auth_name) {
    snprintf(g_prompt, sizeof g_prompt, "Please enter password for '%s': ", name);
    set_passw_prompt(g_prompt, nullptr);

    OPENSSL_cleanse(c->key, sizeof c->key);
    // Clears the callbacks too, so connected, aborted and timeout must be set after init, not
    // before.
    memset(static_cast<void*>(c), 0, sizeof *c);
    c->proc = proc;
    snprintf(c->name, sizeof c->name, "%s", name);
    // A copy, because password_work reads it long after the caller's string may be gone.
    snprintf(c->auth_name, sizeof c->auth_name, "%s", auth_name ? auth_name : name);

    (void)qox_auth_init(c->auth_name, nullptr, keys_dir);
    qox_auth_set_callbacks(cfg_client_passwd_cb, c, nullptr, nullptr);

    if (qox_rpc_engine_init(proc, &c->engine, QOX_RPC_ENGINE_CLIENT) != 0) qox_alloc_failed();
    // The peers demand the digest module; insisting on it keeps a rogue
    // peer from choosing a weaker one.
    qox_rpc_set_auth_module(&c->engine, "digest");
    c->engine.priv = c;
    init_timer(&c->timeout_timer, proc, timeout_timer, c);
    init_timer(&c->reconnect_timer, proc, reconnect_timer, c);

    int rc = qox_file_job_conn_start(proc, &c->fjc);
    if (rc < 0) {
        qox_log(0, "Can't start file job thread - %s", qox_strerror(rc));
        return rc;
    }
    // Only prepares the job; start_password_job submits it when a password turns out to be needed.
    qox_file_job_init(&c->passwd_job, proc, password_work, c, ask_password_done);
    if (qox_load_host_info(&c->engine.host, 0) != 0) qox_log(1, "Can't load host info");

    qox_rpc_ops ops{};
    ops.connected = on_connected;
    ops.conn_aborted = conn_aborting;
    ops.peer_id = on_peer_id;
    c->conn = qox_rpc_create(&c->engine, &kClientParams, &ops);
    if (!c->conn) qox_alloc_failed();
    // Must be set before the first connect, since the connection callbacks find the client through
    // it.
    c->conn->priv = c;
    add_restore_tty_job(proc);
    return 0;
}

void quarn_cfg_client_connect(quarn_cfg_client* c, const qox_netaddr* addr) {
    qox_rpc_set_address(c->conn, addr);
    qox_rpc_reset(c->conn);
    // A redial still pending from an earlier failure would otherwise reset the connection being
    // dialled here.
    del_timer_sync(&c->reconnect_timer);
    qox_rpc_connect(c->conn);
}

void quarn_cfg_client_set_timeout(quarn_cfg_client* c, uint64_t ms) { mod_timer(&c->timeout_timer, ms); }

// All redials share this one timer, so a new call moves a pending redial rather than adding
// another.
void quarn_cfg_client_reconnect(quarn_cfg_client* c, uint64_t ms) { mod_timer(&c->reconnect_timer, ms); }

int quarn_cfg_client_reconnect_pending(quarn_cfg_client* c) { return timer_pending(&c->reconnect_timer); }

void quarn_cfg_client_abort(quarn_cfg_client* c, int err) {
    qox_assert(c->conn);
    qox_rpc_abort(c->conn, 1, err);
}

// The upper bound equals the largest message in kClientParams. priv[0] starts as the client, which
// completions such as bind_reply read back; send_page replaces it with the list.
qox_msg* quarn_cfg_client_alloc_msg(quarn_cfg_client* c, uint32_t type, uint32_t size) {
    qox_assert(size >= QOX_STOR_HDR_SIZE && size <= 135168);
    qox_msg* m = qox_rpc_alloc_output_msg(size);
    if (!m) qox_alloc_failed();
    qox_stor_hdr_init(m->data, size, type, 0);
    qox_rpc_get_new_xid(&c->engine, m->data + QOX_STOR_HDR_OFF_XID);
    m->status = 0;
    m->priv[0] = c;
    return m;
}

void quarn_cfg_client_new_xid(quarn_cfg_client* c, qox_msg* m) {
    qox_rpc_get_new_xid(&c->engine, m->data + QOX_STOR_HDR_OFF_XID);
}

// The completion takes over the message and has to free it, as list_page_done does.
void quarn_cfg_client_call(quarn_cfg_client* c, qox_msg* m, qox_msg_complete_fn done) {
    m->complete = done;
    qox_rpc_call(c->conn, m);
}

// ---- paged lists ---------------------------------------------------------------------------

namespace {

// Indexed by quarn_cfg_list_kind, so the rows must stay in the order of that enum.
constexpr quarn_cfg_list_layout kLayouts[] = {
    /* hosts */ {QOX_STOR_LIST_HOSTS_REQ, 104, 80, 88, 104, 80, 92, 88, 96, 64, true},
    /* services */ {QOX_STOR_LIST_SVC_CFG_REQ, 96, 80, 88, 104, 80, 88, 92, 96, 56, true},
    /* status */ {QOX_STOR_LIST_SVC_REQ, 112, 88, 100, 112, 88, 96, 100, 104, 64, false},
    /* perf */ {QOX_STOR_GET_SVC_PERF_REQ, 112, 88, 100, 112, 88, 96, 100, 104, 16, false},
    /* storage statistics */ {QOX_STOR_LIST_PERF_REQ, 104, 80, 92, 104, 80, 88, 92, 96, 0, true},
};
// Catches a missing row, but not two rows in the wrong order.
static_assert(QOX_ARRAY_SIZE(kLayouts) == QUARN_LIST_STOR_STAT + 1, "one layout per list");

// Lies inside the 104-byte fixed head (100 + 4), so the head length check covers reading it.
constexpr uint32_t kStorStatOffTotal = 100;

void send_page(quarn_cfg_list* list);

void list_page_done(qox_msg* m) {
    auto* list = static_cast<quarn_cfg_list*>(m->priv[0]);
    uint32_t err = qox_msg_err(m->status);
    bool more = false;
    if (err) {
        qox_trace(7, "%p, err=%u", static_cast<void*>(list), err);
    } else if (!m->response || !m->response->data) {
        err = QOX_ERR_PROTO;
    } else {
        err = quarn_cfg_list_take_page(list, m->response->data, m->response->size, &more);
    }
    // Comes after quarn_cfg_list_take_page, which copies the entries out of the response.
    qox_free_msg(m);
    if (!err && more) {
        send_page(list);
        return;
    }
    // The callback may destroy the list, as status_done does, so nothing may touch it afterwards.
    list->result(list, static_cast<int>(err));
}

// Position is the number of entries taken so far: after a first page of 40, the next request asks
// from 40. The epoch sent is the one the list is pinned to, or 0 if none yet.
void send_page(quarn_cfg_list* list) {
    const quarn_cfg_list_layout* l = quarn_cfg_list_layout_of(list->kind);
    qox_msg* m = quarn_cfg_client_alloc_msg(list->client, l->req_type, l->req_size);
    qox_put_le64(m->data + l->req_off_epoch, list->epoch);
    qox_put_le32(m->data + l->req_off_pos, list->position);
    m->priv[0] = list;
    quarn_cfg_client_call(list->client, m, list_page_done);
}

}  // namespace

const quarn_cfg_list_layout* quarn_cfg_list_layout_of(quarn_cfg_list_kind kind) {
    qox_assert(kind >= 0 && kind <= QUARN_LIST_STOR_STAT);
    return &kLayouts[kind];
}

// The caller owns the list and releases it with quarn_cfg_destroy_list, usually from the result
// callback.
quarn_cfg_list* quarn_cfg_alloc_list(quarn_cfg_client* c, quarn_cfg_list_kind kind, quarn_cfg_list_cb result) {
    auto* list = new quarn_cfg_list{};
    list->kind = kind;
    list->client = c;
    list->result = result;
    return list;
}

void quarn_cfg_destroy_list(quarn_cfg_list* list) { delete list; }

// Epoch 0 accepts whichever epoch the first response carries. Position and entries are not reset,
// so use a fresh list for a new query.
void quarn_cfg_submit_list(quarn_cfg_list* list, uint64_t epoch) {
    qox_assert(list->result);
    list->epoch = epoch;
    send_page(list);
}

// The typed submits assert the kind because it alone selects the request type and layout.
void quarn_cfg_submit_list_hosts(quarn_cfg_list* list, uint64_t epoch) {
    qox_assert(list->kind == QUARN_LIST_HOSTS);
    quarn_cfg_submit_list(list, epoch);
}

void quarn_cfg_submit_list_services(quarn_cfg_list* list, uint64_t epoch) {
    qox_assert(list->kind == QUARN_LIST_SERVICES);
    quarn_cfg_submit_list(list, epoch);
}

void quarn_cfg_submit_status(quarn_cfg_list* list, uint64_t epoch) {
    qox_assert(list->kind == QUARN_LIST_STATUS);
    quarn_cfg_submit_list(list, epoch);
}

void quarn_cfg_submit_get_perf(quarn_cfg_list* list, uint64_t epoch) {
    qox_assert(list->kind == QUARN_LIST_PERF);
    quarn_cfg_submit_list(list, epoch);
}

void quarn_cfg_submit_stor_stat(quarn_cfg_list* list, uint64_t epoch) {
    qox_assert(list->kind == QUARN_LIST_STOR_STAT);
    quarn_cfg_submit_list(list, epoch);
}

// Returns the entry's length, or 0 if it does not fit in avail; *step is then left unset. The head
// is checked before its length fields are read, and sums are 64-bit so that two large 32-bit
// lengths cannot wrap to a small total.
uint32_t quarn_cfg_entry_len(quarn_cfg_list_kind kind, const uint8_t* p, uint32_t avail, uint32_t* step) {
    uint64_t head = 0, len = 0;
    switch (kind) {
    case QUARN_LIST_HOSTS:
        head = QUARN_HOST_ENTRY_HEAD;
        if (avail < head) return 0;
        len = head + uint64_t{qox_get_le32(p + QUARN_HOST_OFF_NAME_LEN)} + qox_get_le32(p + QUARN_HOST_OFF_URI_LEN);
        break;
    case QUARN_LIST_SERVICES:
        head = QUARN_SVC_ENTRY_HEAD;
        if (avail < head) return 0;
        len = head + uint64_t{qox_get_le32(p + QUARN_SVC_OFF_PATH_LEN)} + qox_get_le32(p + QUARN_SVC_OFF_EXTRA_LEN);
        break;
    case QUARN_LIST_STATUS:
        head = QUARN_STATUS_ENTRY_HEAD;
        if (avail < head) return 0;
        len = head + sizeof(qox_netaddr) * uint64_t{qox_get_le32(p + QUARN_STATUS_OFF_NADDRS)};
        break;
    case QUARN_LIST_PERF:
        head = QUARN_PERF_ENTRY_HEAD;
        if (avail < head) return 0;
        len = head + uint64_t{qox_get_le32(p + QUARN_PERF_OFF_LEN)};
        break;
    case QUARN_LIST_STOR_STAT:
        head = QUARN_STAT_ENTRY_HEAD;
        if (avail < head) return 0;
        len = head + uint64_t{qox_get_le32(p + QUARN_STAT_OFF_NAME_LEN)} + qox_get_le32(p + QUARN_STAT_OFF_CNTS_LEN);
        break;
    }
    if (len > avail) return 0;
    // Perf entries are padded to 8 bytes: a 45-byte entry returns 45 with a step of 48. The
    // padding may be absent after the last entry, so step can exceed avail.
    uint64_t next = kind == QUARN_LIST_PERF ? (len + 7) & ~uint64_t{7} : len;
    *step = static_cast<uint32_t>(next);
    return static_cast<uint32_t>(len);
}

// Takes a page whole or not at all: entries collect in got, and the list changes only after the
// last one has parsed.
uint32_t quarn_cfg_list_take_page(quarn_cfg_list* list, const uint8_t* rsp, uint32_t len, bool* more) {
    const quarn_cfg_list_layout* l = quarn_cfg_list_layout_of(list->kind);
    if (len < l->fixed) return QOX_ERR_PROTO;
    uint64_t epoch = qox_get_le64(rsp + l->off_epoch);
    uint32_t count = qox_get_le32(rsp + l->off_count);
    uint32_t pos = qox_get_le32(rsp + l->off_pos);
    uint32_t min_entry = l->min_entry;
    uint32_t fixed = l->fixed;
    if (list->kind == QUARN_LIST_STOR_STAT) {
        // The head declares the entries' total length instead of a size per entry.
        uint64_t total = qox_get_le32(rsp + kStorStatOffTotal);
        if (uint64_t{fixed} + total > len) return QOX_ERR_PROTO;
    }
    // An unpinned list compares the first response's epoch with itself and then keeps it. If that
    // was 7, later pages are checked against 7, so pages of different epochs are not mixed.
    uint64_t asked = list->epoch ? list->epoch : epoch;
    uint32_t rc = qox_stor_page_check(len, fixed, count, min_entry, pos, list->position, epoch, asked);
    if (rc) return rc;

    std::vector<std::vector<uint8_t>> got;
    got.reserve(count);
    uint32_t off = fixed;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t step = 0;
        // The step over padding can carry off past the end: an entry ending at 157 moves it to
        // 160. Without the first test, len - off would wrap to a huge value.
        uint32_t n = off <= len ? quarn_cfg_entry_len(list->kind, rsp + off, len - off, &step) : 0;
        if (n == 0) return QOX_ERR_PROTO;
        std::vector<uint8_t> e(rsp + off, rsp + off + n);
        // The stored entry is then one byte longer than the received one.
        if (l->nul) e.push_back(0);
        got.push_back(std::move(e));
        off += step;
    }
    list->epoch = asked;
    for (auto& e : got) list->entries.push_back(std::move(e));
    list->position += count;
    *more = qox_get_le32(rsp + l->off_more) != 0;
    return 0;
}
