// MD5 over OpenSSL's EVP digest interface.
#include <openssl/evp.h>

#include "qox/log.h"
#include "qox/util.h"

namespace {

// The digest cannot fail on valid input; a failure means no memory or a
// library that refuses MD5, and the callers have no way to go on without it.
[[noreturn]] void md5_fail(const char* what) { qox_err("MD5 %s failed", what); }

EVP_MD_CTX* md5_evp(QOX_MD5_CTX* ctx) {
    auto* e = static_cast<EVP_MD_CTX*>(ctx->evp);
    if (!e) qox_bug("MD5 context used outside MD5Init..MD5Final");
    return e;
}

}  // namespace

// The EVP context lives from MD5Init to MD5Final, which frees it.
void MD5Init(QOX_MD5_CTX* ctx) {
    EVP_MD_CTX* e = EVP_MD_CTX_new();
    if (!e) qox_alloc_failed();
    if (EVP_DigestInit_ex(e, EVP_md5(), nullptr) != 1) md5_fail("digest init");
    ctx->evp = e;
}

void MD5Update(QOX_MD5_CTX* ctx, const void* data, size_t len) {
    if (len == 0) return;
    if (EVP_DigestUpdate(md5_evp(ctx), data, len) != 1) md5_fail("digest update");
}

void MD5Final(uint8_t digest[16], QOX_MD5_CTX* ctx) {
    EVP_MD_CTX* e = md5_evp(ctx);
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(e, digest, &n) != 1 || n != 16) md5_fail("digest final");
    EVP_MD_CTX_free(e);
    ctx->evp = nullptr;
}

void qox_md5(const void* data, size_t len, uint8_t digest[16]) {
    unsigned int n = 0;
    if (EVP_Digest(data, len, digest, &n, EVP_md5(), nullptr) != 1 || n != 16) md5_fail("digest");
}
