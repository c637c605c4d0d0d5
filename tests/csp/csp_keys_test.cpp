// The provider's keys through the entry points with the prepared tokens: the container's pairs and
// their pseudo handles, pairs generated on the token, session keys, derivation against an
// independent computation, the four blob types (with OpenSSL on the other side), key parameters,
// certificates set on a pair, and the destruction of keys.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "csp/csp_context.h"
#include "csp/key_blobs.h"
#include "pkcs11/session.h"
#include "pkcs11/slot.h"
#include "platform/bytes.h"
#include "runtime/library_context.h"
#include "support/csp_fixture.h"
#include "support/rsa_reference.h"
#include "support/settings_writer.h"
#include "vtoken/engine/card_engine.h"
#include "vtoken/vtoken_server.h"

namespace r7k {
namespace {

using namespace capi;
using test::CspCall;
using test::CspFixture;
using Bytes = std::vector<uint8_t>;

constexpr DWORD SCARD_E_NO_MEMORY = 0x80100006;
constexpr DWORD SCARD_E_WRITE_TOO_MANY = 0x80100028;

Bytes Pattern(size_t n, uint8_t seed = 3) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

Bytes Reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

template <class B>
Bytes Plain(const B& b) {
  return Bytes(b.begin(), b.end());
}

Bytes Text(const std::string& s, bool nul) {
  Bytes b(s.begin(), s.end());
  if (nul) b.push_back(0);
  return b;
}

// ---- OpenSSL's side

struct PKey {
  explicit PKey(EVP_PKEY* k = nullptr) : key(k) {}
  PKey(PKey&& o) noexcept : key(o.key) { o.key = nullptr; }
  PKey& operator=(PKey&& o) noexcept {
    std::swap(key, o.key);
    return *this;
  }
  ~PKey() { EVP_PKEY_free(key); }
  EVP_PKEY* key;
};

struct Cert {
  explicit Cert(X509* c = nullptr) : x509(c) {}
  Cert(Cert&& o) noexcept : x509(o.x509) { o.x509 = nullptr; }
  ~Cert() { X509_free(x509); }
  Bytes Der() const {
    Bytes der(static_cast<size_t>(i2d_X509(x509, nullptr)));
    unsigned char* p = der.data();
    i2d_X509(x509, &p);
    return der;
  }
  X509* x509;
};

// The blob of an OpenSSL RSA key, made with the provider's builder (checked on its own elsewhere).
Bytes PrivateBlobOf(const PKey& k, ALG_ID alg) {
  csp::RsaPrivateKeyParts parts;
  parts.algId = alg;
  parts.bitLength = static_cast<uint32_t>(EVP_PKEY_get_bits(k.key));
  auto number = [&](const char* name) {
    const Bytes b = test::BnBytes(k.key, name);
    return SecureBytes(b.begin(), b.end());
  };
  parts.modulus = number(OSSL_PKEY_PARAM_RSA_N);
  parts.publicExponent = number(OSSL_PKEY_PARAM_RSA_E);
  parts.privateExponent = number(OSSL_PKEY_PARAM_RSA_D);
  parts.prime1 = number(OSSL_PKEY_PARAM_RSA_FACTOR1);
  parts.prime2 = number(OSSL_PKEY_PARAM_RSA_FACTOR2);
  parts.exponent1 = number(OSSL_PKEY_PARAM_RSA_EXPONENT1);
  parts.exponent2 = number(OSSL_PKEY_PARAM_RSA_EXPONENT2);
  parts.coefficient = number(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  return Plain(csp::BuildPrivateKeyBlob(parts));
}

Bytes PublicBlobOf(const PKey& k, ALG_ID alg) {
  const Bytes n = test::BnBytes(k.key, OSSL_PKEY_PARAM_RSA_N);
  return csp::BuildPublicKeyBlob(alg, n.data(), n.size(), 65537);
}

// The RSA public key of a public-key blob.
PKey KeyOfPublicBlob(const Bytes& blob) {
  csp::RsaPublicKeyParts parts;
  if (csp::ParsePublicKeyBlob(blob.data(), blob.size(), parts) != 0) return PKey();
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* n = BN_bin2bn(parts.modulus.data(), static_cast<int>(parts.modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(parts.publicExponent.data(), static_cast<int>(parts.publicExponent.size()), nullptr);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return PKey(key);
}

bool OpenSslVerifies(const PKey& key, const EVP_MD* md, const Bytes& data, const Bytes& signatureLe) {
  const Bytes sig = Reversed(signatureLe);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key.key) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

Bytes OpenSslSign(const PKey& key, const EVP_MD* md, const Bytes& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = static_cast<size_t>(EVP_PKEY_get_size(key.key));
  Bytes sig(length);
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, key.key);
  EVP_DigestSign(ctx, sig.data(), &length, data.data(), data.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(length);
  return sig;
}

Bytes OpenSslDecrypt(const PKey& key, const Bytes& block) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.key, nullptr);
  Bytes out(block.size());
  size_t length = out.size();
  const bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_decrypt(ctx, out.data(), &length, block.data(), block.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return {};
  out.resize(length);
  return out;
}

Bytes Digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  return out;
}

// A throwaway CA and the certificates it issues.
struct Ca {
  Ca() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {}
  Cert Issue(EVP_PKEY* subjectKey, const std::string& subjectCn, const Bytes& serial) const {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    if (!subjectCn.empty()) {
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(subjectCn.c_str()), -1, -1, 0);
    }
    X509_NAME* issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Throwaway CA"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, issuer);
    X509_NAME_free(issuer);
    X509_set_pubkey(cert, subjectKey);
    X509_sign(cert, key.key, EVP_sha256());
    return Cert(cert);
  }
  PKey key;
};

Cert SelfSigned(const PKey& k) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Myself"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, k.key);
  X509_sign(cert, k.key, EVP_sha256());
  return Cert(cert);
}

// ---- The fixture

class CspKeysTest : public CspFixture {
 protected:
  void TearDown() override {
    for (HCRYPTPROV h : m_contexts) CPReleaseContext(h, 0);
  }

  HCRYPTPROV Context(const char* container, DWORD flags = 0) {
    CspCall call;
    const HCRYPTPROV h = Acquire(container, flags, &call);
    EXPECT_NE(h, 0u) << (container ? container : "(verify)") << " " << std::hex << call.error;
    if (h != 0) m_contexts.push_back(h);
    return h;
  }

  static HCRYPTKEY Gen(HCRYPTPROV h, ALG_ID alg, DWORD flags, CspCall* call = nullptr) {
    HCRYPTKEY key = 0;
    const CspCall c = Run(CPGenKey(h, alg, flags, &key));
    if (call != nullptr) *call = c;
    else EXPECT_TRUE(c.ok) << std::hex << alg << " " << flags << " " << c.error;
    return c.ok ? key : 0;
  }

  static Bytes Export(HCRYPTPROV h, HCRYPTKEY key, HCRYPTKEY pub, DWORD type, CspCall* call = nullptr) {
    DWORD length = 0;
    CspCall c = Run(CPExportKey(h, key, pub, type, 0, nullptr, &length));
    Bytes out;
    if (c.ok) {
      out.assign(length, 0xEE);
      c = Run(CPExportKey(h, key, pub, type, 0, out.data(), &length));
      out.resize(length);
    }
    if (call != nullptr) *call = c;
    else EXPECT_TRUE(c.ok) << std::hex << c.error;
    return c.ok ? out : Bytes();
  }

  static HCRYPTKEY Import(HCRYPTPROV h, const Bytes& blob, HCRYPTKEY pub = 0, CspCall* call = nullptr) {
    HCRYPTKEY key = 0;
    const Bytes before = blob;
    const CspCall c = Run(CPImportKey(h, blob.data(), static_cast<DWORD>(blob.size()), pub, 0, &key));
    // The caller's blob is never written to, whatever the outcome.
    EXPECT_EQ(blob, before);
    if (call != nullptr) *call = c;
    else EXPECT_TRUE(c.ok) << std::hex << c.error;
    return c.ok ? key : 0;
  }

  // The key value of a session key, from its plain-text blob.
  static Bytes KeyValue(HCRYPTPROV h, HCRYPTKEY key) {
    const Bytes blob = Export(h, key, 0, PLAINTEXTKEYBLOB);
    if (blob.size() < 12) return {};
    return Bytes(blob.begin() + 12, blob.end());
  }

  static CspCall Param(HCRYPTPROV h, HCRYPTKEY key, DWORD param, Bytes& out) {
    DWORD length = 0;
    CspCall c = Run(CPGetKeyParam(h, key, param, nullptr, &length, 0));
    if (!c.ok) return c;
    out.assign(length, 0xEE);
    c = Run(CPGetKeyParam(h, key, param, out.data(), &length, 0));
    out.resize(length);
    return c;
  }

  static DWORD Dword(HCRYPTPROV h, HCRYPTKEY key, DWORD param) {
    Bytes out;
    const CspCall c = Param(h, key, param, out);
    EXPECT_TRUE(c.ok) << "param " << param << " " << std::hex << c.error;
    EXPECT_EQ(out.size(), 4u);
    return out.size() == 4 ? platform::ByteReader::LoadU32Le(out.data()) : 0xFFFFFFFF;
  }

  static CspCall SetDword(HCRYPTPROV h, HCRYPTKEY key, DWORD param, DWORD value) {
    uint8_t bytes[4];
    platform::StoreU32Le(bytes, value);
    return Run(CPSetKeyParam(h, key, param, bytes, 0));
  }

  static HCRYPTHASH HashOf(HCRYPTPROV h, ALG_ID alg, const Bytes& data) {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(CPCreateHash(h, alg, 0, 0, &hash)) << std::hex << alg;
    EXPECT_TRUE(CPHashData(h, hash, data.data(), static_cast<DWORD>(data.size()), 0));
    return hash;
  }

