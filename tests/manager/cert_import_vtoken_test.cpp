// The certificate import against the real module and a personalised virtual token: what it makes
// is a container the library and other clients use; what the library refuses leaves nothing behind.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "cert_fixtures.h"
#include "fake_module_fixture.h"
#include "manager/model/cert_import.h"
#include "support/test_support.h"

namespace r7k::test {
namespace {
namespace fs = std::filesystem;
using namespace certs;

// Sent to C_Login with a fixed length of 8, and passed to pkcs11-tool as text.
constexpr char kUserPin[] = "12345678";

// Two lower-case hex digits per byte; for example {0x0A, 0xFF} becomes "0aff". The result is used
// for pkcs11-tool's --id and to search its listing.
std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) out += {d[c >> 4], d[c & 15]};
  return out;
}

// Each test starts its own virtual-token peer with a new name, loads the module, waits for the
// token's slot, then opens a read-write session and logs in as the user.
class CertImportVirtualToken : public ::testing::Test {
 protected:
  // One root for the program: the library keeps the root it first saw, and its threads run until the
  // process ends.
  static void SetUpTestSuite() {
    manager::LoadCryptoProviders();
    // Both are heap-allocated so the variables stay set across every test of the suite and are
    // only removed in TearDownTestSuite.
    root_ = new ScopedEnv("R7K_ROOT", ProcessRoot().c_str());
    noRealDevices_ = new ScopedEnv("R7K_NO_REAL_DEVICES", "1");
  }
  static void TearDownTestSuite() {
    delete noRealDevices_;
    delete root_;
  }
  void SetUp() override {
    ResetManagerValues();
    // The counter makes token names imp1, imp2, and so on, and directories files1, files2, and so
    // on, one per test in this process.
    static int serial = 0;
    token_ = std::make_unique<Peer>(
        "r7k-vtoken", std::vector<std::string>{"--preset", "personalised", "--name", "imp" + std::to_string(++serial)});
    std::string line;
    // The module is loaded only after the peer prints ready.
    ASSERT_TRUE(token_->Expect("ready", line));
    manager::CPkcs11Library::Instance().setFileName(ModulePath().string());
    ASSERT_TRUE(manager::CPkcs11Library::Instance().Load());
    p11_ = manager::P11();
    // The token's slot, once the library has seen it.
    for (int i = 0; i < 100 && slot_ == CK_UNAVAILABLE_INFORMATION; ++i) {
      CK_SLOT_ID ids[8];
      CK_ULONG n = 8;
      if (p11_->C_GetSlotList(CK_TRUE, ids, &n) == CKR_OK && n > 0) slot_ = ids[0];
      else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(slot_, CK_UNAVAILABLE_INFORMATION);
    ASSERT_EQ(p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_), CKR_OK);
    ASSERT_EQ(p11_->C_Login(session_, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, 8), CKR_OK);
    dir_ = ProcessRoot() / ("files" + std::to_string(serial));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Sessions are closed before manager values are reset and the peer is told to quit.
    if (p11_) p11_->C_CloseAllSessions(slot_);
    ResetManagerValues();
    if (token_) {
      token_->Send("quit");
      token_->Wait();
    }
  }
  long Commands() {
    std::string line;
    if (!token_->Send("stats") || !token_->Expect("ok stats", line)) return -1;
    size_t at = line.find("commands=");
    // The number is parsed after "commands="; a line such as "ok stats commands=42" gives 42. Any
    // failure in the exchange answers -1, so differences taken from it are only meaningful when
    // both calls succeed.
    return at == std::string::npos ? -1 : std::stol(line.substr(at + 9));
  }
  std::vector<CK_OBJECT_HANDLE> Find(CK_ATTRIBUTE* tmpl, CK_ULONG n) {
    std::vector<CK_OBJECT_HANDLE> out;
    if (p11_->C_FindObjectsInit(session_, tmpl, n) != CKR_OK) return out;
    CK_OBJECT_HANDLE h[32];
    CK_ULONG count = 0;
    while (p11_->C_FindObjects(session_, h, 32, &count) == CKR_OK && count > 0) out.insert(out.end(), h, h + count);
    p11_->C_FindObjectsFinal(session_);
    return out;
  }
  std::vector<CK_OBJECT_HANDLE> Container(const std::string& name) {
    // The length counts the terminating zero, which matches the way the import stores the name.
    CK_ATTRIBUTE a{CKA_CONTAINER_NAME, const_cast<char*>(name.c_str()), static_cast<CK_ULONG>(name.size() + 1)};
    return Find(&a, 1);
  }
  size_t AllObjects() {
    CK_BBOOL yes = CK_TRUE;
    // Matches every token object the logged-in session can see, so the count covers more than one
    // container.
    CK_ATTRIBUTE a{CKA_TOKEN, &yes, 1};
    return Find(&a, 1).size();
  }
  Bytes Attribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    // The first call learns the length, and the second fills a buffer of that size. Either failing
    // gives an empty value.
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (p11_->C_GetAttributeValue(session_, h, &a, 1) != CKR_OK) return {};
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    if (p11_->C_GetAttributeValue(session_, h, &a, 1) != CKR_OK) return {};
    return v;
  }
  CK_OBJECT_CLASS Class(CK_OBJECT_HANDLE h) {
    Bytes v = Attribute(h, CKA_CLASS);
    // ~0UL stays when the value is not one CK_ULONG long, so a failed read never equals any class
    // compared here.
    CK_OBJECT_CLASS c = ~0UL;
    if (v.size() == sizeof c) std::memcpy(&c, v.data(), sizeof c);
    return c;
  }
  int Import(const std::string& name, const Bytes& bytes, const std::string& container, const std::string& pw = "") {
    WriteFile(dir_ / name, bytes);
    // The list is rebuilt from the token's certificates before every import, so the duplicate
    // check sees what earlier imports stored.
    tokenCertificates_.clear();
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
    for (CK_OBJECT_HANDLE h : Find(&a, 1)) tokenCertificates_.push_back(Attribute(h, CKA_VALUE));
    manager::ImportTarget target{p11_, session_, &tokenCertificates_};
    return manager::ImportByExtension(target, (dir_ / name).string(), pw, container);
  }

  static inline ScopedEnv* root_ = nullptr;
  static inline ScopedEnv* noRealDevices_ = nullptr;
  std::unique_ptr<Peer> token_;
  CK_FUNCTION_LIST* p11_ = nullptr;
  CK_SLOT_ID slot_ = CK_UNAVAILABLE_INFORMATION;
  CK_SESSION_HANDLE session_ = 0;
  fs::path dir_;
  std::vector<Bytes> tokenCertificates_;
};

