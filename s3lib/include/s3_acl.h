// Access control lists of S3 buckets and objects.
//
// An `s3_acl` holds the permission bits of the resource's owner, of two
// groups (all users, anonymous requesters included; authenticated users)
// and of individual users, by user id or, until the gateway resolves them,
// by e-mail address. It is built from a request's headers (canned ACL or
// grant headers), from a browser POST form or from an AccessControlPolicy
// document; it is printed as such a document, stored in the packed image
// below, and consulted by validate_action.
//
// User ids are 8 bytes written as 16 lower-case hexadecimal digits.
// "aaaaaaaaaaaaaaaa" is the anonymous requester; "0000000000000000" marks a
// grant by e-mail not yet resolved and is never a real grantee.
//
// ACL image (little-endian; 56 + 16 * count bytes):
//   0  u16  flags: union of every permission bit granted in the ACL
//   2  u16  owner_rights
//   4  u16  version (1)
//   6  16   group grants: byte 6 all users, byte 7 authenticated users,
//           bytes 8..21 zero
//   22 u16  count of user grants
//   24 32   zero
//   56 + 16*i  8 bytes user id of grant i (ids in the set's order)
//   64 + 16*i  u8 permission bits, then 7 zero bytes
// Names are not stored. Entries beyond the grants by id (e-mail grants not
// yet resolved) are all zero.
//
// Results: 0; S3_ENOMEM; 8 nothing of that kind given (no ACL header,
// unknown canned name); S3_EINVAL the request is bad (its s3_err says
// why); S3_ENODATA missing argument or short buffer; S3_EXML malformed
// document; S3_EACCES denied.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>

#include "qox/rbtree.h"
#include "s3_acl_req.h"
#include "s3_util.h"

struct qox_fcgi_writer;

enum : uint8_t {
    S3_PERM_READ = 1,
    S3_PERM_WRITE = 2,
    S3_PERM_READ_ACP = 4,
    S3_PERM_WRITE_ACP = 8,
    S3_PERM_FULL_CONTROL = 15,
};

enum : int {
    S3_GROUP_NONE = 0,
    S3_GROUP_AUTHENTICATED = 1,
    S3_GROUP_LOG_DELIVERY = 2,
    S3_GROUP_ALL_USERS = 3,
};

// Rows of the gateway's S3 error table the ACL builders set.
enum : int {
    S3_ACL_ROW_MISSING_SECURITY_HEADER = 11,
    S3_ACL_ROW_MALFORMED_ACL = 13,
    S3_ACL_ROW_UNEXPECTED_CONTENT = 14,
    S3_ACL_ROW_INVALID_ID = 15,
    S3_ACL_ROW_BAD_ARGUMENT_FORMAT = 17,
    S3_ACL_ROW_UNRESOLVABLE_EMAIL = 32,
};

// "nothing of that kind given"
constexpr int S3_ACL_NONE = 8;

constexpr size_t S3_USER_ID_LEN = 16;
constexpr size_t S3_ACL_NAME_MAX = 254;
constexpr size_t S3_ACL_IMAGE_HEAD = 56;
constexpr size_t S3_ACL_IMAGE_ENTRY = 16;
// Most user grants one request may give (grant headers or a document).
constexpr int S3_ACL_MAX_REQUEST_GRANTS = 100;

extern const char S3_ANONYMOUS_ID[];    // "aaaaaaaaaaaaaaaa"
extern const char S3_UNRESOLVED_ID[];   // "0000000000000000"
extern const char S3_GROUP_URI_AUTHENTICATED[];
extern const char S3_GROUP_URI_ALL_USERS[];
extern const char S3_GROUP_URI_LOG_DELIVERY[];

struct s3_acl_grant {
    rb_node link;
    uint8_t id[8];
    uint8_t perm;
    char name[S3_ACL_NAME_MAX + 1];
};

struct s3_acl {
    uint16_t flags;
    uint16_t owner_rights;
    uint16_t version;
    uint8_t group_grants[16];   // [0] all users, [1] authenticated users
    uint16_t count;             // user grants created (by id and by e-mail)
    rb_root by_id;              // largest id (read as little-endian u64) first
    rb_root by_email;           // e-mail ascending
};

inline size_t acl_image_size(const s3_acl* acl) {
    return S3_ACL_IMAGE_HEAD + S3_ACL_IMAGE_ENTRY * acl->count;
}

// 16 hexadecimal digits to 8 bytes; callers pass checked ids (a bad pair
// is a broken invariant).
void user_id_hex_to_bin(const char* hex, uint8_t out[8]);
// 8 bytes to 16 lower-case digits and a NUL.
void user_id_bin_to_hex(const uint8_t id[8], char out[S3_USER_ID_LEN + 1]);
// Exactly 16 hexadecimal digits (then the end of the text).
bool user_id_text_valid(const char* text);