  static Bytes Sign(HCRYPTPROV h, ALG_ID alg, const Bytes& data, DWORD keySpec, CspCall* call = nullptr) {
    const HCRYPTHASH hash = HashOf(h, alg, data);
    Bytes sig(512);
    DWORD length = static_cast<DWORD>(sig.size());
    const CspCall c = Run(CPSignHash(h, hash, keySpec, nullptr, 0, sig.data(), &length));
    CPDestroyHash(h, hash);
    if (call != nullptr) *call = c;
    else EXPECT_TRUE(c.ok) << std::hex << c.error;
    sig.resize(c.ok ? length : 0);
    return sig;
  }

  std::shared_ptr<CContainerObject> ContainerOf(int token, const char* name) {
    CSlot* slot = SlotOf(token);
    if (slot == nullptr) return nullptr;
    CSlotLockGuard guard(*slot);
    return slot->FindContainer(name);
  }
  CK_OBJECT_HANDLE Handle(int token, const char* container, int kind) {
    std::shared_ptr<CContainerObject> c = ContainerOf(token, container);
    return c ? c->GetHandle(kind) : 0;
  }
  std::shared_ptr<Obj_base> Object(int token, CK_OBJECT_HANDLE handle) {
    CSlot* slot = SlotOf(token);
    if (slot == nullptr || handle == 0) return nullptr;
    CSlotLockGuard guard(*slot);
    return slot->GetObjectByHandle(handle);
  }
  Bytes Attribute(int token, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type) {
    std::shared_ptr<Obj_base> o = Object(token, handle);
    const CAttribute* a = o ? o->FindAttribute(type) : nullptr;
    return a ? Bytes(a->Value(), a->Value() + a->Length()) : Bytes();
  }
  uint64_t Commands(int token = 1) { return Token(token).Server().Stats().commands; }

