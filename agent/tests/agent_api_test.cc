// The client API through the real agent: real name and object servers,
// started by the test (the agent spawns nothing) as services bound to this
// host, register with the agent and turn ACTIVE; a client API in the test
// process finds them through the agent's lists and writes and reads through
// them.
#include <atomic>
#include <functional>
#include <memory>

#include "agent_util.h"
#include "quarn_api_test_util.h"

namespace {

using namespace agent_test;

constexpr uint64_t kNs = 0x0800000000000c01ull, kOs = 0x1000000000000c02ull;

// Builds the setup from the bottom up: configuration, agent, both servers, then the client. Each
// stage waits for the one before, so a failure points at the stage that caused it.
class AgentApi : public AgentHost {
protected:
    // SetUp fills in port and d. A null d means the server was never started, and TearDown then
    // passes over it.
    struct Srv {
        uint64_t id;
        const char* bin;
        uint16_t port = 0;
        Daemon* d = nullptr;
    };

    void SetUp() override {
        write_agent_cfg("log_dir = " + logs() + "\nspawn_services = 0\n");
        start_cfg({cfg_svc_line(kNs, 0, 0xffffffff, local_path("ns")), cfg_svc_line(kOs, 0, 0xffffffff, local_path("os"))});
        agent_ = &start_agent();
        // Both configured services must show up in the agent's status before any server is
        // started.
        ASSERT_TRUE(eventually([&] { return listening_addr_written() && status().size() == 2; })) << agent_->log();
        for (Srv& s : srvs_) {
            std::string dir = sys_.service_dir(s.id);
            s.port = free_port();
            // Written before either run, so the create run and the serving run use the same port.
            sys_.write(dir + "/control/listen_addr", "127.0.0.1:" + std::to_string(s.port) + "\n");
            std::vector<std::string> a = {"-r", sys_.cluster_root(), "-i", shorthex(s.id)};
            // The server is run twice with the same arguments. The first run adds "-n" on a copy
            // of them and must exit with 0 before the second, which stays up, may begin.
            auto create = a;
            create.push_back("-n");
            Daemon& c = sys_.start(s.bin, create);
            ASSERT_EQ(c.wait_exit(), 0) << c.log();
            StartOptions so;
            so.env = {"QUARN_TIME_DIVISOR=10"};
            // Stored before the wait below, so TearDown can still stop the process if that
            // assertion ends SetUp early.
            s.d = &sys_.start(s.bin, a, so);
            // (The create run registered too, at the same address: the
            // agent's ACTIVE alone does not say the server now listens.)
            ASSERT_TRUE(s.d->wait_listening(s.port)) << s.d->log();
        }
        // Checks the agent's view once both servers listen. The port is compared along with the
        // status, so an entry carrying some other address does not pass.
        for (Srv& s : srvs_) {
            ASSERT_TRUE(eventually([&] {
                auto st = status();
                auto it = st.find(s.id);
                return it != st.end() && it->second.status == 3 && it->second.addrs.size() == 1 &&
                       qox_netaddr_port(&it->second.addrs[0]) == s.port;
            })) << s.d->log() << agent_->log();
        }
        api_ = std::make_unique<qapi::Api>();
        ASSERT_TRUE(eventually([&] { return api_->ready(); })) << "the client API never became ready";
    }
    // Also runs after a failed SetUp, hence the null checks. The client goes first, then the
    // servers and last the agent, so nothing is stopped while a layer above still uses it. EXPECT
    // lets the remaining stops go on after a bad exit.
    void TearDown() override {
        api_.reset();
        for (Srv& s : srvs_) {
            if (s.d) {
                EXPECT_EQ(s.d->stop(), 0) << s.d->log();
            }
        }
        if (agent_) {
            EXPECT_EQ(agent_->stop(), 0);
        }
    }

