// The certificate import against the scripted module: files and passwords to results, the three
// templates as the module receives them, the key repair, the result for each failing C_CreateObject
// and the rollback, the duplicate answer.
#include <openssl/bn.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <set>

#include "cert_fixtures.h"
#include "fake_module_fixture.h"
#include "manager/model/cert_import.h"

namespace r7k::test {
namespace {
namespace fs = std::filesystem;
using namespace certs;
using manager::ImportTarget;

// Every import in this suite gets this container name; Pkcs12TemplatesInOrder expects
// CKA_CONTAINER_NAME to hold these 36 characters followed by one zero byte.
constexpr char kContainer[] = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0";

// Each test runs against a fake module with one slot, id 1, and a read-write session opened on it.
// Files are written to a temporary directory that belongs to this process and is removed
// afterwards.
class CertImportTest : public FakeModuleTest {
 public:
  // Providers are loaded once for the whole suite, before any file is parsed.
  // Rc2BagsNeedTheLegacyProvider at the end shows that RC2-40 bags only decrypt after this call.
  static void SetUpTestSuite() { manager::LoadCryptoProviders(); }
  void SetUp() override {
    FakeModuleTest::SetUp();
    fake_->SetSlots({{1, true}});
    Bind();
    ASSERT_EQ(manager::P11()->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_),
              CKR_OK);
    // The directory name carries the process id, so test processes running at the same time never
    // share files.
    dir_ = fs::temp_directory_path() / ("r7k-import-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a missing or half-removed directory from throwing during
    // teardown.
    fs::remove_all(dir_, ec);
    FakeModuleTest::TearDown();
  }
  // The target holds a pointer to tokenCertificates_, so the import sees whatever the test put
  // there, even after the target was built. DuplicateMakesNothing relies on this.
  ImportTarget Target() const { return {manager::P11(), session_, &tokenCertificates_}; }
  // The extension in name is what ImportByExtension uses to pick a parser, and it is matched
  // without regard to case (see a.CER, k.PFX, c.P7B). The path is returned so a case can pass it
  // straight to Import.
  std::string Put(const std::string& name, const Bytes& bytes) const {
    WriteFile(dir_ / name, bytes);
    return (dir_ / name).string();
  }
  std::string Put(const std::string& name, const std::string& text) const {
    return Put(name, Bytes(text.begin(), text.end()));
  }
  int Import(const std::string& path, const std::string& password = "") {
    return manager::ImportByExtension(Target(), path, password, kContainer);
  }
  // Returns the first attribute of that type in template order, or nullptr when the template lacks
  // it.
  static const Bytes* Value(const FakeTemplate& t, CK_ATTRIBUTE_TYPE type) {
    for (const auto& [ty, v] : t)
      if (ty == type) return &v;
    return nullptr;
  }
  // Keeps the template's order, so comparing against a vector checks the order of attributes as
  // well as which ones are present.
  static std::vector<CK_ATTRIBUTE_TYPE> Types(const FakeTemplate& t) {
    std::vector<CK_ATTRIBUTE_TYPE> out;
    for (const auto& a : t) out.push_back(a.first);
    return out;
  }
  // Native byte image of a CK_ULONG, the form CKA_CLASS, CKA_KEY_TYPE and CKA_CERTIFICATE_TYPE
  // take in a template; on a 64-bit little-endian host CKO_PUBLIC_KEY (2) becomes 02 followed by
  // seven zero bytes.
  static Bytes Ulong(CK_ULONG v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
  }
  // Adds no terminating zero; where the import stores one, as in the container name, the test
  // appends it itself.
  static Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

