// ACLs: canned names, grant headers, documents in and out, the packed image
// and permission checks.
#include "s3_acl.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fcgi.h"

namespace {

// Exercises the ACL code from its inputs to its outputs: canned names, grant headers, form fields
// and XML documents fill a container, which is then checked, packed into an image, printed or used
// to decide on an action. Most checks look at the container's counters and permission bits and at
// its list of grants by id, which is kept apart from the grants by e-mail. Permission bits are 1
// read, 2 write, 4 read ACP and 8 write ACP, so 15 is full control. The three ids below stand for
// the owner and two other users throughout.
const char* kOwner = "8000000000000001";
// Grants are ordered by the id's last byte first: 0x78 here against 0x03 in kThird. This one
// therefore comes first in a list, although its text is the smaller of the two.
const char* kOther = "9abcdef012345678";
const char* kThird = "c000000000000003";

// A request with headers of its own.
struct Req : s3_acl_req {
    std::multimap<std::string, std::string> headers;
    // The pointer refers to this object's own map, so a copied Req would still look at the headers
    // of the one it was copied from.
    Req() { amz_headers = &headers; }
    // Adds a header each time it is called, since the map is a multimap: using the same name twice
    // leaves two headers instead of replacing the first value.
    std::string& operator[](const char* name) { return headers.emplace(name, "")->second; }
};

// A container released at the end of the test.
struct Acl {
    s3_acl a;
    Acl() { init_acl_container(&a); }
    // Running in the destructor, the release also happens when a failed ASSERT leaves the test
    // early.
    ~Acl() { release_acl_container(&a); }
    s3_acl* operator->() { return &a; }
    s3_acl* get() { return &a; }
};

// Needs 17 bytes: two hex digits for each of the 8 id bytes, and the terminator.
std::string hex(const s3_acl_grant* g) {
    char out[17];
    user_id_bin_to_hex(g->id, out);
    return out;
}

// Lists the grants by id in container order, as pairs of id text and permission bits. Grants by
// e-mail are not in this list, so its size can be smaller than the container's count.
std::vector<std::pair<std::string, int>> grants(const s3_acl* acl) {
    std::vector<std::pair<std::string, int>> v;
    for (s3_acl_grant* g = acl_first_grant(acl); g; g = acl_next_grant(g)) v.emplace_back(hex(g), g->perm);
    return v;
}

TEST(S3Acl, CannedNames) {
    struct Case {
        const char* name;
        const char* requester;
        int rc;
        int all, auth;
        // Expected only when the requester is known and is not the bucket owner. With the owner
        // itself, or a null requester, the bucket-owner names add no grant.
        int owner_grant;   // bits of a grant for the bucket owner, 0 none
    } cases[] = {
        {"private", kOther, 0, 0, 0, 0},
        {"public-read", kOther, 0, 1, 0, 0},
        {"public-read-write", kOther, 0, 3, 0, 0},
        {"authenticated-read", kOther, 0, 0, 1, 0},
        {"bucket-owner-read", kOther, 0, 0, 0, 1},
        {"bucket-owner-read", kOwner, 0, 0, 0, 0},
        {"bucket-owner-full-control", kOther, 0, 0, 0, 15},
        {"bucket-owner-full-control", nullptr, 0, 0, 0, 0},
        {"Private", kOther, S3_EINVAL, 0, 0, 0},
        {"bogus", kOther, S3_EINVAL, 0, 0, 0},
        {"", kOther, S3_EINVAL, 0, 0, 0},
    };
    // The rows also pin down that names are matched by exact case ("Private" is refused) and that
    // an empty name is an error, not a request for the default.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Req req;
        Acl acl;
        EXPECT_EQ(process_canned_acl(&req, acl.get(), kOwner, c.requester, c.name), c.rc);
        EXPECT_EQ(req.s3_err, c.rc ? S3_ACL_ROW_BAD_ARGUMENT_FORMAT : 0);
        // Checked for refused names too: owner_rights and flags are already at full control when
        // the name turns out to be unknown.
        EXPECT_EQ(acl->owner_rights, 15);
        EXPECT_EQ(acl->flags, 15);
        EXPECT_EQ(acl->group_grants[0], c.all);
        EXPECT_EQ(acl->group_grants[1], c.auth);
        if (c.owner_grant) {
            EXPECT_EQ(grants(acl.get()), (std::vector<std::pair<std::string, int>>{{kOwner, c.owner_grant}}));
        } else {
            EXPECT_EQ(acl->count, 0);
        }
    }
}

// The two headers ask for different things, so the result shows which one was used: the public
// read bit is set, and the write grant for kOther is not there at all.
TEST(S3Acl, CannedWinsOverGrantHeaders) {
    Req req;
    req["x-amz-acl"] = "public-read";
    req["x-amz-grant-write"] = std::string("id=") + kOther;
    Acl acl;
    ASSERT_EQ(get_acl_container(&req, acl.get(), kOwner, kOwner), 0);
    EXPECT_EQ(acl->owner_rights, 15);
    EXPECT_EQ(acl->group_grants[0], 1);
    EXPECT_EQ(acl->count, 0);
}