 private:
  std::vector<HCRYPTPROV> m_contexts;
};

// ---- User keys and null pointers

TEST_F(CspKeysTest, UserKeysOfEveryKeySpecAgainstContainersWithAndWithoutEachPair) {
  StartTokens(1);
  struct Row {
    const char* container;
    DWORD spec;
    HCRYPTKEY key;  // 0: fails
    DWORD error;
  };
  const Row rows[] = {
      {test::kMainContainer, AT_KEYEXCHANGE, kExchangePublicPseudoKey, 0},
      {test::kMainContainer, CALG_RSA_KEYX, kExchangePublicPseudoKey, 0},
      {test::kMainContainer, AT_SIGNATURE, kSignaturePublicPseudoKey, 0},
      {test::kMainContainer, CALG_RSA_SIGN, kSignaturePublicPseudoKey, 0},
      {test::kMainContainer, 3, 0, NTE_BAD_KEYSET},
      {test::kMainContainer, 0, 0, NTE_FAIL},
      {test::kMainContainer, 0x6601, 0, NTE_FAIL},
      {test::kSecondContainer, AT_KEYEXCHANGE, kExchangePublicPseudoKey, 0},
      {test::kSecondContainer, AT_SIGNATURE, 0, NTE_NO_KEY},
      {test::kSignatureOnlyContainer, AT_SIGNATURE, kSignaturePublicPseudoKey, 0},
      {test::kSignatureOnlyContainer, CALG_RSA_KEYX, 0, NTE_BAD_KEYSET},
  };
  for (const Row& row : rows) {
    const HCRYPTPROV h = Context(row.container);
    HCRYPTKEY key = 0x1234;
    const CspCall c = Run(CPGetUserKey(h, row.spec, &key));
    EXPECT_EQ(c.ok, row.key != 0) << row.container << " " << row.spec;
    if (row.key != 0) EXPECT_EQ(key, row.key) << row.container << " " << row.spec;
    else EXPECT_EQ(c.error, row.error) << row.container << " " << row.spec;
  }
  EXPECT_EQ(prompts.pinPrompts, 0);
}

TEST_F(CspKeysTest, AContextWithoutAContainerHasNoUserKeysNorPairs) {
  // Acquired before any token is there: bound to none, no container.
  const HCRYPTPROV h = Context(nullptr, CRYPT_VERIFYCONTEXT);
  StartTokens(1);
  HCRYPTKEY key = 0;
  EXPECT_EQ(Run(CPGetUserKey(h, AT_SIGNATURE, &key)).error, NTE_FAIL);
  EXPECT_EQ(Run(CPGenKey(h, AT_SIGNATURE, 0, &key)).error, NTE_BAD_KEYSET);
}

TEST_F(CspKeysTest, NullPointersAnswerInvalidParameter) {
  StartTokens(1);
  const HCRYPTPROV h = Context(test::kMainContainer);
  const Bytes blob = {PLAINTEXTKEYBLOB, 2, 0, 0, 0x01, 0x66, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  HCRYPTKEY key = 0;
  const HCRYPTKEY des = Gen(h, CALG_DES, CRYPT_EXPORTABLE);
  const HCRYPTHASH hash = HashOf(h, CALG_SHA1, Pattern(5));
  const DWORD n = static_cast<DWORD>(blob.size());
  const std::pair<const char*, std::function<BOOL()>> calls[] = {
      {"CPGenKey", [&] { return CPGenKey(h, CALG_DES, 0, nullptr); }},
      {"CPGenKey pair", [&] { return CPGenKey(h, AT_SIGNATURE, 0, nullptr); }},
      {"CPDeriveKey", [&] { return CPDeriveKey(h, CALG_DES, hash, 0, nullptr); }},
      {"CPGetUserKey", [&] { return CPGetUserKey(h, AT_SIGNATURE, nullptr); }},
      {"CPImportKey data", [&] { return CPImportKey(h, nullptr, n, 0, 0, &key); }},
      {"CPImportKey key", [&] { return CPImportKey(h, blob.data(), n, 0, 0, nullptr); }},
      {"CPExportKey length", [&] { return CPExportKey(h, des, 0, PLAINTEXTKEYBLOB, 0, nullptr, nullptr); }},
      {"CPGetKeyParam length", [&] { return CPGetKeyParam(h, des, KP_KEYLEN, nullptr, nullptr, 0); }},
      {"CPSetKeyParam data", [&] { return CPSetKeyParam(h, des, KP_IV, nullptr, 0); }},
      {"CPSetKeyParam certificate",
       [&] { return CPSetKeyParam(h, kSignaturePublicPseudoKey, KP_CERTIFICATE, nullptr, 0); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(Run(call()).error, ERROR_INVALID_PARAMETER) << name;
  }
  EXPECT_EQ(prompts.pinPrompts, 0);
}

// ---- Key pairs

// Token 2 has two free key files: a 1024-bit signature pair, then a 2048-bit one in its place.
TEST_F(CspKeysTest, GeneratedSignaturePairsReplaceTheOldOneAndSignForOpenSsl) {
  StartTokens(2);
  prompts.pinAction = test::ScriptedPrompts::Pin::kEnterPin;
  const HCRYPTPROV h = Context(test::kTokenTwoContainer);
  const CK_OBJECT_HANDLE exchangePublic = Handle(2, test::kTokenTwoContainer, kKindExchangePublic);
  ASSERT_EQ(Handle(2, test::kTokenTwoContainer, kKindSignaturePublic), 0u);
  ASSERT_EQ(Gen(h, AT_SIGNATURE, 0), kSignaturePublicPseudoKey);
  EXPECT_EQ(prompts.pinPrompts, 1);
  EXPECT_EQ(Dword(h, kSignaturePublicPseudoKey, KP_KEYLEN), 1024u);
  const CK_OBJECT_HANDLE oldPublic = Handle(2, test::kTokenTwoContainer, kKindSignaturePublic);
  const CK_OBJECT_HANDLE oldPrivate = Handle(2, test::kTokenTwoContainer, kKindSignaturePrivate);
  ASSERT_NE(oldPublic, 0u);
  ASSERT_NE(oldPrivate, 0u);

  ASSERT_EQ(Gen(h, AT_SIGNATURE, 0x08000000), kSignaturePublicPseudoKey);
  const CK_OBJECT_HANDLE newPublic = Handle(2, test::kTokenTwoContainer, kKindSignaturePublic);
  const CK_OBJECT_HANDLE newPrivate = Handle(2, test::kTokenTwoContainer, kKindSignaturePrivate);
  EXPECT_NE(newPublic, 0u);
  EXPECT_NE(newPrivate, 0u);
  EXPECT_EQ(Object(2, oldPublic), nullptr);
  EXPECT_EQ(Object(2, oldPrivate), nullptr);
  EXPECT_EQ(Handle(2, test::kTokenTwoContainer, kKindExchangePublic), exchangePublic);
  const Bytes id = Text(std::string(test::kTokenTwoContainer) + "2", true);
  EXPECT_EQ(Attribute(2, newPublic, CKA_ID), id);
  EXPECT_EQ(Attribute(2, newPrivate, CKA_ID), id);
  EXPECT_EQ(Attribute(2, newPublic, CKA_CONTAINER_NAME), Text(test::kTokenTwoContainer, true));
  EXPECT_EQ(Attribute(2, newPublic, CKA_ENCRYPT), Bytes{CK_FALSE});
  EXPECT_EQ(Dword(h, kSignaturePublicPseudoKey, KP_KEYLEN), 2048u);

  const Bytes data = Pattern(100);
  const Bytes sig = Sign(h, CALG_SHA1, data, AT_SIGNATURE);
  ASSERT_EQ(sig.size(), 256u);
  const PKey pub = KeyOfPublicBlob(Export(h, kSignaturePublicPseudoKey, 0, PUBLICKEYBLOB));
  ASSERT_NE(pub.key, nullptr);
  EXPECT_TRUE(OpenSslVerifies(pub, EVP_sha1(), data, sig));
  EXPECT_EQ(prompts.pinPrompts, 1);
}

// Token 1's key files are all in use: a new pair cannot be made before the old one goes, so the
// old one stays. Without the user nothing is tried at all.
TEST_F(CspKeysTest, GenerationRefusedKeepsTheOldPair) {
  StartTokens(1);
  const HCRYPTPROV h = Context(test::kMainContainer);
  const CK_OBJECT_HANDLE oldPrivate = Handle(1, test::kMainContainer, kKindExchangePrivate);
  const CK_OBJECT_HANDLE oldPublic = Handle(1, test::kMainContainer, kKindExchangePublic);
  struct Row {
    const char* what;
    DWORD flags;
    test::ScriptedPrompts::Pin pin;
    DWORD error;
  };
  const Row rows[] = {
      {"silent, logged out", CRYPT_SILENT, test::ScriptedPrompts::Pin::kEnterPin, SCARD_W_CARD_NOT_AUTHENTICATED},
      {"prompt cancelled", 0, test::ScriptedPrompts::Pin::kCancel, SCARD_W_CANCELLED_BY_USER},
      {"no free key file", 0, test::ScriptedPrompts::Pin::kEnterPin, SCARD_E_NO_MEMORY},
  };
  for (const Row& row : rows) {
    prompts.pinAction = row.pin;
    const HCRYPTPROV g = Context(test::kMainContainer, row.flags);
    CspCall call;
    Gen(g, AT_KEYEXCHANGE, 0, &call);
    EXPECT_EQ(call.error, row.error) << row.what;
    EXPECT_EQ(Handle(1, test::kMainContainer, kKindExchangePrivate), oldPrivate) << row.what;
    EXPECT_EQ(Handle(1, test::kMainContainer, kKindExchangePublic), oldPublic) << row.what;
  }
  const Bytes data = Pattern(30);
  EXPECT_TRUE(test::VerifyCapiSignature(test::PreparedCertificate(test::kMainContainer, true), EVP_sha1(), data,
                                        Sign(h, CALG_SHA1, data, AT_KEYEXCHANGE)));
}

TEST_F(CspKeysTest, AFailingGenerationOnTheTokenKeepsTheOldPair) {
  StartTokens(2);
  LoginUser(2);
  const HCRYPTPROV h = Context(test::kTokenTwoContainer);
  const CK_OBJECT_HANDLE oldPublic = Handle(2, test::kTokenTwoContainer, kKindExchangePublic);
  const CK_OBJECT_HANDLE oldPrivate = Handle(2, test::kTokenTwoContainer, kKindExchangePrivate);
  // The answer to the first command of the generation comes back damaged.
  Token(2).Server().InjectFault(vtoken::Fault::kCorrupt, 1);
  CspCall call;
  Gen(h, AT_KEYEXCHANGE, 0x08000000, &call);
  EXPECT_EQ(call.error, SCARD_E_NO_MEMORY);
  EXPECT_EQ(Handle(2, test::kTokenTwoContainer, kKindExchangePublic), oldPublic);
  EXPECT_EQ(Handle(2, test::kTokenTwoContainer, kKindExchangePrivate), oldPrivate);
  EXPECT_NE(Object(2, oldPrivate), nullptr);
  const Bytes data = Pattern(30);
  EXPECT_TRUE(test::VerifyCapiSignature(test::PreparedCertificate(test::kTokenTwoContainer, true), EVP_sha1(), data,
                                        Sign(h, CALG_SHA1, data, AT_KEYEXCHANGE)));
}

// ---- Session keys

TEST_F(CspKeysTest, SessionKeysOfEveryAlgorithmAndLengthWithoutATokenCommand) {
  StartTokens(1);
  const HCRYPTPROV h = Context(test::kMainContainer);
  struct Row {
    ALG_ID alg;
    DWORD flags;
    DWORD keyBits;
    ALG_ID algId;
    DWORD blockBits;
    size_t valueBytes;
  };
  const Row rows[] = {
      {CALG_DES, 0, 64, CALG_DES, 64, 8},
      {CALG_3DES, 0, 192, CALG_3DES, 64, 24},
      {CALG_RC2, 0, 40, CALG_RC2, 64, 5},
      {CALG_RC2, 0x00800000, 128, CALG_RC2, 64, 16},
      {CALG_AES_128, 0, 128, CALG_AES_128, 128, 16},
      {CALG_AES_192, 0, 192, CALG_AES_192, 128, 24},
      {CALG_AES_256, 0, 256, CALG_AES_256, 128, 32},
      {CALG_AES_128, 0x01000000, 256, CALG_AES_256, 128, 32},
      {CALG_RC4, 0, 40, CALG_RC4, 0, 5},
      {CALG_RC4, 0x00800000, 128, CALG_RC4, 0, 16},
      // The salt fills the key up to 16 bytes, with zero bytes.
      {CALG_RC4, CRYPT_CREATE_SALT, 40, CALG_RC4, 0, 16},
      {CALG_RC2, 0x00580000 | CRYPT_CREATE_SALT, 88, CALG_RC2, 64, 16},
      {CALG_SSF33, 0, 128, CALG_SSF33, 128, 16},
      {CALG_SCB2, 0, 256, CALG_SCB2, 128, 32},
  };
  const uint64_t commands = Commands();
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.alg << " " << row.flags);
    const HCRYPTKEY key = Gen(h, row.alg, row.flags | CRYPT_EXPORTABLE);
    ASSERT_NE(key, 0u);
    EXPECT_EQ(Dword(h, key, KP_KEYLEN), row.keyBits);
    EXPECT_EQ(Dword(h, key, KP_ALGID), row.algId);
    EXPECT_EQ(Dword(h, key, KP_BLOCKLEN), row.blockBits);
    EXPECT_EQ(Dword(h, key, KP_PERMISSIONS), CRYPT_ENCRYPT | CRYPT_DECRYPT);
    const Bytes value = KeyValue(h, key);
    EXPECT_EQ(value.size(), row.valueBytes);
    Bytes salt;
    if (row.alg == CALG_RC2 || row.alg == CALG_RC4) {
      ASSERT_TRUE(Param(h, key, KP_SALT, salt).ok);
      const size_t saltBytes = (row.flags & CRYPT_CREATE_SALT) ? row.valueBytes - row.keyBits / 8 : 0;
      EXPECT_EQ(salt, Bytes(saltBytes, 0));
      EXPECT_TRUE(std::all_of(value.end() - static_cast<ptrdiff_t>(saltBytes), value.end(),
                              [](uint8_t b) { return b == 0; }));
    } else {
      EXPECT_EQ(Param(h, key, KP_SALT, salt).error, NTE_BAD_KEY);
    }
  }
  // Keys are made on the host: the token is not asked.
  EXPECT_EQ(Commands(), commands);
  // A generated RC2 key leaves the context's effective bits as they were, and encrypts and
  // decrypts consistently with them.
  const HCRYPTKEY rc2 = Gen(h, CALG_RC2, 0);
  EXPECT_EQ(Dword(h, rc2, KP_EFFECTIVE_KEYLEN), 0u);
  const Bytes plain = Pattern(30);
  Bytes data = plain;
  data.resize(32);
  DWORD length = 30;
  ASSERT_TRUE(CPEncrypt(h, rc2, 0, kTrue, 0, data.data(), &length, 32));
  EXPECT_EQ(length, 32u);
  ASSERT_TRUE(CPDecrypt(h, rc2, 0, kTrue, 0, data.data(), &length));
  EXPECT_EQ(Bytes(data.begin(), data.begin() + length), plain);
  EXPECT_EQ(prompts.pinPrompts, 0);
}

TEST_F(CspKeysTest, SessionKeysRefused) {
  StartTokens(1);
  const HCRYPTPROV h = Context(test::kMainContainer);
  struct Row {
    ALG_ID alg;
    DWORD flags;
    DWORD error;
  };
  const Row rows[] = {
      {0, 0, NTE_BAD_ALGID},
      {CALG_DESX, 0, NTE_BAD_ALGID},
      {0x6605, 0, NTE_BAD_ALGID},  // the engine has no such key
      {CALG_SHA1, 0, NTE_BAD_ALGID},
      {CALG_RC2, 0x00030000, NTE_BAD_FLAGS},  // not whole bytes
      {CALG_RC2, 0x04080000, NTE_BAD_FLAGS},  // 129 bytes
      {CALG_RC4, 0x08080000, NTE_BAD_FLAGS},  // 257 bytes
      {CALG_AES_128, 0x00A00000, NTE_BAD_FLAGS},
  };
  for (const Row& row : rows) {
    CspCall call;
    EXPECT_EQ(Gen(h, row.alg, row.flags, &call), 0u);
    EXPECT_EQ(call.error, row.error) << std::hex << row.alg << " " << row.flags;
  }
  // A 32-byte RC4 key has no room for salt: the key is made, but it leaves the key map, so its
  // parameters are no longer answered (it still encrypts).
  const HCRYPTKEY rc4 = Gen(h, CALG_RC4, 0x01000000 | CRYPT_CREATE_SALT);
  ASSERT_NE(rc4, 0u);
  Bytes out;
  EXPECT_EQ(Param(h, rc4, KP_KEYLEN, out).error, NTE_BAD_KEY);
  Bytes data = Pattern(20);
  DWORD length = static_cast<DWORD>(data.size());
  EXPECT_TRUE(CPEncrypt(h, rc4, 0, kTrue, 0, data.data(), &length, length));
  EXPECT_TRUE(CPDestroyKey(h, rc4));
  // Without CRYPT_EXPORTABLE the value never leaves.
  const HCRYPTKEY fixed = Gen(h, CALG_3DES, 0);
  CspCall call;
  Export(h, fixed, 0, PLAINTEXTKEYBLOB, &call);
  EXPECT_EQ(call.error, NTE_BAD_KEY_STATE);
  Export(h, fixed, kExchangePublicPseudoKey, SIMPLEBLOB, &call);
  EXPECT_EQ(call.error, NTE_BAD_KEY_STATE);
}

// A token without the two token ciphers: neither generated nor made from bytes.
TEST_F(CspKeysTest, TokenCiphersNeedTheirMechanismOnTheToken) {
  GetLibraryContext();
  auto engine = vtoken::CardEngine::LoadState((test::PreparedDir() / "token1.state").string());
  ASSERT_TRUE(engine);
  engine->SetCipherCapabilities(false, false);
  vtoken::ServerOptions options;
  options.name = "bare";
  vtoken::VTokenServer server(std::move(engine), options);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.Plug());
  ASSERT_TRUE(WaitPresent(1));
  {
    prompts.pinAction = test::ScriptedPrompts::Pin::kEnterPin;
    const HCRYPTPROV h = Context(test::kMainContainer);
    for (ALG_ID alg : {CALG_SSF33, CALG_SCB2}) {
      CspCall call;
      EXPECT_EQ(Gen(h, alg, CRYPT_EXPORTABLE, &call), 0u);
      EXPECT_EQ(call.error, NTE_BAD_ALGID) << std::hex << alg;
      Bytes blob = {PLAINTEXTKEYBLOB, 2, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0};
      platform::StoreU32Le(blob.data() + 4, alg);
      blob.resize(28, 0x11);
      Import(h, blob, 0, &call);
      EXPECT_EQ(call.error, NTE_BAD_ALGID) << std::hex << alg;
    }
    // The other ciphers are there all the same.
    EXPECT_NE(Gen(h, CALG_AES_128, 0), 0u);
    CPReleaseContext(h, 0);
  }
  server.Unplug();
  server.Stop();
}

// ---- Derivation

// The material of a short hash value, computed here: H(0x36 block ^ value) || H(0x5C block ^ value).
Bytes Extension(const EVP_MD* md, const Bytes& value) {
  Bytes out;
  for (uint8_t pad : {0x36, 0x5C}) {
    Bytes block(64, pad);
    for (size_t i = 0; i < value.size(); ++i) block[i] ^= value[i];
    const Bytes d = Digest(md, block);
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

TEST_F(CspKeysTest, DerivedKeysEqualAnIndependentComputation) {
  StartTokens(1);
  const HCRYPTPROV h = Context(test::kMainContainer);
  struct Row {
    ALG_ID alg;
    DWORD flags;
    ALG_ID hash;
    const EVP_MD* md;
    size_t bytes;
  };
  const Row rows[] = {
      {CALG_DES, 0, CALG_SHA1, EVP_sha1(), 8},
      {CALG_3DES, 0, CALG_SHA1, EVP_sha1(), 24},  // extended: 40 bytes
      {CALG_3DES, 0, CALG_MD5, EVP_md5(), 24},    // extended: 32 bytes
      {CALG_AES_128, 0, CALG_MD5, EVP_md5(), 16},
      {CALG_AES_192, 0, CALG_MD5, EVP_md5(), 24},
      {CALG_AES_256, 0, CALG_SHA1, EVP_sha1(), 32},
      {CALG_RC2, 0, CALG_SHA1, EVP_sha1(), 5},
      {CALG_RC2, 0x00800000, CALG_MD5, EVP_md5(), 16},
      {CALG_RC4, 0, CALG_MD5, EVP_md5(), 16},
      {CALG_RC4, 0x01000000, CALG_SHA1, EVP_sha1(), 32},
      {CALG_SSF33, 0, CALG_SHA1, EVP_sha1(), 16},
      {CALG_SCB2, 0, CALG_MD5, EVP_md5(), 32},
  };
  const Bytes data = Pattern(77);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.alg << " " << row.flags << " " << row.hash);
    const HCRYPTHASH hash = HashOf(h, row.hash, data);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CPDeriveKey(h, row.alg, hash, row.flags, &key));
    const Bytes value = Digest(row.md, data);
    const Bytes material = value.size() >= row.bytes ? value : Extension(row.md, value);
    EXPECT_EQ(KeyValue(h, key), Bytes(material.begin(), material.begin() + static_cast<ptrdiff_t>(row.bytes)));
    Bytes salt;
    if (row.alg == CALG_RC2 || row.alg == CALG_RC4) {
      EXPECT_TRUE(Param(h, key, KP_SALT, salt).ok);
      EXPECT_TRUE(salt.empty());
    }
  }
  // With CRYPT_CREATE_SALT the bytes after the key become its salt (at most 11).
  HCRYPTKEY salted = 0;
  ASSERT_TRUE(CPDeriveKey(h, CALG_RC2, HashOf(h, CALG_SHA1, data), CRYPT_CREATE_SALT, &salted));
  const Bytes value = Digest(EVP_sha1(), data);
  Bytes salt;
  ASSERT_TRUE(Param(h, salted, KP_SALT, salt).ok);
  EXPECT_EQ(salt, Bytes(value.begin() + 5, value.begin() + 16));
  EXPECT_EQ(Dword(h, salted, KP_KEYLEN), 40u);
}

