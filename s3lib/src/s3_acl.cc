// Access control lists: container, builders, documents, image, checks.
#include "s3_acl.h"

#include <libxml/parser.h>

#include <cstring>
#include <string>

#include "fcgi.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "s3_xml_text.h"

// Sixteen hex digits like a real id, so user_id_text_valid accepts it. Code that treats anonymous
// callers apart has to compare with it before any owner or grant lookup.
const char S3_ANONYMOUS_ID[] = "aaaaaaaaaaaaaaaa";
// Marks a grant known only by e-mail. acl_container_add_grant files such a grant in by_email, and
// both the header and the document parsers refuse this text when it is given as a real user id.
const char S3_UNRESOLVED_ID[] = "0000000000000000";
const char S3_GROUP_URI_AUTHENTICATED[] = "http://acs.amazonaws.com/groups/global/AuthenticatedUsers";
const char S3_GROUP_URI_ALL_USERS[] = "http://acs.amazonaws.com/groups/global/AllUsers";
const char S3_GROUP_URI_LOG_DELIVERY[] = "http://acs.amazonaws.com/groups/s3/LogDelivery";

namespace {

// init_acl_container stamps this on new containers. read_acl_from_mem replaces it with whatever
// version the image carries.
constexpr uint16_t kAclVersion = 1;

// Byte 7 is the most significant, so the order differs from that of the hex text: bytes 01 00 ..
// 00 give 1, while 00 01 00 .. 00 give 256. Tree order rests on this value, so insert_by_id and
// cmp_id must both use it.
uint64_t id_key(const uint8_t id[8]) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | id[i];
    return v;
}

// Image fields are stored low byte first whatever the host order: 0x0102 becomes 02 01.
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// Passing null through lets the first, next and search wrappers return the tree call's result
// directly. The const is cast away, so a grant found through a const s3_acl can still be changed.
s3_acl_grant* grant_of(const rb_node* n) {
    return n ? const_cast<s3_acl_grant*>(rb_entry_const(n, s3_acl_grant, link)) : nullptr;
}

// Set by id: larger keys first. Equal ids are linked after the existing
// ones (an image may hold repeats; all are kept).
void insert_by_id(rb_root* root, s3_acl_grant* g) {
    // Going right on an equal key keeps repeats in arrival order. The descent must agree with
    // cmp_id, or searches would turn into the wrong subtree.
    uint64_t key = id_key(g->id);
    rb_node** link = &root->node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        uint64_t k = id_key(grant_of(parent)->id);
        link = key > k ? &parent->left : &parent->right;
    }
    rb_link_node(&g->link, parent, link);
    // Rebalancing comes after the link, since it works on a node already in the tree.
    rb_insert_fixup(&g->link, root);
}

// The signs are reversed on purpose: a larger key returns -1 and so sorts to the left, matching
// the descending order built by insert_by_id.
int cmp_id(const void* key, const rb_node* n) {
    uint64_t a = *static_cast<const uint64_t*>(key), b = id_key(grant_of(n)->id);
    return a > b ? -1 : a < b ? 1 : 0;
}

// Compares at most S3_ACL_NAME_MAX characters, the same limit new_grant applies when it stores a
// name, and is case-sensitive.
int cmp_email(const void* key, const rb_node* n) {
    return strncmp(static_cast<const char*>(key), grant_of(n)->name, S3_ACL_NAME_MAX);
}

s3_acl_grant* find_email(const s3_acl* acl, const char* email) {
    return grant_of(qox_rb_search(&acl->by_email, email, cmp_email));
}

// Takes the root node each time until none is left. The node must be unlinked before it is freed
// because the link lives inside the grant. The root ends up null, so a second call finds nothing
// to do.
void free_set(rb_root* root) {
    while (rb_node* n = root->node) {
        rb_delete(n, root);
        qox_free(grant_of(n));
    }
}

// Returns an unlinked grant that the caller must put into a set or free. Null means the allocation
// failed, and callers differ in how they answer that: the builders call qox_alloc_failed, the
// image reader returns S3_ENOMEM.
s3_acl_grant* new_grant(const uint8_t id[8], uint8_t perm, const char* name) {
    auto* g = static_cast<s3_acl_grant*>(qox_zalloc(sizeof(s3_acl_grant)));
    if (!g) return nullptr;
    rb_clear_node(&g->link);
    memcpy(g->id, id, 8);
    g->perm = perm;
    if (name) memcpy(g->name, name, strnlen(name, S3_ACL_NAME_MAX));  // zeroed: stays terminated
    return g;
}

bool is_hex(char c) { return hex_to_num(c) != 255; }

// Copies exactly 32 characters, so req_id must hold at least that many and needs no terminator.
// Without a request or an id the text is 32 zeros, which keeps log lines the same width.
void req_id_text(const s3_acl_req* req, char out[33]) {
    if (req && req->req_id) {
        memcpy(out, req->req_id, 32);
    } else {
        memset(out, '0', 32);
    }
    out[32] = 0;
}

}  // namespace

// ---- ids ----------------------------------------------------------------------------

void user_id_hex_to_bin(const char* hex, uint8_t out[8]) {
    // The first digit of each pair is the high half: "1f" gives 0x1f. All 16 characters must be
    // hex, because a bad digit trips the assertion instead of returning an error; text from a
    // request has to be checked before it gets here.
    for (int i = 0; i < 8; ++i) {
        uint8_t hi = hex_to_num(hex[2 * i]), lo = hex_to_num(hex[2 * i + 1]);
        qox_assert(hi != 255 && lo != 255);
        out[i] = uint8_t(hi << 4 | lo);
    }
}