// An unknown canned name is refused whatever the operation: a put, an
// initiation or PUT ?acl (with or without a body).
TEST(S3Acl, UnknownCannedNameRefused) {
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // let the compiler deduce it.
    for (const char* sub : {static_cast<const char*>(nullptr), "acl", "uploads"}) {
        for (uint64_t length : {uint64_t{0}, uint64_t{10}}) {
            SCOPED_TRACE(std::string(sub ? sub : "(none)") + " " + std::to_string(length));
            Req req;
            req.subresource = sub;
            req.content_length = length;
            req["x-amz-acl"] = "no-such-acl";
            Acl acl;
            EXPECT_EQ(get_acl_container(&req, acl.get(), kOwner, kOwner), S3_EINVAL);
            // With "acl" and a length of 10 both the name and the body are at fault. The name's
            // error is the one reported, so the name is judged before the body.
            EXPECT_EQ(req.s3_err, S3_ACL_ROW_BAD_ARGUMENT_FORMAT);
        }
    }
    {
        // No ACL header: the default on a put and an initiation; PUT ?acl
        // without a body has nothing to set.
        Req req;
        req.subresource = "uploads";
        Acl acl;
        EXPECT_EQ(get_acl_container(&req, acl.get(), kOwner, kOwner), 0);
        EXPECT_EQ(acl->owner_rights, 15);
        Req put_acl;
        put_acl.subresource = "acl";
        Acl acl2;
        // S3_ACL_NONE is a result of its own, distinct from 0 and from the S3_EINVAL of a bad
        // header, so a caller can tell that no header gave an ACL.
        EXPECT_EQ(get_acl_container(&put_acl, acl2.get(), kOwner, kOwner), S3_ACL_NONE);
    }
    Req req;
    Acl acl;
    // Without an owner id no ACL can be built, not even the default one.
    EXPECT_EQ(get_acl_container(&req, acl.get(), nullptr, kOwner), S3_ENODATA);
}

TEST(S3Acl, HeadersOnSubresourceWithBody) {
    Req req;
    req.subresource = "acl";
    req["x-amz-acl"] = "private";
    req.content_length = 10;
    Acl acl;
    EXPECT_EQ(get_acl_container(&req, acl.get(), kOwner, kOwner), S3_EINVAL);
    EXPECT_EQ(req.s3_err, S3_ACL_ROW_UNEXPECTED_CONTENT);
    // The same header passes once the body is gone: on PUT ?acl the ACL comes from the headers or
    // from the body, not from both.
    req.content_length = 0;
    req.s3_err = 0;
    Acl acl2;
    EXPECT_EQ(get_acl_container(&req, acl2.get(), kOwner, kOwner), 0);
}

