// Key parameters set and read back, salts, the pseudo handles' parameters, and certificates set on
// a key pair (KP_CERTIFICATE).
#include "csp_keys_fixture.h"

namespace r7k::keytest {
namespace {

// ---- Key parameters

TEST_F(CspKeysTest, SessionKeyParametersSetAndReadBack) {
  // One prepared token is started; every key in this test is made on the same context `h`, so the
  // mode set on one key later shows up on the others.
  StartTokens(1);
  const HCRYPTPROV h = Context(test::kMainContainer);
  const HCRYPTKEY des = Gen(h, CALG_DES, 0), aes = Gen(h, CALG_AES_128, 0), rc2 = Gen(h, CALG_RC2, 0),
                  rc4 = Gen(h, CALG_RC4, 0), scb = Gen(h, CALG_SCB2, 0);
  // Sixteen bytes cover the longest block here; 8-byte-block keys keep only the first 8 of them,
  // as the read-back check at the end of the loop expects.
  const Bytes iv = Pattern(16, 9);
  // `length` is the IV length in bytes, which equals the cipher's block size; RC4, a stream
  // cipher, is the one row with no IV at all.
  struct IvRow {
    HCRYPTKEY key;
    size_t length;  // 0: refused
  };
  for (const IvRow& row : {IvRow{des, 8}, IvRow{aes, 16}, IvRow{rc2, 8}, IvRow{scb, 16}, IvRow{rc4, 0}}) {
    Bytes out;
    // The read has to succeed on every block cipher, and that is checked before anything else;
    // only the RC4 row may fail here.
    ASSERT_TRUE(Param(h, row.key, KP_IV, out).ok || row.length == 0);
    if (row.length == 0) {
      // For RC4, setting the IV and reading it fail with different codes: NTE_BAD_KEY on set,
      // NTE_BAD_ALGID on get.
      EXPECT_EQ(Run(CPSetKeyParam(h, row.key, KP_IV, iv.data(), 0)).error, NTE_BAD_KEY);
      EXPECT_EQ(Param(h, row.key, KP_IV, out).error, NTE_BAD_ALGID);
      continue;
    }
    EXPECT_EQ(out, Bytes(row.length, 0));  // zero at creation
    ASSERT_TRUE(CPSetKeyParam(h, row.key, KP_IV, iv.data(), 0));
    ASSERT_TRUE(Param(h, row.key, KP_IV, out).ok);
    // For DES, for example, the 16-byte pattern is given and only its first 8 bytes come back.
    EXPECT_EQ(out, Bytes(iv.begin(), iv.begin() + static_cast<ptrdiff_t>(row.length)));
  }

  // Padding: PKCS#5 only.
  EXPECT_TRUE(SetDword(h, des, KP_PADDING, PKCS5_PADDING).ok);
  // Any padding other than PKCS5_PADDING is refused with NTE_BAD_DATA.
  EXPECT_EQ(SetDword(h, des, KP_PADDING, RANDOM_PADDING).error, NTE_BAD_DATA);
  // The mode is the context's: set on one key, read back on another; a stream has none.
  EXPECT_EQ(Dword(h, aes, KP_MODE), CRYPT_MODE_CBC);
  EXPECT_TRUE(SetDword(h, des, KP_MODE, CRYPT_MODE_ECB).ok);
  EXPECT_EQ(Dword(h, aes, KP_MODE), CRYPT_MODE_ECB);
  EXPECT_EQ(Dword(h, des, KP_MODE), CRYPT_MODE_ECB);
  Bytes out;
  EXPECT_EQ(Param(h, rc4, KP_MODE, out).error, NTE_BAD_ALGID);
  // CBC is set back through the AES key, and the DES key shows the change, so the mode is shared
  // in both directions.
  EXPECT_TRUE(SetDword(h, aes, KP_MODE, CRYPT_MODE_CBC).ok);
  EXPECT_EQ(Dword(h, des, KP_MODE), CRYPT_MODE_CBC);
  // KP_MODE_BITS is accepted on a block cipher; the test does not read the value back.
  EXPECT_TRUE(SetDword(h, aes, KP_MODE_BITS, 8).ok);
  // Effective bits: RC2 only.
  EXPECT_TRUE(SetDword(h, rc2, KP_EFFECTIVE_KEYLEN, 64).ok);
  EXPECT_EQ(Dword(h, rc2, KP_EFFECTIVE_KEYLEN), 64u);
  // On a non-RC2 key, setting and reading KP_EFFECTIVE_KEYLEN both give NTE_BAD_FLAGS.
  EXPECT_EQ(SetDword(h, aes, KP_EFFECTIVE_KEYLEN, 64).error, NTE_BAD_FLAGS);
  EXPECT_EQ(Param(h, aes, KP_EFFECTIVE_KEYLEN, out).error, NTE_BAD_FLAGS);
  // The 32-byte token cipher's key answers the ALG_ID it was made from.
  EXPECT_EQ(Dword(h, scb, KP_ALGID), CALG_SCB2);
  // 256 bits means a 32-byte key.
  EXPECT_EQ(Dword(h, scb, KP_KEYLEN), 256u);
  // Unknown parameters and keys.
  EXPECT_EQ(Param(h, aes, KP_P, out).error, NTE_BAD_TYPE);
  // KP_P is a parameter the provider does not know, so it is refused with NTE_BAD_TYPE both ways;
  // KP_CERTIFICATE is known but fits only a pair, so a session key refuses it with NTE_BAD_KEY.
  EXPECT_EQ(SetDword(h, aes, KP_P, 1).error, NTE_BAD_TYPE);
  EXPECT_EQ(SetDword(h, aes, KP_CERTIFICATE, 1).error, NTE_BAD_KEY);
  // A handle that names no key gets different codes: NTE_BAD_KEY on get, NTE_BAD_UID on set.
  EXPECT_EQ(Param(h, 0x7777, KP_KEYLEN, out).error, NTE_BAD_KEY);
  EXPECT_EQ(SetDword(h, 0x7777, KP_MODE, 1).error, NTE_BAD_UID);
  // The 4-byte answers: a short buffer gets the length and 234.
  uint8_t small[3];
  // KP_KEYLEN needs 4 bytes and the buffer has 3, so the call fails and `length` is rewritten to
  // the 4 bytes needed.
  DWORD length = sizeof small;
  EXPECT_EQ(Run(CPGetKeyParam(h, aes, KP_KEYLEN, small, &length, 0)).error, ERROR_MORE_DATA);
  EXPECT_EQ(length, 4u);
}

// The default RC2 key has 5 bytes, so up to 11 salt bytes fit under the 16-byte limit; the 16-byte
// pattern is more than needed on purpose.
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
  // The salt does not count in KP_KEYLEN, which stays at 40 bits (5 bytes).
  EXPECT_EQ(Dword(h, rc2, KP_KEYLEN), 40u);
  const Bytes value = KeyValue(h, rc2);
  ASSERT_EQ(value.size(), 16u);
  // The exported value is the 5 key bytes followed by the 11 salt bytes, 16 in all.
  EXPECT_EQ(Bytes(value.begin() + 5, value.end()), out);

