/*
 * Checks a 24-byte network address through its parser, formatter, sockaddr conversions, ordering,
 * zero test and the resolver calls. Most tests turn text into an address with parse() and back
 * into text with fmt(), then compare strings or raw bytes. Raw comparison works because unused
 * bytes have to be zero, and several tests break that rule on purpose by setting single bytes at
 * the offsets pinned in the layout test. The tests for localhost, an unknown host and the local
 * addresses depend on the machine's resolver and interfaces.
 */
#include "qox/netaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace {

// Formats into a string and turns an error code into text such as "<-1>", so callers can compare
// success and failure alike. The returned length must match the text without its NUL.
std::string fmt(const qox_netaddr& a, int with_port = 1) {
    char buf[128];
    int n = qox_format_netaddr(&a, buf, sizeof(buf), with_port);
    if (n < 0) return "<" + std::to_string(n) + ">";
    EXPECT_EQ(static_cast<size_t>(n), strlen(buf));
    return buf;
}

// The 0xee fill makes any byte the parser leaves unwritten show up in later byte comparisons. A
// parse failure is recorded with its text, but the test goes on.
qox_netaddr parse(const char* text, const char* def = nullptr) {
    qox_netaddr a;
    memset(&a, 0xee, sizeof(a));
    EXPECT_EQ(__qox_parse_netaddr(text, def, &a), 0) << text;
    return a;
}

}  // namespace

// The bytes are a format shared with other hosts and files: pin them.
TEST(NetAddr, ByteLayoutIsPinned) {
    qox_netaddr a = parse("10.1.2.3:2530");
    // Byte 0 is the family, bytes 2 and 3 the port with the low byte first (2530 is 0x09e2, so e2
    // 09), bytes 4 to 7 the scope, and the address starts at byte 8. An IPv4 address leaves the
    // last 12 bytes zero.
    const uint8_t v4[24] = {2, 0, 0xe2, 0x09, 0, 0, 0, 0, 10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(a.b, v4, 24), 0);

    qox_netaddr b = parse("[2001:db8::1%7]:80");
    // Family 10 is AF_INET6 on Linux; port 80 and scope 7 are also stored low byte first, while
    // the address keeps network order.
    const uint8_t v6[24] = {10, 0, 80, 0, 7, 0, 0, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                            0,  0, 0,  0, 0, 0, 0, 1};
    EXPECT_EQ(memcmp(b.b, v6, 24), 0);
    EXPECT_EQ(fmt(b), "[2001:db8::1%7]:80");
}

TEST(NetAddr, GoodTexts) {
    struct {
        const char* text;
        // Port used when the text has none; with null here as well the port becomes 0.
        const char* def;
        // Null where the address depends on the resolver, so just the port can be checked.
        const char* formatted;
    } cases[] = {
        {"127.0.0.1:80", nullptr, "127.0.0.1:80"},
        {"127.0.0.1", "2530", "127.0.0.1:2530"},
        {"127.0.0.1", nullptr, "127.0.0.1:0"},
        {"127.0.0.1:0", "99", "127.0.0.1:0"},          // the text's port wins
        {"255.255.255.255:65535", nullptr, "255.255.255.255:65535"},
        {"*", "8080", "0.0.0.0:8080"},
        {"*:81", nullptr, "0.0.0.0:81"},
        {"0.0.0.0", "0", "0.0.0.0:0"},
        {"::1", "7", "[::1]:7"},
        {"[::1]:9000", nullptr, "[::1]:9000"},
        {"[::]", "5", "[::]:5"},
        {"fe80::1:2:3:4", nullptr, "[fe80::1:2:3:4]:0"},
        {"[::ffff:1.2.3.4]:1", nullptr, "[::ffff:1.2.3.4]:1"},
        {"localhost:22", nullptr, nullptr},          // resolved by name
    };
    for (auto& c : cases) {
        qox_netaddr a = parse(c.text, c.def);
        if (c.formatted) {
            EXPECT_EQ(fmt(a), c.formatted) << c.text;
        } else {
            EXPECT_EQ(qox_netaddr_port(&a), 22);
        }
        // A negative result would mean malformed bytes; both 0 and 1 are fine because the table
        // mixes wildcard and ordinary addresses.
        EXPECT_GE(qox_is_zero_netaddr(&a), 0) << c.text;
    }
}

