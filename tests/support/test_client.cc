// quarn-test-client: a small command-line client of the object storage
// through the client API, for tests and for poking at a local cluster (it
// is not a product tool). It registers with the host agent of
// QUARN_SYSROOT under service id 0 and runs one command:
//
//   put NAME FILE [STAT_ID]   store FILE under NAME (inline up to 4031 bytes,
//                             streamed above); STAT_ID in hexadecimal
//   get NAME FILE             write the object of NAME into FILE
//   ls DIR/                   list the names of a directory, one a line
//   rm NAME                   delete NAME
//   stat STAT_ID...           print "id size_curr size_hmax size_hint last_ts"
//
// A name's directory is what precedes its last '/'. Exit status: 0, the
// system's error code of the failed operation, or 255 for bad usage. A run
// that cannot reach the storage ends after 120 s (SIGALRM).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qox/base.h"
#include "qox/loop.h"
#include "qox_quarn/stor_err.h"
#include "quarn_api.h"

namespace {

struct client {
    quarn_api* api = nullptr;
    qox_process proc{};
    qox_job start{};
    std::vector<std::string> args;
    int fd = -1;
    uint64_t size = 0;
    int rc = 0;
    uint8_t loc[QOX_STOR_OBJ_LOC_SIZE]{};
};

client g;

void finish(int rc) {
    g.rc = rc;
    if (g.fd >= 0) close(g.fd);
    g.fd = -1;
    quarn_api_stop(g.api);
}

int fail_of(quarn_op* op) {
    if (op->state == QUARN_OP_DONE) return 0;
    fprintf(stderr, "%s failed: %s (%u)\n", quarn_op_kind_name(op->kind), qox_stor_err_name(op->err), op->err);
    return static_cast<int>(op->err ? op->err : 1);
}

// The tag of `name` at offset 0 of the payload.
quarn_name_tag name_tag(quarn_op* op, const std::string& name, uint64_t epoch) {
    memcpy(op->payload, name.data(), name.size());
    quarn_name_tag t{};
    t.len = static_cast<uint16_t>(name.size());
    // A directory's own record ("a/b/") names itself.
    const size_t s = name.rfind('/');
    t.prefix_len = name.back() == '/' ? t.len : static_cast<uint16_t>(s == std::string::npos ? 0 : s + 1);
    t.epoch = epoch;
    return t;
}

bool name_ok(const std::string& n) { return !n.empty() && n.size() < 4096; }

// ---- put --------------------------------------------------------------------------------

void put_fill(quarn_op_buf* b) {
    quarn_op* op = quarn_op_from_buff(b);
    const uint64_t off = op->args->put.write_end;
    const uint64_t left = g.size - off;
    uint32_t n = static_cast<uint32_t>(left < b->io.size ? left : b->io.size);
    ssize_t got = pread(g.fd, b->data, n, static_cast<off_t>(off));
    if (got < 0) {
        fprintf(stderr, "read failed: %s\n", strerror(errno));
        quarn_op_cancel(op);
        got = 0;
    }
    b->io.off = off;
    b->io.size = static_cast<uint32_t>(got);
    b->flags = off + static_cast<uint64_t>(got) >= g.size || got == 0 ? 1 : 0;
    b->done(b);
}

void cmd_put(const std::string& name, const std::string& file, uint64_t stat_id) {
    g.fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (g.fd < 0 || fstat(g.fd, &st) != 0) {
        fprintf(stderr, "%s: %s\n", file.c_str(), strerror(errno));
        return finish(255);
    }
    g.size = static_cast<uint64_t>(st.st_size);
    quarn_op* op = quarn_op_alloc(g.api, QUARN_OP_PUT);
    quarn_put_args* p = &op->args->put;
    p->name = name_tag(op, name, quarn_api_mk_epoch(g.api));
    p->flags = QUARN_PUT_OBJ | QUARN_PUT_NAME | QUARN_PUT_REPLACE;
    qox_put_le64(p->inode + 144, g.size);
    qox_put_le64(p->inode + 192, 1);   // owner
    qox_put_le64(p->inode + 200, stat_id);
    if (g.size > 4031) {
        p->flags |= QUARN_PUT_STREAM | QUARN_PUT_SET_SIZE;
        p->write_len = g.size;
        p->write_cb = put_fill;
    } else if (g.size) {
        const uint32_t off = 8192;
        if (pread(g.fd, op->payload + off, g.size, 0) != static_cast<ssize_t>(g.size)) {
            fprintf(stderr, "%s: short read\n", file.c_str());
            quarn_op_release(op);
            return finish(255);
        }
        p->inline_data = {off, static_cast<uint32_t>(g.size)};
    }
    op->callback = [](quarn_op* o) { finish(fail_of(o)); };
    quarn_op_submit(op);
}

// A name record alone, with the file's bytes as its data (at most 4096;
// an S3 object record, for example), replacing the name.
void cmd_putname(const std::string& name, const std::string& file) {
    constexpr uint32_t kDataOff = 2048;
    std::string data;
    if (FILE* f = fopen(file.c_str(), "rb")) {
        char buf[4097];
        const size_t n = fread(buf, 1, sizeof buf, f);
        fclose(f);
        data.assign(buf, n);
    } else {
        fprintf(stderr, "%s: %s\n", file.c_str(), strerror(errno));
        return finish(255);
    }
    if (name.size() > kDataOff || data.size() > 4096) {
        fprintf(stderr, "name or data too long\n");
        return finish(255);
    }
    quarn_op* op = quarn_op_alloc(g.api, QUARN_OP_PUT);
    quarn_put_args* p = &op->args->put;
    p->name = name_tag(op, name, quarn_api_mk_epoch(g.api));
    memcpy(op->payload + kDataOff, data.data(), data.size());
    p->name_data = {kDataOff, static_cast<uint32_t>(data.size())};
    p->flags = QUARN_PUT_NAME | QUARN_PUT_REPLACE;
    op->callback = [](quarn_op* o) { finish(fail_of(o)); };
    quarn_op_submit(op);
}

// ---- get --------------------------------------------------------------------------------

void get_data(quarn_op_buf* b) {
    ssize_t n = pwrite(g.fd, b->data, b->io.size, static_cast<off_t>(b->io.off));
    if (n != static_cast<ssize_t>(b->io.size)) {
        fprintf(stderr, "write failed: %s\n", strerror(errno));
        quarn_op_cancel(quarn_op_from_buff(b));
    }
    b->done(b);
}

void get_read(quarn_op* q) {
    if (int rc = fail_of(q)) return finish(rc);
    if (!(qox_get_le32(q->args->query.record) & 0x1)) {
        fprintf(stderr, "the name holds no object\n");
        return finish(QOX_ERR_NOT_FOUND);
    }
    quarn_op* op = quarn_op_alloc(g.api, QUARN_OP_READ);
    memcpy(op->args->read.loc, q->args->query.record + 32, QOX_STOR_OBJ_LOC_SIZE);
    op->args->read.length = qox_get_le64(q->args->query.inode + 144);
    op->args->read.buf_cb = get_data;
    op->callback = [](quarn_op* o) {
        if (o->state == QUARN_OP_DONE && ftruncate(g.fd, static_cast<off_t>(o->args->read.data_end)) != 0) {
            fprintf(stderr, "truncate failed: %s\n", strerror(errno));
            return finish(255);
        }
        finish(fail_of(o));
    };
    quarn_op_submit(op);
}

void cmd_get(const std::string& name, const std::string& file) {
    g.fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (g.fd < 0) {
        fprintf(stderr, "%s: %s\n", file.c_str(), strerror(errno));
        return finish(255);
    }
    quarn_op* op = quarn_op_alloc(g.api, QUARN_OP_QUERY);
    op->args->query.name = name_tag(op, name, 0);
    op->args->query.flags = QUARN_QUERY_NAME | QUARN_QUERY_OBJ;
    op->callback = get_read;
    quarn_op_submit(op);
}

// ---- ls, rm, stat ---------------------------------------------------------------------------

void ls_page(quarn_op_buf* b) {
    const uint8_t* items = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(b->io.off));
    for (uint32_t i = 0; i < b->io.size; i++) {
        const uint8_t* it = items + 128 * i;
        printf("%.*s%s\n", static_cast<int>(qox_get_le32(it + 108)),
               reinterpret_cast<const char*>(b->data + qox_get_le32(it + 104)),
               (qox_get_le64(it + 120) & 0x10) ? " (prefix)" : "");
    }
    b->done(b);
}

