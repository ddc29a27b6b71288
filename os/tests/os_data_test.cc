// The data path of a real quarnos: objects streamed in pieces as clients
// stream them (create, writes, final durable commit), read back byte-exact;
// crashes (SIGKILL, and power cuts through the simulator) keep every
// acknowledged object; injected I/O errors fail one request and nothing else.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "qox/fs.h"
#include "os_test_util.h"

namespace {

using namespace os_test;
namespace fs = std::filesystem;

constexpr uint64_t kOwner = 0xb0b;
constexpr uint32_t kPiece = 128 * 1024;

// A client-side writer: the numbers of every reply, then the final commit.
struct Stream {
    Client& c;
    uint16_t port;
    uint64_t svc;
    ObjId id;
    uint64_t epoch = 0, obj_sn = 0, data_sn = 0;

    ObjReply call(const ObjMsg& m) { return ObjReply{c.call(port, Client::request(QOX_STOR_OBJ_REQ, svc, m.payload()))}; }
    void note(const ObjReply& r) {
        if (!epoch) epoch = r.epoch();
        obj_sn = std::max(obj_sn, r.u64(OBJ_OFF_OBJ_SN));
        data_sn = std::max(data_sn, r.u64(OBJ_OFF_DATA_SN));
    }
    uint32_t create(uint64_t size, uint64_t ref = 1) {
        ObjMsg m;
        m.id = id;
        m.ref = ref;
        m.op = OBJ_OP_CREATE;
        m.flags = OBJ_FL_ADD_REF;
        m.size(size).owner(kOwner);
        ObjReply r = call(m);
        if (r.code() == 0) note(r);
        return r.code();
    }
    uint32_t write(uint64_t off, const uint8_t* p, size_t n) {
        ObjMsg m;
        m.id = id;
        m.op = OBJ_OP_UPDATE;
        m.flags = OBJ_FL_DATA;
        m.data_off = off;
        m.data.assign(p, p + n);
        ObjReply r = call(m);
        if (r.code() == 0) note(r);
        return r.code();
    }
    uint32_t write_all(const std::vector<uint8_t>& data) {
        for (size_t off = 0; off < data.size(); off += kPiece)
            if (uint32_t e = write(off, data.data() + off, std::min<size_t>(kPiece, data.size() - off))) return e;
        return 0;
    }
    uint32_t commit() {
        ObjMsg m;
        m.id = id;
        m.op = OBJ_OP_UPDATE;
        m.flags = OBJ_FL_DURABLE;
        m.writer_epoch = epoch;
        m.obj_sn = obj_sn;
        m.data_sn = data_sn;
        ObjReply r = call(m);
        if (r.code() == 0) {
            EXPECT_GE(r.u64(OBJ_OFF_SYNCED_SN), data_sn) << "a durable commit replied before its data was synced";
            EXPECT_GE(r.u64(OBJ_OFF_COMMITTED_SN), obj_sn) << "a durable commit replied before its changes were";
        }
        return r.code();
    }
    // Read the whole object back; empty on failure.
    std::vector<uint8_t> read_all(uint64_t size, uint32_t* err = nullptr) {
        std::vector<uint8_t> out;
        for (uint64_t off = 0; off < size; off += kPiece) {
            ObjMsg m;
            m.id = id;
            m.op = OBJ_OP_LOOKUP;
            m.flags = OBJ_FL_READ;
            m.data_off = off;
            m.read_len = static_cast<uint32_t>(std::min<uint64_t>(kPiece, size - off));
            ObjReply r = call(m);
            if (r.code()) {
                if (err) *err = r.code();
                return {};
            }
            auto d = r.data();
            out.insert(out.end(), d.begin(), d.end());
        }
        return out;
    }
};

// Start options that run a server on the power-cut simulator, every sync
// mirrored into `shadow` (made here).
StartOptions powercut_start(const OsServer& os, const std::string& shadow) {
    fs::create_directories(shadow);
    StartOptions so;
    so.env = {"QUARN_POWERCUT_SHADOW=" + shadow, "QUARN_POWERCUT_ROOT=" + os.dir()};
    return so;
}

// An object acknowledged before a cut, which every later cut must keep.
struct Acked {
    ObjId id;
    std::vector<uint8_t> data;
};

// `rounds` times: the server starts on the power-cut simulator (every sync
// mirrored into a shadow folder), `round` adds the objects it had
// acknowledged, then SIGKILL and the service folder rebuilt as a power cut
// at that moment would leave it. Before every round and after the last,
// every acknowledged object reads back byte-exact.
void powercut_rounds(Sysroot& sys, OsServer& os, int rounds,
                     const std::function<void(Client&, std::vector<Acked>&)>& round) {
    const std::string shadow = sys.path("/shadow");
    const StartOptions so = powercut_start(os, shadow);
    std::vector<Acked> done;
    for (int n = 0; n <= rounds; n++) {
        Daemon& d = os.start(so);
        Client c(sys.cluster_id());
        for (auto& o : done) {
            Stream r{c, os.port(), os.id(), o.id};
            EXPECT_TRUE(r.read_all(o.data.size()) == o.data) << "after " << n << " cuts";
        }
        if (n == rounds) {
            d.stop();
            return;
        }
        round(c, done);
        if (::testing::Test::HasFatalFailure()) return;
        d.signal(SIGKILL);
        d.wait_exit();
        ASSERT_EQ(qox_powercut_restore(os.dir().c_str(), shadow.c_str()), 0);
    }
}

TEST(OsData, Streams64MiBAndReadsItBackByteExact) {
    Sysroot sys;
    OsServer os(sys);
    os.create();
    os.start();
    Client c(sys.cluster_id());
    std::mt19937_64 rng(11);
    Stream s{c, os.port(), os.id(), make_obj_id(rng)};
    const uint64_t size = 64ull << 20;
    auto data = pattern(size, 12);
    ASSERT_EQ(s.create(size), 0u);
    ASSERT_EQ(s.write_all(data), 0u);
    EXPECT_GT(s.data_sn, 0u);
    ASSERT_EQ(s.commit(), 0u);
    // After a restart the data is there; a final commit of the old writer
    // learns that the server restarted.
    ASSERT_EQ(os.stop(), 0);
    os.start();
    c.reset(os.port());
    EXPECT_EQ(s.commit(), uint32_t{QOX_ERR_VERSION_MISMATCH});
    EXPECT_TRUE(s.read_all(size) == data);
}

// Power cut after a committed large stream, small objects durable on
// reply, and a stream written but never committed (which may be lost).
TEST(OsData, PowerCutKeepsEveryFinalCommit) {
    Sysroot sys;
    OsServer os(sys);
    os.create();
    std::mt19937_64 rng(21);
    powercut_rounds(sys, os, 3, [&](Client& c, std::vector<Acked>& done) {
        const uint64_t size = (3ull << 20) + 12345;
        Stream s{c, os.port(), os.id(), make_obj_id(rng)};
        auto data = pattern(size, rng());
        ASSERT_EQ(s.create(size), 0u);
        ASSERT_EQ(s.write_all(data), 0u);
        ASSERT_EQ(s.commit(), 0u);
        done.push_back({s.id, data});
        // Small objects: inline and 4 KiB chunks, durable on reply.
        for (int i = 0; i < 3; i++) {
            Stream t{c, os.port(), os.id(), make_obj_id(rng)};
            auto small = pattern(1000 + i, rng());
            ObjMsg m;
            m.id = t.id;
            m.op = OBJ_OP_CREATE;
            m.flags = OBJ_FL_DATA;
            m.data = small;
            m.size(small.size()).owner(kOwner);
            ASSERT_EQ(t.call(m).code(), 0u);
            done.push_back({t.id, small});
        }
        // Written but never committed: may be lost.
        Stream u{c, os.port(), os.id(), make_obj_id(rng)};
        ASSERT_EQ(u.create(size), 0u);
        ASSERT_EQ(u.write_all(pattern(size, 5)), 0u);
    });
}

// A small streamed object as the gateway makes it: an asynchronous create
// of its size, then its one write, which repeats the size and asks for
// durability. That write's reply acknowledges the object: its numbers say
// the data and the create are durable, and a power cut right after keeps
// every such object byte-exact.
TEST(OsData, PowerCutKeepsAnAsyncCreateWhoseOneDurableWriteReplied) {
    Sysroot sys;
    OsServer os(sys);
    os.create();
    std::mt19937_64 rng(35);
    powercut_rounds(sys, os, 2, [&](Client& c, std::vector<Acked>& done) {
        for (int i = 0; i < 8; i++) {
            Stream s{c, os.port(), os.id(), make_obj_id(rng)};
            const uint64_t size = 4032 + 1000 * uint64_t(i);
            auto data = pattern(size, rng());
            ObjMsg m;
            m.id = s.id;
            m.ref = 1;
            m.op = OBJ_OP_CREATE;
            m.flags = OBJ_FL_ADD_REF | OBJ_FL_ASYNC;
            m.size(size).owner(kOwner);
            // Both sent at once, as the gateway does: the write finds the
            // create made and not yet durable.
            auto created = c.call_async(os.port(), Client::request(QOX_STOR_OBJ_REQ, os.id(), m.payload()));
            ObjMsg w;
            w.id = s.id;
            w.op = OBJ_OP_UPDATE;
            w.flags = OBJ_FL_DATA | OBJ_FL_SIZE | OBJ_FL_DURABLE | OBJ_FL_HOT;
            w.data_off = 0;
            w.data = data;
            w.size(size);
            auto written = c.call_async(os.port(), Client::request(QOX_STOR_OBJ_REQ, os.id(), w.payload()));
            ASSERT_TRUE(Client::wait(created));
            ASSERT_TRUE(Client::wait(written));
            ASSERT_EQ(ObjReply{created}.code(), 0u);
            ObjReply r{written};
            // A write that overtook its create (one waiting for a read) is
            // sent again, as the gateway does.
            if (r.code() == QOX_ERR_NOT_FOUND) r = s.call(w);
            ASSERT_EQ(r.code(), 0u);
            EXPECT_GE(r.u64(OBJ_OFF_COMMITTED_SN), r.u64(OBJ_OFF_OBJ_SN)) << "replied before the create was durable";
            EXPECT_GE(r.u64(OBJ_OFF_SYNCED_SN), r.u64(OBJ_OFF_DATA_SN)) << "replied before the data was synced";
            done.push_back({s.id, data});
        }
    });
}

// SIGKILL in the middle of a mixed load: small inline objects, streamed
// ones and deletions. Every acknowledged object reads back byte-exact, also
// after the space of deleted ones was given to new objects.
TEST(OsData, KillDuringMixedLoadKeepsAcknowledgedObjects) {
    Sysroot sys;
    OsServer os(sys);
    os.create();
    struct Obj {
        ObjId id;
        uint64_t seed;
        uint64_t size;
    };
    std::mutex mu;
    std::map<ObjId, Obj> live;
    std::vector<ObjId> deleted;
    std::mt19937_64 rng(31);

    auto workload = [&](Client& c, std::atomic<bool>& stop, uint64_t seed) {
        std::mt19937_64 r(seed);
        while (!stop) {
            Stream s{c, os.port(), os.id(), make_obj_id(r)};
            const int kind = static_cast<int>(r() % 4);
            const uint64_t dseed = r();
            if (kind == 0) {
                std::lock_guard<std::mutex> g(mu);
                if (live.empty()) continue;
            }
            if (kind == 0) {
                ObjId victim;
                {
                    std::lock_guard<std::mutex> g(mu);
                    auto it = live.begin();
                    std::advance(it, static_cast<long>(r() % live.size()));
                    victim = it->first;
                    live.erase(it);
                }
                Stream v{c, os.port(), os.id(), victim};
                ObjMsg m;
                m.id = victim;
                m.ref = 1;
                m.op = OBJ_OP_UPDATE;
                m.flags = OBJ_FL_DEL_REF;
                if (v.call(m).code() != 0) return;
                std::lock_guard<std::mutex> g(mu);
                deleted.push_back(victim);
            } else if (kind == 1) {
                const uint64_t size = 1 + r() % 4032;
                ObjMsg m;
                m.id = s.id;
                m.ref = 1;
                m.op = OBJ_OP_CREATE;
                m.flags = OBJ_FL_DATA | OBJ_FL_ADD_REF;
                m.data = pattern(size, dseed);
                m.size(size).owner(kOwner);
                if (s.call(m).code() != 0) return;
                std::lock_guard<std::mutex> g(mu);
                live[s.id] = {s.id, dseed, size};
            } else {
                const uint64_t size = kind == 2 ? 5000 + r() % 100000 : (1 << 20) + r() % (2 << 20);
                auto data = pattern(size, dseed);
                if (s.create(size) || s.write_all(data) || s.commit()) return;
                std::lock_guard<std::mutex> g(mu);
                live[s.id] = {s.id, dseed, size};
            }
        }
    };
    for (int round = 0; round < 2; round++) {
        Daemon& d = os.start();
        std::atomic<bool> stop{false};
        std::vector<std::thread> ts;
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 3; i++) {
            clients.push_back(std::make_unique<Client>(sys.cluster_id()));
            ts.emplace_back(workload, std::ref(*clients.back()), std::ref(stop), rng());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500 + rng() % 1500));
        d.signal(SIGKILL);
        d.wait_exit();
        stop = true;
        for (auto& t : ts) t.join();
        clients.clear();
    }
    Daemon& d = os.start();
    Client c(sys.cluster_id());
    ASSERT_FALSE(live.empty());
    // New objects take the space of the deleted ones first.
    for (int i = 0; i < 8; i++) {
        Stream s{c, os.port(), os.id(), make_obj_id(rng)};
        ASSERT_EQ(s.create(1 << 20), 0u);
        ASSERT_EQ(s.write_all(pattern(1 << 20, 99)), 0u);
        ASSERT_EQ(s.commit(), 0u);
    }
    for (auto& [id, o] : live) {
        Stream s{c, os.port(), os.id(), id};
        uint32_t err = 0;
        EXPECT_TRUE(s.read_all(o.size, &err) == pattern(o.size, o.seed)) << "size " << o.size << " err " << err;
    }
    for (auto& id : deleted) {
        ObjMsg m;
        m.id = id;
        m.op = OBJ_OP_LOOKUP;
        Stream s{c, os.port(), os.id(), id};
        EXPECT_EQ(s.call(m).code(), uint32_t{QOX_ERR_NOT_FOUND});
    }
    d.stop();
}

