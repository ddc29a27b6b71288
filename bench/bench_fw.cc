// Routing a name to its name server through the framework client's
// registry (CRC-32 of the directory prefix, then the partition tree), for
// registries of 2 and 64 name servers, next to the baseline of the CRC-32
// alone over the same names: the difference is the tree lookup.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "qox/paths.h"
#include "qox/rpc.h"
#include "qox/util.h"
#include "qox_quarn/fw_client.h"
#include "qox_quarn/stor_msg.h"

namespace {

std::vector<std::string> names() {
    std::vector<std::string> out;
    for (int i = 0; i < 1024; i++) out.push_back("bucket-" + std::to_string(i % 37) + "/dir" + std::to_string(i) + "/obj");
    return out;
}

uint16_t prefix_len(const std::string& n) { return static_cast<uint16_t>(n.rfind('/') + 1); }

void BM_Baseline_Crc32Prefix(benchmark::State& state) {
    std::vector<std::string> ns = names();
    size_t i = 0;
    for (auto _ : state) {
        const std::string& n = ns[i++ & 1023];
        benchmark::DoNotOptimize(qox_crc32(0, n.data(), prefix_len(n)));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_Crc32Prefix);

// A registry of `count` name servers splitting the tag space evenly.
struct Registry {
    quarn_bench::Loop loop;
    qox_rpc_engine eng{};
    qox_stor_fw fw{};
    explicit Registry(uint32_t count) {
        loop.run([&] {
            if (qox_rpc_engine_init(&loop.p, &eng, QOX_RPC_ENGINE_CLIENT) != 0) std::abort();
            if (qox_stor_fw_init(&fw, &loop.p, &eng, 0) != 0) std::abort();
            std::vector<qox_stor_svc_cfg_entry> cfg(count);
            uint64_t step = (uint64_t{1} << 32) / count;
            for (uint32_t i = 0; i < count; i++) {
                cfg[i].id = qox_stor_make_id(QOX_STOR_SVC_TYPE_NS, i + 1);
                cfg[i].part.type = QOX_STOR_PART_HASHING;
                cfg[i].part.lo = i * step;
                cfg[i].part.hi = i + 1 == count ? 0xffffffffu : (i + 1) * step - 1;
            }
            if (qox_stor_fw_apply_cfg(&fw, 1, cfg) != 0) std::abort();
        });
    }
    ~Registry() {
        loop.run([&] { qox_stor_fw_fini(&fw); });
        while (qox_rpc_engine_objects(&eng) != 0) loop.run([] {});
        loop.run([&] { qox_rpc_engine_fini(&eng); });
    }
};

void BM_Route_NameSvcId(benchmark::State& state) {
    Registry r(static_cast<uint32_t>(state.range(0)));
    std::vector<std::string> ns = names();
    size_t i = 0;
    for (auto _ : state) {
        const std::string& n = ns[i++ & 1023];
        qox_stor_name_desc d{static_cast<uint16_t>(n.size()), prefix_len(n), 0};
        benchmark::DoNotOptimize(qox_stor_name_svc_id(&r.fw, reinterpret_cast<const uint8_t*>(n.data()), &d));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Route_NameSvcId)->Arg(2)->Arg(64);

}  // namespace

int main(int argc, char** argv) {
    // No agent address file: the client's registration timer only retries.
    std::string dir = quarn_bench::make_dir("fw");
    setenv("QUARN_SYSROOT", dir.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    quarn_bench::remove_tree(dir);
    return 0;
}
