// Prepares virtual tokens the way the provider fills a user's token: key containers holding RSA
// pairs, each with a certificate issued by a throwaway test CA. The objects carry what the
// provider's key generation and certificate import give them: the pair and its certificate share
// the id "<container>1" (exchange) or "<container>2" (signature), with its terminator, and all three
// take the certificate's label "<subject>'s <issuer> ID", so that clients such as NSS pair each
// certificate with its keys. The tokens are saved as virtual-token state files; the certificates
// (DER and PEM) and the CA go beside them.
//
//   r7k_csp_prepare --out DIR
//
// DIR/token1.state: container "6F1C2B3A-9D4E-4F50-8A6B-7C8D9E0F1A2B" (an exchange pair and a
//   signature pair, 1024 bits, each with its certificate), "Second container" (an exchange pair
//   with its certificate) and "Signature only" (a signature pair with its certificate);
// DIR/token2.state: another serial number, containers "Token two container" (an exchange pair with
//   its certificate) and "Big" (a 2048-bit exchange pair with its certificate);
// DIR/<container>.<exchange|signature>.der/.pem, DIR/ca.pem.
// Both tokens keep the preset PINs (user 12345678, SO 87654321).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "module/library_context.h"
#include "pkcs11/impl.h"
#include "pkcs11/slot.h"
#include "pkcs11/slot_mgr.h"
#include "platform/cert.h"
#include "platform/text.h"
#include "runtime/pkcs11_types.h"
#include "vtoken/engine/card_engine.h"
#include "vtoken/vtoken_server.h"

using namespace r7k;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

struct Pair {
  std::string container;
  bool exchange;
  CK_ULONG bits;
};

struct Ca {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

[[noreturn]] void Die(const std::string& what) {
  std::cerr << "r7k_csp_prepare: " << what << "\n";
  std::exit(1);
}

void Check(CK_RV rv, const char* what) {
  if (rv != CKR_OK) {
    char text[32];
    std::snprintf(text, sizeof text, " failed: 0x%lX", static_cast<unsigned long>(rv));
    Die(std::string(what) + text);
  }
}

void AddName(X509_NAME* name, const char* field, const std::string& value) {
  X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                             0);
}

Ca MakeCa() {
  Ca ca;
  ca.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ca.cert = X509_new();
  X509_set_version(ca.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(ca.cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(ca.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(ca.cert), 86400L * 3650);
  X509_NAME* name = X509_get_subject_name(ca.cert);
  AddName(name, "O", "Test Organisation");
  AddName(name, "CN", "Test CA");
  X509_set_issuer_name(ca.cert, name);
  X509_set_pubkey(ca.cert, ca.key);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, ca.cert, ca.cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"}}) {
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value)) {
      X509_add_ext(ca.cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  X509_sign(ca.cert, ca.key, EVP_sha256());
  return ca;
}

Bytes Der(X509* cert) {
  Bytes der(static_cast<size_t>(i2d_X509(cert, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

// A certificate for the RSA public key (n, e) issued by the CA.
X509* Issue(const Ca& ca, const Bytes& n, const Bytes& e, const std::string& subject, bool exchange, long serial,
            long ageSeconds) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pub = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) <= 0 || EVP_PKEY_fromdata(ctx, &pub, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    Die("cannot build the public key");
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);

  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -ageSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
  X509_NAME* name = X509_get_subject_name(cert);
  AddName(name, "O", "Test Organisation");
  AddName(name, "CN", subject);
  X509_set_issuer_name(cert, X509_get_subject_name(ca.cert));
  X509_set_pubkey(cert, pub);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, ca.cert, cert, nullptr, nullptr, 0);
  const char* usage =
      exchange ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature,nonRepudiation";
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_key_usage, usage)) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, ca.key, EVP_sha256());
  EVP_PKEY_free(pub);
  return cert;
}

Bytes Attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  Check(C_GetAttributeValueImpl(session, object, &a, 1), "C_GetAttributeValue");
  Bytes value(a.ulValueLen);
  a.pValue = value.data();
  Check(C_GetAttributeValueImpl(session, object, &a, 1), "C_GetAttributeValue");
  return value;
}

void WriteFile(const fs::path& path, const void* data, size_t length) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
  if (!out) Die("cannot write " + path.string());
}