  CK_SESSION_HANDLE session_ = 0;
  fs::path dir_;
  // DER encodings the import treats as already on the token; it answers kImportDuplicate when the
  // file's certificate equals one of them.
  std::vector<Bytes> tokenCertificates_;
};

// A PEM text with its body re-wrapped: one line of `width` characters at most, line ends `eol`.
std::string Rewrap(const std::string& pem, size_t width, const std::string& eol) {
  // The body is every character between the first newline and the END marker with only '\n'
  // dropped. The text put before BEGIN checks that the parser skips leading text.
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  std::string body;
  for (size_t i = pem.find('\n') + 1; i < pem.find(end); ++i)
    if (pem[i] != '\n') body += pem[i];
  std::string out = "leading text\r\n" + begin + eol;
  // For example, width 64 with "\r\n" gives full 64-character lines ending in CR LF. A width
  // larger than the body puts the whole body on one line.
  for (size_t i = 0; i < body.size(); i += width) out += body.substr(i, width) + eol;
  return out + end + eol;
}

// result is the integer the import returns. objects is how many live objects the fake holds
// afterwards: 1 for a certificate file, 3 for a PKCS#12 pair (private key, public key,
// certificate).
struct FileCase {
  const char* name;
  std::function<std::string(CertImportTest&)> make;  // writes the file, answers its path
  std::string password;
  int result;
  Bytes expectDer;  // the certificate stored, when one is
  size_t objects;
};

TEST_F(CertImportTest, FilesAndPasswordsToResults) {
  const Key rsa = RsaKey(2048);
  const Cert cert = MakeCert(rsa, {"Alice"});
  const Key caKey = RsaKey(1024);
  const Cert ca = MakeCert(caKey, {"Test CA"});
  const Cert leaf = MakeCert(rsa, {"Leaf", -1, 365, true, 7}, ca, caKey);
  const Cert tiny = MakeCert(Ed25519Key(), {"a", -1, 365, false});
  // A second DER byte of 0x81 means the length follows in one byte, so this case exercises the
  // one-byte long form; a size under 256 keeps it there.
  ASSERT_EQ(Der(tiny)[1], 0x81) << "the small certificate has a one-byte long-form length";
  ASSERT_LT(Der(tiny).size(), 256u);
  const std::string pem = Pem(cert);
  // Checked by size before it is decoded.
  Bytes huge = {0x30, 0x82, 0x17, 0x70};
  // The header declares a SEQUENCE of 0x1770 = 6000 content bytes. With the 4 header bytes the
  // file is 0x1774 = 6004 bytes of 0x5A filler, which "der over the limit" expects to answer 2
  // without creating any object.
  huge.resize(0x1774, 0x5A);
  const Bytes leafDer = Der(leaf), certDer = Der(cert);

  P12Spec noMac;
  noMac.mac = Mac::kNone;
  P12Spec nullPass;
  nullPass.nullPassword = true;
  nullPass.mac = Mac::kNullPassword;
  nullPass.keyNid = nullPass.certNid = -1;
  P12Spec emptyPass;
  emptyPass.password = "";
  P12Spec legacy;
  legacy.keyNid = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
  legacy.certNid = NID_pbe_WithSHA1And40BitRC2_CBC;
  P12Spec tripleDes;
  tripleDes.keyNid = tripleDes.certNid = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
  P12Spec noIds;
  noIds.localKeyId = false;
  noIds.extraCerts = {ca};
  P12Spec withCa;
  withCa.extraCerts = {ca};
  P12Spec noKey;
  noKey.withKey = false;
  P12Spec utf8;
  utf8.password = "p\xc3\xa4sswort";

  // Results as the table shows them: 0 imported, 1 wrong password, 2 over the size limit, 3
  // missing file, 4 unreadable or unsupported content. PEM is accepted even in a .der or .p7b
  // file. A chain stores the leaf in either order. EC, RSA-PSS and DSA keys answer 4, as do a key
  // and certificate that do not belong together.
  const std::vector<FileCase> cases = {
      {"pem 64", [&](auto& t) { return t.Put("a.cer", pem); }, "", 0, certDer, 1},
      {"pem one long line", [&](auto& t) { return t.Put("a.crt", Rewrap(pem, 2000, "\n")); }, "", 0, certDer, 1},
      {"pem crlf", [&](auto& t) { return t.Put("a.der", Rewrap(pem, 64, "\r\n")); }, "", 0, certDer, 1},
      {"pem first of two", [&](auto& t) { return t.Put("a.cer", pem + Pem(ca)); }, "", 0, certDer, 1},
      {"der", [&](auto& t) { return t.Put("a.CER", Der(cert)); }, "", 0, certDer, 1},
      {"small der", [&](auto& t) { return t.Put("tiny.der", Der(tiny)); }, "", 0, Der(tiny), 1},
      {"der over the limit", [&](auto& t) { return t.Put("big.cer", huge); }, "", 2, {}, 0},
      {"missing", [&](auto& t) { return (t.dir_ / "none.cer").string(); }, "", 3, {}, 0},
      {"missing p12", [&](auto& t) { return (t.dir_ / "none.p12").string(); }, "", 3, {}, 0},
      {"txt", [&](auto& t) { return t.Put("a.txt", pem); }, "", 4, {}, 0},
      {"no extension", [&](auto& t) { return t.Put("a", pem); }, "", 4, {}, 0},
      {"garbage cer", [&](auto& t) { return t.Put("g.cer", std::string("not a certificate at all")); }, "", 4, {}, 0},
      {"empty cer", [&](auto& t) { return t.Put("e.cer", std::string()); }, "", 4, {}, 0},
      {"broken der", [&](auto& t) { return t.Put("b.cer", Bytes(certDer.begin(), certDer.end() - 9)); }, "", 4, {}, 0},
      {"p7b der chain",
       [&](auto& t) {
         return t.Put("c.p7b", Pkcs7Bundle({ca, leaf}, false));
       },
       "", 0, leafDer, 1},
      {"p7b pem chain",
       [&](auto& t) {
         return t.Put("c.P7B", Pkcs7Bundle({leaf, ca}, true));
       },
       "", 0, leafDer, 1},
      {"p7b empty", [&](auto& t) { return t.Put("e.p7b", Pkcs7Bundle({}, false)); }, "", 4, {}, 0},
      {"p7b holding a certificate", [&](auto& t) { return t.Put("x.p7b", pem); }, "", 0, certDer, 1},
      {"p12 right", [&](auto& t) { return t.Put("k.p12", Pkcs12(rsa, cert)); }, "secret", 0, certDer, 3},
      {"pfx upper case", [&](auto& t) { return t.Put("k.PFX", Pkcs12(rsa, cert)); }, "secret", 0, certDer, 3},
      {"p12 wrong", [&](auto& t) { return t.Put("k.p12", Pkcs12(rsa, cert)); }, "wrong", 1, {}, 0},
      {"p12 empty field, file has one", [&](auto& t) { return t.Put("k.p12", Pkcs12(rsa, cert)); }, "", 1, {}, 0},
      {"p12 no-password mac", [&](auto& t) { return t.Put("k.p12", Pkcs12(rsa, cert, nullPass)); }, "", 0, certDer, 3},
      {"p12 empty-string mac", [&](auto& t) { return t.Put("k.p12", Pkcs12(rsa, cert, emptyPass)); }, "", 0, certDer,
       3},
      {"p12 without mac", [&](auto& t) { return t.Put("k.p12", Pkcs12(rsa, cert, noMac)); }, "secret", 0, certDer, 3},
      {"p12 without mac, wrong", [&](auto& t) { return t.Put("k.p12", Pkcs12(rsa, cert, noMac)); }, "x", 1, {}, 0},
      {"p12 rc2-40", [&](auto& t) { return t.Put("k.p12", Pkcs12(rsa, cert, legacy)); }, "secret", 0, certDer, 3},
      {"p12 triple des", [&](auto& t) { return t.Put("k.p12", Pkcs12(rsa, cert, tripleDes)); }, "secret", 0, certDer,
       3},
      {"p12 utf-8 password", [&](auto& t) { return t.Put("k.p12", Pkcs12(rsa, cert, utf8)); }, utf8.password, 0,
       certDer, 3},
      {"p12 no localKeyID", [&](auto& t) { return t.Put("k.p12", Pkcs12(rsa, cert, noIds)); }, "secret", 0, certDer, 3},
      {"p12 with a CA", [&](auto& t) { return t.Put("k.p12", Pkcs12(rsa, cert, withCa)); }, "secret", 0, certDer, 3},
      {"p12 ec", [&](auto& t) { return t.Put("k.p12", Pkcs12(EcKey(), MakeCert(EcKey()))); }, "secret", 4, {}, 0},
      {"p12 rsa-pss",
       [&](auto& t) {
         // The RSA-PSS key is generated directly through the EVP keygen calls, one step after
         // another.
         EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr);
         EVP_PKEY* raw = nullptr;
         EVP_PKEY_keygen_init(ctx);
         EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024);
         EVP_PKEY_keygen(ctx, &raw);
         EVP_PKEY_CTX_free(ctx);
         const Key pss = Wrap(raw);
         // If generation failed, the path of a file that does not exist is returned. The import
         // then answers 3 rather than the expected 4, so the case fails visibly instead of being
         // skipped.
         if (!pss) return (t.dir_ / "no-key.p12").string();  // fails the case (3)
         return t.Put("k.p12", Pkcs12(pss, MakeCert(pss)));
       },
       "secret",
       4,
       {},
       0},
      {"p12 dsa", [&](auto& t) { return t.Put("k.p12", Pkcs12(DsaKey(), MakeCert(DsaKey()))); }, "secret", 4, {}, 0},
      {"p12 no certificate", [&](auto& t) { return t.Put("k.p12", Pkcs12(rsa, nullptr)); }, "secret", 4, {}, 0},
      {"p12 no key", [&](auto& t) { return t.Put("k.p12", Pkcs12(rsa, cert, noKey)); }, "secret", 4, {}, 0},
      {"p12 garbage", [&](auto& t) { return t.Put("k.p12", pem); }, "secret", 4, {}, 0},
      {"p12 certificate of another key",
       [&](auto& t) { return t.Put("k.p12", Pkcs12(rsa, MakeCert(RsaKey(1024)), noIds)); },
       "secret",
       4,
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is emptied, but recorded templates are not, since there is no Reset here. That is
    // why before is taken per case.
    fake_->SetObjects({});
    const size_t before = fake_->CreateTemplates().size();
    EXPECT_EQ(Import(c.make(*this), c.password), c.result);
    auto live = fake_->LiveObjects();
    EXPECT_EQ(live.size(), c.objects);
    if (!c.expectDer.empty()) {
      bool found = false;
      // found is overwritten by every live object carrying CKA_VALUE, so the last such object
      // decides. Of the three template layouts checked below, only the certificate's has
      // CKA_VALUE.
      for (const auto& [h, o] : live)
        if (o.attributes.count(CKA_VALUE)) found = o.attributes.at(CKA_VALUE) == c.expectDer;
      EXPECT_TRUE(found) << "the stored certificate";
    }
    // A refused file must be rejected before any template reaches C_CreateObject, not rolled back
    // afterwards.
    if (c.result != 0) {
      EXPECT_EQ(fake_->CreateTemplates().size(), before) << "no object attempted";
    }
  }
}

// The three templates arrive in a fixed order (private key, public key, certificate), each with an
// exact attribute order.
TEST_F(CertImportTest, Pkcs12TemplatesInOrder) {
  const Key rsa = RsaKey(2048);
  const Cert cert = MakeCert(rsa, {"Signer \xc3\x85sa"});
  ASSERT_EQ(Import(Put("k.p12", Pkcs12(rsa, cert)), "secret"), 0);
  auto t = fake_->CreateTemplates();
  ASSERT_EQ(t.size(), 3u);
  const std::vector<CK_ATTRIBUTE_TYPE> privateOrder = {
      CKA_CLASS,   CKA_TOKEN,      CKA_PRIVATE,    CKA_LABEL,           CKA_KEY_TYPE,         CKA_ID,
      CKA_LOCAL,   CKA_SUBJECT,    CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
      CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT,     CKA_CONTAINER_NAME,   CKA_DECRYPT,
      CKA_SIGN};
  const std::vector<CK_ATTRIBUTE_TYPE> publicOrder = {
      CKA_CLASS,   CKA_TOKEN,   CKA_PRIVATE,         CKA_LABEL,          CKA_KEY_TYPE, CKA_ID,    CKA_LOCAL,
      CKA_SUBJECT, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_CONTAINER_NAME, CKA_ENCRYPT,  CKA_VERIFY};
  const std::vector<CK_ATTRIBUTE_TYPE> certOrder = {
      CKA_CLASS,  CKA_TOKEN,         CKA_PRIVATE, CKA_LABEL, CKA_CERTIFICATE_TYPE, CKA_SUBJECT,
      CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE,   CKA_ID,    CKA_CONTAINER_NAME};
  EXPECT_EQ(Types(t[0]), privateOrder);
  EXPECT_EQ(Types(t[1]), publicOrder);
  EXPECT_EQ(Types(t[2]), certOrder);
  EXPECT_EQ(*Value(t[0], CKA_CLASS), Ulong(CKO_PRIVATE_KEY));
  EXPECT_EQ(*Value(t[1], CKA_CLASS), Ulong(CKO_PUBLIC_KEY));
  EXPECT_EQ(*Value(t[2], CKA_CLASS), Ulong(CKO_CERTIFICATE));
  EXPECT_EQ(*Value(t[0], CKA_KEY_TYPE), Ulong(CKK_RSA));
  EXPECT_EQ(*Value(t[2], CKA_CERTIFICATE_TYPE), Ulong(CKC_X_509));
  EXPECT_EQ(*Value(t[0], CKA_PRIVATE), Bytes{1});
  EXPECT_EQ(*Value(t[1], CKA_PRIVATE), Bytes{0});
  EXPECT_EQ(*Value(t[2], CKA_PRIVATE), Bytes{0});
  // One CKA_ID of 36 bytes is shared by all three objects; that shared value is what ties the pair
  // to its certificate.
  const Bytes id = *Value(t[0], CKA_ID);
  EXPECT_EQ(id.size(), 36u);
  // 36 characters plus the terminating zero, 37 bytes in all.
  Bytes container = Text(kContainer);
  container.push_back(0);
  for (const auto& tmpl : t) {
    EXPECT_EQ(*Value(tmpl, CKA_ID), id);
    EXPECT_EQ(*Value(tmpl, CKA_CONTAINER_NAME), container);
    EXPECT_EQ(*Value(tmpl, CKA_TOKEN), Bytes{1});
  }
  for (CK_ATTRIBUTE_TYPE usage : {CKA_DECRYPT, CKA_SIGN}) EXPECT_EQ(*Value(t[0], usage), Bytes{1});
  for (CK_ATTRIBUTE_TYPE usage : {CKA_ENCRYPT, CKA_VERIFY}) EXPECT_EQ(*Value(t[1], usage), Bytes{1});
  // The private key gets an empty label. The certificate's label is the name given to MakeCert,
  // with its UTF-8 bytes passed through unchanged.
  EXPECT_TRUE(Value(t[0], CKA_LABEL)->empty());
  EXPECT_EQ(*Value(t[2], CKA_LABEL), Text("Signer \xc3\x85sa"));
  EXPECT_EQ(*Value(t[2], CKA_VALUE), Der(cert));
  EXPECT_EQ(*Value(t[0], CKA_SUBJECT), *Value(t[2], CKA_SUBJECT));
  const std::pair<CK_ATTRIBUTE_TYPE, const char*> numbers[] = {{CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N},
                                                               {CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E},
                                                               {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D},
                                                               {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1},
                                                               {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2},
                                                               {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
                                                               {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2},
                                                               {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
  // Each RSA component in the private template must equal the same component read back from the
  // key, so no value is re-encoded or swapped.
  for (const auto& [type, name] : numbers) EXPECT_EQ(*Value(t[0], type), KeyNumber(rsa, name)) << name;
  EXPECT_EQ(*Value(t[1], CKA_MODULUS), KeyNumber(rsa, OSSL_PKEY_PARAM_RSA_N));
  // The exponent 65537 = 0x010001 takes three bytes, with no leading zero.
  EXPECT_EQ(*Value(t[1], CKA_PUBLIC_EXPONENT), (Bytes{0x01, 0x00, 0x01}));
}

TEST_F(CertImportTest, UsageFlags) {
  const Key rsa = RsaKey(1024);
  const std::string path = Put("u.p12", Pkcs12(rsa, MakeCert(rsa, {"Usage"})));
  struct Case {
    int usage;
    uint8_t exchange, signature;  // DECRYPT/ENCRYPT, SIGN/VERIFY
  };
  for (const Case c :
       {Case{manager::kUsageBoth, 1, 1}, Case{manager::kUsageExchange, 1, 0}, Case{manager::kUsageSignature, 0, 1}}) {
    SCOPED_TRACE(c.usage);
    // A full reset clears the recorded templates, so t below holds only this import's three; slot
    // 1 is then set again, as in SetUp.
    fake_->Reset();
    fake_->SetSlots({{1, true}});
    // The usage argument sets both halves of the pair together: exchange sets DECRYPT on the
    // private key and ENCRYPT on the public key, while signature sets SIGN and VERIFY.
    ASSERT_EQ(manager::ImportPkcs12(Target(), path, "secret", kContainer, c.usage), 0);
    auto t = fake_->CreateTemplates();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(*Value(t[0], CKA_DECRYPT), Bytes{c.exchange});
    EXPECT_EQ(*Value(t[0], CKA_SIGN), Bytes{c.signature});
    EXPECT_EQ(*Value(t[1], CKA_ENCRYPT), Bytes{c.exchange});
    EXPECT_EQ(*Value(t[1], CKA_VERIFY), Bytes{c.signature});
  }
}

TEST_F(CertImportTest, CertificateFileTemplateAndIdentifier) {
  const Cert cert = MakeCert(RsaKey(1024), {"Bob", -1, 365, true, 0x1234});
  ASSERT_EQ(Import(Put("b.cer", Pem(cert))), 0);
  ASSERT_EQ(Import(Put("c.cer", Pem(MakeCert(RsaKey(1024), {"Carol"})))), 0);
  auto t = fake_->CreateTemplates();
  ASSERT_EQ(t.size(), 2u);
  // 11 attributes, the same list as certOrder in the PKCS#12 test.
  EXPECT_EQ(t[0].size(), 11u);
  const Bytes id = *Value(t[0], CKA_ID);
  // The certificate-file ID is 72 bytes: kCertificateIdPrefix in the first 36, and a part that
  // differs for every import in the rest.
  ASSERT_EQ(id.size(), 72u);
  EXPECT_EQ(std::string(id.begin(), id.begin() + 36), manager::kCertificateIdPrefix);
  EXPECT_NE(id, *Value(t[1], CKA_ID)) << "unique per import";
  EXPECT_EQ(*Value(t[0], CKA_LABEL), Text("Bob"));
  // The serial 0x1234 is stored as its DER INTEGER: tag 02, length 02, then 12 34.
  EXPECT_EQ(*Value(t[0], CKA_SERIAL_NUMBER), (Bytes{0x02, 0x02, 0x12, 0x34}));
  // The certificate is self-signed, so its issuer equals its subject.
  EXPECT_EQ(*Value(t[0], CKA_ISSUER), *Value(t[0], CKA_SUBJECT));
}

TEST_F(CertImportTest, ContainerGuidText) {
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    auto guid = manager::MakeContainerGuid();
    ASSERT_TRUE(guid);
    ASSERT_EQ(guid->size(), 36u);
    // These are the version-4 UUID layout: dashes at 8, 13, 18 and 23, '4' at 14, and one of 8, 9,
    // A, B at 19. Hex digits are upper case only.
    for (size_t k : {8, 13, 18, 23}) EXPECT_EQ((*guid)[k], '-');
    EXPECT_EQ((*guid)[14], '4');
    EXPECT_NE(std::string("89AB").find((*guid)[19]), std::string::npos);
    for (char c : *guid) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << *guid;
    seen.insert(*guid);
  }
  // 32 distinct values out of 32 calls.
  EXPECT_EQ(seen.size(), 32u);
}

TEST_F(CertImportTest, KeyRepair) {
  const Key rsa = RsaKey(1024);
  const Cert cert = MakeCert(rsa, {"Repair"});
  // D alone wrong: stored with D = E^-1 mod (P-1)(Q-1).
  ASSERT_EQ(Import(Put("d.p12", Pkcs12(CorruptRsa(rsa, false), cert)), "secret"), 0);
  auto t = fake_->CreateTemplates();
  ASSERT_EQ(t.size(), 3u);
  // The expected D is rebuilt from P, Q and E. For example, P=5, Q=11, E=3 gives (P-1)(Q-1)=40 and
  // D=27, since 3*27 = 81 = 2*40+1.
  BIGNUM *p = nullptr, *q = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, &p);
  EVP_PKEY_get_bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, &q);
  EVP_PKEY_get_bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_E, &e);
  BN_CTX* ctx = BN_CTX_new();
  BN_sub_word(p, 1);
  BN_sub_word(q, 1);
  BIGNUM* phi = BN_new();
  BN_mul(phi, p, q, ctx);
  BIGNUM* d = BN_mod_inverse(nullptr, e, phi, ctx);
  // BN_num_bytes gives the shortest big-endian length, so the stored exponent must carry no
  // leading zero byte.
  Bytes expected(static_cast<size_t>(BN_num_bytes(d)));
  BN_bn2bin(d, expected.data());
  for (BIGNUM* bn : {p, q, e, phi, d}) BN_free(bn);
  BN_CTX_free(ctx);
  EXPECT_EQ(*Value(t[0], CKA_PRIVATE_EXPONENT), expected);