void cmd_ls(const std::string& dir) {
    quarn_op* op = quarn_op_alloc(g.api, QUARN_OP_RDDIR);
    quarn_rddir_args* a = &op->args->rddir;
    memcpy(op->payload, dir.data(), dir.size());
    a->marker = {0, static_cast<uint16_t>(dir.size()), 0};
    a->prefix = {0, static_cast<uint32_t>(dir.size())};
    snprintf(a->delim, sizeof a->delim, "/");
    a->flags = 0x4 | 0x8;
    a->page_cb = ls_page;
    op->callback = [](quarn_op* o) { finish(fail_of(o)); };
    quarn_op_submit(op);
}

void cmd_rm(const std::string& name) {
    quarn_op* op = quarn_op_alloc(g.api, QUARN_OP_DELETE);
    op->args->del.name = name_tag(op, name, 0);
    if (name.back() == '/') op->args->del.flags = 0x1;
    op->callback = [](quarn_op* o) { finish(fail_of(o)); };
    quarn_op_submit(op);
}

void cmd_stat(const std::vector<uint64_t>& ids) {
    quarn_op* op = quarn_op_alloc(g.api, QUARN_OP_STAT);
    for (size_t i = 0; i < ids.size(); i++) qox_put_le64(op->payload + 8 * i, ids[i]);
    op->args->stat.count = static_cast<uint32_t>(ids.size());
    op->callback = [](quarn_op* o) {
        if (o->state == QUARN_OP_DONE) {
            for (uint32_t i = 0; i < o->args->stat.count; i++) {
                const uint8_t* r = o->reply + 32 * i;
                printf("%016" PRIx64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", qox_get_le64(o->payload + 8 * i),
                       qox_get_le64(r + 8), qox_get_le64(r + 16), qox_get_le64(r + 24), qox_get_le64(r));
            }
        }
        finish(fail_of(o));
    };
    quarn_op_submit(op);
}