// Each row is one header on a fresh request. Parsing goes item by item, and a refusal keeps what
// was added before it: in the second row the blank after the comma spoils the e-mail item, yet the
// count is already 1. Quotes around a value are accepted, as are a newline and tab between items,
// and an e-mail address may have 254 characters but not 255.
TEST(S3Acl, GrantHeaders) {
    struct Case {
        const char* header;
        std::string value;
        int rc, err;
        // The count covers users only, so the log delivery group leaves it at 0 while flags still
        // become 15. A grant to the owner does both: it is counted and it also sets owner_rights,
        // as the write row shows with 1 and 2.
        int count, flags, owner_rights;
    } cases[] = {
        {"x-amz-grant-read", std::string("id=") + kOther + ",emailAddress=a@b.c", 0, 0, 2, 1, 0},
        {"x-amz-grant-read", std::string("id=") + kOther + ", emailAddress=a@b.c", S3_EINVAL, 17, 1, 1, 0},
        {"x-amz-grant-read", std::string("id=\"") + kOther + "\"\n\turi=" + S3_GROUP_URI_ALL_USERS, 0, 0, 1, 1, 0},
        {"x-amz-grant-write", std::string("id=") + kOwner, 0, 0, 1, 2, 2},
        {"x-amz-grant-full-control", std::string("uri=") + S3_GROUP_URI_LOG_DELIVERY, 0, 0, 0, 15, 0},
        {"x-amz-grant-read", "", S3_EINVAL, 11, 0, 0, 0},
        {"x-amz-grant-read", "id", S3_EINVAL, 17, 0, 0, 0},
        {"x-amz-grant-read", "id=0000000000000000", S3_EINVAL, 15, 0, 0, 0},
        {"x-amz-grant-read", "id=123", S3_EINVAL, 15, 0, 0, 0},
        {"x-amz-grant-read", "id=12345678901234567", S3_EINVAL, 15, 0, 0, 0},
        {"x-amz-grant-read", "uri=http://example.com/", S3_EINVAL, 17, 0, 0, 0},
        {"x-amz-grant-read", "name=x", S3_EINVAL, 17, 0, 0, 0},
        {"x-amz-grant-read", "emailAddress=" + std::string(255, 'e'), S3_EINVAL, 17, 0, 0, 0},
        {"x-amz-grant-read", "emailAddress=" + std::string(254, 'e'), 0, 0, 1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Req req;
        req[c.header] = c.value;
        Acl acl;
        int rc = get_acl_container(&req, acl.get(), kOwner, kOwner);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(req.s3_err, c.err);
        EXPECT_EQ(acl->count, c.count);
        // After a refusal only the count is compared; the last two columns of those rows are not
        // looked at.
        if (rc == 0) {
            EXPECT_EQ(acl->flags, c.flags);
            EXPECT_EQ(acl->owner_rights, c.owner_rights);
        }
    }
}

// One user named in two headers ends up with one grant holding both permissions: kOther gets read
// 1 and write ACP 8, which makes 9.
TEST(S3Acl, GrantHeadersMergeAndOrder) {
    Req req;
    req["x-amz-grant-read"] = std::string("id=") + kOther + ",id=" + kThird;
    req["x-amz-grant-write-acp"] = std::string("id=") + kOther;
    Acl acl;
    ASSERT_EQ(get_acl_container(&req, acl.get(), kOwner, nullptr), 0);
    // Larger id (as a little-endian number) first: byte 7 is the most significant.
    EXPECT_EQ(grants(acl.get()),
              (std::vector<std::pair<std::string, int>>{{kOther, 9}, {kThird, 1}}));
    EXPECT_EQ(acl->count, 2);
    // The flags are the union of all bits granted, here 1 and 8.
    EXPECT_EQ(acl->flags, 9);
    // The headers stay as they came: a second build (a re-run of the
    // operation's chain) gives the same ACL.
    EXPECT_EQ(req.headers.find("x-amz-grant-read")->second, std::string("id=") + kOther + ",id=" + kThird);
    Acl again;
    ASSERT_EQ(get_acl_container(&req, again.get(), kOwner, nullptr), 0);
    EXPECT_EQ(grants(again.get()), grants(acl.get()));
}

TEST(S3Acl, ResolvedEmailGrantsMergeIntoGrantsById) {
    Acl acl;
    ASSERT_EQ(acl_container_add_grant(acl.get(), kOther, S3_PERM_READ, nullptr, 0), 0);
    ASSERT_EQ(acl_container_add_grant(acl.get(), S3_UNRESOLVED_ID, S3_PERM_WRITE, "b@example.com", 0), 0);
    ASSERT_EQ(acl_container_add_grant(acl.get(), S3_UNRESOLVED_ID, S3_PERM_READ_ACP, "c@example.com", 0), 0);
    ASSERT_EQ(acl_container_add_grant(acl.get(), S3_UNRESOLVED_ID, S3_PERM_WRITE_ACP, "d@example.com", 0), 0);
    // One grant by id and three by e-mail; the count takes in both lists.
    EXPECT_EQ(acl->count, 4);
    // Unresolved: refused, nothing moved.
    EXPECT_EQ(acl_merge_email_grants(acl.get()), S3_ENODATA);
    // The three e-mail grants still wait in their own list, so only kOther's is seen here.
    EXPECT_EQ(grants(acl.get()).size(), 1u);
    // b@ is the user granted by id; c@ and d@ are one other user.
    for (s3_acl_grant* g = acl_first_email_grant(acl.get()); g; g = acl_next_email_grant(g))
        user_id_hex_to_bin(std::string(g->name) == "b@example.com" ? kOther : kThird, g->id);
    // Works only after each e-mail grant has been given an id. Grants with equal ids are then
    // joined: kOther has 1 and 2, kThird has 4 and 8, and the count falls from 4 to 2.
    ASSERT_EQ(acl_merge_email_grants(acl.get()), 0);
    EXPECT_EQ(acl_first_email_grant(acl.get()), nullptr);
    EXPECT_EQ(grants(acl.get()), (std::vector<std::pair<std::string, int>>{
                                     {kOther, S3_PERM_READ | S3_PERM_WRITE},
                                     {kThird, S3_PERM_READ_ACP | S3_PERM_WRITE_ACP}}));
    EXPECT_EQ(acl->count, 2);
    // The image holds exactly the merged grants.
    std::vector<uint8_t> img(acl_image_size(acl.get()));
    int len = 0;
    ASSERT_EQ(write_acl_to_mem(acl.get(), img.data(), img.size(), &len), 0);
    Acl back;
    ASSERT_EQ(read_acl_from_mem(back.get(), img.data(), len), 0);
    EXPECT_EQ(grants(back.get()), grants(acl.get()));
}

TEST(S3Acl, GrantHeadersCappedAtHundredUsers) {
    std::string v;
    for (int i = 0; i < 101; ++i) {
        char id[17];
        // The padding to 16 digits matters, because shorter ids are refused by the header parser.
        // The ids run from 0x1000 to 0x1064, which is 101 of them.
        snprintf(id, sizeof id, "%016x", 0x1000 + i);
        v += std::string(i ? "," : "") + "id=" + id;
    }
    Req req;
    req["x-amz-grant-read"] = v;
    Acl acl;
    EXPECT_EQ(get_acl_container(&req, acl.get(), kOwner, kOwner), S3_EINVAL);
    EXPECT_EQ(req.s3_err, S3_ACL_ROW_BAD_ARGUMENT_FORMAT);
    // Repeating a granted id merges and is no new grant.
    Req req2;
    // Cutting at the last comma drops the 101st id, and the first one, 0x1000, is appended again.
    // The header still has 101 items but names only 100 users.
    req2["x-amz-grant-read"] = v.substr(0, v.rfind(',')) + ",id=0000000000001000";
    Acl acl2;
    EXPECT_EQ(get_acl_container(&req2, acl2.get(), kOwner, kOwner), 0);
    EXPECT_EQ(acl2->count, 100);
}

TEST(S3Acl, PostForm) {
    Req req;
    Acl acl;
    // No acl field in the form means the default, full control for the owner.
    EXPECT_EQ(get_acl_container_for_post_request(&req, acl.get(), kOwner, kOther), 0);
    EXPECT_EQ(acl->owner_rights, 15);
    req.post_acl = "public-read";
    Acl acl2;
    EXPECT_EQ(get_acl_container_for_post_request(&req, acl2.get(), kOwner, kOther), 0);
    EXPECT_EQ(acl2->group_grants[0], 1);
    req.post_acl = "bogus";
    Acl acl3;
    EXPECT_EQ(get_acl_container_for_post_request(&req, acl3.get(), kOwner, kOther), S3_EINVAL);
    EXPECT_EQ(req.s3_err, S3_ACL_ROW_BAD_ARGUMENT_FORMAT);
    // The field still holds the unknown name, yet the missing owner is what gets reported, so the
    // owner is checked first.
    EXPECT_EQ(get_acl_container_for_post_request(&req, acl3.get(), nullptr, kOther), S3_ENODATA);
}

TEST(S3Acl, ValidateAction) {
    // A new container gives the owner no rights of its own, which is why the plain read further
    // down is refused to the owner while both ACP actions pass.
    Acl acl;
    acl_container_add_grant(acl.get(), kOther, S3_PERM_READ | S3_PERM_WRITE, nullptr, 0);
    // Owner: ACP always, the rest only by owner_rights.
    EXPECT_EQ(validate_action(acl.get(), kOwner, kOwner, S3_PERM_READ_ACP), 0);
    EXPECT_EQ(validate_action(acl.get(), kOwner, kOwner, S3_PERM_WRITE_ACP), 0);
    EXPECT_EQ(validate_action(acl.get(), kOwner, kOwner, S3_PERM_READ), S3_EACCES);
    // Users by their grant.
    EXPECT_EQ(validate_action(acl.get(), kOwner, kOther, S3_PERM_WRITE), 0);
    EXPECT_EQ(validate_action(acl.get(), kOwner, kOther, S3_PERM_READ_ACP), S3_EACCES);
    EXPECT_EQ(validate_action(acl.get(), kOwner, kThird, S3_PERM_READ), S3_EACCES);
    // Authenticated users are not the anonymous requester.
    acl_container_add_grant(acl.get(), nullptr, S3_PERM_READ, nullptr, S3_GROUP_AUTHENTICATED);
    // kThird was refused this same read just above; the grant to the authenticated group is the
    // only thing that changed.
    EXPECT_EQ(validate_action(acl.get(), kOwner, kThird, S3_PERM_READ), 0);
    EXPECT_EQ(validate_action(acl.get(), kOwner, S3_ANONYMOUS_ID, S3_PERM_READ), S3_EACCES);
    acl_container_add_grant(acl.get(), nullptr, S3_PERM_READ, nullptr, S3_GROUP_ALL_USERS);
    EXPECT_EQ(validate_action(acl.get(), kOwner, S3_ANONYMOUS_ID, S3_PERM_READ), 0);
    EXPECT_EQ(validate_action(acl.get(), kOwner, S3_ANONYMOUS_ID, S3_PERM_WRITE), S3_EACCES);
    // A requester id that is no id at all is refused, never read.
    EXPECT_EQ(validate_action(acl.get(), kOwner, "zz", S3_PERM_WRITE), S3_EACCES);

    Req req;
    // Without a key the request is for a bucket and all 15 bits apply. With a key the write bit is
    // dropped, 15 - 2 = 13, because write has no meaning for a single object.
    EXPECT_EQ(permission_is_apllicable(&req, 15), 15);
    req.key = "obj";
    EXPECT_EQ(permission_is_apllicable(&req, 15), 13);
}

// The image is 56 bytes followed by 16 for each grant, so two grants need 56 + 2 * 16 = 88. Each
// entry starts with the 8 id bytes, and the permission bits come right after them.
TEST(S3Acl, ImageRoundTripAndBounds) {
    Acl acl;
    set_default_acl(acl.get());
    acl_container_add_grant(acl.get(), kOther, 3, "x", 0);
    acl_container_add_grant(acl.get(), kThird, 4, nullptr, 0);
    acl_container_add_grant(acl.get(), nullptr, 5, nullptr, S3_GROUP_ALL_USERS);
    std::vector<uint8_t> buf(88, 0xee);
    int len = 0;
    EXPECT_EQ(write_acl_to_mem(acl.get(), buf.data(), 87, &len), S3_ENODATA);
    // A buffer that is one byte too small is left untouched, not partly written.
    EXPECT_EQ(buf[0], 0xee);
    ASSERT_EQ(write_acl_to_mem(acl.get(), buf.data(), 88, &len), 0);
    EXPECT_EQ(len, 88);
    EXPECT_EQ(buf[0], 15);
    EXPECT_EQ(buf[4], 1);
    EXPECT_EQ(buf[6], 5);
    // The number of entries. The reader checks it against the length it is given.
    EXPECT_EQ(buf[22], 2);
    // Entry 0 is the larger id.
    uint8_t other[8];
    user_id_hex_to_bin(kOther, other);
    EXPECT_EQ(memcmp(buf.data() + 56, other, 8), 0);
    EXPECT_EQ(buf[64], 3);

    Acl back;
    ASSERT_EQ(read_acl_from_mem(back.get(), buf.data(), 88), 0);
    EXPECT_EQ(back->flags, acl->flags);
    EXPECT_EQ(back->owner_rights, 15);
    EXPECT_EQ(back->group_grants[0], 5);
    EXPECT_EQ(grants(back.get()), grants(acl.get()));
    // The name "x" given to this grant is not stored, so it comes back empty.
    EXPECT_STREQ(acl_first_grant(back.get())->name, "");

    // Short images leave no grants.
    EXPECT_EQ(read_acl_from_mem(back.get(), buf.data(), 87), S3_ENODATA);
    // The container held two grants from the successful read above; a failed read drops them
    // instead of leaving the old state in place.
    EXPECT_EQ(acl_first_grant(back.get()), nullptr);
    EXPECT_EQ(read_acl_from_mem(back.get(), buf.data(), 55), S3_ENODATA);
    // Three entries would need 56 + 3 * 16 = 104 bytes, more than the 88 present.
    buf[22] = 3;
    EXPECT_EQ(read_acl_from_mem(back.get(), buf.data(), 88), S3_ENODATA);

    // Unresolved e-mail grants count but are written as zero entries.
    Acl mail;
    acl_container_add_grant(mail.get(), S3_UNRESOLVED_ID, 1, "a@b.c", 0);
    acl_container_add_grant(mail.get(), S3_UNRESOLVED_ID, 2, "a@b.c", 0);
    // The same address twice is one grant, with the bits 1 and 2 joined to 3.
    EXPECT_EQ(mail->count, 1);
    EXPECT_EQ(acl_first_email_grant(mail.get())->perm, 3);
    std::vector<uint8_t> m(72, 0xee);
    ASSERT_EQ(write_acl_to_mem(mail.get(), m.data(), m.size(), &len), 0);
    EXPECT_EQ(len, 72);
    // Bytes 56 to 71 are the whole of the one entry. Even its permission bits are written as zero
    // as long as no user id is known.
    for (int i = 56; i < 72; ++i) EXPECT_EQ(m[i], 0);

    // Stored images may hold more grants than a request gives, and repeats.
    std::vector<uint8_t> big(56 + 16 * 150, 0);
    big[22] = 150;
    for (int i = 0; i < 150; ++i) {
        // The last ten entries repeat the ids of the first ten. The reader takes the list as
        // stored, with no merging and no limit of 100, so all 150 remain.
        big[56 + 16 * i] = uint8_t(i % 140);
        big[64 + 16 * i] = 1;
    }
    Acl many;
    ASSERT_EQ(read_acl_from_mem(many.get(), big.data(), int(big.size())), 0);
    EXPECT_EQ(grants(many.get()).size(), 150u);
}

// ---- documents ----------------------------------------------------------------------

std::string grant_xml(const std::string& grantee, const char* perm) {
    return "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" " + grantee +
           "</Grantee><Permission>" + perm + "</Permission></Grant>";
}
std::string user_grant(const char* id, const char* perm) {
    return grant_xml(std::string("xsi:type=\"CanonicalUser\"><ID>") + id + "</ID>", perm);
}
// Passing an empty owner gives a document whose ID element is there but has no text.
std::string policy(const std::string& grants, const char* owner = kOwner) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<AccessControlPolicy xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                       "<Owner><ID>") +
           owner + "</ID><DisplayName>o</DisplayName></Owner><AccessControlList>" + grants +
           "</AccessControlList></AccessControlPolicy>";
}

