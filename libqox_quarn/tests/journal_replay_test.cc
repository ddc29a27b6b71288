// Replay of damaged and torn journals: what is accepted, what is refused,
// and that a refused journal is left exactly as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <lz4.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "journal_test_util.h"
#include "qox_quarn/journal.h"
#include "qox_quarn/journal_format.h"

namespace {

constexpr uint32_t kRecs = 3;       // records per batch
constexpr uint32_t kBatches = 5;

// Where one batch lies in the file, in bytes; the mutations below aim at offsets relative to it.
struct Batch {
    uint64_t off, len;
};

class JournalReplayTest : public ::testing::TestWithParam<int> {
protected:
    // Small expansion steps keep the file short, as it is copied and rewritten for each row, but
    // still leave zeros behind the last batch.
    void SetUp() override { journal_set_preexpand_for_test(256 << 10, 64 << 10); }
    void TearDown() override { journal_set_preexpand_for_test(0, 0); }
    bool lz4() const { return GetParam() != 0; }

    // A journal of kBatches batches of kRecs records each, one batch at a
    // time; returns where each batch lies.
    std::vector<Batch> build(const std::string& path) {
        // journal_create takes the compression flag from this variable, so it has to be set before
        // the call.
        jt::EnvScope env("QOX_JOURNAL_LZ4", lz4() ? "1" : "0");
        EXPECT_EQ(journal_create(loop_.fmgr(), path.c_str(), nullptr), 0);
        journal* j = jt::open_journal(loop_, path, 0);
        EXPECT_NE(j, nullptr);
        std::vector<Batch> out;
        for (uint64_t b = 0; b < kBatches; b++) {
            int done = 0;
            // write_pos is read before the commit and again after the completions. As no other
            // batch is under way, the difference is exactly this batch's packed length.
            const uint64_t start = j->write_pos;
            loop_.run([&] {
                for (uint32_t i = 0; i < kRecs; i++) {
                    // Sizes that give several sectors per batch in both modes.
                    auto p = jt::payload(b, i, kRecs, 700 + 300 * i);
                    journal_add(
                        j, p.data(), static_cast<int>(p.size()),
                        [](journal*, void* ctx, int code, const uint8_t*, uint32_t) {
                            // Only successes count, so a failed record makes the wait below run
                            // out instead of passing.
                            if (code == 0) ++*static_cast<int*>(ctx);
                        },
                        &done);
                }
                journal_commit(j);
            });
            EXPECT_TRUE(loop_.wait([&] { return done == static_cast<int>(kRecs); }));
            out.push_back(Batch{start, j->write_pos - start});
        }
        loop_.run([&] { jt::close_journal(j); });
        return out;
    }

    // What one replay gave. err starts at -1, a value no table row expects, so a journal that did
    // not open cannot pass for a good result.
    struct Outcome {
        int err = -1;
        journal_end end{};
        std::vector<uint64_t> txns;     // transaction of each record handed on
        bool intact = true;
    };

    Outcome replay(const std::string& path, int read_only) {
        Outcome o;
        jt::Replayed out;
        journal* j = jt::open_journal(loop_, path, read_only);
        EXPECT_NE(j, nullptr);
        if (!j) return o;
        o.err = journal_replay(j, jt::Replayed::cb, &out, nullptr);
        // The end record belongs to the journal, so it is copied out before the close.
        o.end = j->end;
        jt::close_journal(j);
        for (auto& r : out.recs) {
            jt::Parsed p = jt::parse_payload(r.data(), static_cast<uint32_t>(r.size()));
            // One broken record is enough to make the whole outcome not intact; later good ones do
            // not restore it.
            o.intact = o.intact && p.intact;
            o.txns.push_back(p.txn);
        }
        return o;
    }