void WritePem(const fs::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr || !PEM_write_X509(f, cert)) Die("cannot write " + path.string());
  std::fclose(f);
}

// Makes the pairs and their certificates on the token of `slot` in a user session.
void Populate(CK_SLOT_ID slot, const std::vector<Pair>& pairs, const Ca& ca, const fs::path& dir, long& serial) {
  CK_SESSION_HANDLE session = 0;
  Check(C_OpenSessionImpl(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), "C_OpenSession");
  const char pin[] = "12345678";
  const CK_RV login = C_LoginImpl(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)), 8);
  if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) Check(login, "C_Login");
  // The first pair's certificate is the newest, so its container is the token's default one.
  long age = 3600 + 60 * static_cast<long>(pairs.size());
  for (const Pair& pair : pairs) {
    age -= 60;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_BBOOL usage = pair.exchange ? CK_TRUE : CK_FALSE;
    CK_ULONG bits = pair.bits;
    uint8_t exponent[] = {0x00, 0x01, 0x00, 0x01};
    const std::string& name = pair.container;
    // The name and the id are stored with their terminators, as the provider writes them.
    const std::string id = name + (pair.exchange ? "1" : "2");
    char* nameValue = const_cast<char*>(name.c_str());
    char* idValue = const_cast<char*>(id.c_str());
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                          {CKA_PRIVATE, &no, 1},
                          {CKA_ENCRYPT, &usage, 1},
                          {CKA_VERIFY, &yes, 1},
                          {CKA_VERIFY_RECOVER, &yes, 1},
                          {CKA_WRAP, &yes, 1},
                          {CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_ID, idValue, id.size() + 1},
                          {CKA_CONTAINER_NAME, nameValue, name.size() + 1},
                          {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1},
                           {CKA_PRIVATE, &yes, 1},
                           {CKA_SENSITIVE, &yes, 1},
                           {CKA_DECRYPT, &usage, 1},
                           {CKA_SIGN, &yes, 1},
                           {CKA_SIGN_RECOVER, &yes, 1},
                           {CKA_UNWRAP, &yes, 1},
                           {CKA_ID, idValue, id.size() + 1},
                           {CKA_CONTAINER_NAME, nameValue, name.size() + 1}};
    CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
    Check(C_GenerateKeyPairImpl(session, &mech, pub, std::size(pub), priv, std::size(priv), &hPub, &hPriv),
          "C_GenerateKeyPair");
    const Bytes n = Attribute(session, hPub, CKA_MODULUS);
    const Bytes e = Attribute(session, hPub, CKA_PUBLIC_EXPONENT);
    const std::string kind = pair.exchange ? "exchange" : "signature";
    X509* x509 = Issue(ca, n, e, name + " " + kind, pair.exchange, ++serial, age);
    const Bytes der = Der(x509);
    std::optional<platform::Certificate> cert = platform::Certificate::Decode(der.data(), der.size());
    if (!cert) Die("cannot decode the certificate issued");
    std::string label = cert->SimpleDisplayName() + "'s " + cert->IssuerDisplayName() + " ID";
    Bytes subject = cert->SubjectDer(), issuer = cert->IssuerDer(), serialNumber = cert->SerialDer();
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_ATTRIBUTE labelAttribute{CKA_LABEL, label.data(), label.size()};
    CK_ATTRIBUTE certTemplate[] = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_TOKEN, &yes, 1},
                                   {CKA_PRIVATE, &no, 1},
                                   labelAttribute,
                                   {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                                   {CKA_SUBJECT, subject.data(), subject.size()},
                                   {CKA_ISSUER, issuer.data(), issuer.size()},
                                   {CKA_SERIAL_NUMBER, serialNumber.data(), serialNumber.size()},
                                   {CKA_VALUE, const_cast<uint8_t*>(der.data()), der.size()},
                                   {CKA_ID, idValue, id.size() + 1},
                                   {CKA_CONTAINER_NAME, nameValue, name.size() + 1}};
    CK_OBJECT_HANDLE hCert = 0;
    Check(C_CreateObjectImpl(session, certTemplate, std::size(certTemplate), &hCert), "C_CreateObject");
    // Both keys of the pair take the certificate's label.
    for (CK_OBJECT_HANDLE key : {hPub, hPriv}) {
      Check(C_SetAttributeValueImpl(session, key, &labelAttribute, 1), "C_SetAttributeValue");
    }
    WriteFile(dir / (name + "." + kind + ".der"), der.data(), der.size());
    WritePem(dir / (name + "." + kind + ".pem"), x509);
    X509_free(x509);
  }
  C_CloseSessionImpl(session);
}