// Output is lowercase. Later comparisons of this text with an owner id use strncmp, so they match
// only when the owner id is lowercase too.
void user_id_bin_to_hex(const uint8_t id[8], char out[S3_USER_ID_LEN + 1]) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = digits[id[i] >> 4];
        out[2 * i + 1] = digits[id[i] & 15];
    }
    out[16] = 0;
}

// Exactly 16 hex digits and then the terminator: 15 or 17 digits fail. The loop stops at the first
// character that is not hex, so a short string is not read beyond its end. Passing this check is
// what makes user_id_hex_to_bin callable.
bool user_id_text_valid(const char* text) {
    if (!text) return false;
    for (size_t i = 0; i < S3_USER_ID_LEN; ++i)
        if (!is_hex(text[i])) return false;
    return text[S3_USER_ID_LEN] == 0;
}

// ---- container ----------------------------------------------------------------------

void init_acl_container(s3_acl* acl) {
    acl->flags = 0;
    acl->owner_rights = 0;
    acl->version = kAclVersion;
    memset(acl->group_grants, 0, sizeof acl->group_grants);
    acl->count = 0;
    acl->by_id.node = nullptr;
    acl->by_email.node = nullptr;
}

// Gives the owner everything and touches only these two fields, so groups and grants keep their
// state. Setting all bits in flags also lets validate_action go on to groups and grants that are
// filled in later.
void set_default_acl(s3_acl* acl) {
    acl->flags = S3_PERM_FULL_CONTROL;
    acl->owner_rights = S3_PERM_FULL_CONTROL;
}

void release_acl_container(s3_acl* acl) {
    free_set(&acl->by_id);
    free_set(&acl->by_email);
}

// Walks run from the largest id key to the smallest. The next-grant calls read the link inside the
// current grant, so it must not be freed before the step is taken.
s3_acl_grant* acl_first_grant(const s3_acl* acl) { return grant_of(rb_first(&acl->by_id)); }
s3_acl_grant* acl_next_grant(const s3_acl_grant* g) { return grant_of(rb_next(&g->link)); }
s3_acl_grant* acl_first_email_grant(const s3_acl* acl) { return grant_of(rb_first(&acl->by_email)); }
s3_acl_grant* acl_next_email_grant(const s3_acl_grant* g) { return grant_of(rb_next(&g->link)); }

s3_acl_grant* acl_find_grant(const s3_acl* acl, const uint8_t id[8]) {
    uint64_t key = id_key(id);
    return grant_of(qox_rb_search(&acl->by_id, &key, cmp_id));
}

// Adds one permission to a group, a user id or an e-mail address. The group type is tested first,
// so id may be null for a group. A repeated user or address merges its bits into the existing
// grant and leaves count alone: READ and then WRITE for one id gives one grant with both bits.
int acl_container_add_grant(s3_acl* acl, const char* id, uint8_t perm, const char* name, int group_type) {
    // flags gathers the bits of every grant added here, which is what allows validate_action to
    // turn down a permission nobody holds without searching.
    acl->flags |= perm;
    if (group_type != S3_GROUP_NONE) {
        if (group_type == S3_GROUP_ALL_USERS) acl->group_grants[0] |= perm;
        if (group_type == S3_GROUP_AUTHENTICATED) acl->group_grants[1] |= perm;
        return 0;
    }
    // An id other than the unresolved marker must be 16 valid hex digits, as the conversion
    // asserts it.
    if (strncmp(id, S3_UNRESOLVED_ID, S3_USER_ID_LEN) != 0) {
        uint8_t bin[8];
        user_id_hex_to_bin(id, bin);
        if (s3_acl_grant* g = acl_find_grant(acl, bin)) {
            g->perm |= perm;
            return 0;
        }
        s3_acl_grant* g = new_grant(bin, perm, name);
        // The code below uses g at once, so it depends on qox_alloc_failed not returning.
        if (!g) qox_alloc_failed();
        insert_by_id(&acl->by_id, g);
        acl->count++;
        return 0;
    }
    // The address is the only key an unresolved grant has, so it cannot be missing.
    qox_assert(name != nullptr);
    if (s3_acl_grant* g = find_email(acl, name)) {
        g->perm |= perm;
        return 0;
    }
    static const uint8_t zero[8] = {};
    s3_acl_grant* g = new_grant(zero, perm, name);
    if (!g) qox_alloc_failed();
    // The key passed is the stored copy in g->name, which lives as long as the node. The id stays
    // zero until it is filled in, and acl_merge_email_grants tests for that.
    qox_rb_insert(&acl->by_email, &g->link, g->name, cmp_email);
    acl->count++;
    return 0;
}

// The target's by_id set must be initialised and empty, since grants are added to whatever it
// holds. Each grant is a new allocation, so the two containers are released separately.
void copy_acl_container(const s3_acl* from, s3_acl* to) {
    to->flags = from->flags;
    to->owner_rights = from->owner_rights;
    to->version = from->version;
    memcpy(to->group_grants, from->group_grants, sizeof to->group_grants);
    to->count = from->count;
    for (s3_acl_grant* g = acl_first_grant(from); g; g = acl_next_grant(g)) {
        s3_acl_grant* c = new_grant(g->id, g->perm, g->name);
        if (!c) qox_alloc_failed();
        insert_by_id(&to->by_id, c);
    }
}