TEST_F(CspKeysTest, DerivationRefused) {
  StartTokens(1);
  const HCRYPTPROV h = Context(test::kMainContainer);
  const Bytes data = Pattern(9);
  struct Row {
    ALG_ID alg;
    DWORD flags;
    ALG_ID hash;
    DWORD error;
  };
  const Row rows[] = {
      {CALG_AES_128, 0, CALG_SHA_256, ERROR_MORE_DATA},  // a value above 20 bytes
      {CALG_DESX, 0, CALG_SHA1, NTE_BAD_ALGID},
      {CALG_RC2, 0x00040000, CALG_SHA1, NTE_BAD_FLAGS},
      // 48 bytes of RC4 key: more than even the extended material; its own code, not a stale one.
      {CALG_RC4, 0x01800000, CALG_SHA1, NTE_FAIL},
      {CALG_RC4, 0x01800000, CALG_MD5, NTE_FAIL},
  };
  for (const Row& row : rows) {
    // A stale code from an earlier failure must not be what the caller reads.
    CPGenKey(h, 0, 0, nullptr);
    HCRYPTKEY key = 0;
    const CspCall call = Run(CPDeriveKey(h, row.alg, HashOf(h, row.hash, data), row.flags, &key));
    EXPECT_FALSE(call.ok);
    EXPECT_EQ(call.error, row.error) << std::hex << row.alg << " " << row.hash;
  }
  HCRYPTKEY key = 0;
  EXPECT_EQ(Run(CPDeriveKey(h, CALG_DES, 0x4242, 0, &key)).error, NTE_BAD_UID);
}

// ---- Blobs

// Token 2 has two free key files: a 1024-bit signature pair comes into one container, a 2048-bit
// exchange pair replaces the one of another; each signs for OpenSSL with the imported key.
TEST_F(CspKeysTest, PrivateKeyBlobsOfOpenSslKeysImportAndSign) {
  StartTokens(2);
  prompts.pinAction = test::ScriptedPrompts::Pin::kEnterPin;
  struct Row {
    const char* container;
    unsigned bits;
    ALG_ID alg;
    DWORD keySpec;
  };
  const Row rows[] = {
      {test::kTokenTwoContainer, 1024, CALG_RSA_SIGN, AT_SIGNATURE},
      {test::kBigContainer, 2048, CALG_RSA_KEYX, AT_KEYEXCHANGE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.container);
    const HCRYPTPROV h = Context(row.container);
    const bool exchange = row.alg == CALG_RSA_KEYX;
    const int privateKind = exchange ? kKindExchangePrivate : kKindSignaturePrivate;
    const CK_OBJECT_HANDLE oldPrivate = Handle(2, row.container, privateKind);
    const PKey k(EVP_RSA_gen(row.bits));
    ASSERT_EQ(Import(h, PrivateBlobOf(k, row.alg)), exchange ? kExchangePublicPseudoKey : kSignaturePublicPseudoKey);
    const CK_OBJECT_HANDLE newPrivate = Handle(2, row.container, privateKind);
    EXPECT_NE(newPrivate, 0u);
    EXPECT_NE(newPrivate, oldPrivate);
    if (oldPrivate != 0) {
      EXPECT_EQ(Object(2, oldPrivate), nullptr);
    }
    const CK_OBJECT_HANDLE newPublic = Handle(2, row.container, exchange ? kKindExchangePublic : kKindSignaturePublic);
    EXPECT_EQ(Attribute(2, newPublic, CKA_MODULUS), test::BnBytes(k.key, OSSL_PKEY_PARAM_RSA_N));
    EXPECT_EQ(Attribute(2, newPublic, CKA_LABEL), Text("nolabel", false));
    EXPECT_EQ(Attribute(2, newPrivate, CKA_ID), Text(std::string(row.container) + (exchange ? "1" : "2"), true));
    const Bytes data = Pattern(64);
    EXPECT_TRUE(OpenSslVerifies(k, EVP_md5(), data, Sign(h, CALG_MD5, data, row.keySpec)));
    EXPECT_EQ(Dword(h, exchange ? kExchangePublicPseudoKey : kSignaturePublicPseudoKey, KP_KEYLEN), row.bits);
  }
}

// A private-key blob may come encrypted (behind its header) with a session key; the caller's
// encrypted bytes stay as they were. A token without a free key file keeps its pair.
TEST_F(CspKeysTest, EncryptedPrivateKeyBlobsAndAFullToken) {
  StartTokens(2);
  prompts.pinAction = test::ScriptedPrompts::Pin::kEnterPin;
  const PKey k(EVP_RSA_gen(1024));
  const Bytes blob = PrivateBlobOf(k, CALG_RSA_SIGN);
  {
    const HCRYPTPROV h = Context(test::kTokenTwoContainer);
    const HCRYPTKEY rc4 = Gen(h, CALG_RC4, 0x00800000);
    Bytes encrypted = blob;
    DWORD length = static_cast<DWORD>(encrypted.size() - 8);
    ASSERT_TRUE(CPEncrypt(h, rc4, 0, kFalse, 0, encrypted.data() + 8, &length, length));
    ASSERT_NE(encrypted, blob);
    EXPECT_EQ(Import(h, encrypted, rc4), kSignaturePublicPseudoKey);
    const Bytes data = Pattern(10);
    EXPECT_TRUE(OpenSslVerifies(k, EVP_sha1(), data, Sign(h, CALG_SHA1, data, AT_SIGNATURE)));
    // A key that is not a cipher key cannot decrypt the blob.
    CspCall call;
    Import(h, encrypted, kExchangePublicPseudoKey + 1, &call);
    EXPECT_EQ(call.error, NTE_BAD_DATA);
  }
  const HCRYPTPROV full = Context(test::kMainContainer);
  const CK_OBJECT_HANDLE old = Handle(1, test::kMainContainer, kKindSignaturePrivate);
  CspCall call;
  Import(full, blob, 0, &call);
  EXPECT_EQ(call.error, NTE_NO_MEMORY);
  EXPECT_EQ(Handle(1, test::kMainContainer, kKindSignaturePrivate), old);
  const Bytes data = Pattern(10);
  EXPECT_TRUE(test::VerifyCapiSignature(test::PreparedCertificate(test::kMainContainer, false), EVP_sha1(), data,
                                        Sign(full, CALG_SHA1, data, AT_SIGNATURE)));
}