TEST_F(CertImportVirtualToken, ImportedPairSignsAndCanBeDestroyed) {
  const Key rsa = RsaKey(2048);
  const Cert cert = MakeCert(rsa, {"Imported Signer"});
  const std::string container = *manager::MakeContainerGuid();
  const size_t before = AllObjects();
  long apdus = Commands();
  ASSERT_EQ(Import("pair.p12", Pkcs12(rsa, cert), container, "secret"), 0);
  // This is the peer's command count across one import, printed for reference only.
  apdus = Commands() - apdus;
  std::printf("APDUs per PKCS#12 import (RSA-2048): %ld\n", apdus);
  auto objects = Container(container);
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(AllObjects(), before + 3);
  CK_OBJECT_HANDLE privateKey = 0, certificate = 0;
  for (CK_OBJECT_HANDLE h : objects) {
    if (Class(h) == CKO_PRIVATE_KEY) privateKey = h;
    if (Class(h) == CKO_CERTIFICATE) certificate = h;
  }
  ASSERT_NE(privateKey, 0u);
  ASSERT_NE(certificate, 0u);
  EXPECT_EQ(Attribute(certificate, CKA_VALUE), Der(cert));
  const Bytes id = Attribute(privateKey, CKA_ID);
  EXPECT_EQ(id.size(), 36u);

  // The same certificate again: the duplicate answer, nothing new.
  EXPECT_EQ(Import("again.p12", Pkcs12(rsa, cert), *manager::MakeContainerGuid(), "secret"), manager::kImportDuplicate);
  EXPECT_EQ(AllObjects(), before + 3);

  // The library signs with the imported key; OpenSSL verifies with the file's certificate.
  const std::string message = "signed by an imported key";
  CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(p11_->C_SignInit(session_, &mech, privateKey), CKR_OK);
  // 256 bytes is the size of an RSA-2048 signature; sigLen then trims the buffer to what was
  // written.
  Bytes signature(256);
  CK_ULONG sigLen = signature.size();
  ASSERT_EQ(p11_->C_Sign(session_, (CK_BYTE_PTR)message.data(), message.size(), signature.data(), &sigLen), CKR_OK);
  signature.resize(sigLen);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert.get())), 1);
  EXPECT_EQ(
      EVP_DigestVerify(md, signature.data(), signature.size(), (const unsigned char*)message.data(), message.size()),
      1);
  EVP_MD_CTX_free(md);

  // A real client in another process signs with it too (the tool is not instrumented).
  if (!test::SanitizerBuild()) {
    WriteFile(dir_ / "msg", message);
    WriteFile(dir_ / "cert.pem", Pem(cert));
    std::string out;
    // The steps are joined with &&, so a failure in signing, key extraction or verification gives
    // a nonzero status.
    const std::string cmd = "pkcs11-tool --module " + ModulePath().string() + " --login --pin " + kUserPin +
                            " --sign -m SHA256-RSA-PKCS --id " + Hex(id) + " -i " + (dir_ / "msg").string() + " -o " +
                            (dir_ / "sig").string() + " && openssl x509 -in " + (dir_ / "cert.pem").string() +
                            " -pubkey -noout > " + (dir_ / "pub").string() + " && openssl dgst -sha256 -verify " +
                            (dir_ / "pub").string() + " -signature " + (dir_ / "sig").string() + " " +
                            (dir_ / "msg").string();
    EXPECT_EQ(RunCommand(cmd, out), 0) << out;
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
  }

  // Destroying the container's objects leaves none of them, for this process and for another one.
  apdus = Commands();
  for (CK_OBJECT_HANDLE h : objects) EXPECT_EQ(p11_->C_DestroyObject(session_, h), CKR_OK);
  std::printf("APDUs per container deletion: %ld\n", Commands() - apdus);
  EXPECT_TRUE(Container(container).empty());
  EXPECT_EQ(AllObjects(), before);
  if (!test::SanitizerBuild()) {
    std::string out;
    ASSERT_EQ(RunCommand("pkcs11-tool --module " + ModulePath().string() + " --login --pin " + kUserPin + " -O", out),
              0)
        << out;
    // -O lists the token's objects; the imported ID must no longer appear.
    EXPECT_EQ(out.find(Hex(id)), std::string::npos) << out;
  }
}