bool parse_hex(const std::string& s, uint64_t* v) {
    char* end = nullptr;
    errno = 0;
    *v = strtoull(s.c_str(), &end, 16);
    return !s.empty() && errno == 0 && end && *end == '\0';
}

void run_command(qox_job*) {
    const auto& a = g.args;
    const std::string& cmd = a[0];
    if (cmd == "put" && (a.size() == 3 || a.size() == 4) && name_ok(a[1]) && a[1].back() != '/') {
        uint64_t stat_id = 0;
        if (a.size() == 4 && !parse_hex(a[3], &stat_id)) return finish(255);
        return cmd_put(a[1], a[2], stat_id);
    }
    if (cmd == "putname" && a.size() == 3 && name_ok(a[1]) && a[1].back() != '/') return cmd_putname(a[1], a[2]);
    if (cmd == "get" && a.size() == 3 && name_ok(a[1])) return cmd_get(a[1], a[2]);
    if (cmd == "ls" && a.size() == 2 && name_ok(a[1]) && a[1].back() == '/') return cmd_ls(a[1]);
    if (cmd == "rm" && a.size() == 2 && name_ok(a[1])) return cmd_rm(a[1]);
    if (cmd == "stat" && a.size() >= 2 && a.size() <= 1 + QUARN_STAT_MAX_IDS) {
        std::vector<uint64_t> ids;
        for (size_t i = 1; i < a.size(); i++) {
            uint64_t v;
            if (!parse_hex(a[i], &v)) return finish(255);
            ids.push_back(v);
        }
        return cmd_stat(ids);
    }
    fprintf(stderr, "bad command\n");
    finish(255);
}

void usage() {
    fprintf(stderr,
            "usage: quarn-test-client put NAME FILE [STAT_ID] | putname NAME FILE | get NAME FILE | ls DIR/ | rm NAME | "
            "stat STAT_ID...\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return 255;
    }
    g.args.assign(argv + 1, argv + argc);
    alarm(120);
    if (qox_process_init(&g.proc, 0) != 0) return 255;
    qox_job_init(&g.start, &g.proc, run_command, nullptr);
    g.api = quarn_api_alloc();
    if (quarn_api_init(g.api, &g.proc, 0) != 0 || quarn_api_start(g.api, &g.start) != 0) return 255;
    quarn_api_wait(g.api);
    quarn_api_release(g.api);
    qox_process_fini(&g.proc);
    return g.rc;
}