std::vector<uint8_t> fault(uint32_t op, uint32_t err, uint32_t count, const std::string& part) {
    std::vector<uint8_t> p(16 + part.size());
    qox_put_le32(p.data(), op);
    qox_put_le32(p.data() + 4, err);
    qox_put_le32(p.data() + 8, count);
    qox_put_le32(p.data() + 12, static_cast<uint32_t>(part.size()));
    memcpy(p.data() + 16, part.data(), part.size());
    return p;
}

TEST(OsData, InjectedIoErrorsFailOneRequestOnly) {
    Sysroot sys;
    OsServer os(sys);
    os.create();
    StartOptions so;
    so.env = {"QUARN_OS_FAULTS=1"};
    Daemon& d = os.start(so);
    Client c(sys.cluster_id());
    std::mt19937_64 rng(41);
    Stream s{c, os.port(), os.id(), make_obj_id(rng)};
    const uint64_t size = 1 << 20;   // 256 KiB chunks: pool 6
    auto data = pattern(size, 1);
    ASSERT_EQ(s.create(size), 0u);
    ASSERT_EQ(s.write_all(data), 0u);
    ASSERT_EQ(s.commit(), 0u);
    // One failing read of a range over two chunks: the request fails with
    // the storage's code once both reads are done.
    ASSERT_EQ(c.call(os.port(), Client::request(0x7f10, os.id(), fault(1, EIO, 1, "os.data.6")))->status, 0u);
    ObjMsg m;
    m.id = s.id;
    m.op = OBJ_OP_LOOKUP;
    m.flags = OBJ_FL_READ;
    m.data_off = 262080 - 1000;
    m.read_len = 2000;
    EXPECT_EQ(s.call(m).code(), uint32_t{QOX_ERR_IO});
    ObjReply ok = s.call(m);
    ASSERT_EQ(ok.code(), 0u);
    EXPECT_EQ(ok.data(), std::vector<uint8_t>(data.begin() + 262080 - 1000, data.begin() + 262080 + 1000));
    ASSERT_EQ(c.call(os.port(), Client::request(0x7f10, os.id(), fault(1, ENOMEM, 1, "os.data.6")))->status, 0u);
    EXPECT_EQ(s.call(m).code(), uint32_t{QOX_ERR_NO_RESOURCES});
    EXPECT_TRUE(s.read_all(size) == data);
    // A failed write of a pool file ends the process: the page cache may
    // have dropped what was written, and later fsyncs must not report it
    // durable. The restart tells the writer through its epoch.
    ASSERT_EQ(c.call(os.port(), Client::request(0x7f10, os.id(), fault(2, EIO, 1, "os.data.6")))->status, 0u);
    Stream w{c, os.port(), os.id(), make_obj_id(rng)};
    ASSERT_EQ(w.create(size), 0u);
    w.write(0, data.data(), kPiece);
    EXPECT_EQ(d.wait_exit(), 1);
    os.start(so);
    c.reset(os.port());
    EXPECT_EQ(w.commit(), uint32_t{QOX_ERR_VERSION_MISMATCH});
    EXPECT_TRUE(s.read_all(size) == data);
}