// What one document led to: the return code, the error row left in the request and the owner named
// by the text. The owner stays empty when the document does not parse.
struct DocResult {
    int rc;
    int err;
    std::string owner;   // the owner id the document names
};

// Goes through the two steps a document takes, parsing the text and then filling the container
// from the tree. A text that fails in the first step never reaches the second, so the request's
// error row keeps the value it had.
DocResult run_doc(const std::string& text, s3_acl* acl, s3_acl_req* req) {
    xmlDocPtr doc = nullptr;
    int rc = parse_acl_document(text.data(), text.size(), &doc);
    if (rc) return {rc, req->s3_err, {}};
    rc = process_acl_doc(req, doc, acl, kOwner);
    // Copied into a string and cleared in the request before the tree is freed, so that nothing
    // uses the pointer afterwards.
    std::string owner = req->acl_doc_owner_id ? req->acl_doc_owner_id : "";
    req->acl_doc_owner_id = nullptr;
    xmlFreeDoc(doc);
    return {rc, req->s3_err, owner};
}

TEST(S3AclDoc, Grants) {
    Req req;
    Acl acl;
    std::string g = user_grant(kOther, "READ") + user_grant(kOther, "WRITE") + user_grant(kOwner, "READ") +
                    grant_xml(std::string("xsi:type=\"Group\"><URI>") + S3_GROUP_URI_AUTHENTICATED + "</URI>",
                              "READ_ACP") +
                    grant_xml("xsi:type=\"AmazonCustomerByEmail\"><EmailAddress>x@y.z</EmailAddress>", "WRITE_ACP");
    DocResult r = run_doc(policy(g), acl.get(), &req);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(grants(acl.get()), (std::vector<std::pair<std::string, int>>{{kOther, 3}}));
    EXPECT_EQ(acl->count, 2);   // one by id, one by e-mail
    // The owner's read goes into owner_rights and is not counted. This differs from a grant header
    // naming the owner, which leaves a counted grant as well.
    EXPECT_EQ(acl->owner_rights, 1);
    EXPECT_EQ(acl->group_grants[1], 4);
    // The bits come from four different grantees: 1 and 2 from kOther, 4 from the group and 8 from
    // the e-mail grant.
    EXPECT_EQ(acl->flags, 15);
    EXPECT_STREQ(acl_first_email_grant(acl.get())->name, "x@y.z");
    EXPECT_EQ(validate_action(acl.get(), kOwner, kOther, S3_PERM_WRITE), 0);
    EXPECT_EQ(r.owner, kOwner);
}