// A context bound to a token by the import itself has no container for the keys.
TEST_F(CspKeysTest, APrivateKeyBlobNeedsAContainer) {
  const HCRYPTPROV h = Context(nullptr, CRYPT_VERIFYCONTEXT);
  StartTokens(1);
  LoginUser();
  CSlot* slot = SlotOf(1);
  const size_t objects = slot->ObjectCount();
  const PKey k(EVP_RSA_gen(1024));
  CspCall call;
  Import(h, PrivateBlobOf(k, CALG_RSA_KEYX), 0, &call);
  EXPECT_EQ(call.error, NTE_BAD_KEYSET);
  EXPECT_EQ(slot->ObjectCount(), objects);
  // A public key needs none.
  const HCRYPTKEY pub = Import(h, PublicBlobOf(k, CALG_RSA_KEYX));
  EXPECT_NE(pub, 0u);
  EXPECT_EQ(Dword(h, pub, KP_KEYLEN), 1024u);
}

TEST_F(CspKeysTest, PublicKeyBlobsOfThePairsMatchTheirCertificates) {
  StartTokens(2);
  struct Row {
    const char* container;
    int token;
    HCRYPTKEY pair;
    DWORD size;
  };
  const Row rows[] = {
      {test::kMainContainer, 1, kExchangePublicPseudoKey, 148},
      {test::kMainContainer, 1, kSignaturePublicPseudoKey, 148},
      {test::kBigContainer, 2, kExchangePublicPseudoKey, 276},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.container) + (row.pair == kExchangePublicPseudoKey ? " exchange" : " signature"));
    const HCRYPTPROV h = Context(row.container);
    const uint64_t commands = Commands(row.token);
    DWORD length = 0;
    ASSERT_TRUE(CPExportKey(h, row.pair, 0, PUBLICKEYBLOB, 0, nullptr, &length));
    EXPECT_EQ(length, row.size);
    const Bytes blob = Export(h, row.pair, 0, PUBLICKEYBLOB);
    EXPECT_EQ(Commands(row.token), commands);
    ASSERT_EQ(blob.size(), row.size);
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 8), (Bytes{PUBLICKEYBLOB, 2, 0, 0, 0x00, 0xA4, 0, 0}));
    const Bytes der = test::PreparedCertificate(row.container, row.pair == kExchangePublicPseudoKey);
    const unsigned char* p = der.data();
    Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    PKey certKey(X509_get_pubkey(cert.x509));
    const PKey fromBlob = KeyOfPublicBlob(blob);
    ASSERT_NE(fromBlob.key, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(certKey.key, fromBlob.key), 1);
    // A short buffer gets the size and nothing else.
    Bytes small(row.size - 1, 0xEE);
    length = static_cast<DWORD>(small.size());
    EXPECT_EQ(Run(CPExportKey(h, row.pair, 0, PUBLICKEYBLOB, 0, small.data(), &length)).error, ERROR_MORE_DATA);
    EXPECT_EQ(length, row.size);
    EXPECT_EQ(small, Bytes(row.size - 1, 0xEE));
  }
  // A pair without its public key has no blob, though the size query answers.
  const HCRYPTPROV h = Context(test::kSignatureOnlyContainer);
  DWORD length = 0;
  ASSERT_TRUE(CPExportKey(h, kExchangePublicPseudoKey, 0, PUBLICKEYBLOB, 0, nullptr, &length));
  EXPECT_EQ(length, 148u);
  Bytes out(148, 0xEE);
  EXPECT_EQ(Run(CPExportKey(h, kExchangePublicPseudoKey, 0, PUBLICKEYBLOB, 0, out.data(), &length)).error, NTE_BAD_KEY);
  EXPECT_EQ(out, Bytes(148, 0xEE));
  // The other refusals of the public-key blob.
  struct Refusal {
    HCRYPTKEY key, pub;
    DWORD flags, error;
  };
  const HCRYPTKEY session = Gen(h, CALG_RC4, CRYPT_EXPORTABLE);
  for (const Refusal& r : {Refusal{kSignaturePublicPseudoKey, kExchangePublicPseudoKey, 0, NTE_BAD_KEY},
                           Refusal{kSignaturePublicPseudoKey, 0, 1, NTE_BAD_FLAGS},
                           Refusal{session, 0, 0, NTE_BAD_KEY}}) {
    EXPECT_EQ(Run(CPExportKey(h, r.key, r.pub, PUBLICKEYBLOB, r.flags, nullptr, &length)).error, r.error);
  }
  EXPECT_EQ(Run(CPExportKey(h, session, 0, OPAQUEKEYBLOB, 0, nullptr, &length)).error, NTE_BAD_TYPE);
  EXPECT_EQ(Run(CPExportKey(h, session, kSignaturePublicPseudoKey, PLAINTEXTKEYBLOB, 0, nullptr, &length)).error,
            NTE_BAD_FLAGS);
  EXPECT_EQ(Run(CPExportKey(h, session, 0, SIMPLEBLOB, 0, nullptr, &length)).error, NTE_BAD_KEY);
  EXPECT_EQ(Run(CPExportKey(h, session, kSignaturePublicPseudoKey, SIMPLEBLOB, 1, nullptr, &length)).error,
            NTE_BAD_FLAGS);
  EXPECT_EQ(prompts.pinPrompts, 0);
}

TEST_F(CspKeysTest, PublicKeyBlobsFromOpenSslVerifyItsSignatures) {
  StartTokens(1);
  const HCRYPTPROV h = Context(nullptr, CRYPT_VERIFYCONTEXT);
  const PKey k(EVP_RSA_gen(1024));
  const HCRYPTKEY pub = Import(h, PublicBlobOf(k, CALG_RSA_SIGN));
  ASSERT_NE(pub, 0u);
  EXPECT_EQ(Dword(h, pub, KP_KEYLEN), 1024u);
  const Bytes data = Pattern(50);
  const Bytes sig = Reversed(OpenSslSign(k, EVP_sha1(), data));
  const HCRYPTHASH hash = HashOf(h, CALG_SHA1, data);
  EXPECT_TRUE(CPVerifySignature(h, hash, sig.data(), static_cast<DWORD>(sig.size()), pub, nullptr, 0));
  Bytes flipped = sig;
  flipped[3] ^= 0x10;
  EXPECT_EQ(Run(CPVerifySignature(h, HashOf(h, CALG_SHA1, data), flipped.data(), static_cast<DWORD>(flipped.size()),
                                  pub, nullptr, 0))
                .error,
            NTE_BAD_SIGNATURE);
  EXPECT_TRUE(CPDestroyKey(h, pub));
  EXPECT_EQ(Object(1, pub), nullptr);
}

TEST_F(CspKeysTest, SimpleBlobsWrapSessionKeysForTheExchangePairAndForOpenSsl) {
  StartTokens(1);
  prompts.pinAction = test::ScriptedPrompts::Pin::kEnterPin;
  const HCRYPTPROV h = Context(test::kMainContainer);
  for (ALG_ID alg : {CALG_3DES, CALG_AES_256, CALG_RC2}) {
    SCOPED_TRACE(alg);
    const HCRYPTKEY key = Gen(h, alg, CRYPT_EXPORTABLE);
    DWORD length = 0;
    ASSERT_TRUE(CPExportKey(h, key, kExchangePublicPseudoKey, SIMPLEBLOB, 0, nullptr, &length));
    EXPECT_EQ(length, 140u);
    const Bytes blob = Export(h, key, kExchangePublicPseudoKey, SIMPLEBLOB);
    ASSERT_EQ(blob.size(), 140u);
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 12),
              (Bytes{SIMPLEBLOB, 2, 0, 0, static_cast<uint8_t>(alg), static_cast<uint8_t>(alg >> 8), 0, 0, 0x00, 0xA4,
                     0, 0}));
    const HCRYPTKEY back = Import(h, blob);
    ASSERT_NE(back, 0u);
    EXPECT_EQ(KeyValue(h, back), KeyValue(h, key));
    EXPECT_EQ(Dword(h, back, KP_ALGID), alg);
    // Both keys encrypt alike.
    Bytes a = Pattern(40), b = Pattern(40);
    a.resize(64);
    b.resize(64);
    DWORD la = 40, lb = 40;
    ASSERT_TRUE(CPEncrypt(h, key, 0, kTrue, 0, a.data(), &la, 64));
    ASSERT_TRUE(CPEncrypt(h, back, 0, kTrue, 0, b.data(), &lb, 64));
    EXPECT_EQ(Bytes(a.begin(), a.begin() + la), Bytes(b.begin(), b.begin() + lb));
  }
  // To a public key of OpenSSL's: OpenSSL opens the (reversed) block.
  const PKey k(EVP_RSA_gen(1024));
  const HCRYPTKEY pub = Import(h, PublicBlobOf(k, CALG_RSA_KEYX));
  const HCRYPTKEY key = Gen(h, CALG_AES_128, CRYPT_EXPORTABLE);
  const Bytes blob = Export(h, key, pub, SIMPLEBLOB);
  ASSERT_EQ(blob.size(), 140u);
  EXPECT_EQ(OpenSslDecrypt(k, Reversed(Bytes(blob.begin() + 12, blob.end()))), KeyValue(h, key));
  // A key longer than one RSA block fails at the export, after the size query.
  const HCRYPTKEY rc4 = Gen(h, CALG_RC4, 0x08000000 | CRYPT_EXPORTABLE);
  DWORD length = 0;
  ASSERT_TRUE(CPExportKey(h, rc4, pub, SIMPLEBLOB, 0, nullptr, &length));
  EXPECT_EQ(length, 3u * 128 + 12);
  Bytes out(length, 0xEE);
  EXPECT_EQ(Run(CPExportKey(h, rc4, pub, SIMPLEBLOB, 0, out.data(), &length)).error, NTE_FAIL);
  EXPECT_EQ(out, Bytes(3 * 128 + 12, 0xEE));
  // A blob the exchange key cannot open.
  Bytes bad = Export(h, key, kExchangePublicPseudoKey, SIMPLEBLOB);
  bad[20] ^= 0x01;
  CspCall call;
  Import(h, bad, 0, &call);
  EXPECT_FALSE(call.ok);
}

