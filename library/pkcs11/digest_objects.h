#pragma once
// Message digests behind one small interface: the session's digest operations and PKCS#1 signing
// with a hash create one for a mechanism, start it with Init, feed it with Update, size the output
// with GetDigestLength and write it with Final; Init starts it again for reuse.
//
// MD5 and the SHA family run on OpenSSL (SHA-224 and SHA-256 on its block functions, the others on
// its EVP digests); MD2, which OpenSSL 3 lacks, on mbedTLS.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/pkcs11_types.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;

namespace r7k {

class CDigestBase {
 public:
  virtual ~CDigestBase();
  CDigestBase(const CDigestBase&) = delete;
  CDigestBase& operator=(const CDigestBase&) = delete;

  // Starts a new digest (a running one is dropped). CKR_HOST_MEMORY or CKR_FUNCTION_FAILED when the
  // library cannot start one.
  virtual CK_RV Init() = 0;
  // Feeds bytes; 0 bytes change nothing. CKR_OPERATION_NOT_INITIALIZED without a running digest,
  // CKR_ARGUMENTS_BAD for null data with a length.
  virtual CK_RV Update(const uint8_t* data, size_t length) = 0;
  // Writes GetDigestLength() bytes and ends the digest. A null output does nothing at all (the
  // digest keeps running).
  virtual CK_RV Final(uint8_t* out) = 0;
  virtual size_t GetDigestLength() const = 0;

  const std::u16string& GetClassName() const { return m_className; }

 protected:
  explicit CDigestBase(std::u16string className) : m_className(std::move(className)) {}

 private:
  std::u16string m_className;
};

// The digests that OpenSSL's default provider offers.
class CEvpDigestObject : public CDigestBase {
 public:
  ~CEvpDigestObject() override;
  CK_RV Init() override;
  CK_RV Update(const uint8_t* data, size_t length) override;
  CK_RV Final(uint8_t* out) override;
  size_t GetDigestLength() const override { return m_length; }

 protected:
  CEvpDigestObject(std::u16string className, const EVP_MD* md, size_t length);

 private:
  const EVP_MD* m_md;
  size_t m_length;
  EVP_MD_CTX* m_ctx = nullptr;
  bool m_running = false;
};

class CMd5Object : public CEvpDigestObject {
 public:
  CMd5Object();
};
class CSha1Object : public CEvpDigestObject {
 public:
  CSha1Object();
};
// SHA-224 and SHA-256 share the 32-bit-word function; SHA-384 and SHA-512 the 64-bit-word one.
// SHA-224 and SHA-256 call the library's SHA-256 block functions directly: the messages of most
// calls are short, and the EVP layer around those functions costs a third again of the hashing.
class CSha256Object : public CDigestBase {
 public:
  explicit CSha256Object(bool is224 = false);
  ~CSha256Object() override;
  CK_RV Init() override;
  CK_RV Update(const uint8_t* data, size_t length) override;
  CK_RV Final(uint8_t* out) override;
  size_t GetDigestLength() const override { return m_is224 ? 28 : 32; }

 private:
  struct Context;
  std::unique_ptr<Context> m_ctx;
  bool m_is224;
  bool m_running = false;
};
class CSha224Object : public CSha256Object {
 public:
  CSha224Object() : CSha256Object(true) {}
};
class CSha512Object : public CEvpDigestObject {
 public:
  explicit CSha512Object(bool is384 = false);
};
class CSha384Object : public CSha512Object {
 public:
  CSha384Object() : CSha512Object(true) {}
};

class CMd2Object : public CDigestBase {
 public:
  CMd2Object();
  ~CMd2Object() override;
  CK_RV Init() override;
  CK_RV Update(const uint8_t* data, size_t length) override;
  CK_RV Final(uint8_t* out) override;
  size_t GetDigestLength() const override { return 16; }

 private:
  struct Context;
  std::unique_ptr<Context> m_ctx;
  bool m_running = false;
};

// The digest object of a mechanism (CKM_MD2, CKM_MD5, CKM_SHA_1, CKM_SHA224, CKM_SHA256,
// CKM_SHA384, CKM_SHA512), not yet started; null for any other mechanism or without memory.
std::unique_ptr<CDigestBase> CreateDigestObject(CK_MECHANISM_TYPE mechanism);
// True for the mechanisms CreateDigestObject knows.
bool IsDigestMechanism(CK_MECHANISM_TYPE mechanism);

}  // namespace r7k