TEST(S3AclDoc, Refused) {
    // One character over the longest address that is accepted.
    std::string longmail(255, 'm');
    struct Case {
        std::string text;
        // An err of 0 means the document is refused without setting an error row. This is so for
        // text that is not well formed, for any DOCTYPE in the table, and also for a Grant with no
        // Grantee or with one that has no type. The other rows name what is wrong inside an
        // otherwise readable policy.
        int rc, err;
    } cases[] = {
        {"<Other/>", S3_EXML, 0},
        {"<!DOCTYPE x [<!ENTITY e \"boom\">]><AccessControlPolicy/>", S3_EXML, 0},
        {"<!DOCTYPE AccessControlPolicy SYSTEM \"http://127.0.0.1:1/x.dtd\"><AccessControlPolicy/>", S3_EXML, 0},
        {policy("&e;"), S3_EXML, 0},
        {"not xml", S3_EXML, 0},
        {policy(user_grant(kOther, "READ")) + "junk", S3_EXML, 0},
        {policy(user_grant(kOther, "READ"), ""), S3_EXML, S3_ACL_ROW_MALFORMED_ACL},
        {policy(user_grant(kOther, "WRITEX")), S3_EXML, S3_ACL_ROW_MALFORMED_ACL},
        {policy(user_grant("0000000000000000", "READ")), S3_EXML, S3_ACL_ROW_INVALID_ID},
        {policy(user_grant("xyz", "READ")), S3_EXML, S3_ACL_ROW_INVALID_ID},
        {policy(grant_xml("xsi:type=\"Martian\"><ID>1</ID>", "READ")), S3_EXML, S3_ACL_ROW_MALFORMED_ACL},
        {policy(grant_xml("xsi:type=\"Group\"><URI>http://x/</URI>", "READ")), S3_EXML, S3_ACL_ROW_MALFORMED_ACL},
        {policy(grant_xml("xsi:type=\"AmazonCustomerByEmail\"><EmailAddress>" + longmail + "</EmailAddress>",
                          "READ")),
         S3_EXML, S3_ACL_ROW_UNRESOLVABLE_EMAIL},
        {policy(grant_xml("xsi:type=\"CanonicalUser\"><ID>" + std::string(kOther) + "</ID><ID>" + kOther +
                              "</ID>",
                          "READ")),
         S3_EXML, S3_ACL_ROW_MALFORMED_ACL},
        {policy("<Grant><Grantee><ID>1</ID></Grantee><Permission>READ</Permission></Grant>"), S3_EXML, 0},
        {policy("<Grant><Permission>READ</Permission></Grant>"), S3_EXML, 0},
        {"<AccessControlPolicy><Owner><ID>" + std::string(kOwner) + "</ID></Owner></AccessControlPolicy>",
         S3_EXML, S3_ACL_ROW_MALFORMED_ACL},
        {"<AccessControlPolicy><AccessControlList/></AccessControlPolicy>", S3_EXML, S3_ACL_ROW_MALFORMED_ACL},
        {"<AccessControlPolicy><Owner><ID>" + std::string(kOwner) + "</ID></Owner><Owner><ID>" + kOwner +
             "</ID></Owner><AccessControlList/></AccessControlPolicy>",
         S3_EXML, S3_ACL_ROW_MALFORMED_ACL},
        {"<AccessControlPolicy><Owner><ID>" + std::string(kOwner) +
             "</ID></Owner><AccessControlList/><Extra/></AccessControlPolicy>",
         S3_EXML, S3_ACL_ROW_MALFORMED_ACL},
        {"<AccessControlPolicy>text<Owner><ID>" + std::string(kOwner) +
             "</ID></Owner><AccessControlList/></AccessControlPolicy>",
         S3_EXML, S3_ACL_ROW_MALFORMED_ACL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Req req;
        Acl acl;
        DocResult r = run_doc(c.text, acl.get(), &req);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.err, c.err);
    }
}