// Serves a preset token in this process, fills it, and saves its state.
void PrepareToken(uint8_t serialByte, const std::vector<Pair>& pairs, const Ca& ca, const fs::path& dir,
                  const std::string& file, long& serial) {
  vtoken::PresetOptions options;
  options.serial[7] = serialByte;
  auto engine = vtoken::CardEngine::CreatePreset("personalised", options);
  if (!engine) Die("no preset token");
  vtoken::ServerOptions serverOptions;
  serverOptions.name = "prepare" + std::to_string(serialByte);
  vtoken::VTokenServer server(std::move(engine), serverOptions);
  if (!server.Start() || !server.Plug()) Die("cannot serve the token");
  Check(C_InitializeImpl(nullptr), "C_Initialize");
  // The slot of this token: the previous token's slot may still count as present for a moment, so
  // the slot is found by the token's device and waited for until its token information reads.
  const std::u16string devicePath = platform::Utf16(server.DevicePath());
  CK_SLOT_ID slot = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (slot == 0 && std::chrono::steady_clock::now() < deadline) {
    std::vector<CSlot*> present;
    GetLibraryContext().GetSlotMgr().GetPresentSlots(present, true);
    for (CSlot* s : present) {
      CSlotLockGuard guard(*s);
      CK_TOKEN_INFO info{};
      if (guard.Result() == CKR_OK && s->GetDevicePath() == devicePath && s->GetTokenStore() != nullptr &&
          s->GetTokenStore()->GetCachedTokenInfo(info)) {
        slot = s->GetSlotId();
      }
    }
    if (slot == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (slot == 0) Die("the token did not appear");
  Populate(slot, pairs, ca, dir, serial);
  Check(C_FinalizeImpl(nullptr), "C_Finalize");
  if (!server.SaveState((dir / file).string())) Die("cannot save " + file);
  server.Unplug();
  server.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--out") {
    std::cerr << "usage: r7k_csp_prepare --out DIR\n";
    return 2;
  }
  const fs::path dir = argv[2];
  std::error_code ec;
  fs::create_directories(dir, ec);
  // A root of its own in the temporary folder, so that nothing of the caller's tokens or settings is
  // seen or touched; short, as the virtual token's socket path below it must stay within the system's
  // limit.
  std::string rootTemplate = (fs::temp_directory_path(ec) / "r7k-prepare-XXXXXX").string();
  if (ec || ::mkdtemp(rootTemplate.data()) == nullptr) Die("no scratch folder");
  const fs::path root = rootTemplate;
  setenv("R7K_ROOT", root.c_str(), 1);
  setenv("R7K_NO_REAL_DEVICES", "1", 1);

  Ca ca = MakeCa();
  WritePem(dir / "ca.pem", ca.cert);
  long serial = 100;
  // One token at a time: the library of this process sees only the token being prepared.
  PrepareToken(1,
               {{"6F1C2B3A-9D4E-4F50-8A6B-7C8D9E0F1A2B", true, 1024},
                {"6F1C2B3A-9D4E-4F50-8A6B-7C8D9E0F1A2B", false, 1024},
                {"Second container", true, 1024},
                {"Signature only", false, 1024}},
               ca, dir, "token1.state", serial);
  PrepareToken(2, {{"Token two container", true, 1024}, {"Big", true, 2048}}, ca, dir, "token2.state", serial);
  X509_free(ca.cert);
  EVP_PKEY_free(ca.key);
  // The library's threads end before the root goes: running on, they would make their named objects
  // in the removed root again.
  if (CLibraryContext* context = ExistingLibraryContext()) context->StopThreads();
  fs::remove_all(root, ec);
  std::cout << "prepared " << dir.string() << std::endl;
  // Ends here: the library's objects, torn down at a normal exit, would make their named objects
  // in the removed root again.
  std::_Exit(0);
}
