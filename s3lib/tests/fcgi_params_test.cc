// FastCGI records and name-value pairs: encoding, incremental decoding at
// every split, limits, the store's lookups, and a fuzz run of the decoder.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fcgi_format.h"
#include "fcgi_params.h"
#include "qox/mem.h"

namespace {

// Checks the FastCGI record builders and the name-value pair code on plain memory. encode() makes
// wire bytes with the library's serializer, a parser decodes them into a red-black tree owned by
// the test, and dump() lists that tree for comparison. Parser and store have separate lifetimes:
// the parser is freed first, and the store is still read before fcgi_free_params releases it.
// Because a round trip would accept a mistake shared by both directions, the encoding is also
// compared with literal bytes.
std::vector<uint8_t> encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<uint8_t> out;
    for (auto& [n, v] : pairs) {
        // Each of the two lengths takes at most 4 bytes, so 16 extra are enough. Names and values
        // are passed as C strings and must not contain a NUL.
        std::vector<uint8_t> buf(16 + n.size() + v.size());
        long len = fcgi_serialize_pair(n.c_str(), v.c_str(), buf.data(), buf.size());
        EXPECT_GT(len, 0);
        out.insert(out.end(), buf.begin(), buf.begin() + len);
    }
    return out;
}

// Lists the pairs in tree order, not in the order they arrived, and copies by stored length.
std::vector<std::pair<std::string, std::string>> dump(rb_root* store) {
    std::vector<std::pair<std::string, std::string>> out;
    for (rb_node* n = rb_first(store); n; n = rb_next(n)) {
        auto* p = rb_entry(n, qox_fcgi_param, node);
        out.emplace_back(std::string(p->key, p->key_len), std::string(p->value, p->value_len));
    }
    return out;
}

TEST(FcgiRecords, FixedRecords) {
    uint8_t rec[16];
    fcgi_init_end_req(rec, 0x1234, 258, 0);
    // Multi-byte fields are big-endian: id 0x1234 gives 0x12, 0x34, and status 258 gives 0, 0, 1,
    // 2.
    const uint8_t end[16] = {1, 3, 0x12, 0x34, 0, 8, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(rec, end, 16), 0);
    fcgi_init_unknown(rec, 7, 8);
    // The 7 is the request id in the header, and the 8 is the unknown type named in the body.
    const uint8_t unk[16] = {1, 11, 0, 7, 0, 8, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(rec, unk, 16), 0);
    EXPECT_STREQ(fcgi_type_name(9), "GET_VALUES");
    EXPECT_STREQ(fcgi_type_name(0), "UNKNOWN");
    EXPECT_STREQ(fcgi_type_name(200), "UNKNOWN");
}

TEST(FcgiPairs, Encoding) {
    uint8_t buf[512];
    // 127 is the longest length that fits one byte. 128 takes four bytes with the top bit of the
    // first set: 0x80, 0, 0, 0x80.
    std::string n127(127, 'n'), n128(128, 'n'), v200(200, 'v');
    EXPECT_EQ(fcgi_serialize_pair(n127.c_str(), "", buf, sizeof(buf)), 2 + 127);
    EXPECT_EQ(buf[0], 127);
    EXPECT_EQ(fcgi_serialize_pair(n128.c_str(), "", buf, sizeof(buf)), 5 + 128);
    EXPECT_EQ(buf[0], 0x80);
    EXPECT_EQ(buf[3], 128);
    // The one-byte and four-byte forms mix within a pair: 1 + 4 + 1 + 200 = 206 bytes, so a
    // capacity of 205 below is one short.
    EXPECT_EQ(fcgi_serialize_pair("K", v200.c_str(), buf, sizeof(buf)), 1 + 4 + 1 + 200);
    const uint8_t lens[5] = {1, 0x80, 0, 0, 0xc8};
    EXPECT_EQ(memcmp(buf, lens, 5), 0);
    // One byte short: -1 and nothing written.
    memset(buf, 0xee, sizeof(buf));
    EXPECT_EQ(fcgi_serialize_pair("K", v200.c_str(), buf, 205), -1);
    EXPECT_EQ(buf[0], 0xee);
}

TEST(FcgiPairs, DecodesAtEverySplit) {
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"SCRIPT_NAME", "/x"}, {"", "empty name"},  {"EMPTY", ""},
        {std::string(300, 'N'), "long name"}, {"HTTP_X_LONG", std::string(1000, 'v')},
        {std::string(200, 'a'), std::string(200, 'b')},   // (4, 4) lengths
        {"DUP", "one"},        {"DUP", "two"},
    };
    std::vector<uint8_t> wire = encode(pairs);
    rb_root whole = QOX_RB_ROOT;
    qox_fcgi_params_parser* p = fcgi_allocate_params_parser(&whole);
    ASSERT_EQ(fcgi_parser_put_data(p, wire.data(), wire.size()), static_cast<long>(wire.size()));
    fcgi_free_params_parser(p);
    auto expect = dump(&whole);
    // Equal counts mean that both DUP pairs were kept rather than one replacing the other.
    EXPECT_EQ(expect.size(), pairs.size());
    // Both pieces hold at least one byte, and the cut falls once at every place, including inside
    // four-byte lengths. Comparing dumps also requires equal names to come out in the same order
    // each time.
    for (size_t split = 1; split < wire.size(); split++) {
        rb_root store = QOX_RB_ROOT;
        p = fcgi_allocate_params_parser(&store);
        ASSERT_EQ(fcgi_parser_put_data(p, wire.data(), split), static_cast<long>(split));
        ASSERT_EQ(fcgi_parser_put_data(p, wire.data() + split, wire.size() - split),
                  static_cast<long>(wire.size() - split));
        fcgi_free_params_parser(p);
        ASSERT_EQ(dump(&store), expect) << "split at " << split;
        fcgi_free_params(&store);
    }

    qox_fcgi_param* e = fcgi_params_find(&whole, "");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "empty name");
    qox_fcgi_param* em = fcgi_params_find(&whole, "EMPTY");
    ASSERT_NE(em, nullptr);
    EXPECT_EQ(em->value_len, 0u);
    EXPECT_STREQ(em->value, "");
    // "HTTP_X_" is not a stored key; the search gives the first one that sorts after it. "\x7f"
    // sorts behind all keys here, hence the null below.
    qox_fcgi_param* next = fcgi_params_next(&whole, "HTTP_X_");
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(next->key, "HTTP_X_LONG");
    EXPECT_EQ(fcgi_params_next(&whole, "\x7f"), nullptr);
    fcgi_free_params(&whole);
}