// The list before the owner (as some clients send it) and pretty-printed
// documents read as the compact form does.
TEST(S3AclDoc, OrderAndWhiteSpace) {
    const std::string owner = std::string("<Owner><ID>") + kOwner + "</ID><DisplayName>o</DisplayName></Owner>";
    const std::string list = "<AccessControlList>" + user_grant(kOther, "READ") + user_grant(kOwner, "WRITE") +
                             "</AccessControlList>";
    const std::string head = "<?xml version=\"1.0\"?>\n<AccessControlPolicy>";
    // Has line breaks between the elements, an XML comment and an owner without a display name.
    // Only white space is passed over like this; other text between elements is refused, as the
    // table above shows.
    const std::string pretty =
        head + "\n  <!-- c -->\n  <AccessControlList>\n    <Grant>\n      <Grantee "
               "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"CanonicalUser\">\n        <ID>" +
        kOther + "</ID>\n      </Grantee>\n      <Permission>READ</Permission>\n    </Grant>\n"
                 "    <Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                 "xsi:type=\"CanonicalUser\"><ID>" +
        kOwner + "</ID></Grantee><Permission>WRITE</Permission></Grant>\n  </AccessControlList>\n  <Owner>\n    <ID>" +
        kOwner + "</ID>\n  </Owner>\n</AccessControlPolicy>\n";
    for (const std::string& text : {head + owner + list + "</AccessControlPolicy>",
                                    head + list + owner + "</AccessControlPolicy>", pretty}) {
        SCOPED_TRACE(text);
        Req req;
        Acl acl;
        DocResult r = run_doc(text, acl.get(), &req);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.owner, kOwner);
        EXPECT_EQ(grants(acl.get()), (std::vector<std::pair<std::string, int>>{{kOther, 1}}));
        // The owner's write grant counts for the owner even when the list comes before the Owner
        // element, so the order in the text does not decide who is the owner.
        EXPECT_EQ(acl->owner_rights, 2);
    }
}