// Moves e-mail grants into by_id once their ids have been filled in. The first loop only checks:
// one id still zero returns S3_ENODATA with both sets unchanged, so there is no half-merged state.
int acl_merge_email_grants(s3_acl* acl) {
    static const uint8_t zero[8] = {};
    for (s3_acl_grant* g = acl_first_email_grant(acl); g; g = acl_next_email_grant(g))
        if (memcmp(g->id, zero, 8) == 0) return S3_ENODATA;
    // Each round unlinks the first node, so the walk starts again from the front and does not step
    // from a node that may have been freed.
    while (rb_node* n = rb_first(&acl->by_email)) {
        rb_delete(n, &acl->by_email);
        s3_acl_grant* g = grant_of(n);
        if (s3_acl_grant* same = acl_find_grant(acl, g->id)) {
            // The id already has a grant, so the bits join it and the spare node goes. Two
            // addresses that resolve to the same id start as a count of 2 and end as one grant
            // with a count of 1.
            same->perm |= g->perm;
            qox_free(g);
            acl->count--;
            continue;
        }
        // The node is reused, not copied: ownership passes from one set to the other and count
        // stays the same.
        rb_clear_node(&g->link);
        insert_by_id(&acl->by_id, g);
    }
    return 0;
}

// ---- image --------------------------------------------------------------------------

int write_acl_to_mem(const s3_acl* acl, void* buf, size_t size, int* length) {
    size_t need = acl_image_size(acl);
    if (!buf || size < need) return S3_ENODATA;
    auto* p = static_cast<uint8_t*>(buf);
    // Clearing first gives the gaps in the head and the tail of each entry a known value, so equal
    // lists produce equal bytes.
    memset(p, 0, need);
    put16(p + 0, acl->flags);
    put16(p + 2, acl->owner_rights);
    put16(p + 4, acl->version);
    memcpy(p + 6, acl->group_grants, 2);   // bytes 8..21 stay zero
    put16(p + 22, acl->count);
    uint8_t* e = p + S3_ACL_IMAGE_HEAD;
    size_t n = 0;
    // Both tests are needed: the space was sized beforehand, and stopping at count keeps the
    // writes within it even if the set holds more nodes.
    for (s3_acl_grant* g = acl_first_grant(acl); g && n < acl->count; g = acl_next_grant(g), ++n) {
        memcpy(e, g->id, 8);
        e[8] = g->perm;
        e += S3_ACL_IMAGE_ENTRY;
    }
    if (length) *length = int(need);
    return 0;
}

// Replaces the by_id set with the grants of an image. The container must be initialised, because
// the old set is freed before anything is checked, even if the image is then refused.
int read_acl_from_mem(s3_acl* acl, const void* buf, int length) {
    free_set(&acl->by_id);
    const auto* p = static_cast<const uint8_t*>(buf);
    // The comparison is signed, so a negative length is refused here, before the cast to size_t
    // below would turn it into a huge value.
    if (!p || length < int(S3_ACL_IMAGE_HEAD)) return S3_ENODATA;
    uint16_t count = get16(p + 22);
    // The count comes from the buffer itself, so it is checked against the real length before any
    // entry is read. Bytes beyond the last entry are ignored.
    if (size_t(length) < S3_ACL_IMAGE_HEAD + S3_ACL_IMAGE_ENTRY * size_t(count)) return S3_ENODATA;
    acl->flags = get16(p + 0);
    acl->owner_rights = get16(p + 2);
    acl->version = get16(p + 4);
    memset(acl->group_grants, 0, sizeof acl->group_grants);
    memcpy(acl->group_grants, p + 6, 2);
    acl->count = count;
    const uint8_t* e = p + S3_ACL_IMAGE_HEAD;
    for (unsigned i = 0; i < count; ++i, e += S3_ACL_IMAGE_ENTRY) {
        // Images carry no names, so these grants have an empty one. On S3_ENOMEM the grants read
        // so far stay in the set and are freed by release_acl_container.
        s3_acl_grant* g = new_grant(e, e[8], nullptr);
        if (!g) return S3_ENOMEM;
        insert_by_id(&acl->by_id, g);
    }
    return 0;
}

// ---- checks -------------------------------------------------------------------------

int validate_action(const s3_acl* acl, const char* owner_id, const char* requester_id, int perm) {
    // Has to come first: the anonymous id is valid hex and could otherwise go on to the owner,
    // authenticated-group or user tests. Only the all-users group counts for it.
    if (strncmp(requester_id, S3_ANONYMOUS_ID, S3_USER_ID_LEN) == 0)
        return (acl->group_grants[0] & perm) ? 0 : S3_EACCES;
    if (strncmp(requester_id, owner_id, S3_USER_ID_LEN) == 0) {
        // The owner can read and write the ACL whatever owner_rights says, so owners cannot lock
        // themselves out of repairing it. This holds only when perm is exactly one of these two
        // values.
        if (perm == S3_PERM_READ_ACP || perm == S3_PERM_WRITE_ACP) return 0;
        return (acl->owner_rights & perm) ? 0 : S3_EACCES;
    }
    // With flags at 1, a request for bit 2 ends here without a tree search.
    if (!(acl->flags & perm)) return S3_EACCES;
    // A requester who is not anonymous counts as a member of both groups, hence the two masks are
    // joined.
    if ((acl->group_grants[0] | acl->group_grants[1]) & perm) return 0;
    // The conversion below asserts on bad digits, so an odd requester id is denied here and does
    // not stop the process.
    for (size_t i = 0; i < S3_USER_ID_LEN; ++i)
        if (!is_hex(requester_id[i])) return S3_EACCES;
    uint8_t bin[8];
    user_id_hex_to_bin(requester_id, bin);
    const s3_acl_grant* g = acl_find_grant(acl, bin);
    return (g && (g->perm & perm)) ? 0 : S3_EACCES;
}

