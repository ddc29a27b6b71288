// The client API through the real agent: real name and object servers,
// started by the test (the agent spawns nothing) as services bound to this
// host, register with the agent and turn ACTIVE; a client API in the test
// process finds them through the agent's lists and writes and reads through
// them.
#include "agent_util.h"
#include "quarn_api_test_util.h"

namespace {

using namespace agent_test;

constexpr uint64_t kNs = 0x0800000000000c01ull, kOs = 0x1000000000000c02ull;

class AgentApi : public AgentHost {
protected:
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
        ASSERT_TRUE(eventually([&] { return listening_addr_written() && status().size() == 2; })) << agent_->log();
        for (Srv& s : srvs_) {
            std::string dir = sys_.service_dir(s.id);
            s.port = free_port();
            sys_.write(dir + "/control/listen_addr", "127.0.0.1:" + std::to_string(s.port) + "\n");
            std::vector<std::string> a = {"-r", sys_.cluster_root(), "-i", shorthex(s.id)};
            auto create = a;
            create.push_back("-n");
            Daemon& c = sys_.start(s.bin, create);
            ASSERT_EQ(c.wait_exit(), 0) << c.log();
            StartOptions so;
            so.env = {"QUARN_TIME_DIVISOR=10"};
            s.d = &sys_.start(s.bin, a, so);
        }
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

TEST_F(AgentApi, NamesThroughTheAgent) {
    qapi::Result r = api_->run(QUARN_OP_PUT, [&](quarn_op* op) {
        quarn_put_args* p = &op->args->put;
        p->name = qapi::put_name(op, "d/a", 0, quarn_api_mk_epoch(op->api));
        memcpy(op->payload + 2048, "hello", 5);
        p->name_data = {2048, 5};
        p->flags = QUARN_PUT_NAME;
    });
    ASSERT_EQ(r.state, 0) << r.err;
    r = api_->run(QUARN_OP_QUERY, [&](quarn_op* op) {
        op->args->query.name = qapi::put_name(op, "d/a");
        op->args->query.flags = QUARN_QUERY_NAME | QUARN_QUERY_OBJ;
    });
    ASSERT_EQ(r.state, 0) << r.err;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.reply.data() + r.args.query.name_data.off),
                          r.args.query.name_data.len),
              "hello");
    r = api_->run(QUARN_OP_QUERY, [&](quarn_op* op) {
        op->args->query.name = qapi::put_name(op, "d/missing");
        op->args->query.flags = QUARN_QUERY_NAME;
    });
    EXPECT_EQ(r.state, -1);
    EXPECT_EQ(r.err, uint32_t{QOX_ERR_NOT_FOUND});
}

}  // namespace