void init_acl_container(s3_acl* acl);
void set_default_acl(s3_acl* acl);
// Frees every grant; both sets are left empty.
void release_acl_container(s3_acl* acl);
// Adds or merges one grant: a group grant (group_type != 0), a grant by id
// or, with the all-zero id, a grant by e-mail (`name` the e-mail). Always 0.
int acl_container_add_grant(s3_acl* acl, const char* id, uint8_t perm, const char* name,
                            int group_type);
// Copy of the head and of every grant by id (not the e-mail grants) into
// an initialised, empty `to`.
void copy_acl_container(const s3_acl* from, s3_acl* to);

s3_acl_grant* acl_first_grant(const s3_acl* acl);
s3_acl_grant* acl_next_grant(const s3_acl_grant* g);
s3_acl_grant* acl_first_email_grant(const s3_acl* acl);
s3_acl_grant* acl_next_email_grant(const s3_acl_grant* g);
s3_acl_grant* acl_find_grant(const s3_acl* acl, const uint8_t id[8]);
// Moves every grant by e-mail into the grants by id: its bits are OR-ed
// into the grant of the same user id when there is one (the count drops),
// else it is inserted under its id. 0, or S3_ENODATA when a grant by e-mail
// still carries the unresolved id (nothing moved).
[[nodiscard]] int acl_merge_email_grants(s3_acl* acl);

// Packed image. write: 0, or S3_ENODATA when size < acl_image_size (nothing
// written). read: 0, S3_ENODATA (short image; no grants by id kept) or
// S3_ENOMEM (grants read so far kept).
[[nodiscard]] int write_acl_to_mem(const s3_acl* acl, void* buf, size_t size, int* length);
[[nodiscard]] int read_acl_from_mem(s3_acl* acl, const void* buf, int length);

// 0 allowed, S3_EACCES denied. Ids are 16 hexadecimal digits.
[[nodiscard]] int validate_action(const s3_acl* acl, const char* owner_id, const char* requester_id,
                                  int perm);
// The bits of `perm` that apply to the request's target (no WRITE on an
// object).
int permission_is_apllicable(const s3_acl_req* req, int perm);

// Builders from a request.
[[nodiscard]] int get_acl_container(s3_acl_req* req, s3_acl* acl, const char* bucket_owner_id,
                                    const char* requester_id);
[[nodiscard]] int get_acl_container_for_post_request(s3_acl_req* req, s3_acl* acl,
                                                     const char* bucket_owner_id,
                                                     const char* requester_id);
[[nodiscard]] int read_acl_headers(s3_acl_req* req, s3_acl* acl, const char* bucket_owner_id,
                                   const char* requester_id);
// A canned ACL by its name; a name that is none of the six is refused
// (S3_EINVAL, s3_err row 17) so that nothing is written with an access its
// writer did not ask for.
[[nodiscard]] int process_canned_acl(s3_acl_req* req, s3_acl* acl, const char* bucket_owner_id,
                                     const char* requester_id, const char* name);
[[nodiscard]] int process_x_amz_grant_header(s3_acl_req* req, s3_acl* acl, const char* grant_owner_id,
                                             char* value, int perm);
[[nodiscard]] int process_single_grant(s3_acl_req* req, s3_acl* acl, const char* grant_owner_id,
                                       const char* grant, int perm);

// Parse a request body into a document tree: no DOCTYPE, no entity
// expansion, no DTD, no network. 0 or S3_EXML; the caller frees *out with
// xmlFreeDoc.
[[nodiscard]] int parse_acl_document(const char* body, size_t len, xmlDocPtr* out);

// AccessControlPolicy document into an initialised container. 0 or
// S3_EXML (req->s3_err set where a specific error applies).
[[nodiscard]] int process_acl_doc(s3_acl_req* req, xmlDocPtr doc, s3_acl* acl, const char* owner_id);
// Children ID / DisplayName of `el`: 0, S3_ACL_ROW_MALFORMED_ACL or S3_EXML.
[[nodiscard]] int process_canonical_user(xmlNodePtr el, const char** id, const char** name);
[[nodiscard]] int process_user_by_email(xmlNodePtr grantee, const char** id, const char** name);
[[nodiscard]] int process_group_uri(xmlNodePtr grantee, int* group_type);
int get_group_type_by_string(const char* text);
// Bits of a permission name, or 0.
int parse_permission(const char* text);

// The AccessControlPolicy document of `acl`. 0, or -1 when the writer
// could not grow.
int print_acl_as_xml(s3_acl_req* req, qox_fcgi_writer* w, const s3_acl* acl, const char* owner_id,
                     const char* owner_name);
// Trace lines (level 7) of the container.
void print_acl(const s3_acl_req* req, const s3_acl* acl);