// Returns the bits that remain, not a yes or no. With a key, mask 13 removes bit 2, the WRITE
// permission: perm 2 gives 0 and perm 15 gives 13. Without a key all four bits remain.
int permission_is_apllicable(const s3_acl_req* req, int perm) {
    return req->key ? (perm & 13) : (perm & 15);
}

// ---- builders from a request --------------------------------------------------------

int process_canned_acl(s3_acl_req* req, s3_acl* acl, const char* bucket_owner_id, const char* requester_id,
                       const char* name) {
    // Each canned name starts from full rights for the owner. Because flags is now full, the group
    // masks can be assigned directly below without updating it.
    set_default_acl(acl);
    // Adds a grant for the bucket owner only when the requester is someone else; if they are the
    // same user, or there is no requester, the default owner rights already cover it.
    auto owner_grant = [&](uint8_t perm) {
        if (requester_id && strncmp(requester_id, bucket_owner_id, S3_USER_ID_LEN) != 0)
            acl_container_add_grant(acl, bucket_owner_id, perm, nullptr, S3_GROUP_NONE);
    };
    if (strcmp(name, "private") == 0) return 0;
    if (strcmp(name, "public-read") == 0) {
        acl->group_grants[0] = S3_PERM_READ;
        return 0;
    }
    if (strcmp(name, "public-read-write") == 0) {
        acl->group_grants[0] = S3_PERM_READ | S3_PERM_WRITE;
        return 0;
    }
    if (strcmp(name, "authenticated-read") == 0) {
        acl->group_grants[1] = S3_PERM_READ;
        return 0;
    }
    if (strcmp(name, "bucket-owner-read") == 0) {
        owner_grant(S3_PERM_READ);
        return 0;
    }
    if (strcmp(name, "bucket-owner-full-control") == 0) {
        owner_grant(S3_PERM_FULL_CONTROL);
        return 0;
    }
    // A name we do not know: stored as private, the object or bucket would
    // not have the access its writer asked for.
    req->s3_err = S3_ACL_ROW_BAD_ARGUMENT_FORMAT;
    return S3_EINVAL;
}

// Handles one key=value piece of a grant header, where the key is id, emailAddress or uri. A
// refusal sets req->s3_err and returns S3_EINVAL; running out of memory returns S3_ENOMEM and
// leaves s3_err alone.
int process_single_grant(s3_acl_req* req, s3_acl* acl, const char* grant_owner_id, const char* grant,
                         int perm) {
    char* key = nullptr;
    char* val = nullptr;
    int rc = parse_key_value(grant, '=', &key, &val);
    if (rc == S3_ENOMEM) return S3_ENOMEM;
    if (rc != 0) {
        req->s3_err = S3_ACL_ROW_BAD_ARGUMENT_FORMAT;
        return S3_EINVAL;
    }
    size_t vlen = strlen(val);
    // Strips one pair of quotes: "abc" with its quotes has length 5 and becomes abc with length 3.
    // A bare pair of quotes has length 2 and is left as it is, so it goes on to fail or match as
    // ordinary text.
    if (vlen > 2 && val[0] == '"' && val[vlen - 1] == '"') {
        val[vlen - 1] = 0;
        ++val;
        vlen -= 2;
    }
    if (qox_trace_enabled(7)) {
        char rid[33];
        req_id_text(req, rid);
        qox_log(7, "[%.*s] key = %s val = %s\n", 32, rid, key, val);
    }
    rc = 0;
    // A grant that already exists merges without raising count, so it is let through even at the
    // limit. count covers ids and addresses together; groups are not counted.
    auto too_many = [&](bool exists) {
        // One request gives at most S3_ACL_MAX_REQUEST_GRANTS user grants.
        if (exists || acl->count < S3_ACL_MAX_REQUEST_GRANTS) return false;
        req->s3_err = S3_ACL_ROW_BAD_ARGUMENT_FORMAT;
        rc = S3_EINVAL;
        return true;
    };
    if (strcmp(key, "id") == 0) {
        if (!user_id_text_valid(val) || strcmp(val, S3_UNRESOLVED_ID) == 0) {
            req->s3_err = S3_ACL_ROW_INVALID_ID;
            rc = S3_EINVAL;
        } else {
            uint8_t bin[8];
            user_id_hex_to_bin(val, bin);
            if (!too_many(acl_find_grant(acl, bin) != nullptr)) {
                acl_container_add_grant(acl, val, uint8_t(perm), nullptr, S3_GROUP_NONE);
                // The grant is stored and the owner's rights are widened as well, because
                // validate_action answers for the owner from owner_rights and does not look at the
                // grant.
                if (strncmp(val, grant_owner_id, S3_USER_ID_LEN) == 0) acl->owner_rights |= perm;
            }
        }
    } else if (strcmp(key, "emailAddress") == 0) {
        // Longer addresses are refused because new_grant would cut them, and two different
        // addresses could then share one stored name.
        if (vlen > S3_ACL_NAME_MAX) {
            req->s3_err = S3_ACL_ROW_BAD_ARGUMENT_FORMAT;
            rc = S3_EINVAL;
        } else if (!too_many(find_email(acl, val) != nullptr)) {
            acl_container_add_grant(acl, S3_UNRESOLVED_ID, uint8_t(perm), val, S3_GROUP_NONE);
        }
    } else if (strcmp(key, "uri") == 0) {
        int type = get_group_type_by_string(val);
        if (type == S3_GROUP_NONE) {
            req->s3_err = S3_ACL_ROW_BAD_ARGUMENT_FORMAT;
            rc = S3_EINVAL;
        } else {
            acl_container_add_grant(acl, nullptr, uint8_t(perm), nullptr, type);
        }
    } else {
        req->s3_err = S3_ACL_ROW_BAD_ARGUMENT_FORMAT;
        rc = S3_EINVAL;
    }
    // val may have moved past a quote by now, so it must not be used as a pointer to free. This is
    // the single exit once parsing has succeeded.
    qox_free(key);
    return rc;
}

