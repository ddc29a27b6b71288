// One configuration change as the configuration service makes it durable
// (open and lock the base file, write the whole new content file, fsync it,
// fsync the directory, rewrite and fsync the base file, remove the old
// content), for files of 100 and 5000 service lines, next to the baseline
// of the same run: a new file of the same size written and fsynced, then
// renamed over the old one and its directory fsynced (the usual atomic
// replacement with plain system calls).
// Also the aggregation of one host heartbeat's performance payload into the
// cluster totals, next to a memcpy of the payload.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_util.h"
#include "qox/fs.h"
#include "quarn_cfg/epoch_file.h"
#include "quarn_cfg/perf_stats.h"

namespace {

const std::string& bench_dir() {
    static const std::string dir = quarn_bench::make_dir("cfg");
    return dir;
}

std::string content(int lines) {
    std::string out;
    char line[160];
    for (int i = 0; i < lines; i++) {
        snprintf(line, sizeof(line), "%016llx|%016llx_%016llx|dovranix://cluster/shared/services/%016llx#\n",
                 static_cast<unsigned long long>((8ull << 56) | i), static_cast<unsigned long long>(i) << 20,
                 (static_cast<unsigned long long>(i) << 20) + 0xfffff, static_cast<unsigned long long>(i));
        out += line;
    }
    return out;
}

int write_all(int fd, void* ctx) {
    auto* s = static_cast<const std::string*>(ctx);
    return qox_fs_write(fd, s->data(), s->size()) == static_cast<ssize_t>(s->size()) ? 0 : -1;
}

void BM_Baseline_WriteFsyncRename(benchmark::State& state) {
    std::string text = content(static_cast<int>(state.range(0)));
    std::string dir = bench_dir() + "/baseline";
    ::mkdir(dir.c_str(), 0755);
    std::string path = dir + "/services.cfg", tmp = path + ".tmp";
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (auto _ : state) {
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
            abort();
        ::close(fd);
        if (::rename(tmp.c_str(), path.c_str()) != 0 || ::fsync(dfd) != 0) abort();
    }
    ::close(dfd);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Baseline_WriteFsyncRename)->Arg(100)->Arg(5000)->UseRealTime();

void BM_EpochFile_Write(benchmark::State& state) {
    std::string text = content(static_cast<int>(state.range(0)));
    std::string dir = bench_dir() + "/epoch" + std::to_string(state.range(0));
    ::mkdir(dir.c_str(), 0755);
    std::string path = dir + "/services.cfg";
    FILE* f = fopen(path.c_str(), "w");
    fputs("1", f);
    fclose(f);
    for (auto _ : state) {
        int fd = -1;
        uint64_t epoch = 0;
        if (quarn_open_cfg(path.c_str(), &epoch, &fd, 1) != 0) abort();
        if (quarn_write_config(path.c_str(), fd, write_all, &text, &epoch) != 0) abort();
        quarn_close_cfg(fd);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_EpochFile_Write)->Arg(100)->Arg(5000)->UseRealTime();

std::vector<uint8_t> host_payload() {
    qox_perf_stats st{};
    for (auto& s : st.ops) s.last_count = 7;
    std::vector<uint8_t> out(qox_collect_perf_size());
    uint8_t* pos = out.data();
    size_t room = out.size();
    if (qox_collect_perf(&st, &pos, &room) != 0) abort();
    return out;
}

void BM_Baseline_PayloadCopy(benchmark::State& state) {
    std::vector<uint8_t> p = host_payload(), copy(p.size());
    for (auto _ : state) {
        memcpy(copy.data(), p.data(), p.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_PayloadCopy);

void BM_Perf_FillHost(benchmark::State& state) {
    std::vector<uint8_t> p = host_payload();
    qox_perf_stats totals{};
    qox_perf_acc acc{};
    for (auto _ : state) {
        if (qox_fill_host_perf(&totals, p.data(), p.size(), &acc) != 0) abort();
        benchmark::DoNotOptimize(&totals);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Perf_FillHost);

}  // namespace

int main(int argc, char** argv) { return quarn_bench::run_benchmarks(argc, argv, [] { return bench_dir(); }); }