// A create whose data blocks cannot be allocated (a pool that cannot grow)
// fails with 5 and changes nothing: no inode, no usage, no blocks, no GC
// entry. The same create then succeeds in full.
TEST(OsData, CreateRefusedForWantOfSpaceLeavesNothing) {
    Sysroot sys;
    OsServer os(sys);
    os.create();
    StartOptions so;
    so.env = {"QUARN_OS_FAULTS=1"};
    os.start(so);
    Client c(sys.cluster_id());
    std::mt19937_64 rng(43);
    auto call = [&](uint32_t type, const std::vector<uint8_t>& p) { return c.call(os.port(), Client::request(type, os.id(), p)); };
    auto blocks = [&] {
        auto r = call(QOX_STOR_MONITOR_REQ, std::vector<uint8_t>(16));
        EXPECT_EQ(r->status, 0u);
        return monitor_u64(r->bytes)[32];
    };
    // The current size of usage record `id` (0 when there is none).
    auto usage = [&](uint64_t id) -> uint64_t {
        std::vector<uint8_t> p(72);
        qox_put_le64(p.data() + 48, uint64_t(time(nullptr)) / 3600);
        qox_put_le32(p.data() + 60, 1);
        qox_put_le64(p.data() + 64, id);
        auto r = call(QOX_STOR_STAT_REQ, p);
        EXPECT_EQ(r->status, 0u);
        return r->bytes.size() >= 144 + 40 ? qox_get_le64(r->bytes.data() + 152 + 8) : 0;
    };
    const struct {
        const char* what;
        uint64_t size;
        bool inline_data, meta, gc;
        const char* pool;   // the pool whose allocation fails
    } cases[] = {
        {"inline data", 3000, true, false, false, "os.data.0"},
        {"first chunk", 1 << 20, false, false, true, "os.data.6"},
        {"metadata after the chunks", 1 << 20, false, true, true, "os.data.0"},
    };
    uint64_t stat_id = 0x700;
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        ObjMsg m;
        m.id = make_obj_id(rng);
        m.ref = rng() | 1;
        m.op = OBJ_OP_CREATE;
        m.flags = OBJ_FL_ADD_REF;
        m.size(t.size).owner(kOwner).stat(0, ++stat_id);
        if (t.inline_data) {
            m.flags |= OBJ_FL_DATA;
            m.data = pattern(t.size, stat_id);
        }
        if (t.meta) m.meta = pattern(200, stat_id);
        if (t.gc) {
            m.flags |= OBJ_FL_GC_REF;
            m.name = "bucket/key";
            m.with_gc_id = true;
        }
        ASSERT_EQ(call(0x7f10, fault(4, ENOSPC, 1, t.pool))->status, 0u);
        EXPECT_EQ(ObjReply{call(QOX_STOR_OBJ_REQ, m.payload())}.code(), uint32_t{QOX_ERR_NO_SPACE});
        ASSERT_EQ(call(0x7f10, fault(4, ENOSPC, 0, ""))->status, 0u);
        ObjMsg look;
        look.id = m.id;
        look.op = OBJ_OP_LOOKUP;
        EXPECT_EQ(ObjReply{call(QOX_STOR_OBJ_REQ, look.payload())}.code(), uint32_t{QOX_ERR_NOT_FOUND});
        EXPECT_EQ(usage(stat_id), 0u);
        // Made again (a GC entry left behind would refuse it with 70): whole.
        ObjReply again{call(QOX_STOR_OBJ_REQ, m.payload())};
        ASSERT_EQ(again.code(), 0u);
        EXPECT_EQ(usage(stat_id), t.size);
        look.flags = OBJ_FL_GET_META;
        ObjReply got{call(QOX_STOR_OBJ_REQ, look.payload())};
        ASSERT_EQ(got.code(), 0u);
        EXPECT_EQ(got.meta(), m.meta);
        if (t.inline_data) {
            Stream s{c, os.port(), os.id(), m.id};
            EXPECT_TRUE(s.read_all(t.size) == m.data);
        }
    }
    // No block of a failed create stays allocated: only those of the three
    // objects made (1; 5 chunks of 256 KiB; 5 and a metadata block). The
    // counters are refreshed every few seconds.
    EXPECT_TRUE(eventually([&] { return blocks() == 12; })) << blocks();
}