// Without an exchange pair a simple blob has no key to open it: the signature pair serves only
// with the setting on (the library's default without a settings file), and the prepared
// signature key may not decrypt, so the token refuses it.
struct SimpleBlobRow {
  bool setting;
  DWORD error;
};

void PrintTo(const SimpleBlobRow& row, std::ostream* os) { *os << (row.setting ? "setting on" : "setting off"); }

class CspSimpleBlobKeysetTest : public CspKeysTest, public ::testing::WithParamInterface<SimpleBlobRow> {};

TEST_P(CspSimpleBlobKeysetTest, NeedsAnExchangePrivateKey) {
  if (!GetParam().setting) {
    const auto install = root_.path() / "install";
    test::SetInstallPath(install);
    test::WriteFile(install / "r7kcfg.ini", test::EncipherSettings("[Others]\r\nslot_count_limit=-1\r\n"
                                                                   "[Applications]\r\nkey_extension_sig=0\r\n"));
  }
  StartTokens(1);
  ASSERT_EQ(GetLibraryContext().KeyExtensionSigEnabled(), GetParam().setting);
  LoginUser();
  const HCRYPTPROV main = Context(test::kMainContainer);
  const HCRYPTKEY key = Gen(main, CALG_DES, CRYPT_EXPORTABLE);
  const Bytes blob = Export(main, key, kExchangePublicPseudoKey, SIMPLEBLOB);
  const HCRYPTPROV h = Context(test::kSignatureOnlyContainer);
  CspCall call;
  Import(h, blob, 0, &call);
  EXPECT_EQ(call.error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Setting, CspSimpleBlobKeysetTest,
                         ::testing::Values(SimpleBlobRow{false, NTE_BAD_KEYSET}, SimpleBlobRow{true, NTE_BAD_KEY}),
                         [](const auto& info) { return std::string(info.param.setting ? "On" : "Off"); });

TEST_F(CspKeysTest, PlainTextBlobsRoundTrip) {
  StartTokens(1);
  LoginUser();
  const HCRYPTPROV h = Context(test::kMainContainer);
  for (ALG_ID alg : {CALG_DES, CALG_3DES, CALG_RC2, CALG_RC4, CALG_AES_128, CALG_AES_192, CALG_AES_256, CALG_SSF33,
                     CALG_SCB2}) {
    SCOPED_TRACE(alg);
    const HCRYPTKEY key = Gen(h, alg, CRYPT_EXPORTABLE);
    const Bytes blob = Export(h, key, 0, PLAINTEXTKEYBLOB);
    ASSERT_GE(blob.size(), 12u);
    EXPECT_EQ(platform::ByteReader::LoadU32Le(blob.data() + 4), alg);
    EXPECT_EQ(platform::ByteReader::LoadU32Le(blob.data() + 8), blob.size() - 12);
    const HCRYPTKEY back = Import(h, blob);
    ASSERT_NE(back, 0u);
    EXPECT_EQ(Export(h, back, 0, PLAINTEXTKEYBLOB), blob);
    EXPECT_EQ(Dword(h, back, KP_KEYLEN), Dword(h, key, KP_KEYLEN));
  }
  // A key made from bytes sets the context's RC2 effective bits to its length.
  Bytes rc2 = {PLAINTEXTKEYBLOB, 2, 0, 0, 0x02, 0x66, 0, 0, 7, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7};
  const HCRYPTKEY key = Import(h, rc2);
  EXPECT_EQ(Dword(h, key, KP_EFFECTIVE_KEYLEN), 56u);
}

// A key made from bytes is an object of the user's: its import logs the user in first.
TEST_F(CspKeysTest, KeysFromBytesNeedTheUser) {
  StartTokens(1);
  const Bytes blob = {PLAINTEXTKEYBLOB, 2, 0, 0, 0x01, 0x66, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  const HCRYPTPROV silent = Context(test::kMainContainer, CRYPT_SILENT);
  CspCall call;
  Import(silent, blob, 0, &call);
  EXPECT_EQ(call.error, SCARD_W_CARD_NOT_AUTHENTICATED);
  prompts.pinAction = test::ScriptedPrompts::Pin::kEnterPin;
  const HCRYPTPROV h = Context(test::kMainContainer);
  const HCRYPTKEY key = Import(h, blob);
  EXPECT_NE(key, 0u);
  EXPECT_EQ(prompts.pinPrompts, 1);
  EXPECT_EQ(KeyValue(h, key), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(CspKeysTest, MalformedBlobsAreRefusedAndChangeNothing) {
  StartTokens(1);
  LoginUser();
  const HCRYPTPROV h = Context(test::kSecondContainer);
  const PKey k(EVP_RSA_gen(1024));
  const Bytes priv = PrivateBlobOf(k, CALG_RSA_KEYX);
  const Bytes pub = PublicBlobOf(k, CALG_RSA_KEYX);
  const Bytes plain = {PLAINTEXTKEYBLOB, 2, 0, 0, 0x01, 0x66, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  auto with = [](Bytes b, size_t at, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<ptrdiff_t>(at));
    return b;
  };
  auto cut = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.end() - static_cast<ptrdiff_t>(n)); };
  struct Row {
    const char* what;
    Bytes blob;
    DWORD error;
  };
  const Row rows[] = {
      {"short header", Bytes(plain.begin(), plain.begin() + 7), NTE_BAD_DATA},
      {"version 3", with(plain, 1, {3}), NTE_BAD_VER},
      {"reserved", with(plain, 3, {1}), NTE_BAD_VER},
      {"type 9", with(plain, 0, {OPAQUEKEYBLOB}), NTE_BAD_TYPE},
      {"type 10", with(plain, 0, {PUBLICKEYBLOBEX}), NTE_BAD_TYPE},
      {"private wrong magic", with(priv, 8, {'R', 'S', 'A', '1'}), NTE_BAD_DATA},
      {"private odd bitlen", with(priv, 12, {0x08, 0x04}), NTE_BAD_DATA},
      {"private one byte short", cut(priv, 1), NTE_BAD_DATA},
      {"private DES algorithm", with(priv, 4, {0x01, 0x66}), NTE_BAD_ALGID},
      {"public wrong magic", with(pub, 8, {'R', 'S', 'A', '2'}), NTE_BAD_DATA},
      {"public one byte short", cut(pub, 1), NTE_BAD_DATA},
      {"plain one byte short", cut(plain, 1), NTE_BAD_DATA},
      {"plain length beyond the blob", with(plain, 8, {0xFF, 0xFF, 0xFF, 0x7F}), NTE_BAD_DATA},
      {"plain DES of 7 bytes", with(cut(plain, 1), 8, {7}), NTE_BAD_DATA},
      {"plain AES of 20 bytes", with(with(plain, 4, {0x0E}), 8, {0}), NTE_BAD_DATA},
      {"plain unknown algorithm", with(plain, 4, {0x04}), NTE_BAD_ALGID},
      {"simple without a key", Bytes{SIMPLEBLOB, 2, 0, 0, 0x01, 0x66, 0, 0, 0x00, 0xA4, 0, 0}, NTE_BAD_DATA},
  };
  CSlot* slot = SlotOf(1);
  const size_t objects = slot->ObjectCount();
  const CK_OBJECT_HANDLE exchange = Handle(1, test::kSecondContainer, kKindExchangePrivate);
  for (const Row& row : rows) {
    CspCall call;
    EXPECT_EQ(Import(h, row.blob, 0, &call), 0u) << row.what;
    EXPECT_EQ(call.error, row.error) << row.what;
  }
  EXPECT_EQ(slot->ObjectCount(), objects);
  EXPECT_EQ(Handle(1, test::kSecondContainer, kKindExchangePrivate), exchange);
}

// ---- Key parameters

TEST_F(CspKeysTest, SessionKeyParametersSetAndReadBack) {
  StartTokens(1);
  const HCRYPTPROV h = Context(test::kMainContainer);
  const HCRYPTKEY des = Gen(h, CALG_DES, 0), aes = Gen(h, CALG_AES_128, 0), rc2 = Gen(h, CALG_RC2, 0),
                  rc4 = Gen(h, CALG_RC4, 0), scb = Gen(h, CALG_SCB2, 0);
  const Bytes iv = Pattern(16, 9);
  struct IvRow {
    HCRYPTKEY key;
    size_t length;  // 0: refused
  };
  for (const IvRow& row : {IvRow{des, 8}, IvRow{aes, 16}, IvRow{rc2, 8}, IvRow{scb, 16}, IvRow{rc4, 0}}) {
    Bytes out;
    ASSERT_TRUE(Param(h, row.key, KP_IV, out).ok || row.length == 0);
    if (row.length == 0) {
      EXPECT_EQ(Run(CPSetKeyParam(h, row.key, KP_IV, iv.data(), 0)).error, NTE_BAD_KEY);
      EXPECT_EQ(Param(h, row.key, KP_IV, out).error, NTE_BAD_ALGID);
      continue;
    }
    EXPECT_EQ(out, Bytes(row.length, 0));  // zero at creation
    ASSERT_TRUE(CPSetKeyParam(h, row.key, KP_IV, iv.data(), 0));
    ASSERT_TRUE(Param(h, row.key, KP_IV, out).ok);
    EXPECT_EQ(out, Bytes(iv.begin(), iv.begin() + static_cast<ptrdiff_t>(row.length)));
  }

  // Padding: PKCS#5 only.
  EXPECT_TRUE(SetDword(h, des, KP_PADDING, PKCS5_PADDING).ok);
  EXPECT_EQ(SetDword(h, des, KP_PADDING, RANDOM_PADDING).error, NTE_BAD_DATA);
  // The mode is the context's: set on one key, read back on another; a stream has none.
  EXPECT_EQ(Dword(h, aes, KP_MODE), CRYPT_MODE_CBC);
  EXPECT_TRUE(SetDword(h, des, KP_MODE, CRYPT_MODE_ECB).ok);
  EXPECT_EQ(Dword(h, aes, KP_MODE), CRYPT_MODE_ECB);
  EXPECT_EQ(Dword(h, des, KP_MODE), CRYPT_MODE_ECB);
  Bytes out;
  EXPECT_EQ(Param(h, rc4, KP_MODE, out).error, NTE_BAD_ALGID);
  EXPECT_TRUE(SetDword(h, aes, KP_MODE, CRYPT_MODE_CBC).ok);
  EXPECT_EQ(Dword(h, des, KP_MODE), CRYPT_MODE_CBC);
  EXPECT_TRUE(SetDword(h, aes, KP_MODE_BITS, 8).ok);
  // Effective bits: RC2 only.
  EXPECT_TRUE(SetDword(h, rc2, KP_EFFECTIVE_KEYLEN, 64).ok);
  EXPECT_EQ(Dword(h, rc2, KP_EFFECTIVE_KEYLEN), 64u);
  EXPECT_EQ(SetDword(h, aes, KP_EFFECTIVE_KEYLEN, 64).error, NTE_BAD_FLAGS);
  EXPECT_EQ(Param(h, aes, KP_EFFECTIVE_KEYLEN, out).error, NTE_BAD_FLAGS);
  // The 32-byte token cipher's key answers the ALG_ID it was made from.
  EXPECT_EQ(Dword(h, scb, KP_ALGID), CALG_SCB2);
  EXPECT_EQ(Dword(h, scb, KP_KEYLEN), 256u);
  // Unknown parameters and keys.
  EXPECT_EQ(Param(h, aes, KP_P, out).error, NTE_BAD_TYPE);
  EXPECT_EQ(SetDword(h, aes, KP_P, 1).error, NTE_BAD_TYPE);
  EXPECT_EQ(SetDword(h, aes, KP_CERTIFICATE, 1).error, NTE_BAD_KEY);
  EXPECT_EQ(Param(h, 0x7777, KP_KEYLEN, out).error, NTE_BAD_KEY);
  EXPECT_EQ(SetDword(h, 0x7777, KP_MODE, 1).error, NTE_BAD_UID);
  // The 4-byte answers: a short buffer gets the length and 234.
  uint8_t small[3];
  DWORD length = sizeof small;
  EXPECT_EQ(Run(CPGetKeyParam(h, aes, KP_KEYLEN, small, &length, 0)).error, ERROR_MORE_DATA);
  EXPECT_EQ(length, 4u);
}

TEST_F(CspKeysTest, SaltsOfRc2AndRc4Keys) {
  StartTokens(1);
  const HCRYPTPROV h = Context(test::kMainContainer);
  const HCRYPTKEY rc2 = Gen(h, CALG_RC2, CRYPT_EXPORTABLE);  // 5 bytes
  const Bytes salt = Pattern(16, 0x40);
  // KP_SALT fills the key up to 16 bytes (11 salt bytes here); the value carries key and salt.
  ASSERT_TRUE(CPSetKeyParam(h, rc2, KP_SALT, salt.data(), 0));
  Bytes out;
  ASSERT_TRUE(Param(h, rc2, KP_SALT, out).ok);
  EXPECT_EQ(out, Bytes(salt.begin(), salt.begin() + 11));
  EXPECT_EQ(Dword(h, rc2, KP_KEYLEN), 40u);
  const Bytes value = KeyValue(h, rc2);
  ASSERT_EQ(value.size(), 16u);
  EXPECT_EQ(Bytes(value.begin() + 5, value.end()), out);

  // KP_SALT_EX takes any salt within the limits (11 bytes, 16 with the key); beyond them nothing
  // changes.
  auto saltEx = [&](HCRYPTKEY key, const Bytes& s) {
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(s.size()), const_cast<BYTE*>(s.data())};
    return Run(CPSetKeyParam(h, key, KP_SALT_EX, reinterpret_cast<const BYTE*>(&blob), 0));
  };
  EXPECT_TRUE(saltEx(rc2, Bytes{1, 2, 3}).ok);
  ASSERT_TRUE(Param(h, rc2, KP_SALT, out).ok);
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
  Bytes expected(value.begin(), value.begin() + 5);
  expected.insert(expected.end(), {1, 2, 3});
  EXPECT_EQ(KeyValue(h, rc2), expected);
  const HCRYPTKEY rc4 = Gen(h, CALG_RC4, 0x00600000 | CRYPT_EXPORTABLE);  // 12 bytes
  struct Row {
    HCRYPTKEY key;
    size_t salt;
    DWORD error;  // 0: accepted
  };
  for (const Row& row : {Row{rc2, 12, NTE_BAD_DATA}, Row{rc2, 11, 0}, Row{rc4, 5, NTE_BAD_DATA}, Row{rc4, 4, 0},
                         Row{rc4, 0, 0}}) {
    const Bytes before = KeyValue(h, row.key);
    const CspCall call = saltEx(row.key, Pattern(row.salt, 0x70));
    EXPECT_EQ(call.ok, row.error == 0) << row.salt;
    ASSERT_TRUE(Param(h, row.key, KP_SALT, out).ok);
    if (row.error != 0) {
      EXPECT_EQ(call.error, row.error) << row.salt;
      EXPECT_EQ(KeyValue(h, row.key), before) << row.salt;
    } else {
      EXPECT_EQ(out, Pattern(row.salt, 0x70)) << row.salt;
    }
  }
  EXPECT_EQ(Dword(h, rc4, KP_KEYLEN), 96u);
  // Salt is for RC2 and RC4 only.
  const HCRYPTKEY aes = Gen(h, CALG_AES_128, 0);
  EXPECT_EQ(Run(CPSetKeyParam(h, aes, KP_SALT, salt.data(), 0)).error, NTE_BAD_KEY);
  EXPECT_EQ(saltEx(aes, Bytes{1}).error, NTE_BAD_KEY);
}

TEST_F(CspKeysTest, PseudoHandleParameters) {
  StartTokens(2);
  struct Row {
    const char* container;
    HCRYPTKEY key;
    ALG_ID alg;
    DWORD bits;
    bool certificate;
  };
  const Row rows[] = {
      {test::kMainContainer, kExchangePublicPseudoKey, CALG_RSA_KEYX, 1024, true},
      {test::kMainContainer, kSignaturePublicPseudoKey, CALG_RSA_SIGN, 1024, true},
      {test::kBigContainer, kExchangePublicPseudoKey, CALG_RSA_KEYX, 2048, true},
      {test::kSignatureOnlyContainer, kExchangePublicPseudoKey, CALG_RSA_KEYX, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.container);
    const HCRYPTPROV h = Context(row.container);
    EXPECT_EQ(Dword(h, row.key, KP_ALGID), row.alg);
    EXPECT_EQ(Dword(h, row.key, KP_PERMISSIONS), CRYPT_ENCRYPT | CRYPT_DECRYPT);
    Bytes out;
    if (row.bits != 0) {
      EXPECT_EQ(Dword(h, row.key, KP_KEYLEN), row.bits);
      EXPECT_EQ(Dword(h, row.key, KP_BLOCKLEN), row.bits);
    } else {
      EXPECT_EQ(Param(h, row.key, KP_KEYLEN, out).error, NTE_BAD_KEY);
    }
    const CspCall call = Param(h, row.key, KP_CERTIFICATE, out);
    EXPECT_EQ(call.ok, row.certificate);
    if (row.certificate) EXPECT_EQ(out, test::PreparedCertificate(row.container, row.key == kExchangePublicPseudoKey));
    else EXPECT_EQ(call.error, NTE_BAD_TYPE);
    EXPECT_EQ(Param(h, row.key, KP_IV, out).error, NTE_BAD_TYPE);
    EXPECT_EQ(Run(CPSetKeyParam(h, row.key, KP_IV, Pattern(16).data(), 0)).error, NTE_BAD_KEY);
  }
  EXPECT_EQ(prompts.pinPrompts, 0);
}

// ---- Certificates

class CspCertificateTest : public CspKeysTest {
 protected:
  // Token 2's container gets a signature pair of its own (with its CKA_ID), for which the CA issues.
  void SetUp() override {
    StartTokens(2);
    LoginUser(2);
    h = Context(test::kTokenTwoContainer);
    ASSERT_EQ(Gen(h, AT_SIGNATURE, 0), kSignaturePublicPseudoKey);
    pairKey = KeyOfPublicBlob(Export(h, kSignaturePublicPseudoKey, 0, PUBLICKEYBLOB));
    ASSERT_NE(pairKey.key, nullptr);
  }
  CspCall SetCertificate(HCRYPTKEY key, const Bytes& der) {
    return Run(CPSetKeyParam(h, key, KP_CERTIFICATE, der.data(), 0));
  }
  Ca ca;
  HCRYPTPROV h = 0;
  PKey pairKey;
};

TEST_F(CspCertificateTest, AGoodCertificateJoinsThePairWithItsLabel) {
  // A serial number with its high bit set is stored as a positive INTEGER.
  const Bytes serial = {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  const Bytes der = ca.Issue(pairKey.key, "Alice", serial).Der();
  const Bytes before = der;
  ASSERT_TRUE(SetCertificate(kSignaturePublicPseudoKey, der).ok);
  EXPECT_EQ(der, before);
  Bytes out;
  ASSERT_TRUE(Param(h, kSignaturePublicPseudoKey, KP_CERTIFICATE, out).ok);
  EXPECT_EQ(out, der);
  const CK_OBJECT_HANDLE cert = Handle(2, test::kTokenTwoContainer, kKindSignatureCertificate);
  const CK_OBJECT_HANDLE pub = Handle(2, test::kTokenTwoContainer, kKindSignaturePublic);
  const CK_OBJECT_HANDLE priv = Handle(2, test::kTokenTwoContainer, kKindSignaturePrivate);
  const Bytes label = Text("Alice's Throwaway CA ID", false);
  EXPECT_EQ(Attribute(2, cert, CKA_LABEL), label);
  EXPECT_EQ(Attribute(2, pub, CKA_LABEL), label);
  EXPECT_EQ(Attribute(2, priv, CKA_LABEL), label);
  EXPECT_EQ(Attribute(2, cert, CKA_ID), Attribute(2, pub, CKA_ID));
  EXPECT_EQ(Attribute(2, cert, CKA_ID), Text(std::string(test::kTokenTwoContainer) + "2", true));
  EXPECT_EQ(Attribute(2, cert, CKA_SERIAL_NUMBER),
            (Bytes{0x02, 0x0A, 0x00, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
  EXPECT_EQ(Attribute(2, cert, CKA_VALUE), der);
  // A second certificate replaces the first.
  const Bytes next = ca.Issue(pairKey.key, "Alice", {0x05}).Der();
  ASSERT_TRUE(SetCertificate(kSignaturePublicPseudoKey, next).ok);
  const CK_OBJECT_HANDLE replaced = Handle(2, test::kTokenTwoContainer, kKindSignatureCertificate);
  EXPECT_NE(replaced, cert);
  EXPECT_EQ(Object(2, cert), nullptr);
  EXPECT_EQ(Attribute(2, replaced, CKA_VALUE), next);
}

TEST_F(CspCertificateTest, CertificatesRefused) {
  const PKey other(EVP_RSA_gen(1024));
  Bytes huge = {0x30, 0x83, 0x01, 0x00, 0x00};     // claims 65536 bytes of content
  Bytes longLength = {0x30, 0x85, 0, 0, 0, 0, 1};  // five length bytes
  Bytes notDer = {0x04, 0x02, 0x01, 0x02};
  Bytes cut = ca.Issue(pairKey.key, "Alice", {1}).Der();
  cut[3] ^= 0x40;  // the header claims more than the certificate holds
  struct Row {
    const char* what;
    HCRYPTKEY key;
    Bytes der;
    DWORD error;
  };
  const Row rows[] = {
      {"self-signed (checked first)", kSignaturePublicPseudoKey, SelfSigned(other).Der(), NTE_FAIL},
      {"another key's", kSignaturePublicPseudoKey, ca.Issue(other.key, "Bob", {2}).Der(), NTE_BAD_KEY},
      {"the other pair's", kExchangePublicPseudoKey, ca.Issue(pairKey.key, "Alice", {3}).Der(), NTE_BAD_KEY},
      {"empty subject", kSignaturePublicPseudoKey, ca.Issue(pairKey.key, "", {4}).Der(), CERT_E_INVALID_NAME},
      {"above 65535 bytes", kSignaturePublicPseudoKey, huge, NTE_FAIL},
      {"five length bytes", kSignaturePublicPseudoKey, longLength, NTE_FAIL},
      {"not a sequence", kSignaturePublicPseudoKey, notDer, NTE_FAIL},
  };
  const CK_OBJECT_HANDLE before = Handle(2, test::kTokenTwoContainer, kKindSignatureCertificate);
  for (const Row& row : rows) {
    EXPECT_EQ(SetCertificate(row.key, row.der).error, row.error) << row.what;
  }
  EXPECT_EQ(Handle(2, test::kTokenTwoContainer, kKindSignatureCertificate), before);
  // A container without the pair's public key.
  const HCRYPTPROV big = Context(test::kBigContainer);
  EXPECT_EQ(Run(CPSetKeyParam(big, kSignaturePublicPseudoKey, KP_CERTIFICATE,
                              ca.Issue(pairKey.key, "Alice", {5}).Der().data(), 0))
                .error,
            NTE_NOT_FOUND);
}

// The old certificate stays when the prompt is cancelled or the token refuses the new one.
TEST_F(CspCertificateTest, AFailedReplacementKeepsTheOldCertificate) {
  const Bytes first = ca.Issue(pairKey.key, "Alice", {1}).Der();
  ASSERT_TRUE(SetCertificate(kSignaturePublicPseudoKey, first).ok);
  const CK_OBJECT_HANDLE old = Handle(2, test::kTokenTwoContainer, kKindSignatureCertificate);
  const Bytes second = ca.Issue(pairKey.key, "Carol", {2}).Der();

  Logout(2);
  prompts.pinAction = test::ScriptedPrompts::Pin::kCancel;
  EXPECT_EQ(SetCertificate(kSignaturePublicPseudoKey, second).error, SCARD_W_CANCELLED_BY_USER);
  EXPECT_EQ(prompts.pinPrompts, 1);
  EXPECT_EQ(Handle(2, test::kTokenTwoContainer, kKindSignatureCertificate), old);

  LoginUser(2);
  // The first command of the creation comes back damaged.
  Token(2).Server().InjectFault(vtoken::Fault::kCorrupt, 1);
  EXPECT_EQ(SetCertificate(kSignaturePublicPseudoKey, second).error, SCARD_E_WRITE_TOO_MANY);
  EXPECT_EQ(Handle(2, test::kTokenTwoContainer, kKindSignatureCertificate), old);
  Bytes out;
  ASSERT_TRUE(Param(h, kSignaturePublicPseudoKey, KP_CERTIFICATE, out).ok);
  EXPECT_EQ(out, first);
  EXPECT_EQ(Attribute(2, Handle(2, test::kTokenTwoContainer, kKindSignaturePublic), CKA_LABEL),
            Text("Alice's Throwaway CA ID", false));
}

// ---- Destroying keys

TEST_F(CspKeysTest, DestroyingKeys) {
  StartTokens(1);
  LoginUser();
  const HCRYPTPROV h = Context(test::kMainContainer);
  EXPECT_TRUE(CPDestroyKey(h, kExchangePublicPseudoKey));
  EXPECT_TRUE(CPDestroyKey(h, kSignaturePublicPseudoKey));

  // A session key leaves the slot: a PKCS#11 search of this process no longer finds it.
  const HCRYPTKEY key = Gen(h, CALG_3DES, 0);
  auto found = [&](HCRYPTKEY k) {
    CSlot* slot = SlotOf(1);
    CSlotLockGuard guard(*slot);
    CPkcs11Session session(slot->GetSlotId(), false);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    EXPECT_EQ(session.FindInit(t, 1), CKR_OK);
    CK_OBJECT_HANDLE handles[64];
    CK_ULONG count = 0;
    session.FindObjects(handles, 64, &count);
    session.FindFinal();
    return std::find(handles, handles + count, static_cast<CK_OBJECT_HANDLE>(k)) != handles + count;
  };
  EXPECT_TRUE(found(key));
  // A running encryption with the key ends with it: nothing holds the key object any more.
  Bytes data = Pattern(16);
  DWORD length = 16;
  ASSERT_TRUE(CPEncrypt(h, key, 0, kFalse, 0, data.data(), &length, 16));
  const std::weak_ptr<Obj_base> object = Object(1, key);
  ASSERT_FALSE(object.expired());
  EXPECT_TRUE(CPDestroyKey(h, key));
  EXPECT_TRUE(object.expired());
  EXPECT_FALSE(found(key));
  Bytes out;
  EXPECT_EQ(Param(h, key, KP_KEYLEN, out).error, NTE_BAD_KEY);
  EXPECT_EQ(Run(CPDestroyKey(h, key)).error, NTE_FAIL);

  // A token key's handle is released, the key stays and still signs.
  const CK_OBJECT_HANDLE tokenKey = Handle(1, test::kMainContainer, kKindSignaturePrivate);
  EXPECT_TRUE(CPDestroyKey(h, tokenKey));
  EXPECT_NE(Object(1, tokenKey), nullptr);
  const Bytes signed_ = Pattern(12);
  EXPECT_TRUE(test::VerifyCapiSignature(test::PreparedCertificate(test::kMainContainer, false), EVP_sha1(), signed_,
                                        Sign(h, CALG_SHA1, signed_, AT_SIGNATURE)));
  // Nor is a token object's value rewritten by a salt.
  EXPECT_EQ(Run(CPSetKeyParam(h, tokenKey, KP_SALT, Pattern(16).data(), 0)).error, NTE_BAD_KEY);

  // The context's release takes its keys with it.
  const HCRYPTPROV other = Acquire(test::kMainContainer, 0);
  const HCRYPTKEY left = Gen(other, CALG_AES_128, 0);
  EXPECT_TRUE(found(left));
  EXPECT_TRUE(CPReleaseContext(other, 0));
  EXPECT_FALSE(found(left));
}

// ---- HMAC over keys of CPGenKey

TEST_F(CspKeysTest, HmacOverGeneratedKeys) {
  StartTokens(1);
  const HCRYPTPROV h = Context(test::kMainContainer);
  const Bytes data = Pattern(100);
  for (ALG_ID alg : {CALG_RC2, CALG_RC4, CALG_AES_256, CALG_3DES}) {
    const HCRYPTKEY key = Gen(h, alg, CRYPT_EXPORTABLE | (alg == CALG_RC4 ? 0x00800000 : 0));
    const Bytes value = KeyValue(h, key);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CPCreateHash(h, CALG_HMAC, key, 0, &hash));
    HMAC_INFO info{};
    info.HashAlgid = CALG_SHA1;
    ASSERT_TRUE(CPSetHashParam(h, hash, HP_HMAC_INFO, reinterpret_cast<const BYTE*>(&info), 0));
    ASSERT_TRUE(CPHashData(h, hash, data.data(), static_cast<DWORD>(data.size()), 0));
    Bytes mac(20);
    DWORD length = 20;
    ASSERT_TRUE(CPGetHashParam(h, hash, HP_HASHVAL, mac.data(), &length, 0));
    Bytes expected(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    HMAC(EVP_sha1(), value.data(), static_cast<int>(value.size()), data.data(), data.size(), expected.data(), &n);
    expected.resize(n);
    EXPECT_EQ(mac, expected) << std::hex << alg;
  }
}

}  // namespace
}  // namespace r7k
