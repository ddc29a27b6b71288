// S3 account records: users, the e-mail index, statistics entries and
// user-bucket links, kept as name records in the object storage, and the
// drawing of user ids, access key ids and secret keys.
//
// Names (built into a zero-filled buffer of S3_NAME_BUF bytes; the
// directory prefix routes the name to its name server):
//   user             "/u/<id>"              prefix "/u/"      s3_user, 432 bytes
//   e-mail index     "/u/e/<email>"         prefix "/u/e/"    s3_email_record, 48 bytes
//   statistics       "/s/<16 hex digits>"   prefix "/s/"      s3_stat_record, 72 bytes
//                                                             (+ bucket name)
//   user-bucket link "/u/<id>/b/<bucket>"   prefix "/u/<id>/b/"  no data
//   bucket           "/b/<bucket>/"         the whole name    s3_bucket_meta.h
// User records and user statistics entries carry the name record flag
// S3_REC_NOT_REPLACEABLE; e-mail entries and bucket links carry none.
//
// s3_user (432 bytes, little-endian, zero where not written):
//   0   u32  version (1)
//   4   8    user id (first hexadecimal pair first)
//   12  256  e-mail, at most 254 characters, zero-padded
//   268 u32  number of key pairs, 0..2
//   272 64   key pair 0: access key id (20 + NUL), secret key (40 + NUL), 2 zero
//   336 64   key pair 1
//   400 32   zero
// s3_email_record (48 bytes): u32 version 1 at 0, user id at 4, zeros.
// s3_stat_record (72 bytes, then a bucket's name):
//   0 u32 version 1; 4 u32 kind (1 user, 0 bucket); 16 8 statistics id;
//   64 u32 length of the bucket name that follows (user: 0); the rest zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "s3_acl.h"

constexpr size_t S3_NAME_BUF = 1166;
constexpr size_t S3_USER_REC_SIZE = 432;
constexpr size_t S3_EMAIL_REC_SIZE = 48;
constexpr size_t S3_STAT_REC_SIZE = 72;
constexpr size_t S3_ACCESS_KEY_LEN = 20;
constexpr size_t S3_SECRET_KEY_LEN = 40;
constexpr size_t S3_EMAIL_MAX = 254;
constexpr uint32_t S3_MAX_KEY_PAIRS = 2;
// Name record flag: a create of the name with another epoch fails with 70.
constexpr uint32_t S3_REC_NOT_REPLACEABLE = 2;

enum : uint32_t { S3_STAT_BUCKET = 0, S3_STAT_USER = 1 };

struct s3_key_pair {
    char access_key[S3_ACCESS_KEY_LEN + 1];
    char secret_key[S3_SECRET_KEY_LEN + 1];
    uint8_t zero[2];
};
static_assert(sizeof(s3_key_pair) == 64);

// In memory with the record's byte layout; the two counters are converted
// explicitly by the encoder and decoder.
struct s3_user {
    uint32_t version;
    uint8_t id[8];
    char email[256];
    uint32_t key_count;
    s3_key_pair keys[S3_MAX_KEY_PAIRS];
    uint8_t zero[32];
};
static_assert(sizeof(s3_user) == S3_USER_REC_SIZE);

struct s3_email_record {
    uint32_t version;
    uint8_t id[8];
    uint8_t zero[36];
};
static_assert(sizeof(s3_email_record) == S3_EMAIL_REC_SIZE);

struct s3_stat_record {
    uint32_t version;
    uint32_t kind;
    uint8_t zero1[8];
    uint8_t stat_id[8];
    uint8_t zero2[40];
    uint32_t name_len;
    uint8_t zero3[4];
};
static_assert(sizeof(s3_stat_record) == S3_STAT_REC_SIZE);

// Record images. Decoders check the length: 0 or S3_ENODATA.
void s3_user_encode(const s3_user* u, uint8_t out[S3_USER_REC_SIZE]);
[[nodiscard]] int s3_user_decode(const void* rec, size_t len, s3_user* u);
// A user record with one key pair (id 16 hexadecimal digits).
void s3_user_init(s3_user* u, const char* id, const char* email, const char* access_key, const char* secret_key);
// Remove the first key pair whose access key id matches (20 characters);
// later pairs move down and the vacated pair is zeroed. True when one was.
bool s3_user_revoke_key(s3_user* u, const char* access_key);
// Append a key pair; false when the record already holds two.
bool s3_user_add_key(s3_user* u, const char* access_key, const char* secret_key);
// Wipe the secrets of a record (key pairs) before it is released.
void s3_user_cleanse(s3_user* u);

void s3_email_record_encode(const char* user_id, uint8_t out[S3_EMAIL_REC_SIZE]);
// The user id of an e-mail entry as 16 lower-case digits. 0 or S3_ENODATA.
[[nodiscard]] int s3_email_record_decode(const void* rec, size_t len, char user_id[17]);

void s3_user_stat_record_encode(const char* user_id, uint8_t out[S3_STAT_REC_SIZE]);
// A bucket's entry: 72 bytes and the bucket name; `out` holds
// S3_STAT_REC_SIZE + strlen(bucket). The size written.
size_t s3_bucket_stat_record_encode(uint64_t stat_id, const char* bucket, uint8_t* out);

// Record names into a zero-filled buffer of S3_NAME_BUF bytes (a longer
// name is cut there). The name length and its directory-prefix length.
struct s3_name_len {
    uint16_t len;
    uint16_t prefix_len;
};
s3_name_len s3_user_name(const char* user_id, char buf[S3_NAME_BUF]);
s3_name_len s3_email_name(const char* email, char buf[S3_NAME_BUF]);
// "/s/" and the 8 bytes of the id in memory (little-endian) order.
s3_name_len s3_stat_entry_name(uint64_t stat_id, char buf[S3_NAME_BUF]);
s3_name_len s3_user_bucket_link_name(const char* user_id, const char* bucket, char buf[S3_NAME_BUF]);
s3_name_len s3_bucket_name(const char* bucket, char buf[S3_NAME_BUF]);
// The statistics id of a user: its id bytes in memory order.
uint64_t s3_user_stat_id(const char* user_id);

// Random material (RAND_bytes; the forced top bit is set after the draw).
// `n` random bytes, the first with its top bit set. 0 or -1.
[[nodiscard]] int get_rand(uint8_t* buf, size_t n);
// `n` characters of [A-Za-z0-9] (secret keys) / [0-9A-Z] (access key ids).
[[nodiscard]] int get_rand_alphanumeric(char* buf, size_t n);
[[nodiscard]] int get_rand_alphanumeric_upper(char* buf, size_t n);
// A user id: 16 lower-case digits, first digit 8..f, never the anonymous id.
[[nodiscard]] int s3_generate_user_id(char out[17]);
// The user id followed by 4 characters of [0-9A-Z], and a NUL.
[[nodiscard]] int s3_generate_access_key_id(const char* user_id, char out[S3_ACCESS_KEY_LEN + 1]);
[[nodiscard]] int s3_generate_secret_key(char out[S3_SECRET_KEY_LEN + 1]);