// Splits value in place, so the caller must pass a buffer it can lose. The first bad piece ends
// the work, and grants from earlier pieces stay in acl; a failed container should be released, not
// used.
int process_x_amz_grant_header(s3_acl_req* req, s3_acl* acl, const char* grant_owner_id, char* value,
                               int perm) {
    if (!value) return S3_ENODATA;
    if (!*value) {
        req->s3_err = S3_ACL_ROW_MISSING_SECURITY_HEADER;
        return S3_EINVAL;
    }
    char* save = nullptr;
    // strtok_r skips runs of separators, so "a,,b" gives two pieces and no empty one.
    for (char* piece = strtok_r(value, ",\n\t", &save); piece; piece = strtok_r(nullptr, ",\n\t", &save)) {
        int rc = process_single_grant(req, acl, grant_owner_id, piece, perm);
        if (rc) return rc;
    }
    return 0;
}

// A canned ACL header wins, and the grant headers are then not looked at. S3_ACL_NONE tells the
// caller that no ACL header was present, which is different from an error.
int read_acl_headers(s3_acl_req* req, s3_acl* acl, const char* bucket_owner_id, const char* requester_id) {
    if (!req->amz_headers) return S3_ACL_NONE;
    auto canned = req->amz_headers->find("x-amz-acl");
    if (canned != req->amz_headers->end())
        return process_canned_acl(req, acl, bucket_owner_id, requester_id, canned->second.c_str());
    static constexpr struct {
        const char* name;
        int perm;
    } kGrantHeaders[] = {
        {"x-amz-grant-read", S3_PERM_READ},
        {"x-amz-grant-write", S3_PERM_WRITE},
        {"x-amz-grant-read-acp", S3_PERM_READ_ACP},
        {"x-amz-grant-write-acp", S3_PERM_WRITE_ACP},
        {"x-amz-grant-full-control", S3_PERM_FULL_CONTROL},
    };
    // The requester, when known, becomes the owner of what is written, so a grant naming that id
    // is the one that widens owner_rights.
    const char* grant_owner = requester_id ? requester_id : bucket_owner_id;
    bool any = false;
    for (const auto& h : kGrantHeaders) {
        auto it = req->amz_headers->find(h.name);
        if (it == req->amz_headers->end()) continue;
        any = true;
        // The value is split in place: a copy, so that the request's header
        // reads whole again when an operation builds its ACL a second time.
        std::string value = it->second;
        int rc = process_x_amz_grant_header(req, acl, grant_owner, value.data(), h.perm);
        if (rc) return rc;
        acl->flags |= h.perm;
    }
    return any ? 0 : S3_ACL_NONE;
}

// Starts with init_acl_container, so acl must not hold grants from earlier use. Any header
// failure, S3_ENOMEM included, comes back as S3_EINVAL.
int get_acl_container(s3_acl_req* req, s3_acl* acl, const char* bucket_owner_id, const char* requester_id) {
    if (!bucket_owner_id) return S3_ENODATA;
    init_acl_container(acl);
    int rc = read_acl_headers(req, acl, bucket_owner_id, requester_id);
    if (rc == 0) {
        if (!req->subresource) return 0;
        if (req->s3_err != 0 || req->content_length == 0) {
            req->s3_err = 0;
            return 0;
        }
        // The headers already gave an ACL, so a body sent along with a subresource request is
        // refused when no earlier error was recorded.
        req->s3_err = S3_ACL_ROW_UNEXPECTED_CONTENT;
        return S3_EINVAL;
    }
    if (rc == S3_ACL_NONE) {
        // A plain request, or one that starts a multipart upload, creates something and needs an
        // ACL, so it gets the default. Other subresources return S3_ACL_NONE, leaving the caller
        // to decide.
        if (!req->subresource || strcmp(req->subresource, "uploads") == 0) {
            set_default_acl(acl);
            return 0;
        }
        return req->s3_err ? S3_EINVAL : S3_ACL_NONE;
    }
    return S3_EINVAL;
}

// A form post carries only a canned name, so no grant headers are read. A missing or empty field
// gives the default ACL.
int get_acl_container_for_post_request(s3_acl_req* req, s3_acl* acl, const char* bucket_owner_id,
                                       const char* requester_id) {
    if (!bucket_owner_id) return S3_ENODATA;
    init_acl_container(acl);
    if (req->post_acl && *req->post_acl)
        return process_canned_acl(req, acl, bucket_owner_id, requester_id, req->post_acl);
    set_default_acl(acl);
    return 0;
}