  // D and a CRT exponent wrong: refused before anything is made.
  fake_->SetObjects({});
  EXPECT_EQ(Import(Put("dp.p12", Pkcs12(CorruptRsa(rsa, true), cert)), "secret"), 4);
  // Templates are not cleared by SetObjects, so a count still at 3 means the second import sent
  // none.
  EXPECT_EQ(fake_->CreateTemplates().size(), 3u);
  EXPECT_TRUE(fake_->LiveObjects().empty());
}

struct RvCase {
  CK_RV rv;
  int result;
};

TEST_F(CertImportTest, CreateObjectFailuresMapAndRollBack) {
  const Key rsa = RsaKey(1024);
  const std::string path = Put("k.p12", Pkcs12(rsa, MakeCert(rsa, {"Rollback"})));
  // Each C_CreateObject return value and the integer the import should answer for it.
  const RvCase rvs[] = {{CKR_KEY_SIZE_RANGE, 7},
                        {CKR_KEY_UNEXTRACTABLE, 7},
                        {CKR_KEY_TYPE_INCONSISTENT, 8},
                        {CKR_PIN_INCORRECT, 1},
                        {CKR_SESSION_HANDLE_INVALID, 179},
                        {CKR_USER_NOT_LOGGED_IN, 257},
                        {CKR_TOKEN_NOT_PRESENT, 6},
                        {CKR_DEVICE_MEMORY, 2},
                        {CKR_GENERAL_ERROR, 2}};
  for (const auto& c : rvs) EXPECT_EQ(manager::MapCreateObjectError(c.rv), c.result) << std::hex << c.rv;
  // Position names which C_CreateObject call fails. At 1 the private key fails and there is
  // nothing to undo. At 2 only the private key exists. At 3 both keys exist.
  for (int position = 1; position <= 3; ++position) {
    for (const auto& c : rvs) {
      SCOPED_TRACE(testing::Message() << "call " << position << " rv 0x" << std::hex << c.rv);
      // Reset clears the destroyed-handle record and the handle counter, so the expected handles 1
      // and 2 hold in every round.
      fake_->Reset();
      fake_->SetSlots({{1, true}});
      fake_->Script("C_CreateObject", c.rv, position);
      EXPECT_EQ(Import(path, "secret"), c.result);
      EXPECT_TRUE(fake_->LiveObjects().empty());
      // Handles 1, 2 are the private and public key as made; destroyed public first.
      std::vector<CK_OBJECT_HANDLE> expect;
      if (position == 3) expect = {2, 1};
      if (position == 2) expect = {1};
      EXPECT_EQ(fake_->DestroyedHandles(), expect);
    }
  }
  // The certificate-file path answers the same map.
  fake_->Reset();
  fake_->SetSlots({{1, true}});
  fake_->Script("C_CreateObject", CKR_TOKEN_NOT_PRESENT);
  // A certificate file makes a single object, and the failure code goes through the same map,
  // answering 6.
  EXPECT_EQ(Import(Put("c.cer", Pem(MakeCert(rsa)))), 6);
  EXPECT_TRUE(fake_->LiveObjects().empty());
}