// Bytes the pool files take on disk.
uint64_t pool_disk_bytes(const std::string& dir) {
    uint64_t used = 0;
    for (auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().rfind("os.data.", 0) != 0) continue;
        struct stat st {};
        if (stat(e.path().c_str(), &st) == 0) used += uint64_t(st.st_blocks) * 512;
    }
    return used;
}

// A steady overwrite load whose object sizes move from pool to pool keeps
// the pool files within a small multiple of the live data: a freed block's
// space goes back to the file system once its free is durable, for any
// pool to use. It runs on the power-cut simulator and is cut after every
// phase: a block is never given back while a cut could return it to an
// acknowledged object, which reads back byte-exact.
TEST(OsData, OverwritesReuseFreedSpaceAcrossPoolsAndPowerCutsLoseNothing) {
    Sysroot sys;
    OsServer os(sys);
    os.create();
    const std::string shadow = sys.path("/shadow");
    const StartOptions so = powercut_start(os, shadow);
    constexpr uint64_t kLive = 4 << 20;
    // Sizes with chunks of 32, 64, 128 and 256 KiB: four pools.
    const uint64_t sizes[] = {20000, 50000, 100000, 1 << 20};
    struct Obj {
        ObjId id;
        uint64_t size, seed;
    };
    std::vector<Obj> live, deleted;
    uint64_t live_bytes = 0;
    std::mt19937_64 rng(47);
    for (uint64_t size : sizes) {
        SCOPED_TRACE("objects of " + std::to_string(size) + " bytes");
        Daemon& d = os.start(so);
        Client c(sys.cluster_id());
        for (uint64_t written = 0; written < 2 * kLive; written += size) {
            Stream s{c, os.port(), os.id(), make_obj_id(rng)};
            const uint64_t seed = rng();
            ASSERT_EQ(s.create(size), 0u);
            ASSERT_EQ(s.write_all(pattern(size, seed)), 0u);
            ASSERT_EQ(s.commit(), 0u);
            live.push_back({s.id, size, seed});
            live_bytes += size;
            while (live_bytes > kLive) {
                const size_t k = rng() % live.size();
                ObjMsg m;
                m.id = live[k].id;
                m.ref = 1;
                m.op = OBJ_OP_UPDATE;
                m.flags = OBJ_FL_DEL_REF;
                ASSERT_EQ(s.call(m).code(), 0u);
                live_bytes -= live[k].size;
                deleted.push_back(live[k]);
                live.erase(live.begin() + static_cast<long>(k));
            }
        }
        const uint64_t used = pool_disk_bytes(os.dir());
        printf("%llu-byte objects: live %llu bytes, pool files %llu bytes\n", static_cast<unsigned long long>(size),
               static_cast<unsigned long long>(live_bytes), static_cast<unsigned long long>(used));
        EXPECT_LE(used, 2 * kLive + (2 << 20)) << "live " << live_bytes;
        d.signal(SIGKILL);
        d.wait_exit();
        ASSERT_EQ(qox_powercut_restore(os.dir().c_str(), shadow.c_str()), 0);
    }
    Daemon& d = os.start(so);
    Client c(sys.cluster_id());
    for (auto& o : live) {
        Stream s{c, os.port(), os.id(), o.id};
        uint32_t err = 0;
        EXPECT_TRUE(s.read_all(o.size, &err) == pattern(o.size, o.seed)) << "size " << o.size << " err " << err;
    }
    for (size_t i = 0; i < deleted.size(); i += 7) {
        ObjMsg m;
        m.id = deleted[i].id;
        m.op = OBJ_OP_LOOKUP;
        Stream s{c, os.port(), os.id(), deleted[i].id};
        EXPECT_EQ(s.call(m).code(), uint32_t{QOX_ERR_NOT_FOUND});
    }
    d.stop();
}

}  // namespace