TEST(S3AclDoc, HundredGrantsAtMost) {
    // Builds a policy with n distinct users. The ids start at 0x100 and have all 16 digits, so
    // only their number can cause a refusal.
    auto many = [](int n) {
        std::string g;
        for (int i = 0; i < n; ++i) {
            char id[17];
            snprintf(id, sizeof id, "%016x", 0x100 + i);
            g += user_grant(id, "READ");
        }
        return policy(g);
    };
    Req req;
    Acl acl;
    EXPECT_EQ(run_doc(many(100), acl.get(), &req).rc, 0);
    EXPECT_EQ(acl->count, 100);
    Req req2;
    Acl acl2;
    DocResult r = run_doc(many(101), acl2.get(), &req2);
    EXPECT_EQ(r.rc, S3_EXML);
    // Here too many grants make the document malformed, while the same excess in a header is
    // reported as a bad argument.
    EXPECT_EQ(r.err, S3_ACL_ROW_MALFORMED_ACL);
}

// Returns the printed document as a string, copied before the writer and its buffer are destroyed.
// The owner's id is fixed to kOwner; the name may be null.
std::string print(const s3_acl* acl, const char* owner_name) {
    qox_fcgi_writer w;
    EXPECT_EQ(qox_fcgi_init_writer(&w, 0), 0);
    Req req;
    EXPECT_EQ(print_acl_as_xml(&req, &w, acl, kOwner, owner_name), 0);
    std::string s(reinterpret_cast<char*>(w.buf->data), w.buf->done);
    qox_fcgi_destroy_writer(&w);
    return s;
}