TEST_F(CertImportTest, DuplicateMakesNothing) {
  const Key rsa = RsaKey(1024);
  const Cert cert = MakeCert(rsa, {"Twice"});
  // The matching DER is second in the list, so the duplicate check must look past the first entry.
  tokenCertificates_ = {Der(MakeCert(RsaKey(2048))), Der(cert)};
  EXPECT_EQ(Import(Put("t.cer", Der(cert))), manager::kImportDuplicate);
  EXPECT_EQ(Import(Put("t.p12", Pkcs12(rsa, cert)), "secret"), manager::kImportDuplicate);
  // Neither the certificate file nor the PKCS#12 file reaches C_CreateObject once the duplicate is
  // found.
  EXPECT_EQ(fake_->Calls("C_CreateObject"), 0);
}

TEST_F(CertImportTest, ParsingEntriesWithoutFiles) {
  // The in-memory parser used by the fuzzer: the same answers as the file path.
  const Cert cert = MakeCert(RsaKey(1024));
  Bytes der;
  // Passing false accepts DER but answers 4 for text starting with the PEM marker, while true
  // accepts the PEM form.
  EXPECT_EQ(manager::ParseCertificateBytes(Der(cert), 5000, false, der), 0);
  EXPECT_EQ(der, Der(cert));
  const std::string pem = Pem(cert);
  EXPECT_EQ(manager::ParseCertificateBytes(Bytes(pem.begin(), pem.end()), 5000, true, der), 0);
  // A header with a long-form length but no length bytes answers 4.
  EXPECT_EQ(manager::ParseCertificateBytes(Bytes{0x30, 0x82}, 5000, true, der), 4);
  EXPECT_EQ(manager::ParseCertificateBytes(Bytes{'-', '-', '-', '-', '-', 'B', 'E', 'G', 'I', 'N'}, 5000, false, der),
            4);
  // The parsed pair is owned through the module's deleter.
  std::unique_ptr<manager::Pkcs12Pair, manager::Pkcs12PairDeleter> pair;
  // Empty input answers 4, not a wrong password.
  EXPECT_EQ(manager::ParsePkcs12Bytes({}, "x", pair), 4);
  ASSERT_EQ(manager::ParsePkcs12Bytes(Pkcs12(RsaKey(1024), cert), "secret", pair), 0);
  EXPECT_EQ(manager::Pkcs12CertificateDer(*pair), Der(cert));
}

}  // namespace
}  // namespace r7k::test