TEST_F(CertImportVirtualToken, CertificateFileAndRefusedKeys) {
  const size_t before = AllObjects();
  long apdus = Commands();
  const std::string container = *manager::MakeContainerGuid();
  ASSERT_EQ(Import("one.cer", Der(MakeCert(RsaKey(1024), {"File Import"})), container), 0);
  std::printf("APDUs per certificate-file import: %ld\n", Commands() - apdus);
  EXPECT_EQ(Container(container).size(), 1u);

  // A 4096-bit key: the library refuses the private key, nothing is left.
  const Key big = RsaKey(4096);
  EXPECT_EQ(Import("big.p12", Pkcs12(big, MakeCert(big, {"Big"})), *manager::MakeContainerGuid(), "secret"),
            manager::kImportKeySize);
  // Only the certificate from the first import remains; the refused pair adds nothing.
  EXPECT_EQ(AllObjects(), before + 1);

  // Pairs until the token's key files are used up: the refused one leaves nothing.
  int result = 0;
  size_t objects = AllObjects();
  // The loop stops at the first nonzero result. Each successful pair adds 3 objects, and a refused
  // one must leave the count unchanged.
  for (int i = 0; i < 6 && result == 0; ++i) {
    const Key key = Wrap(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
    result = Import("p" + std::to_string(i) + ".p12", Pkcs12(key, MakeCert(key, {"Pair " + std::to_string(i)})),
                    *manager::MakeContainerGuid(), "secret");
    if (result == 0) objects += 3;
    EXPECT_EQ(AllObjects(), objects);
  }
  // If all six pairs fit, result stays 0 and this expectation fails.
  EXPECT_EQ(result, manager::kImportTokenError) << "device memory";
}

}  // namespace
}  // namespace r7k::test