// ---- documents ----------------------------------------------------------------------

namespace {

// Compares the local name only, so elements match with or without a namespace.
bool is_element(xmlNodePtr n, const char* name) {
    return n && n->type == XML_ELEMENT_NODE && n->name && strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

// White-space text and comments between elements carry nothing.
bool is_blank(xmlNodePtr n) {
    if (n->type == XML_COMMENT_NODE) return true;
    if (n->type != XML_TEXT_NODE) return false;
    for (const xmlChar* c = n->content; c && *c; ++c)
        if (*c != ' ' && *c != '\t' && *c != '\r' && *c != '\n') return false;
    return true;
}

// `n` or the first node after it that is not blank, or null.
xmlNodePtr skip_blank(xmlNodePtr n) {
    while (n && is_blank(n)) n = n->next;
    return n;
}

// Text of the element's first child, or null.
const char* first_text(xmlNodePtr n) {
    if (!n || !n->children) return nullptr;
    xmlNodePtr c = n->children;
    if (c->type != XML_TEXT_NODE && c->type != XML_CDATA_SECTION_NODE) return nullptr;
    return reinterpret_cast<const char*>(c->content);
}

}  // namespace

// On success the caller owns *out and must release it with xmlFreeDoc. On failure *out is null and
// nothing is left to free.
int parse_acl_document(const char* body, size_t len, xmlDocPtr* out) {
    *out = nullptr;
    // xmlReadMemory takes the length as an int, so anything larger is refused before the cast.
    if (!body || len == 0 || len > INT32_MAX) return S3_EXML;
    // No XML_PARSE_NOENT (entities are never substituted), no DTDLOAD or
    // DTDATTR, no network; a DOCTYPE of any form refuses the document.
    int opts = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    xmlDocPtr doc = xmlReadMemory(body, int(len), "noname.xml", nullptr, opts);
    if (!doc) return S3_EXML;
    if (doc->intSubset || doc->extSubset || !xmlDocGetRootElement(doc)) {
        xmlFreeDoc(doc);
        return S3_EXML;
    }
    *out = doc;
    return 0;
}

// The whole URI must match, including case. S3_GROUP_NONE doubles as the answer for null and
// unknown text.
int get_group_type_by_string(const char* text) {
    if (!text) return S3_GROUP_NONE;
    if (strcmp(text, S3_GROUP_URI_AUTHENTICATED) == 0) return S3_GROUP_AUTHENTICATED;
    if (strcmp(text, S3_GROUP_URI_LOG_DELIVERY) == 0) return S3_GROUP_LOG_DELIVERY;
    if (strcmp(text, S3_GROUP_URI_ALL_USERS) == 0) return S3_GROUP_ALL_USERS;
    return S3_GROUP_NONE;
}

// Returns 0 for null or unknown text, which cannot be mistaken for a permission because each
// listed name has at least one bit. Case matters: "read" gives 0.
int parse_permission(const char* text) {
    static constexpr struct {
        const char* name;
        int perm;
    } kPerms[] = {
        {"READ", S3_PERM_READ},           {"WRITE", S3_PERM_WRITE},
        {"READ_ACP", S3_PERM_READ_ACP},   {"WRITE_ACP", S3_PERM_WRITE_ACP},
        {"FULL_CONTROL", S3_PERM_FULL_CONTROL},
    };
    if (!text) return 0;
    for (const auto& p : kPerms)
        if (strcmp(text, p.name) == 0) return p.perm;
    return 0;
}

// Used for both Owner and a CanonicalUser grantee. ID and DisplayName may come in either order,
// but a repeated or unknown element is refused. The ID is required; name may come back null. Both
// results point into the document.
int process_canonical_user(xmlNodePtr el, const char** id, const char** name) {
    *id = nullptr;
    *name = nullptr;
    if (!el) return S3_EXML;
    bool have_id = false, have_name = false;
    for (xmlNodePtr c = skip_blank(el->children); c; c = skip_blank(c->next)) {
        if (is_element(c, "ID") && !have_id) {
            have_id = true;
            *id = first_text(c);
        } else if (is_element(c, "DisplayName") && !have_name) {
            have_name = true;
            *name = first_text(c);
        } else {
            return S3_ACL_ROW_MALFORMED_ACL;
        }
    }
    return *id ? 0 : S3_ACL_ROW_MALFORMED_ACL;
}

// Hands back the unresolved marker as the id, which later sends the grant to by_email. Only the
// first element is examined.
int process_user_by_email(xmlNodePtr grantee, const char** id, const char** name) {
    *id = S3_UNRESOLVED_ID;
    *name = nullptr;
    xmlNodePtr c = grantee ? skip_blank(grantee->children) : nullptr;
    if (!is_element(c, "EmailAddress")) return S3_EXML;
    *name = first_text(c);
    return *name ? 0 : S3_EXML;
}

int process_group_uri(xmlNodePtr grantee, int* group_type) {
    *group_type = S3_GROUP_NONE;
    xmlNodePtr c = grantee ? skip_blank(grantee->children) : nullptr;
    if (!is_element(c, "URI")) return S3_EXML;
    *group_type = get_group_type_by_string(first_text(c));
    return *group_type == S3_GROUP_NONE ? S3_EXML : 0;
}

// Adds the grants of a parsed document to acl, which must be initialised beforehand. Grants read
// before an error stay in acl, so the caller has to discard it on failure.
int process_acl_doc(s3_acl_req* req, xmlDocPtr doc, s3_acl* acl, const char* owner_id) {
    // Records which error row to report. The plain S3_EXML returns leave req->s3_err as it was.
    auto malformed = [&](int index) {
        req->s3_err = index;
        return S3_EXML;
    };
    xmlNodePtr root = doc ? xmlDocGetRootElement(doc) : nullptr;
    if (!is_element(root, "AccessControlPolicy")) return S3_EXML;
    // Owner and AccessControlList are found by name, in either order (some
    // clients send the list first); white space between elements is skipped.
    xmlNodePtr owner = nullptr, list = nullptr;
    // A second Owner or a second AccessControlList falls through to the last branch and is refused
    // like an unknown element.
    for (xmlNodePtr c = skip_blank(root->children); c; c = skip_blank(c->next)) {
        if (is_element(c, "Owner") && !owner)
            owner = c;
        else if (is_element(c, "AccessControlList") && !list)
            list = c;
        else
            return malformed(S3_ACL_ROW_MALFORMED_ACL);
    }
    if (!owner || !list) return malformed(S3_ACL_ROW_MALFORMED_ACL);
    const char* doc_owner = nullptr;
    const char* doc_owner_name = nullptr;
    if (process_canonical_user(owner, &doc_owner, &doc_owner_name) != 0) return malformed(S3_ACL_ROW_MALFORMED_ACL);
    // Points into the document, so it must not be used after the document is freed.
    req->acl_doc_owner_id = doc_owner;
    char rid[33];
    req_id_text(req, rid);
    int seen = 0;
    for (xmlNodePtr grant = skip_blank(list->children); grant; grant = skip_blank(grant->next)) {
        // At most S3_ACL_MAX_REQUEST_GRANTS grants: a longer list is refused
        // rather than silently cut.
        if (++seen > S3_ACL_MAX_REQUEST_GRANTS) return malformed(S3_ACL_ROW_MALFORMED_ACL);
        if (!is_element(grant, "Grant")) return S3_EXML;
        xmlNodePtr grantee = skip_blank(grant->children);
        if (!is_element(grantee, "Grantee")) return S3_EXML;
        // libxml2 keeps namespace declarations apart from attributes, so an xmlns:xsi in the same
        // tag does not get in the way. The type attribute must be the first real attribute.
        xmlAttrPtr attr = grantee->properties;
        if (!attr || !attr->name || strcmp(reinterpret_cast<const char*>(attr->name), "type") != 0)
            return S3_EXML;
        const char* type = attr->children && attr->children->type == XML_TEXT_NODE
                               ? reinterpret_cast<const char*>(attr->children->content)
                               : nullptr;
        if (!type) return S3_EXML;
        const char* id = nullptr;
        const char* name = nullptr;
        int group = S3_GROUP_NONE;
        bool canonical = false;
        if (strcmp(type, "CanonicalUser") == 0) {
            if (process_canonical_user(grantee, &id, &name) != 0) return malformed(S3_ACL_ROW_MALFORMED_ACL);
            if (!user_id_text_valid(id) || strcmp(id, S3_UNRESOLVED_ID) == 0)
                return malformed(S3_ACL_ROW_INVALID_ID);
            canonical = true;
        } else if (strcmp(type, "AmazonCustomerByEmail") == 0) {
            if (process_user_by_email(grantee, &id, &name) != 0) return malformed(S3_ACL_ROW_MALFORMED_ACL);
            if (strlen(name) > S3_ACL_NAME_MAX) return malformed(S3_ACL_ROW_UNRESOLVABLE_EMAIL);
        } else if (strcmp(type, "Group") == 0) {
            if (process_group_uri(grantee, &group) != 0) return malformed(S3_ACL_ROW_MALFORMED_ACL);
        } else {
            return malformed(S3_ACL_ROW_MALFORMED_ACL);
        }
        xmlNodePtr perm_el = skip_blank(grantee->next);
        if (!is_element(perm_el, "Permission")) return S3_EXML;
        const char* perm_text = first_text(perm_el);
        if (!perm_text) return S3_EXML;
        int perm = parse_permission(perm_text);
        if (!perm) return malformed(S3_ACL_ROW_MALFORMED_ACL);
        // The owner's grants go straight into owner_rights, not into by_id, which is why they are
        // not added to count. Separate READ and WRITE grants for the owner add up.
        if (canonical && owner_id && strncmp(id, owner_id, S3_USER_ID_LEN) == 0) {
            acl->flags |= perm;
            acl->owner_rights |= perm;
            continue;
        }
        // For a group, id and name are still null here; acl_container_add_grant returns before
        // reading them.
        acl_container_add_grant(acl, id, uint8_t(perm), name, group);
    }
    if (qox_trace_enabled(7)) {
        for (s3_acl_grant* g = acl_first_grant(acl); g; g = acl_next_grant(g)) {
            char hex[17];
            user_id_bin_to_hex(g->id, hex);
            qox_log(7, "[%.*s] entry id %.*s perm %d\n", 32, rid, 16, hex, g->perm);
        }
    }
    return 0;
}

// ---- output -------------------------------------------------------------------------

namespace {

// Display name: the name before its first at sign, at most 254 characters.
size_t display_len(const char* name) {
    if (!name) return 0;
    size_t n = strnlen(name, S3_ACL_NAME_MAX);
    const char* at = static_cast<const char*>(memchr(name, '@', n));
    return at ? size_t(at - name) : n;
}

// Names come from requests and stored records: escaped for XML text.
int put_escaped(qox_fcgi_writer* w, const char* s, size_t n) {
    std::string text;
    xml_escape_append(&text, std::string_view(s, n));
    return text.empty() ? 0 : qox_fcgi_write(w, text.data(), text.size());
}

// Writes one Grant element per permission bit, or a single FULL_CONTROL when all four are set: 5
// gives READ and READ_ACP, 0 gives nothing. A non-null uri selects the group form, in which id and
// name are not read.
int put_grants(qox_fcgi_writer* w, unsigned bits, const char* type, const char* uri, const char* id,
               const char* name) {
    static const char* const kNames[] = {"READ", "WRITE", "READ_ACP", "WRITE_ACP"};
    auto one = [&](const char* perm) {
        // Results are combined with |= so that one nonzero result from any write survives to the
        // end; writing is not cut short.
        int rc = qox_fcgi_puts(w,
                               "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                               "xsi:type=\"%s\">",
                               type);
        if (uri) {
            rc |= qox_fcgi_puts(w, "<URI>%s</URI>", uri);
        } else {
            rc |= qox_fcgi_puts(w, "<ID>");
            rc |= put_escaped(w, id, strnlen(id, S3_USER_ID_LEN));
            rc |= qox_fcgi_puts(w, "</ID><DisplayName>");
            rc |= put_escaped(w, name ? name : "", display_len(name));
            rc |= qox_fcgi_puts(w, "</DisplayName>");
        }
        rc |= qox_fcgi_puts(w, "</Grantee><Permission>%s</Permission></Grant>", perm);
        return rc;
    };
    if ((bits & 15) == 15) return one("FULL_CONTROL");
    int rc = 0;
    // The order of kNames must follow the bit order, as b indexes both.
    for (int b = 0; b < 4; ++b)
        if (bits & (1u << b)) rc |= one(kNames[b]);
    return rc;
}

}  // namespace

// Lists groups first, then the owner, then the other users. Only by_id is walked, so addresses
// still waiting in by_email do not appear until they are merged. Returns -1 if any write failed,
// by which time part of the document may have been sent.
int print_acl_as_xml(s3_acl_req*, qox_fcgi_writer* w, const s3_acl* acl, const char* owner_id,
                     const char* owner_name) {
    int rc = qox_fcgi_puts(w,
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<AccessControlPolicy xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                           "<Owner><ID>");
    rc |= put_escaped(w, owner_id, strnlen(owner_id, S3_USER_ID_LEN));
    rc |= qox_fcgi_puts(w, "</ID><DisplayName>");
    rc |= put_escaped(w, owner_name ? owner_name : "", display_len(owner_name));
    rc |= qox_fcgi_puts(w, "</DisplayName></Owner><AccessControlList>");
    rc |= put_grants(w, acl->group_grants[0], "Group", S3_GROUP_URI_ALL_USERS, nullptr, nullptr);
    rc |= put_grants(w, acl->group_grants[1], "Group", S3_GROUP_URI_AUTHENTICATED, nullptr, nullptr);
    // A grant header naming the owner stored a grant of its own beside the
    // owner's rights: its bits join the owner's, listed once.
    unsigned owner_bits = acl->owner_rights;
    // This extra pass collects the owner's bits before anything is written for the owner. With
    // owner_rights 1 and a stored grant of 2, the owner is listed with READ and WRITE.
    for (s3_acl_grant* g = acl_first_grant(acl); g; g = acl_next_grant(g)) {
        char hex[17];
        user_id_bin_to_hex(g->id, hex);
        if (strncmp(hex, owner_id, S3_USER_ID_LEN) == 0) owner_bits |= g->perm;
    }
    rc |= put_grants(w, owner_bits, "CanonicalUser", nullptr, owner_id, owner_name);
    for (s3_acl_grant* g = acl_first_grant(acl); g; g = acl_next_grant(g)) {
        char hex[17];
        user_id_bin_to_hex(g->id, hex);
        // Already counted in owner_bits above; printing it again would list the owner twice.
        if (strncmp(hex, owner_id, S3_USER_ID_LEN) == 0) continue;
        rc |= put_grants(w, g->perm, "CanonicalUser", nullptr, hex, g->name);
    }
    rc |= qox_fcgi_puts(w, "</AccessControlList></AccessControlPolicy>");
    return rc ? -1 : 0;
}

void print_acl(const s3_acl_req* req, const s3_acl* acl) {
    // Leaves early so that the walk and the hex conversions cost nothing when tracing is off.
    if (!qox_trace_enabled(7)) return;
    char rid[33];
    req_id_text(req, rid);
    qox_log(7, "[%.*s] acl flags = %d\n", 32, rid, acl->flags);
    qox_log(7, "[%.*s] acl owner_rights = %d\n", 32, rid, acl->owner_rights);
    qox_log(7, "[%.*s] acl version = %d\n", 32, rid, acl->version);
    qox_log(7, "[%.*s] acl group_grants 0 = %d 1 = %d\n", 32, rid, acl->group_grants[0], acl->group_grants[1]);
    qox_log(7, "[%.*s] acl grants cnt = %d\n", 32, rid, acl->count);
    for (s3_acl_grant* g = acl_first_grant(acl); g; g = acl_next_grant(g)) {
        char hex[17];
        user_id_bin_to_hex(g->id, hex);
        qox_log(7, "[%.*s] entry id %.*s perm %d\n", 32, rid, 16, hex, g->perm);
    }
}