    Daemon* agent_ = nullptr;
    Srv srvs_[2] = {{kNs, "ns/quarnns"}, {kOs, "os/quarnos"}};
    std::unique_ptr<qapi::Api> api_;
};

// Stores a small value under a name, reads it back, then asks for a name that was never stored.
TEST_F(AgentApi, NamesThroughTheAgent) {
    qapi::Result r = api_->run(QUARN_OP_PUT, [&](quarn_op* op) {
        quarn_put_args* p = &op->args->put;
        p->name = qapi::put_name(op, "d/a", 0, quarn_api_mk_epoch(op->api));
        memcpy(op->payload + 2048, "hello", 5);
        // Offset and length within the payload, which must agree with the memcpy above: 5 bytes at
        // 2048.
        p->name_data = {2048, 5};
        p->flags = QUARN_PUT_NAME;
    });
    ASSERT_EQ(r.state, 0) << r.err;
    r = api_->run(QUARN_OP_QUERY, [&](quarn_op* op) {
        op->args->query.name = qapi::put_name(op, "d/a");
        op->args->query.flags = QUARN_QUERY_NAME | QUARN_QUERY_OBJ;
    });
    ASSERT_EQ(r.state, 0) << r.err;
    // The reply describes the value in the same way, as an offset and length into its own data.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.reply.data() + r.args.query.name_data.off),
                          r.args.query.name_data.len),
              "hello");
    r = api_->run(QUARN_OP_QUERY, [&](quarn_op* op) {
        op->args->query.name = qapi::put_name(op, "d/missing");
        op->args->query.flags = QUARN_QUERY_NAME;
    });
    EXPECT_EQ(r.state, -1);
    // Pinning the code as well as the failed state keeps a request that failed for another reason
    // from passing.
    EXPECT_EQ(r.err, uint32_t{QOX_ERR_NOT_FOUND});
}

// Objects through the agent: a streamed object over several write messages
// and a small inline one, written and read back byte-exact.
TEST_F(AgentApi, ObjectsThroughTheAgent) {
    // The streamed size is 3 * 134496 + 17 = 403505 bytes, so it does not divide evenly into
    // pieces of 134496.
    struct Case {
        const char* name;
        uint64_t size;
        bool stream;
    } cases[] = {{"obj/streamed", 3 * 134496 + 17, true}, {"obj/inline", 1000, false}};
    uint64_t seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each object its own pattern, 41 and then 42, so data of one object returned for
        // the other is noticed.
        seed++;
        std::function<void(quarn_op_buf*)> on_buf;
        if (c.stream) {
            on_buf = [size = c.size, seed](quarn_op_buf* b) {
                quarn_op* op = quarn_op_from_buff(b);
                // write_end serves as the position of the next byte. With buffers of 134496 bytes
                // the fourth call would start at 403488, fill the remaining 17 and set the flag,
                // since 403505 is reached.
                const uint64_t off = op->args->put.write_end;
                const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size - off, b->io.size));
                qapi::fill_pattern(b->data, off, n, seed);
                b->io.off = off;
                b->io.size = n;
                b->flags = off + n >= size ? 1 : 0;
                // Has to come last: it hands the buffer back, so offset, size and flag must be set
                // by then.
                b->done(b);
            };
        }
        qapi::Result r = api_->run(
            QUARN_OP_PUT,
            [&](quarn_op* op) {
                quarn_put_args* p = &op->args->put;
                p->name = qapi::put_name(op, c.name, 0, quarn_api_mk_epoch(op->api));
                p->flags = QUARN_PUT_OBJ | QUARN_PUT_NAME;
                qox_put_le64(p->inode + 144, c.size);
                qox_put_le64(p->inode + 192, 0x5157);   // owner
                // A streamed put only announces its range here and gets its bytes from on_buf. The
                // inline one carries them in the payload, and its on_buf stays empty.
                if (c.stream) {
                    p->flags |= QUARN_PUT_STREAM;
                    p->write_start = 0;
                    p->write_len = c.size;
                } else {
                    qapi::fill_pattern(op->payload + 4096, 0, static_cast<uint32_t>(c.size), seed);
                    p->inline_data = {4096, static_cast<uint32_t>(c.size)};
                }
            },
            nullptr, on_buf);
        ASSERT_EQ(r.state, 0) << r.err;

        // Shared and atomic because the read callback holds its own copies and may run on another
        // thread. -1 stands for "no mismatch so far".
        auto bad = std::make_shared<std::atomic<int64_t>>(-1);
        auto got = std::make_shared<std::atomic<uint64_t>>(0);
        qapi::Result rd = api_->run(
            QUARN_OP_READ,
            [&](quarn_op* op) {
                // The read uses the location from the put's result, not the name, so r must stay
                // intact until here.
                memcpy(op->args->read.loc, qapi::loc_of(r), QOX_STOR_OBJ_LOC_SIZE);
                op->args->read.offset = 0;
                op->args->read.length = c.size;
            },
            nullptr,
            [=](quarn_op_buf* b) {
                int64_t w = qapi::check_pattern(b->data, b->io.off, b->io.size, seed);
                // Keeps the first mismatch reported. Each buffer is checked at its own offset, so
                // the order of arrival does not matter.
                if (w >= 0 && *bad < 0) *bad = w;
                *got += b->io.size;
                b->done(b);
            });
        ASSERT_EQ(rd.state, 0) << rd.err;
        EXPECT_EQ(*bad, -1);
        // Without the byte count, a read that delivered nothing would pass, as no mismatch would
        // have been seen.
        EXPECT_EQ(*got, c.size);
    }
}

}  // namespace