    jt::TempDir dir_;
    jt::Loop loop_;
};

// The ids a replay of the first `batches` batches must hand on, kRecs times each: 2 gives 0, 0, 0,
// 1, 1, 1.
std::vector<uint64_t> txns_of(uint32_t batches) {
    std::vector<uint64_t> v;
    for (uint64_t b = 0; b < batches; b++)
        for (uint32_t i = 0; i < kRecs; i++) v.push_back(b);
    return v;
}

// One way to spoil the file, and the result expected from it. For a refused file `batches` is not
// what was handed on, which is nothing, but the index of the batch where the replay must stop.
struct Mutation {
    const char* name;
    std::function<void(std::vector<uint8_t>&, const std::vector<Batch>&)> apply;
    int err;
    uint32_t kind;
    uint32_t batches;   // accepted
};

// The rule behind the rows: a bad last batch is a torn end and is dropped, while a bad batch with
// sound ones behind it is damage and refuses the whole journal. The offsets rely on a batch
// filling at least one 4K block of eight sectors. Offset 700, for instance, falls in the second
// sector, and a cut at 1000 leaves one whole sector and 488 bytes of the next.
const std::vector<Mutation>& mutations() {
    static const std::vector<Mutation> rows = {
        {"untouched: pre-expanded zeros behind the last batch", [](auto&, auto&) {}, 0, JOURNAL_END_CLEAN, kBatches},
        {"byte flipped in the last batch", [](auto& f, auto& b) { f[b.back().off + 700] ^= 0x40; }, 0,
         JOURNAL_END_TORN, kBatches - 1},
        {"last batch's sequence byte changed", [](auto& f, auto& b) { f[b.back().off] = 77; }, 0, JOURNAL_END_TORN,
         kBatches - 1},
        {"last batch lacks a sector", [](auto& f, auto& b) { std::fill_n(&f[b.back().off + 512], 512, 0); }, 0,
         JOURNAL_END_TORN, kBatches - 1},
        {"file cut inside the last batch", [](auto& f, auto& b) { f.resize(b.back().off + 1000); }, 0,
         JOURNAL_END_TORN, kBatches - 1},
        {"file cut right behind the next-to-last batch", [](auto& f, auto& b) { f.resize(b.back().off); }, 0,
         JOURNAL_END_CLEAN, kBatches - 1},
        {"part of a sector behind the last batch",
         [](auto& f, auto& b) { f.resize(b.back().off + b.back().len + 100); }, 0, JOURNAL_END_TORN, kBatches},
        {"byte flipped in an earlier batch", [](auto& f, auto& b) { f[b[1].off + 600] ^= 0x01; }, -EINVAL,
         JOURNAL_END_DAMAGED, 1},
        {"earlier batch's sequence byte zeroed", [](auto& f, auto& b) { f[b[2].off] = 0; }, -EINVAL,
         JOURNAL_END_DAMAGED, 2},
        {"earlier batch lacks a sector", [](auto& f, auto& b) { std::fill_n(&f[b[0].off + 1024], 512, 0); },
         -EINVAL, JOURNAL_END_DAMAGED, 0},
        {"earlier batch's checksum field changed", [](auto& f, auto& b) { f[b[3].off + 4] ^= 0xff; }, -EINVAL,
         JOURNAL_END_DAMAGED, 3},
    };
    return rows;
}

// Each row runs read-only and repairing, and each run starts again from the pristine bytes, since
// a repair shortens the file and would spoil the next run.
TEST_P(JournalReplayTest, CorruptionTable) {
    const std::string path = dir_ / "j";
    const std::vector<Batch> batches = build(path);
    const std::vector<uint8_t> pristine = jt::read_file(path);
    for (const Mutation& m : mutations()) {
        for (int ro : {1, 0}) {
            SCOPED_TRACE(std::string(m.name) + (ro ? ", read-only" : ", repairing"));
            std::vector<uint8_t> bytes = pristine;
            m.apply(bytes, batches);
            ASSERT_TRUE(jt::write_file(path, bytes));
            Outcome o = replay(path, ro);
            EXPECT_EQ(o.err, m.err);
            EXPECT_EQ(o.end.kind, m.kind) << (o.end.why ? o.end.why : "");
            EXPECT_TRUE(o.intact);
            if (m.err != 0) {
                // Refused: nothing handed on, nothing changed.
                EXPECT_TRUE(o.txns.empty());
                // The flip in batches[1] has m.batches == 1: batch 0 was sound, so the stop lies
                // at the start of batch 1. The later offset must point behind it, because a sound
                // batch further on is what tells damage from a torn end.
                EXPECT_EQ(o.end.stop_offset, batches[m.batches].off);
                EXPECT_GT(o.end.later_offset, o.end.stop_offset);
                // This holds for the repairing open too: a refused journal is not cut.
                EXPECT_EQ(jt::read_file(path), bytes);
                continue;
            }
            EXPECT_EQ(o.txns, txns_of(m.batches));
            // With four batches kept, the end is where the fourth one stops. 4096 is the header's
            // size, where the first batch starts.
            const uint64_t end = m.batches ? batches[m.batches - 1].off + batches[m.batches - 1].len : 4096;
            EXPECT_EQ(o.end.valid_end, end);
            if (ro) {
                EXPECT_EQ(jt::read_file(path), bytes);
                continue;
            }
            // Repaired: cut behind the last accepted batch, which still
            // reads the same; the journal takes new batches behind it.
            EXPECT_EQ(jt::file_size(path), static_cast<off_t>(end));
            // The first repair cut the tail, so a second repairing replay must find a clean end,
            // even where the first one found a torn one.
            Outcome again = replay(path, 0);
            EXPECT_EQ(again.err, 0);
            EXPECT_EQ(again.end.kind, JOURNAL_END_CLEAN);
            EXPECT_EQ(again.txns, o.txns);
            journal* j = jt::open_journal(loop_, path, 0);
            ASSERT_NE(j, nullptr);
            jt::Replayed sink;
            // The replay has to come before the new batch: it finds the end of the kept batches,
            // and the write position and sequence go on from there.
            ASSERT_EQ(journal_replay(j, jt::Replayed::cb, &sink, nullptr), 0);
            int done = 0;
            loop_.run([&] {
                auto p = jt::payload(99, 0, 1, 333);
                journal_add(
                    j, p.data(), static_cast<int>(p.size()),
                    [](journal*, void* ctx, int code, const uint8_t*, uint32_t) { *static_cast<int*>(ctx) = code + 1; },
                    &done);
                journal_commit(j);
            });
            ASSERT_TRUE(loop_.wait([&] { return done != 0; }));
            EXPECT_EQ(done, 1);
            loop_.run([&] { jt::close_journal(j); });
            Outcome more = replay(path, 1);
            EXPECT_EQ(more.err, 0);
            // The kept batches followed by the new one, once: the append neither overwrote a kept
            // batch nor left a gap that would end the replay early.
            std::vector<uint64_t> want = txns_of(m.batches);
            want.push_back(99);
            EXPECT_EQ(more.txns, want);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Compression, JournalReplayTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param ? "lz4" : "plain"; });

// ---- transactions whose sectors are sound but whose records are not ---------------------

// Pack `stream` (without its length field) as one transaction of `seq` in
// 4K mode, sealing every sector.
std::vector<uint8_t> craft(uint8_t seq, const std::vector<uint8_t>& content, uint32_t min_len = 0) {
    uint64_t len = journal_packed_len(JOURNAL_TRANS_LEN_SIZE + content.size(), JOURNAL_BLOCK_4K);
    if (len < min_len) len = min_len;
    std::vector<uint8_t> t(len);
    uint8_t lenf[4];
    // The length field holds the packed length of the whole transaction, padding and sector heads
    // included, not the length of the stream. 118 bytes of content and the 4-byte field give 122,
    // which pack into one block, so 4096 is stored.
    qox_put_le32(lenf, static_cast<uint32_t>(len));
    journal_stream_put(t.data(), 0, lenf, 4);
    // Positions count stream bytes, without the sector heads, so the content follows the length
    // field at 4 even though it lies elsewhere in the file.
    journal_stream_put(t.data(), 4, content.data(), content.size());
    // Sealing comes last: the checksum covers what the sector holds, and a byte put in later would
    // make it wrong.
    for (uint64_t s = 0; s < len; s += JOURNAL_SECTOR) journal_sector_seal(&t[s], seq);
    return t;
}

std::vector<uint8_t> records(const std::vector<std::vector<uint8_t>>& recs) {
    std::vector<uint8_t> out;
    for (auto& r : recs) {
        uint8_t l[4];
        // A record's length includes its own four bytes: a 50-byte record is stored with length
        // 54.
        qox_put_le32(l, static_cast<uint32_t>(r.size() + 4));
        out.insert(out.end(), l, l + 4);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// A compressed transaction holds the compressed size, the uncompressed size, then the LZ4 data.
// usize_delta makes the second size a lie while the data itself stays valid.
std::vector<uint8_t> lz4_content(const std::vector<uint8_t>& plain, int64_t usize_delta = 0) {
    // LZ4_compressBound gives the worst case, so even content that does not shrink fits behind the
    // two size fields.
    std::vector<uint8_t> out(8 + LZ4_compressBound(static_cast<int>(plain.size())));
    int c = LZ4_compress_default(reinterpret_cast<const char*>(plain.data()), reinterpret_cast<char*>(&out[8]),
                                 static_cast<int>(plain.size()), static_cast<int>(out.size() - 8));
    out.resize(8 + static_cast<size_t>(c));
    qox_put_le32(&out[0], static_cast<uint32_t>(c));
    qox_put_le32(&out[4], static_cast<uint32_t>(static_cast<int64_t>(plain.size()) + usize_delta));
    return out;
}

// Checksums and sequence bytes are right throughout these files, so a refusal can come only from
// looking at the records themselves.
TEST(JournalRecordDamage, SoundSectorsWithBrokenRecordsAreRefused) {
    jt::TempDir dir;
    jt::Loop loop;
    const auto good = records({std::vector<uint8_t>(50, 1), std::vector<uint8_t>(60, 2)});
    // Forty bytes whose first record length is chosen freely. 2 is shorter than the length field
    // itself, and 5000 runs past a transaction of 4096 bytes.
    auto with_len = [](uint32_t first_len) {
        std::vector<uint8_t> c(40, 9);
        qox_put_le32(c.data(), first_len);
        return c;
    };
    struct Row {
        const char* name;
        uint32_t flags;
        std::vector<uint8_t> txn;
    };
    // The zero length is not in this vector. It comes from the padding behind the 118 bytes of
    // good records, and the minimum of 8192 puts a second block after it, where padding alone
    // would have no reason to go.
    std::vector<uint8_t> zero_early = good;     // a zero length, then a whole further block
    const std::vector<Row> rows = {
        {"record length 2", 0, craft(2, with_len(2))},
        {"record running past its transaction", 0, craft(2, with_len(5000))},
        {"zero length before the last block", 0, craft(2, zero_early, 8192)},
        {"compressed: stored size larger than produced", JOURNAL_FLAG_LZ4, craft(2, lz4_content(good, 8))},
        {"compressed: zero record length inside", JOURNAL_FLAG_LZ4, [&] {
             // Decompressed content has no padding, so four zero bytes at its end are a record of
             // length zero and not the end of the stream.
             std::vector<uint8_t> plain = good;
             plain.insert(plain.end(), 4, 0);
             return craft(2, lz4_content(plain));
         }()},
        {"compressed: size runs past the transaction", JOURNAL_FLAG_LZ4, [] {
             // The compressed size of 100000 is far more than the one 4096-byte block the
             // transaction occupies.
             std::vector<uint8_t> c(16, 0);
             qox_put_le32(&c[0], 100000);
             qox_put_le32(&c[4], 10);
             return craft(2, c);
         }()},
    };
    for (const Row& row : rows) {
        for (int ro : {1, 0}) {
            SCOPED_TRACE(std::string(row.name) + (ro ? ", read-only" : ", repairing"));
            // A sound first transaction, the damaged one, and a sound third.
            std::vector<uint8_t> file(JOURNAL_HDR_SIZE);
            journal_hdr_build(file.data(), JOURNAL_VERSION, row.flags);
            // Sequence bytes 1, 2, 3 without a gap. The third transaction makes the bad one an
            // earlier one, so even the repairing open must refuse instead of cutting it off as a
            // torn end.
            auto first = row.flags ? craft(1, lz4_content(good)) : craft(1, good);
            auto third = row.flags ? craft(3, lz4_content(good)) : craft(3, good);
            file.insert(file.end(), first.begin(), first.end());
            // The 4096-byte header and one block for the first transaction put the bad one at
            // 8192.
            const uint64_t bad_off = file.size();
            file.insert(file.end(), row.txn.begin(), row.txn.end());
            file.insert(file.end(), third.begin(), third.end());
            const std::string path = dir / "crafted";
            ASSERT_TRUE(jt::write_file(path, file));
            journal* j = jt::open_journal(loop, path, ro);
            ASSERT_NE(j, nullptr);
            jt::Replayed out;
            EXPECT_EQ(journal_replay(j, jt::Replayed::cb, &out, nullptr), -EINVAL);
            EXPECT_EQ(j->end.kind, JOURNAL_END_DAMAGED);
            EXPECT_EQ(j->end.stop_offset, bad_off);
            // The refusal also stays with the journal as its sticky code, beside the value
            // returned.
            EXPECT_EQ(j->sticky, 6);
            // Not even the sound first transaction is handed on: a refused journal gives its
            // caller no records at all.
            EXPECT_TRUE(out.recs.empty());
            jt::close_journal(j);
            EXPECT_EQ(jt::read_file(path), file);
        }
    }
}

// The older 512-byte format replays, and a pre-expanded zero tail is a
// clean end in a read-only replay too.
TEST(JournalRecordDamage, OlderFormatAndZeroTailReplayClean) {
    jt::TempDir dir;
    jt::Loop loop;
    const std::string path = dir / "v16";
    ASSERT_TRUE(jt::write_v16_journal(path, 0));
    std::vector<uint8_t> file = jt::read_file(path);
    for (uint8_t seq = 1; seq <= 3; seq++) {
        auto content = records({jt::payload(seq, 0, 1, 100)});
        std::vector<uint8_t> t(journal_packed_len(4 + content.size(), JOURNAL_BLOCK_512));
        uint8_t lenf[4];
        qox_put_le32(lenf, static_cast<uint32_t>(t.size()));
        journal_stream_put(t.data(), 0, lenf, 4);
        journal_stream_put(t.data(), 4, content.data(), content.size());
        for (size_t s = 0; s < t.size(); s += 512) journal_sector_seal(&t[s], seq);
        file.insert(file.end(), t.begin(), t.end());
    }
    // 64 KiB of zeros stand for the pre-expanded area: a sequence byte of 0 is not used by a
    // written sector, so the replay can end there.
    file.resize(file.size() + 64 * 1024, 0);
    ASSERT_TRUE(jt::write_file(path, file));
    journal* j = jt::open_journal(loop, path, 1);
    ASSERT_NE(j, nullptr);
    jt::Replayed out;
    EXPECT_EQ(journal_replay(j, jt::Replayed::cb, &out, nullptr), 0);
    EXPECT_EQ(j->end.kind, JOURNAL_END_CLEAN);
    // One 512-byte header sector and three one-sector transactions give 2048; the zeros behind are
    // not part of the valid length.
    EXPECT_EQ(j->end.valid_end, 512u + 3 * 512);
    EXPECT_EQ(out.recs.size(), 3u);
    jt::close_journal(j);
}

}  // namespace
