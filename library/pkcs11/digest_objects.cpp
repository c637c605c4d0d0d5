// The SHA-256 block functions of the cipher library are marked deprecated there in favour of EVP;
// the SHA-224 and SHA-256 objects call them directly for their speed on short messages.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "pkcs11/digest_objects.h"

#include <mbedtls/config.h>
#include <mbedtls/md2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <new>

#ifndef MBEDTLS_MD2_C
#error "The mbedTLS build lacks MD2 (MBEDTLS_MD2_C); the MD2 digest needs it"
#endif

namespace r7k {

namespace {

// Fetched once per algorithm and kept for the life of the process.
const EVP_MD* FetchDigest(const char* name) { return EVP_MD_fetch(nullptr, name, nullptr); }

const EVP_MD* Md5() {
  // The function-local static fetches the algorithm on first use only. A failed fetch stays null,
  // and every later Init then returns CKR_FUNCTION_FAILED.
  static const EVP_MD* md = FetchDigest("MD5");
  return md;
}
const EVP_MD* Sha1() {
  static const EVP_MD* md = FetchDigest("SHA1");
  return md;
}
const EVP_MD* Sha384() {
  static const EVP_MD* md = FetchDigest("SHA2-384");
  return md;
}
const EVP_MD* Sha512() {
  static const EVP_MD* md = FetchDigest("SHA2-512");
  return md;
}

}  // namespace

CDigestBase::~CDigestBase() = default;

CEvpDigestObject::CEvpDigestObject(std::u16string className, const EVP_MD* md, size_t length)
    : CDigestBase(std::move(className)), m_md(md), m_length(length) {}

CEvpDigestObject::~CEvpDigestObject() { EVP_MD_CTX_free(m_ctx); }

CK_RV CEvpDigestObject::Init() {
  // The digest is marked stopped before anything can fail, so after a failed restart Update and
  // Final refuse to run.
  m_running = false;
  if (m_md == nullptr) return CKR_FUNCTION_FAILED;
  // One context is allocated on the first Init and reused by later ones; the destructor frees it.
  if (m_ctx == nullptr) {
    m_ctx = EVP_MD_CTX_new();
    if (m_ctx == nullptr) return CKR_HOST_MEMORY;
  }
  // Initialising again drops any digest the context was running.
  if (EVP_DigestInit_ex2(m_ctx, m_md, nullptr) != 1) return CKR_FUNCTION_FAILED;
  m_running = true;
  return CKR_OK;
}

CK_RV CEvpDigestObject::Update(const uint8_t* data, size_t length) {
  if (!m_running) return CKR_OPERATION_NOT_INITIALIZED;
  if (length == 0) return CKR_OK;
  if (data == nullptr) return CKR_ARGUMENTS_BAD;
  if (EVP_DigestUpdate(m_ctx, data, length) != 1) return CKR_FUNCTION_FAILED;
  return CKR_OK;
}

CK_RV CEvpDigestObject::Final(uint8_t* out) {
  // A null output returns before the running check, so it succeeds even with no digest running and
  // leaves the state as it was.
  if (out == nullptr) return CKR_OK;
  if (!m_running) return CKR_OPERATION_NOT_INITIALIZED;
  m_running = false;
  unsigned int written = 0;
  // The length written must equal the length the object reports, so callers that size buffers with
  // GetDigestLength get exactly that many bytes.
  if (EVP_DigestFinal_ex(m_ctx, out, &written) != 1 || written != m_length) return CKR_FUNCTION_FAILED;
  return CKR_OK;
}

// These lengths are what Final checks against: 16 bytes for MD5 and 20 for SHA-1.
CMd5Object::CMd5Object() : CEvpDigestObject(u"MD5 Object", Md5(), 16) {}
CSha1Object::CSha1Object() : CEvpDigestObject(u"SHA-1 Object", Sha1(), 20) {}
struct CSha256Object::Context {
  SHA256_CTX sha;
};

// The context is allocated without throwing; when memory runs out it stays null and Init reports
// CKR_HOST_MEMORY.
CSha256Object::CSha256Object(bool is224)
    : CDigestBase(is224 ? u"SHA-224 Object" : u"SHA-256 Object"), m_ctx(new (std::nothrow) Context), m_is224(is224) {}

CSha256Object::~CSha256Object() {
  // The hash state is wiped before the context is freed.
  if (m_ctx) OPENSSL_cleanse(m_ctx.get(), sizeof *m_ctx);
}

CK_RV CSha256Object::Init() {
  m_running = false;
  if (!m_ctx) return CKR_HOST_MEMORY;
  if ((m_is224 ? SHA224_Init(&m_ctx->sha) : SHA256_Init(&m_ctx->sha)) != 1) return CKR_FUNCTION_FAILED;
  m_running = true;
  return CKR_OK;
}

CK_RV CSha256Object::Update(const uint8_t* data, size_t length) {
  if (!m_running) return CKR_OPERATION_NOT_INITIALIZED;
  if (length == 0) return CKR_OK;
  if (data == nullptr) return CKR_ARGUMENTS_BAD;
  return SHA256_Update(&m_ctx->sha, data, length) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CSha256Object::Final(uint8_t* out) {
  if (out == nullptr) return CKR_OK;
  if (!m_running) return CKR_OPERATION_NOT_INITIALIZED;
  m_running = false;
  // SHA-224 and SHA-256 differ in their start values and in how much of the state Final writes: 28
  // or 32 bytes.
  const int done = m_is224 ? SHA224_Final(out, &m_ctx->sha) : SHA256_Final(out, &m_ctx->sha);
  return done == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
}
// SHA-384 and SHA-512 differ only in the fetched algorithm and the length that Final checks, 48 or
// 64 bytes.
CSha512Object::CSha512Object(bool is384)
    : CEvpDigestObject(is384 ? u"SHA-384 Object" : u"SHA-512 Object", is384 ? Sha384() : Sha512(), is384 ? 48 : 64) {}

struct CMd2Object::Context {
  mbedtls_md2_context md2;
};

CMd2Object::CMd2Object() : CDigestBase(u"MD2 Object"), m_ctx(new (std::nothrow) Context) {
  // The MD2 context is initialised only when allocation succeeded; Init and the destructor check
  // the same pointer.
  if (m_ctx) mbedtls_md2_init(&m_ctx->md2);
}

CMd2Object::~CMd2Object() {
  if (m_ctx) mbedtls_md2_free(&m_ctx->md2);
}

CK_RV CMd2Object::Init() {
  m_running = false;
  if (!m_ctx) return CKR_HOST_MEMORY;
  // Restarting resets the MD2 state, so one object can hash several messages in turn.
  if (mbedtls_md2_starts_ret(&m_ctx->md2) != 0) return CKR_FUNCTION_FAILED;
  m_running = true;
  return CKR_OK;
}

CK_RV CMd2Object::Update(const uint8_t* data, size_t length) {
  if (!m_running) return CKR_OPERATION_NOT_INITIALIZED;
  if (length == 0) return CKR_OK;
  if (data == nullptr) return CKR_ARGUMENTS_BAD;
  return mbedtls_md2_update_ret(&m_ctx->md2, data, length) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CMd2Object::Final(uint8_t* out) {
  if (out == nullptr) return CKR_OK;
  if (!m_running) return CKR_OPERATION_NOT_INITIALIZED;
  m_running = false;
  return mbedtls_md2_finish_ret(&m_ctx->md2, out) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

// The cases are the same seven as in CreateDigestObject, so the two answer alike for every
// mechanism.
bool IsDigestMechanism(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_MD2:
    case CKM_MD5:
    case CKM_SHA_1:
    case CKM_SHA224:
    case CKM_SHA256:
    case CKM_SHA384:
    case CKM_SHA512: return true;
    default: return false;
  }
}

// Each object comes from a non-throwing new, so null means either an unknown mechanism or no
// memory. A returned object still needs Init before Update.
std::unique_ptr<CDigestBase> CreateDigestObject(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_MD2: return std::unique_ptr<CDigestBase>(new (std::nothrow) CMd2Object);
    case CKM_MD5: return std::unique_ptr<CDigestBase>(new (std::nothrow) CMd5Object);
    case CKM_SHA_1: return std::unique_ptr<CDigestBase>(new (std::nothrow) CSha1Object);
    case CKM_SHA224: return std::unique_ptr<CDigestBase>(new (std::nothrow) CSha224Object);
    case CKM_SHA256: return std::unique_ptr<CDigestBase>(new (std::nothrow) CSha256Object);
    case CKM_SHA384: return std::unique_ptr<CDigestBase>(new (std::nothrow) CSha384Object);
    case CKM_SHA512: return std::unique_ptr<CDigestBase>(new (std::nothrow) CSha512Object);
    default: return nullptr;
  }
}

}  // namespace r7k