  // KP_SALT_EX takes any salt within the limits (11 bytes, 16 with the key); beyond them nothing
  // changes.
  auto saltEx = [&](HCRYPTKEY key, const Bytes& s) {
    // KP_SALT_EX takes a pointer to a CRYPT_DATA_BLOB, not the salt bytes themselves. The
    // const_cast is there only because the blob's data member is not const.
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(s.size()), const_cast<BYTE*>(s.data())};
    return Run(CPSetKeyParam(h, key, KP_SALT_EX, reinterpret_cast<const BYTE*>(&blob), 0));
  };
  // A 3-byte salt replaces the 11-byte one completely; nothing of the old salt is kept.
  EXPECT_TRUE(saltEx(rc2, Bytes{1, 2, 3}).ok);
  ASSERT_TRUE(Param(h, rc2, KP_SALT, out).ok);
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
  Bytes expected(value.begin(), value.begin() + 5);
  expected.insert(expected.end(), {1, 2, 3});
  // The value shrinks with the salt: 5 key bytes plus 3 salt bytes, 8 in all.
  EXPECT_EQ(KeyValue(h, rc2), expected);
  const HCRYPTKEY rc4 = Gen(h, CALG_RC4, 0x00600000 | CRYPT_EXPORTABLE);  // 12 bytes
  struct Row {
    HCRYPTKEY key;
    size_t salt;
    DWORD error;  // 0: accepted
  };
  // The limit is 16 bytes of key plus salt. RC2: 5 + 12 = 17 is refused, 5 + 11 = 16 is accepted.
  // RC4: 12 + 5 = 17 is refused, 12 + 4 = 16 is accepted. A salt of 0 bytes is accepted too. The
  // rows run in order on the same keys, so each one starts from the salt the row before it left.
  for (const Row& row :
       {Row{rc2, 12, NTE_BAD_DATA}, Row{rc2, 11, 0}, Row{rc4, 5, NTE_BAD_DATA}, Row{rc4, 4, 0}, Row{rc4, 0, 0}}) {
    // The value is taken before the call so a refused call can be shown to change neither the key
    // nor the salt.
    const Bytes before = KeyValue(h, row.key);
    const CspCall call = saltEx(row.key, Pattern(row.salt, 0x70));
    EXPECT_EQ(call.ok, row.error == 0) << row.salt;
    // KP_SALT can still be read after a refusal.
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
  // Both ways of setting a salt are refused on a block cipher other than RC2.
  EXPECT_EQ(Run(CPSetKeyParam(h, aes, KP_SALT, salt.data(), 0)).error, NTE_BAD_KEY);
  EXPECT_EQ(saltEx(aes, Bytes{1}).error, NTE_BAD_KEY);
}

TEST_F(CspKeysTest, PseudoHandleParameters) {
  // Two tokens are needed because the big container's pair is read as well.
  StartTokens(2);
  struct Row {
    const char* container;
    HCRYPTKEY key;
    ALG_ID alg;
    // `bits` is 0 where the container has no pair of that kind; `certificate` tells whether a
    // certificate is prepared for the pair.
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
    // KP_ALGID and KP_PERMISSIONS are answered even for the missing exchange pair of the
    // signature-only container; only the length needs the key itself.
    EXPECT_EQ(Dword(h, row.key, KP_ALGID), row.alg);
    // Both pairs, the signature pair included, report encrypt and decrypt permission.
    EXPECT_EQ(Dword(h, row.key, KP_PERMISSIONS), CRYPT_ENCRYPT | CRYPT_DECRYPT);
    Bytes out;
    if (row.bits != 0) {
      EXPECT_EQ(Dword(h, row.key, KP_KEYLEN), row.bits);
      // For these RSA pairs the block length equals the modulus length.
      EXPECT_EQ(Dword(h, row.key, KP_BLOCKLEN), row.bits);
    } else {
      EXPECT_EQ(Param(h, row.key, KP_KEYLEN, out).error, NTE_BAD_KEY);
    }
    const CspCall call = Param(h, row.key, KP_CERTIFICATE, out);
    EXPECT_EQ(call.ok, row.certificate);
    // The second argument of PreparedCertificate chooses the exchange pair's certificate over the
    // signature pair's.
    if (row.certificate) EXPECT_EQ(out, test::PreparedCertificate(row.container, row.key == kExchangePublicPseudoKey));
    else EXPECT_EQ(call.error, NTE_BAD_TYPE);
    // An RSA pair has no IV: reading fails with NTE_BAD_TYPE and setting with NTE_BAD_KEY.
    EXPECT_EQ(Param(h, row.key, KP_IV, out).error, NTE_BAD_TYPE);
    EXPECT_EQ(Run(CPSetKeyParam(h, row.key, KP_IV, Pattern(16).data(), 0)).error, NTE_BAD_KEY);
  }
  // None of these reads needs the user's PIN.
  EXPECT_EQ(prompts.pinPrompts, 0);
}

// ---- Certificates

class CspCertificateTest : public CspKeysTest {
 protected:
  // Token 2's container gets a signature pair of its own (with its CKA_ID), for which the CA issues.
  void SetUp() override {
    // Order matters here: the user logs in before the pair is generated, because generation on the
    // token needs that login. The exported public key becomes the subject key for every
    // certificate the CA issues.
    StartTokens(2);
    LoginUser(2);
    h = Context(test::kTokenTwoContainer);
    ASSERT_EQ(Gen(h, AT_SIGNATURE, 0), kSignaturePublicPseudoKey);
    pairKey = KeyOfPublicBlob(Export(h, kSignaturePublicPseudoKey, 0, PUBLICKEYBLOB));
    ASSERT_NE(pairKey.key, nullptr);
  }
  // CPSetKeyParam takes no length, so the provider must read the certificate's length from its own
  // DER header.
  CspCall SetCertificate(HCRYPTKEY key, const Bytes& der) {
    return Run(CPSetKeyParam(h, key, KP_CERTIFICATE, der.data(), 0));
  }
  // `ca` is a new CA for each test, `h` is the context on token 2's container, and `pairKey` is
  // OpenSSL's copy of that container's signature public key.
  Ca ca;
  HCRYPTPROV h = 0;
  PKey pairKey;
};

TEST_F(CspCertificateTest, AGoodCertificateJoinsThePairWithItsLabel) {
  // A serial number with its high bit set is stored as a positive INTEGER.
  const Bytes serial = {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  const Bytes der = ca.Issue(pairKey.key, "Alice", serial).Der();
  // The copy checks that the provider leaves the caller's buffer unchanged.
  const Bytes before = der;
  ASSERT_TRUE(SetCertificate(kSignaturePublicPseudoKey, der).ok);
  EXPECT_EQ(der, before);
  Bytes out;
  ASSERT_TRUE(Param(h, kSignaturePublicPseudoKey, KP_CERTIFICATE, out).ok);
  EXPECT_EQ(out, der);
  const CK_OBJECT_HANDLE cert = Handle(2, test::kTokenTwoContainer, kKindSignatureCertificate);
  const CK_OBJECT_HANDLE pub = Handle(2, test::kTokenTwoContainer, kKindSignaturePublic);
  const CK_OBJECT_HANDLE priv = Handle(2, test::kTokenTwoContainer, kKindSignaturePrivate);
  // The label is built from the subject CN "Alice" and the issuer CN "Throwaway CA". It has no
  // trailing NUL, while CKA_ID does. The certificate, the public key and the private key all get
  // the same label.
  const Bytes label = Text("Alice's Throwaway CA ID", false);
  EXPECT_EQ(Attribute(2, cert, CKA_LABEL), label);
  EXPECT_EQ(Attribute(2, pub, CKA_LABEL), label);
  EXPECT_EQ(Attribute(2, priv, CKA_LABEL), label);
  EXPECT_EQ(Attribute(2, cert, CKA_ID), Attribute(2, pub, CKA_ID));
  // The signature pair's id is the container name followed by "2" and a NUL.
  EXPECT_EQ(Attribute(2, cert, CKA_ID), Text(std::string(test::kTokenTwoContainer) + "2", true));
  // The expected bytes break down as INTEGER tag 0x02, length 0x0A (10), then a 0x00 that keeps
  // the value positive, then the 9 serial bytes.
  EXPECT_EQ(Attribute(2, cert, CKA_SERIAL_NUMBER),
            (Bytes{0x02, 0x0A, 0x00, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
  EXPECT_EQ(Attribute(2, cert, CKA_VALUE), der);
  // A second certificate replaces the first.
  const Bytes next = ca.Issue(pairKey.key, "Alice", {0x05}).Der();
  ASSERT_TRUE(SetCertificate(kSignaturePublicPseudoKey, next).ok);
  // Replacing the certificate gives a new object handle, and the old object is gone from the slot.
  const CK_OBJECT_HANDLE replaced = Handle(2, test::kTokenTwoContainer, kKindSignatureCertificate);
  EXPECT_NE(replaced, cert);
  EXPECT_EQ(Object(2, cert), nullptr);
  EXPECT_EQ(Attribute(2, replaced, CKA_VALUE), next);
}

// The prepared tokens hold their pairs as the provider makes them: beside the provider's own pair
// and certificate in the same container, the prepared objects have values for the same attributes,
// and every prepared pair shares its id and its certificate's label with that certificate.
TEST_F(CspCertificateTest, PreparedPairsAreMadeAsTheProviderMakesThem) {
  // This makes token 2's container hold a signature pair and a certificate made by the provider.
  // Those objects are then compared with the prepared exchange objects in the same container.
  ASSERT_TRUE(SetCertificate(kSignaturePublicPseudoKey, ca.Issue(pairKey.key, "Alice", {0x21}).Der()).ok);
  // `valued` lists the attribute types whose value is not empty, from both attribute maps. The
  // list is sorted so two objects compare regardless of map order, and it is empty when the handle
  // names no object.
  auto valued = [&](int token, CK_OBJECT_HANDLE handle) {
    std::vector<CK_ATTRIBUTE_TYPE> types;
    const std::shared_ptr<Obj_base> o = Object(token, handle);
    if (!o) return types;
    for (const auto* map : {&o->Attributes(), &o->ExtensionAttributes()}) {
      for (const auto& [type, attribute] : *map) {
        if (attribute->Length() != 0) types.push_back(type);
      }
    }
    std::sort(types.begin(), types.end());
    return types;
  };
  // Each pair matches a kind the provider made here (signature) with the prepared kind of the same
  // role (exchange).
  const std::pair<int, int> kinds[] = {{kKindSignaturePublic, kKindExchangePublic},
                                       {kKindSignaturePrivate, kKindExchangePrivate},
                                       {kKindSignatureCertificate, kKindExchangeCertificate}};
  for (auto [made, prepared] : kinds) {
    const CK_OBJECT_HANDLE ours = Handle(2, test::kTokenTwoContainer, made);
    const CK_OBJECT_HANDLE theirs = Handle(2, test::kTokenTwoContainer, prepared);
    ASSERT_NE(ours, 0u);
    ASSERT_NE(theirs, 0u);
    EXPECT_EQ(valued(2, theirs), valued(2, ours)) << "kind " << prepared;
  }

  struct Row {
    int token;
    const char* container;
    bool exchange;
  };
  LoginUser(1);  // the private keys are read in a user's login
  const Row rows[] = {{1, test::kMainContainer, true},     {1, test::kMainContainer, false},
                      {1, test::kSecondContainer, true},   {1, test::kSignatureOnlyContainer, false},
                      {2, test::kTokenTwoContainer, true}, {2, test::kBigContainer, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.container) + (row.exchange ? " exchange" : " signature"));
    // The id ends in "1" for the exchange pair and "2" for the signature pair, with a trailing
    // NUL; the label has no NUL.
    const Bytes id = Text(std::string(row.container) + (row.exchange ? "1" : "2"), true);
    const Bytes label =
        Text(std::string(row.container) + (row.exchange ? " exchange" : " signature") + "'s Test CA ID", false);
    const int first = row.exchange ? kKindExchangePublic : kKindSignaturePublic;
    // The loop takes the three kinds that start at the public kind (public, private, certificate),
    // which assumes those kinds are numbered one after another.
    for (int kind = first; kind < first + 3; ++kind) {
      const CK_OBJECT_HANDLE handle = Handle(row.token, row.container, kind);
      ASSERT_NE(handle, 0u) << "kind " << kind;
      EXPECT_EQ(Attribute(row.token, handle, CKA_ID), id) << "kind " << kind;
      EXPECT_EQ(Attribute(row.token, handle, CKA_LABEL), label) << "kind " << kind;
    }
  }
}

TEST_F(CspCertificateTest, CertificatesRefused) {
  // A key unrelated to the container, for the self-signed certificate and the certificate issued
  // to "Bob".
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
  // The self-signed row also carries another key, yet it answers NTE_FAIL rather than NTE_BAD_KEY,
  // so the self-signed check runs before the key is matched.
  const Row rows[] = {
      {"self-signed (checked first)", kSignaturePublicPseudoKey, SelfSigned(other).Der(), NTE_FAIL},
      {"another key's", kSignaturePublicPseudoKey, ca.Issue(other.key, "Bob", {2}).Der(), NTE_BAD_KEY},
      {"the other pair's", kExchangePublicPseudoKey, ca.Issue(pairKey.key, "Alice", {3}).Der(), NTE_BAD_KEY},
      {"empty subject", kSignaturePublicPseudoKey, ca.Issue(pairKey.key, "", {4}).Der(), CERT_E_INVALID_NAME},
      {"above 65535 bytes", kSignaturePublicPseudoKey, huge, NTE_FAIL},
      {"five length bytes", kSignaturePublicPseudoKey, longLength, NTE_FAIL},
      {"not a sequence", kSignaturePublicPseudoKey, notDer, NTE_FAIL},
  };
  // No certificate has been set in this test; the check after the loop shows that no refusal
  // created or replaced the certificate object.
  const CK_OBJECT_HANDLE before = Handle(2, test::kTokenTwoContainer, kKindSignatureCertificate);
  for (const Row& row : rows) {
    EXPECT_EQ(SetCertificate(row.key, row.der).error, row.error) << row.what;
  }
  EXPECT_EQ(Handle(2, test::kTokenTwoContainer, kKindSignatureCertificate), before);
  // A container without the pair's public key.
  const HCRYPTPROV big = Context(test::kBigContainer);
  // The big container has no signature public key, so the key is not found. The temporary from
  // Der() lives until the end of the whole expression, so data() stays valid during the call.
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

  // The logout forces a PIN prompt, and the scripted prompt cancels it.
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
  // The pair keeps the label from the first certificate ("Alice") and not one from "Carol", so a
  // failed replacement relabels nothing either.
  EXPECT_EQ(Attribute(2, Handle(2, test::kTokenTwoContainer, kKindSignaturePublic), CKA_LABEL),
            Text("Alice's Throwaway CA ID", false));
}

}  // namespace
}  // namespace r7k::keytest