namespace r7k::test {
namespace {

// RC2-40 bags need OpenSSL's "legacy" provider: a process that has not loaded it reads such a file as
// one with a wrong password. The file is made here (with the provider) and read by a child process
// of this program that never loads it.
TEST(CertImportProviders, Rc2BagsNeedTheLegacyProvider) {
  // In the child run the environment variable names the file. The legacy provider is never loaded
  // there, because this TEST has no suite setup calling LoadCryptoProviders.
  if (const char* file = std::getenv("R7K_RC2_FILE")) {
    std::ifstream in(file, std::ios::binary);
    const certs::Bytes bytes{std::istreambuf_iterator<char>(in), {}};
    std::unique_ptr<manager::Pkcs12Pair, manager::Pkcs12PairDeleter> pair;
    EXPECT_EQ(manager::ParsePkcs12Bytes(bytes, "secret", pair), manager::kImportWrongPassword);
    return;
  }
  ScopedRoot root;
  manager::LoadCryptoProviders();
  certs::P12Spec legacy;
  legacy.certNid = NID_pbe_WithSHA1And40BitRC2_CBC;
  legacy.keyNid = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
  const auto key = certs::RsaKey(1024);
  const certs::Bytes file = certs::Pkcs12(key, certs::MakeCert(key), legacy);
  std::unique_ptr<manager::Pkcs12Pair, manager::Pkcs12PairDeleter> pair;
  // The parent can read the file, so a kImportWrongPassword answer in the child comes only from
  // the missing provider.
  ASSERT_EQ(manager::ParsePkcs12Bytes(file, "secret", pair), 0);
  const auto path = root.path() / "rc2.p12";
  certs::WriteFile(path, file);
  std::string out;
  // The child is this same binary, filtered to this one test, with the file path in its
  // environment.
  const int rc = RunCommand("R7K_RC2_FILE=" + path.string() + " " + (BinaryDir() / "test_manager").string() +
                                " --gtest_filter=CertImportProviders.Rc2BagsNeedTheLegacyProvider",
                            out);
  EXPECT_EQ(rc, 0) << out;
  // Requiring the PASSED line makes sure the filter ran exactly one test, rather than zero tests
  // with exit code 0.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace r7k::test