TEST(NetAddr, MalformedTextsGiveTheirError) {
    std::string overlong(2000, '1');
    // Made of legal host characters but longer than a DNS name may be, so it too counts as bad
    // syntax.
    std::string long_name(300, 'a');
    struct {
        const char* text;
        const char* def;
        int err;
    } cases[] = {
        {nullptr, nullptr, QOX_NETADDR_ERR_EMPTY},
        {"", "80", QOX_NETADDR_ERR_EMPTY},
        {"1.2.3.4:", nullptr, QOX_NETADDR_ERR_PORT},
        {"1.2.3.4:65536", nullptr, QOX_NETADDR_ERR_PORT},
        {"1.2.3.4:-1", nullptr, QOX_NETADDR_ERR_PORT},
        {"1.2.3.4:+80", nullptr, QOX_NETADDR_ERR_PORT},
        {"1.2.3.4:80x", nullptr, QOX_NETADDR_ERR_PORT},
        {"1.2.3.4:0000080", nullptr, QOX_NETADDR_ERR_PORT},
        {"1.2.3.4", "http", QOX_NETADDR_ERR_PORT},
        {"1.2.3.4", "70000", QOX_NETADDR_ERR_PORT},
        {"[::1]:", nullptr, QOX_NETADDR_ERR_PORT},
        {"1.2.3", nullptr, QOX_NETADDR_ERR_SYNTAX},
        {"1.2.3.256", nullptr, QOX_NETADDR_ERR_SYNTAX},
        {"1.2.3.4.5:80", nullptr, QOX_NETADDR_ERR_SYNTAX},
        {"[::1", nullptr, QOX_NETADDR_ERR_SYNTAX},
        {"::1]:80", nullptr, QOX_NETADDR_ERR_SYNTAX},
        {"[::1]80", nullptr, QOX_NETADDR_ERR_SYNTAX},
        {"[1.2.3.4]:80", nullptr, QOX_NETADDR_ERR_SYNTAX},
        {"[]:80", nullptr, QOX_NETADDR_ERR_SYNTAX},
        {":80", nullptr, QOX_NETADDR_ERR_SYNTAX},
        {"::1::2", nullptr, QOX_NETADDR_ERR_SYNTAX},
        {"fe80::1%", nullptr, QOX_NETADDR_ERR_SYNTAX},
        {"fe80::1%nosuchif0", nullptr, QOX_NETADDR_ERR_SYNTAX},
        {"a b:80", nullptr, QOX_NETADDR_ERR_SYNTAX},
        {"host/x", nullptr, QOX_NETADDR_ERR_SYNTAX},
        {"\x01\xff:1", nullptr, QOX_NETADDR_ERR_SYNTAX},
        {"-leading", nullptr, QOX_NETADDR_ERR_SYNTAX},
        {overlong.c_str(), nullptr, QOX_NETADDR_ERR_SYNTAX},
        {long_name.c_str(), nullptr, QOX_NETADDR_ERR_SYNTAX},
        {"no-such-host.invalid", nullptr, QOX_NETADDR_ERR_RESOLVE},
    };
    for (auto& c : cases) {
        qox_netaddr a;
        // A known pattern and a copy of it show whether a failing parse wrote to the output.
        memset(&a, 0x5a, sizeof(a));
        qox_netaddr before = a;
        EXPECT_EQ(__qox_parse_netaddr(c.text, c.def, &a), c.err) << (c.text ? c.text : "(null)");
        EXPECT_EQ(memcmp(&a, &before, sizeof(a)), 0) << "output touched on failure";
        EXPECT_STRNE(qox_parse_netaddr_err(c.err), qox_parse_netaddr_err(0));
    }
    // Even an unknown code must give a printable string.
    EXPECT_NE(qox_parse_netaddr_err(12345), nullptr);
}

