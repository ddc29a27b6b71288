// GET Service: which items of the owner-link listing name a bucket of the
// user, read from a directory page laid out as the name server sends it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qox/base.h"
#include "quarn_api.h"
#include "quarn_api_msg.h"
#include "s3_get_service.h"
#include "s3_list_objects.h"

namespace {

const std::string kDir = "/u/00112233445566ff/b/";

struct Item {
    std::string name;
    uint64_t item_flags = 0;    // 0x1000 common prefix, 0x8000 the listing stopped here
    uint32_t record_flags = 0;  // the record header's flags word
};

// A page of items (names packed after the items, as the name server packs
// them) and the buffer the client API lends for it.
struct Page {
    std::vector<uint8_t> data;
    quarn_op_buf buf{};

    explicit Page(const std::vector<Item>& items) {
        size_t at = QRD_FIXED + QRD_ITEM_SIZE * items.size();
        size_t need = at;
        for (const Item& it : items) need += it.name.size();
        data.assign(need, 0);
        for (size_t i = 0; i < items.size(); i++) {
            uint8_t* p = data.data() + QRD_FIXED + QRD_ITEM_SIZE * i;
            qox_put_le32(p + QREC_OFF_FLAGS, items[i].record_flags);
            memcpy(data.data() + at, items[i].name.data(), items[i].name.size());
            qox_put_le32(p + QRD_ITEM_OFF_NAME_OFF, static_cast<uint32_t>(at));
            qox_put_le32(p + QRD_ITEM_OFF_NAME_LEN, static_cast<uint32_t>(items[i].name.size()));
            qox_put_le64(p + QRD_ITEM_OFF_FLAGS, items[i].item_flags);
            at += items[i].name.size();
        }
        buf.data = data.data();
        buf.io.off = reinterpret_cast<uintptr_t>(data.data() + QRD_FIXED);
        buf.io.size = static_cast<uint32_t>(items.size());
    }
};

TEST(GetService, OwnerLinksOfAPageNameTheUsersBucketsAndNothingElse) {
    const std::vector<Item> items = {
        {kDir + "photos"},
        // A common prefix (item flag 0x1000, bit 4 of the byte at 121) is
        // no link, whatever its text.
        {kDir + "grouped", 0x1000},
        // Record and item flag bits that mean something else keep a link.
        {kDir + "versioned", 0, 0x10},
        {kDir + "low-bits", 0x10},
        {kDir + "last.one", 0x8000},
        // Names that are no bucket names, and a name that is only the
        // directory.
        {kDir + "a/b"},
        {kDir + "xy"},
        {kDir},
    };
    Page page(items);
    std::vector<std::string> got;
    for (uint32_t i = 0; i < page.buf.io.size; i++) {
        std::string bucket;
        if (owner_link_bucket(listing_page_item(&page.buf, i), kDir.size(), &bucket)) got.push_back(bucket);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"photos", "versioned", "low-bits", "last.one"}));
}

}  // namespace