size_t occurrences(const std::string& s, const std::string& what) {
    size_t n = 0;
    // The search goes on one character after each hit, so overlapping matches count as well: "aaa"
    // holds "aa" twice.
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

// A grant header naming the owner (x-amz-grant-full-control: id=<owner>)
// leaves a grant of the owner's id beside the owner's rights: the owner is
// listed once, with both sets of bits.
TEST(S3AclDoc, OwnerGrantListedOnce) {
    Req req;
    req["x-amz-grant-full-control"] = std::string("id=") + kOwner + ",id=" + kOther;
    Acl acl;
    ASSERT_EQ(get_acl_container(&req, acl.get(), kOwner, kOwner), 0);
    std::string xml = print(acl.get(), "owner@example.com");
    EXPECT_EQ(occurrences(xml, std::string("<ID>") + kOwner + "</ID>"), 2u) << xml;   // Owner, one grant
    EXPECT_EQ(occurrences(xml, std::string("<ID>") + kOther + "</ID>"), 1u) << xml;
    // One for the owner and one for kOther. All four bits together print as a single FULL_CONTROL
    // line, not as four grants.
    EXPECT_EQ(occurrences(xml, "<Permission>FULL_CONTROL</Permission>"), 2u) << xml;
    // Owner rights narrowed by a document, and a stored grant of the owner
    // with other bits: one grant line set with the union.
    Acl narrow;
    narrow->owner_rights = S3_PERM_READ;
    acl_container_add_grant(narrow.get(), kOwner, S3_PERM_WRITE_ACP, nullptr, 0);
    xml = print(narrow.get(), "owner@example.com");
    // The union is 1 and 8, and each of the two bits gets a Grant element of its own.
    EXPECT_EQ(occurrences(xml, "<Grant>"), 2u) << xml;
    EXPECT_EQ(occurrences(xml, "<Permission>READ</Permission>"), 1u) << xml;
    EXPECT_EQ(occurrences(xml, "<Permission>WRITE_ACP</Permission>"), 1u) << xml;
}

TEST(S3AclDoc, PrintAndReadBack) {
    Acl acl;
    acl->owner_rights = 15;
    acl->flags = 15;
    acl_container_add_grant(acl.get(), nullptr, 5, nullptr, S3_GROUP_ALL_USERS);
    // The name serves two checks: the display name stops at the @, and the characters special to
    // XML are escaped.
    acl_container_add_grant(acl.get(), kOther, 15, "<b&d>@mail", 0);
    acl_container_add_grant(acl.get(), kThird, 2, nullptr, 0);
    std::string xml = print(acl.get(), "owner@example.com");
    // Looking backwards from position 0 can only match at the very start, so this tests how the
    // text begins.
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AccessControlPolicy", 0), 0u) << xml;
    EXPECT_NE(xml.find("<DisplayName>owner</DisplayName>"), std::string::npos);
    EXPECT_NE(xml.find("<DisplayName>&lt;b&amp;d&gt;</DisplayName>"), std::string::npos);
    EXPECT_EQ(occurrences(xml, "<Grant>"), 5u);   // READ + READ_ACP, owner FULL, other FULL, third WRITE
    EXPECT_LT(xml.find("<Permission>READ</Permission>"), xml.find("<Permission>READ_ACP</Permission>"));

    // Through the document and the packed image back to the same ACL.
    Req req;
    Acl parsed;
    // The printed text must itself be accepted as input, escaped names and group grants included.
    ASSERT_EQ(run_doc(xml, parsed.get(), &req).rc, 0);
    std::vector<uint8_t> a(200), b(200);
    int la = 0, lb = 0;
    ASSERT_EQ(write_acl_to_mem(acl.get(), a.data(), a.size(), &la), 0);
    ASSERT_EQ(write_acl_to_mem(parsed.get(), b.data(), b.size(), &lb), 0);
    // Only the bytes written are compared. Equal images mean that rights, group bits, ids and
    // grant order all survived the trip through the text.
    EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + la), std::vector<uint8_t>(b.begin(), b.begin() + lb));
    Acl image;
    ASSERT_EQ(read_acl_from_mem(image.get(), b.data(), lb), 0);
    std::string again = print(image.get(), "owner@example.com");
    // Names are not in the image; everything else prints the same.
    EXPECT_EQ(occurrences(again, "<Grant>"), 5u);

    Acl full;
    full->group_grants[0] = 15;
    // The container has no owner rights, so the owner gets no Grant element, and the group's 15
    // prints as one FULL_CONTROL.
    EXPECT_EQ(occurrences(print(full.get(), nullptr), "<Grant>"), 1u);
}

TEST(S3AclDoc, CopyKeepsGrantsById) {
    Acl acl;
    acl_container_add_grant(acl.get(), kOther, 3, "n", 0);
    acl_container_add_grant(acl.get(), S3_UNRESOLVED_ID, 1, "e@x", 0);
    Acl copy;
    copy_acl_container(acl.get(), copy.get());
    EXPECT_EQ(grants(copy.get()), grants(acl.get()));
    EXPECT_STREQ(acl_first_grant(copy.get())->name, "n");
    EXPECT_EQ(acl_first_email_grant(copy.get()), nullptr);
    // The count is taken over from the source as it stands, so it is 2 here although the copy
    // lists only the grant by id.
    EXPECT_EQ(copy->count, 2);
}

// Random mutations of a valid document: the parser and the reader never
// crash or read out of bounds (ASan), and every result is one of theirs.
TEST(S3AclDoc, FuzzMutations) {
    std::string base = policy(user_grant(kOther, "READ") +
                              grant_xml(std::string("xsi:type=\"Group\"><URI>") + S3_GROUP_URI_ALL_USERS + "</URI>",
                                        "WRITE") +
                              grant_xml("xsi:type=\"AmazonCustomerByEmail\"><EmailAddress>a@b</EmailAddress>",
                                        "FULL_CONTROL"));
    // The fixed seed gives the same mutations on each run, so a failure can be repeated.
    std::mt19937 rng(12345);
    // Holds a zero byte in the middle, so its length has to come from sizeof, less one for the
    // terminator; strlen would stop before the last characters.
    const char alphabet[] = "<>/=\"'&;! ?xX\n\x00\xff";
    for (int iter = 0; iter < 3000; ++iter) {
        std::string t = base;
        int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            size_t pos = rng() % t.size();
            switch (rng() % 3) {
                case 0: t[pos] = alphabet[rng() % (sizeof alphabet - 1)]; break;
                // Removes up to 8 characters. A count reaching past the end is cut to what is left
                // by std::string.
                case 1: t.erase(pos, 1 + rng() % 8); break;
                default: t.insert(pos, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
            }
            // The next edit takes a position modulo the size, which must not be zero.
            if (t.empty()) t = "<";
        }
        Req req;
        Acl acl;
        DocResult r = run_doc(t, acl.get(), &req);
        // Some mutations only touch harmless text such as a display name, so success is as valid a
        // result as S3_EXML.
        ASSERT_TRUE(r.rc == 0 || r.rc == S3_EXML) << r.rc;
    }
}

}  // namespace