TEST(NetAddr, FormatIsBoundedAndRefusesMalformed) {
    qox_netaddr a = parse("[2001:db8:1:2:3:4:5:6]:65535");
    std::string full = fmt(a);
    char buf[64];
    // Exactly enough room, then one byte less: never a cut address.
    EXPECT_EQ(qox_format_netaddr(&a, buf, full.size() + 1, 1), static_cast<int>(full.size()));
    EXPECT_EQ(full, buf);
    memset(buf, 'x', sizeof(buf));
    // The text is 28 characters long, so 28 bytes leave no room for the NUL. The call fails,
    // leaves an empty string, and does not touch buf[28].
    EXPECT_EQ(qox_format_netaddr(&a, buf, full.size(), 1), -1);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[full.size()], 'x');
    EXPECT_EQ(qox_format_netaddr(&a, buf, 0, 1), -1);
    // Without a port the brackets go too.
    EXPECT_EQ(fmt(a, 0), "2001:db8:1:2:3:4:5:6");

    qox_netaddr bad{};
    EXPECT_EQ(fmt(bad), "<-1>");                  // no address
    bad.b[0] = 7;
    EXPECT_EQ(fmt(bad), "<-1>");                  // unknown family
    qox_netaddr v4 = parse("1.2.3.4:5");
    v4.b[12] = 1;                                 // padding behind the IPv4 bytes
    EXPECT_EQ(fmt(v4), "<-1>");
}

TEST(NetAddr, RoundTrips) {
    const char* texts[] = {"1.2.3.4:5", "0.0.0.0:0", "10.0.0.255:65535", "[::]:1", "[::1]:2530",
                           "[2001:db8::ff00:42:8329]:443", "[fe80::1%3]:22"};
    // These texts are already in the form the formatter writes, so output can be compared with
    // input directly.
    for (const char* t : texts) {
        qox_netaddr a = parse(t);
        EXPECT_EQ(fmt(a), t);
        qox_netaddr b = parse(fmt(a).c_str());
        EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0) << t;

        sockaddr_storage ss;
        socklen_t len;
        // Going through a sockaddr must keep port and scope as well as the address.
        ASSERT_EQ(qox_netaddr_to_sockaddr(&a, &ss, &len), 0);
        qox_netaddr c;
        ASSERT_EQ(qox_netaddr_from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len, &c), 0);
        EXPECT_EQ(memcmp(&a, &c, sizeof(a)), 0) << t;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    qox_netaddr out;
    // One byte short of a full sockaddr_in is refused.
    EXPECT_EQ(qox_netaddr_from_sockaddr(reinterpret_cast<sockaddr*>(&sin), sizeof(sin) - 1, &out), -EINVAL);
    sin.sin_family = AF_UNIX;
    EXPECT_EQ(qox_netaddr_from_sockaddr(reinterpret_cast<sockaddr*>(&sin), sizeof(sin), &out), -EINVAL);
    qox_netaddr none{};
    sockaddr_storage ss;
    socklen_t len;
    // An address without a family has no sockaddr form.
    EXPECT_EQ(qox_netaddr_to_sockaddr(&none, &ss, &len), -EINVAL);
}

TEST(NetAddr, V4MappedPeerIsTheIPv4Address) {
    // What accept() on a dual-stack listener reports for an IPv4 client.
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(4242);
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &sin6.sin6_addr), 1);
    qox_netaddr a;
    ASSERT_EQ(qox_netaddr_from_sockaddr(reinterpret_cast<sockaddr*>(&sin6), sizeof(sin6), &a), 0);
    qox_netaddr v4 = parse("127.0.0.1:4242");
    EXPECT_EQ(qox_netaddr_cmp(&a, &v4), 0);
    char host[64];
    ASSERT_GT(qox_format_netaddr(&a, host, sizeof(host), 0), 0);
    EXPECT_STREQ(host, "127.0.0.1");
}

