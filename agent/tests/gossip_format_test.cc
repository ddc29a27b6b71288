// The gossip frame limits: what a connection admits before and after its
// handshake, and the codec of headers and descriptors.
#include <gtest/gtest.h>

#include "gossip_format.h"

namespace {

TEST(GossipFormat, AdmittedSizes) {
    struct Case {
        uint32_t type;
        uint32_t size;
        bool authenticated;
        int want;
    };
    const Case cases[] = {
        {MSG_TYPE_PUT_CONFIG, 8388584, true, 0},
        {MSG_TYPE_PUT_CONFIG, 8388585, true, -1},
        {MSG_TYPE_KNOWN_CONFIG, 0, true, 0},
        {MSG_TYPE_PUT_CONFIG, 0xffffffffu, true, -1},
        {MSG_TYPE_AUTH, 16, true, -1},          // no second handshake
        {MSG_TYPE_AUTH, 4096, false, 0},
        {MSG_TYPE_AUTH, 4097, false, -1},
        {MSG_TYPE_KNOWN_CONFIG, 8, false, -1},  // nothing else before the handshake
        {MSG_TYPE_PUT_CONFIG, 40, false, -1},
        {99, 0, true, 0},                       // unknown types fail in the handler
    };
    for (const Case& c : cases) {
        gossip_hdr h;
        h.type = c.type;
        h.size = c.size;
        EXPECT_EQ(gossip_hdr_admit(h, c.authenticated), c.want) << c.type << " " << c.size << " " << c.authenticated;
    }
    EXPECT_EQ(GOSSIP_MAX_PAYLOAD, 8388584u);
    EXPECT_EQ(GOSSIP_MAX_BLOB, 8388552u);
}

TEST(GossipFormat, Codec) {
    uint8_t b[GOSSIP_HDR_SIZE + GOSSIP_DESC_SIZE];
    memset(b, 0xee, sizeof b);
    gossip_hdr h;
    h.type = MSG_TYPE_GET_DATA;
    h.size = 32;
    h.sender = 0x1122334455667788ull;
    gossip_hdr_encode(h, b);
    gossip_desc_encode({7, 0x5eed, 9}, b + GOSSIP_HDR_SIZE);
    EXPECT_EQ(b[16], 0x88);   // the id's raw bytes, little-endian
    EXPECT_EQ(qox_get_le32(b + 12), 0u);
    EXPECT_EQ(qox_get_le64(b + GOSSIP_HDR_SIZE + 16), 0u);
    gossip_hdr back = gossip_hdr_decode(b);
    EXPECT_EQ(back.version, 1u);
    EXPECT_EQ(back.type, h.type);
    EXPECT_EQ(back.size, 32u);
    EXPECT_EQ(back.sender, h.sender);
    gossip_desc d = gossip_desc_decode(b + GOSSIP_HDR_SIZE);
    EXPECT_EQ(d.epoch, 7u);
    EXPECT_EQ(d.id, 0x5eedu);
    EXPECT_EQ(d.seq, 9u);
    EXPECT_STREQ(gossip_type_name(4), "MSG_TYPE_KEEPALIVE");
    EXPECT_STREQ(gossip_type_name(77), "Unknown");
}

}  // namespace