TEST(FcgiPairs, LimitsFailTheDecoder) {
    // Lengths near 2^31: the sum is taken in 64 bits and refused.
    const uint8_t huge[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t over_pair[] = {0x80, 0x10, 0x00, 0x01, 0x01};   // name of 1 MiB + 1
    // Both inputs hold only lengths and no name or value bytes, so the refusal must come from the
    // lengths alone.
    for (auto [data, len] : {std::pair{huge, sizeof(huge)}, std::pair{over_pair, sizeof(over_pair)}}) {
        rb_root store = QOX_RB_ROOT;
        qox_fcgi_params_parser* p = fcgi_allocate_params_parser(&store);
        EXPECT_EQ(fcgi_parser_put_data(p, data, len), -1);
        fcgi_free_params_parser(p);
        EXPECT_TRUE(rb_empty(&store));
    }
    // Many pairs that pass the per-request total.
    rb_root store = QOX_RB_ROOT;
    qox_fcgi_params_parser* p = fcgi_allocate_params_parser(&store);
    // Each pair stays under the limit for one pair, so only the running total can stop the loop,
    // within nine rounds. Repeating the same name still counts.
    std::string v(FCGI_PAIR_MAX - 16, 'v');
    auto wire = encode({{"A", v}});
    long rc = 0;
    for (int i = 0; i < 9 && rc >= 0; i++) rc = fcgi_parser_put_data(p, wire.data(), wire.size());
    EXPECT_EQ(rc, -1);
    fcgi_free_params_parser(p);
    // The store remains the caller's to free after a refusal.
    fcgi_free_params(&store);
}

TEST(FcgiPairs, GetValues) {
    auto wire = encode({{"FCGI_MAX_CONNS", ""}, {"FCGI_MPXS_CONNS", ""}});
    rb_root store = QOX_RB_ROOT;
    EXPECT_EQ(fcgi_parse_values(&store, wire.data(), wire.size()), 0);
    EXPECT_NE(fcgi_params_find(&store, "FCGI_MPXS_CONNS"), nullptr);
    fcgi_free_params(&store);
    // The content must be complete here: without the last byte of the second name the call fails,
    // where the incremental parser would wait for more. The store is reused after
    // fcgi_free_params, which has to leave it empty.
    EXPECT_EQ(fcgi_parse_values(&store, wire.data(), wire.size() - 1), -1);
    fcgi_free_params(&store);
}

// Random and mutated PARAMS content, fed in random pieces: the decoder
// either takes it or refuses it; it never reads or writes outside.
TEST(FcgiPairsFuzz, RandomContent) {
    // A fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937_64 rng(20240611);
    auto base = encode({{"REQUEST_METHOD", "PUT"}, {std::string(140, 'H'), std::string(300, 'x')}, {"Q", ""}});
    for (int round = 0; round < 3000; round++) {
        std::vector<uint8_t> data;
        if (round % 2) {
            data = base;
            for (int k = 0; k < 4; k++) data[rng() % data.size()] = static_cast<uint8_t>(rng());
        } else {
            data.resize(rng() % 600);
            // About a quarter of the bytes get the top bit, which starts a four-byte length, so
            // long and short lengths both turn up often.
            for (auto& b : data) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0x80 | rng() : rng() % 200);
        }
        rb_root store = QOX_RB_ROOT;
        qox_fcgi_params_parser* p = fcgi_allocate_params_parser(&store);
        size_t pos = 0;
        while (pos < data.size()) {
            // At least 1, so the loop always advances, and at most what is left.
            size_t n = 1 + rng() % (data.size() - pos);
            // Exactly the piece: AddressSanitizer sees any over-read.
            std::vector<uint8_t> piece(data.begin() + pos, data.begin() + pos + n);
            if (fcgi_parser_put_data(p, piece.data(), piece.size()) < 0) break;
            pos += n;
        }
        fcgi_free_params_parser(p);
        for (rb_node* n = rb_first(&store); n; n = rb_next(n)) {
            auto* q = rb_entry(n, qox_fcgi_param, node);
            // Whatever was decoded must have come from the input, so no pair can be longer than
            // it. The sum is taken in 64 bits so that it cannot wrap.
            ASSERT_LE(uint64_t{q->key_len} + q->value_len, data.size());
        }
        fcgi_free_params(&store);
    }
}

}  // namespace