TEST(NetAddr, OrderAndZero) {
    // Family first, then address, then port, then scope.
    const char* sorted[] = {"0.0.0.0:9", "1.2.3.4:1", "1.2.3.4:2", "1.2.3.5:0", "255.0.0.0:0",
                            "[::]:0",    "[::1]:5",   "[fe80::1%1]:5", "[fe80::1%2]:5", "[fe80::2]:0"};
    const size_t n = QOX_ARRAY_SIZE(sorted);
    qox_netaddr none{};
    for (size_t i = 0; i < n; i++) {
        qox_netaddr a = parse(sorted[i]);
        EXPECT_EQ(qox_netaddr_cmp(&a, &a), 0);
        EXPECT_EQ(qox_netaddr_cmp(&none, &a), -1);
        for (size_t j = i + 1; j < n; j++) {
            qox_netaddr b = parse(sorted[j]);
            EXPECT_EQ(qox_netaddr_cmp(&a, &b), -1) << sorted[i] << " < " << sorted[j];
            EXPECT_EQ(qox_netaddr_cmp(&b, &a), 1);
        }
    }

    struct {
        const char* text;
        int zero;
    } zeros[] = {{"0.0.0.0:80", 1}, {"*", 1}, {"[::]:1", 1}, {"127.0.0.1:1", 0}, {"::1", 0}};
    for (auto& z : zeros) {
        qox_netaddr a = parse(z.text);
        EXPECT_EQ(qox_is_zero_netaddr(&a), z.zero) << z.text;
    }
    // All bytes zero counts as a zero address, not a malformed one, although it can be neither
    // formatted nor converted.
    EXPECT_EQ(qox_is_zero_netaddr(&none), 1);
    qox_netaddr bad{};
    bad.b[3] = 1;                      // no family but a port
    EXPECT_EQ(qox_is_zero_netaddr(&bad), -1);
    bad = parse("1.2.3.4:1");
    bad.b[4] = 1;                      // IPv4 with a scope
    EXPECT_EQ(qox_is_zero_netaddr(&bad), -1);
    // Clears the scope again, so that the padding byte set next is the sole defect.
    bad.b[4] = 0;
    bad.b[23] = 1;
    EXPECT_EQ(qox_is_zero_netaddr(&bad), -1);
    bad = parse("1.2.3.4:1");
    bad.b[0] = 3;
    EXPECT_EQ(qox_is_zero_netaddr(&bad), -1);
}

TEST(NetAddr, ResolveAndLocalAddresses) {
    qox_netaddr out[4];
    // In: room in `out`; out: number of addresses found. It is therefore set again before each
    // call.
    int count = 4;
    ASSERT_EQ(qox_resolve_hostname("127.0.0.1", "2532", out, &count, 0), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(fmt(out[0]), "127.0.0.1:2532");

    count = 4;
    ASSERT_EQ(qox_resolve_hostname("localhost", nullptr, out, &count, 0), 0);
    ASSERT_GE(count, 1);
    for (int i = 0; i < count; i++) {
        EXPECT_EQ(qox_netaddr_port(&out[i]), 0);
        // localhost may give both an IPv4 and an IPv6 address, but no address twice.
        for (int j = i + 1; j < count; j++) EXPECT_NE(qox_netaddr_cmp(&out[i], &out[j]), 0) << "duplicate";
    }

    count = 4;
    // The .invalid domain is reserved and does not resolve.
    EXPECT_EQ(qox_resolve_hostname("no-such-host.invalid", "1", out, &count, 0), -ENOENT);
    count = 4;
    // 65536 is one above the largest port.
    EXPECT_EQ(qox_resolve_hostname("127.0.0.1", "65536", out, &count, 0), -EINVAL);
    count = 0;
    EXPECT_EQ(qox_resolve_hostname("127.0.0.1", "1", out, &count, 0), -EINVAL);

    count = 4;
    ASSERT_EQ(qox_get_local_addrs(out, &count, 4242), 0);
    ASSERT_GE(count, 1);
    ASSERT_LE(count, 4);
    for (int i = 0; i < count; i++) {
        EXPECT_EQ(qox_netaddr_port(&out[i]), 4242);
        EXPECT_EQ(qox_is_zero_netaddr(&out[i]), 0);
    }
    // Loopback only when nothing else exists.
    for (int i = 0; i < count; i++) {
        // rfind with position 0 tests for a prefix. If a loopback address is listed, it must be
        // the sole entry.
        if (fmt(out[i], 0).rfind("127.", 0) == 0 || fmt(out[i], 0) == "::1") {
            EXPECT_EQ(count, 1);
        }
    }
}
