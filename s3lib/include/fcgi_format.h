// FastCGI 1.0 records as this responder reads and writes them.
//
// Record header, 8 bytes, multi-byte fields big-endian:
//   0  version        1 on records we write; not checked on records we read
//   1  type           FCGI_* below
//   2  request id     u16
//   4  content length u16
//   6  padding length u8 (read and discarded)
//   7  reserved       0 on records we write
// Then the content and the padding bytes.
//
// Bodies we build (content length 8, padding 0):
//   END_REQUEST   application status u32, protocol status u8, 3 zero bytes
//   UNKNOWN_TYPE  the unknown type u8, 7 zero bytes
// GET_VALUES_RESULT carries no content: we publish no variables.
// BEGIN_REQUEST content: role u16, flags u8 (bit 0 FCGI_KEEP_CONN), 5 reserved.
//
// Name-value pairs (PARAMS, GET_VALUES content): name length, value length,
// each one byte when below 128, else four bytes big-endian with the top bit
// of the first set; then the name bytes and the value bytes.
#pragma once

#include <cstdint>

enum : uint8_t {
    FCGI_BEGIN_REQUEST = 1,
    FCGI_ABORT_REQUEST = 2,
    FCGI_END_REQUEST = 3,
    FCGI_PARAMS = 4,
    FCGI_STDIN = 5,
    FCGI_STDOUT = 6,
    FCGI_STDERR = 7,
    FCGI_DATA = 8,
    FCGI_GET_VALUES = 9,
    FCGI_GET_VALUES_RESULT = 10,
    FCGI_UNKNOWN_TYPE = 11,
    FCGI_MAXTYPE = FCGI_GET_VALUES_RESULT,   // the highest type we admit
};

enum : uint32_t {
    FCGI_HEADER_LEN = 8,
    FCGI_VERSION_1 = 1,
    FCGI_KEEP_CONN = 1,
    FCGI_REQUEST_COMPLETE = 0,
    FCGI_MAX_LEN = 0xfff8,            // content of the records we cut (a multiple of 8)
    FCGI_BEGIN_REQUEST_LEN = 16,      // header + 8 bytes of content and padding
};

struct fcgi_header {
    uint8_t version;
    uint8_t type;
    uint16_t id;
    uint16_t content_len;
    uint8_t padding_len;
    uint8_t reserved;
};

inline fcgi_header fcgi_get_header(const uint8_t* b) {
    return fcgi_header{b[0], b[1], static_cast<uint16_t>((b[2] << 8) | b[3]), static_cast<uint16_t>((b[4] << 8) | b[5]),
                       b[6], b[7]};
}

inline void fcgi_put_header(uint8_t* b, uint8_t type, uint16_t id, uint16_t content_len, uint8_t padding_len) {
    b[0] = FCGI_VERSION_1;
    b[1] = type;
    b[2] = static_cast<uint8_t>(id >> 8);
    b[3] = static_cast<uint8_t>(id);
    b[4] = static_cast<uint8_t>(content_len >> 8);
    b[5] = static_cast<uint8_t>(content_len);
    b[6] = padding_len;
    b[7] = 0;
}

// Bytes of a whole record.
inline uint32_t fcgi_record_size(const fcgi_header& h) { return FCGI_HEADER_LEN + h.content_len + h.padding_len; }

// Padding that brings `len` to a multiple of 8.
inline uint8_t fcgi_padding(uint32_t len) { return static_cast<uint8_t>((8 - (len & 7)) & 7); }

// Name of a record type for log lines ("UNKNOWN" for any other value).
const char* fcgi_type_name(unsigned type);

// The 16-byte END_REQUEST and UNKNOWN_TYPE records.
void fcgi_init_end_req(uint8_t rec[16], uint16_t id, uint32_t app_status, uint8_t protocol_status);
void fcgi_init_unknown(uint8_t rec[16], uint16_t id, uint8_t unknown_type);
