// The four key blob types through CPImportKey and CPExportKey, with OpenSSL on the other side:
// private, public, simple and plain-text blobs, malformed blobs, and the caller's bytes untouched.
#include "csp_keys_fixture.h"

namespace r7k::keytest {
namespace {

// ---- Blobs

// Token 2 has two free key files: a 1024-bit signature pair comes into one container, a 2048-bit
// exchange pair replaces the one of another; each signs for OpenSSL with the imported key.
TEST_F(CspKeysTest, PrivateKeyBlobsOfOpenSslKeysImportAndSign) {
  // Token 2 must have two free key files, because the first row fills one and the second replaces
  // an existing pair.
  StartTokens(2);
  prompts.pinAction = test::ScriptedPrompts::Pin::kEnterPin;
  struct Row {
    const char* container;
    unsigned bits;
    ALG_ID alg;
    DWORD keySpec;
  };
  // Each row gives a container, a modulus size and the algorithm that the blob header carries; the
  // algorithm picks which pair of the container the import fills.
  const Row rows[] = {
      {test::kTokenTwoContainer, 1024, CALG_RSA_SIGN, AT_SIGNATURE},
      {test::kBigContainer, 2048, CALG_RSA_KEYX, AT_KEYEXCHANGE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.container);
    // A fresh context per row, so the pseudo handles below refer to that row's container.
    const HCRYPTPROV h = Context(row.container);
    const bool exchange = row.alg == CALG_RSA_KEYX;
    const int privateKind = exchange ? kKindExchangePrivate : kKindSignaturePrivate;
    const CK_OBJECT_HANDLE oldPrivate = Handle(2, row.container, privateKind);
    const PKey k(EVP_RSA_gen(row.bits));
    // A private-key import answers with the pseudo handle of the pair's public key, not a new
    // session handle.
    ASSERT_EQ(Import(h, PrivateBlobOf(k, row.alg)), exchange ? kExchangePublicPseudoKey : kSignaturePublicPseudoKey);
    const CK_OBJECT_HANDLE newPrivate = Handle(2, row.container, privateKind);
    EXPECT_NE(newPrivate, 0u);
    // A new handle proves the token object was created anew rather than overwritten in place.
    EXPECT_NE(newPrivate, oldPrivate);
    if (oldPrivate != 0) {
      // When the container had a pair before, its old private object must no longer exist on the
      // token.
      EXPECT_EQ(Object(2, oldPrivate), nullptr);
    }
    const CK_OBJECT_HANDLE newPublic = Handle(2, row.container, exchange ? kKindExchangePublic : kKindSignaturePublic);
    EXPECT_EQ(Attribute(2, newPublic, CKA_MODULUS), test::BnBytes(k.key, OSSL_PKEY_PARAM_RSA_N));
    EXPECT_EQ(Attribute(2, newPublic, CKA_LABEL), Text("nolabel", false));
    // The expected CKA_ID is the container name followed by "1" for the exchange pair and "2" for
    // the signature pair.
    EXPECT_EQ(Attribute(2, newPrivate, CKA_ID), Text(std::string(row.container) + (exchange ? "1" : "2"), true));
    const Bytes data = Pattern(64);
    // The signature made through the CSP with the imported key must verify under OpenSSL's copy of
    // the same key, proving the private parts arrived intact.
    EXPECT_TRUE(OpenSslVerifies(k, EVP_md5(), data, Sign(h, CALG_MD5, data, row.keySpec)));
    // KP_KEYLEN reports the modulus size in bits, so 1024 or 2048 here.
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
    // The upper 16 bits of the flags give the key length: 0x0080 means a 128-bit RC4 key.
    const HCRYPTKEY rc4 = Gen(h, CALG_RC4, 0x00800000);
    Bytes encrypted = blob;
    // Only the bytes after the 8-byte blob header are enciphered. RC4 is a stream cipher, so the
    // length stays the same and the buffer size can equal it.
    DWORD length = static_cast<DWORD>(encrypted.size() - 8);
    ASSERT_TRUE(CPEncrypt(h, rc4, 0, kFalse, 0, encrypted.data() + 8, &length, length));
    // Guards against a no-op encryption, which would let the import below pass without any
    // decryption.
    ASSERT_NE(encrypted, blob);
    // The same blob that was encrypted under rc4 must import when rc4 is passed as the unwrapping
    // key.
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
  // The main container's token has no free key file, so the import must fail before touching the
  // existing pair.
  Import(full, blob, 0, &call);
  EXPECT_EQ(call.error, NTE_NO_MEMORY);
  // The signature private object must keep its handle, and the signature check below shows the
  // original key still signs.
  EXPECT_EQ(Handle(1, test::kMainContainer, kKindSignaturePrivate), old);
  const Bytes data = Pattern(10);
  EXPECT_TRUE(test::VerifyCapiSignature(test::PreparedCertificate(test::kMainContainer, false), EVP_sha1(), data,
                                        Sign(full, CALG_SHA1, data, AT_SIGNATURE)));
}

// A context bound to a token by the import itself has no container for the keys.
TEST_F(CspKeysTest, APrivateKeyBlobNeedsAContainer) {
  // The context is opened before any token exists and with no container, so a later import is what
  // binds it to a token.
  const HCRYPTPROV h = Context(nullptr, CRYPT_VERIFYCONTEXT);
  StartTokens(1);
  LoginUser();
  CSlot* slot = SlotOf(1);
  // The object count is taken so the refused import can be shown to leave no objects behind.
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
    // Exporting a public-key blob must send no command to the token; the count after the export is
    // compared with this one.
    const uint64_t commands = Commands(row.token);
    DWORD length = 0;
    // A null buffer is a size query. A 1024-bit blob is 8 header bytes, 12 bytes of key
    // description and a 128-byte modulus, 148 in all; 2048 bits give 20 + 256 = 276.
    ASSERT_TRUE(CPExportKey(h, row.pair, 0, PUBLICKEYBLOB, 0, nullptr, &length));
    EXPECT_EQ(length, row.size);
    const Bytes blob = Export(h, row.pair, 0, PUBLICKEYBLOB);
    EXPECT_EQ(Commands(row.token), commands);
    ASSERT_EQ(blob.size(), row.size);
    // The header holds the blob type, version 2 and two reserved zero bytes, followed by the
    // algorithm bytes.
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 8), (Bytes{PUBLICKEYBLOB, 2, 0, 0, 0x00, 0xA4, 0, 0}));
    const Bytes der = test::PreparedCertificate(row.container, row.pair == kExchangePublicPseudoKey);
    const unsigned char* p = der.data();
    Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    PKey certKey(X509_get_pubkey(cert.x509));
    const PKey fromBlob = KeyOfPublicBlob(blob);
    ASSERT_NE(fromBlob.key, nullptr);
    // EVP_PKEY_eq returns 1 only when both keys have the same modulus and exponent.
    EXPECT_EQ(EVP_PKEY_eq(certKey.key, fromBlob.key), 1);
    // A short buffer gets the size and nothing else.
    Bytes small(row.size - 1, 0xEE);
    length = static_cast<DWORD>(small.size());
    EXPECT_EQ(Run(CPExportKey(h, row.pair, 0, PUBLICKEYBLOB, 0, small.data(), &length)).error, ERROR_MORE_DATA);
    EXPECT_EQ(length, row.size);
    // Every byte of the short buffer keeps its 0xEE fill, so nothing was partly written.
    EXPECT_EQ(small, Bytes(row.size - 1, 0xEE));
  }
  // A pair without its public key has no blob, though the size query answers.
  const HCRYPTPROV h = Context(test::kSignatureOnlyContainer);
  DWORD length = 0;
  // The signature-only container has no exchange public key, yet the size query still reports 148.
  ASSERT_TRUE(CPExportKey(h, kExchangePublicPseudoKey, 0, PUBLICKEYBLOB, 0, nullptr, &length));
  EXPECT_EQ(length, 148u);
  Bytes out(148, 0xEE);
  EXPECT_EQ(Run(CPExportKey(h, kExchangePublicPseudoKey, 0, PUBLICKEYBLOB, 0, out.data(), &length)).error, NTE_BAD_KEY);
  // The failed export must leave the caller's buffer exactly as it was filled.
  EXPECT_EQ(out, Bytes(148, 0xEE));
  // The other refusals of the public-key blob.
  struct Refusal {
    HCRYPTKEY key, pub;
    DWORD flags, error;
  };
  const HCRYPTKEY session = Gen(h, CALG_RC4, CRYPT_EXPORTABLE);
  // In order, the rows check a public-key export given a wrapping key, flags of 1, and a session
  // key exported as a public-key blob.
  for (const Refusal& r :
       {Refusal{kSignaturePublicPseudoKey, kExchangePublicPseudoKey, 0, NTE_BAD_KEY},
        Refusal{kSignaturePublicPseudoKey, 0, 1, NTE_BAD_FLAGS}, Refusal{session, 0, 0, NTE_BAD_KEY}}) {
    EXPECT_EQ(Run(CPExportKey(h, r.key, r.pub, PUBLICKEYBLOB, r.flags, nullptr, &length)).error, r.error);
  }
  EXPECT_EQ(Run(CPExportKey(h, session, 0, OPAQUEKEYBLOB, 0, nullptr, &length)).error, NTE_BAD_TYPE);
  // A plain-text blob takes no wrapping key, so passing one is refused as bad flags.
  EXPECT_EQ(Run(CPExportKey(h, session, kSignaturePublicPseudoKey, PLAINTEXTKEYBLOB, 0, nullptr, &length)).error,
            NTE_BAD_FLAGS);
  // A simple blob with no wrapping key is refused.
  EXPECT_EQ(Run(CPExportKey(h, session, 0, SIMPLEBLOB, 0, nullptr, &length)).error, NTE_BAD_KEY);
  EXPECT_EQ(Run(CPExportKey(h, session, kSignaturePublicPseudoKey, SIMPLEBLOB, 1, nullptr, &length)).error,
            NTE_BAD_FLAGS);
  // pinAction was never set, and none of these exports needed the user, so no PIN was asked for.
  EXPECT_EQ(prompts.pinPrompts, 0);
}

TEST_F(CspKeysTest, PublicKeyBlobsFromOpenSslVerifyItsSignatures) {
  StartTokens(1);
  // A verify-only context with no container is enough for public-key operations.
  const HCRYPTPROV h = Context(nullptr, CRYPT_VERIFYCONTEXT);
  const PKey k(EVP_RSA_gen(1024));
  const HCRYPTKEY pub = Import(h, PublicBlobOf(k, CALG_RSA_SIGN));
  ASSERT_NE(pub, 0u);
  EXPECT_EQ(Dword(h, pub, KP_KEYLEN), 1024u);
  const Bytes data = Pattern(50);
  // OpenSSL writes signatures most significant byte first, while CryptoAPI expects the reverse
  // order, hence the reversal.
  const Bytes sig = Reversed(OpenSslSign(k, EVP_sha1(), data));
  const HCRYPTHASH hash = HashOf(h, CALG_SHA1, data);
  EXPECT_TRUE(CPVerifySignature(h, hash, sig.data(), static_cast<DWORD>(sig.size()), pub, nullptr, 0));
  Bytes flipped = sig;
  // Flipping a single bit must make the signature fail; a fresh hash is made for the second check.
  flipped[3] ^= 0x10;
  EXPECT_EQ(Run(CPVerifySignature(h, HashOf(h, CALG_SHA1, data), flipped.data(), static_cast<DWORD>(flipped.size()),
                                  pub, nullptr, 0))
                .error,
            NTE_BAD_SIGNATURE);
  EXPECT_TRUE(CPDestroyKey(h, pub));
  // After CPDestroyKey, token 1 holds no object under the imported key's handle.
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
    // The blob is 8 header bytes, 4 bytes naming the wrapping algorithm, and one 128-byte RSA
    // block: 140 in all.
    EXPECT_EQ(length, 140u);
    const Bytes blob = Export(h, key, kExchangePublicPseudoKey, SIMPLEBLOB);
    ASSERT_EQ(blob.size(), 140u);
    // The first 8 bytes carry the session key's own algorithm, little-endian, in bytes 4 and 5;
    // bytes 8 to 11 name the wrapping algorithm.
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 12), (Bytes{SIMPLEBLOB, 2, 0, 0, static_cast<uint8_t>(alg),
                                                             static_cast<uint8_t>(alg >> 8), 0, 0, 0x00, 0xA4, 0, 0}));
    const HCRYPTKEY back = Import(h, blob);
    ASSERT_NE(back, 0u);
    // The key unwrapped by the exchange private key must hold the same bytes as the exported one.
    EXPECT_EQ(KeyValue(h, back), KeyValue(h, key));
    EXPECT_EQ(Dword(h, back, KP_ALGID), alg);
    // Both keys encrypt alike.
    Bytes a = Pattern(40), b = Pattern(40);
    // The extra room lets a final block cipher call add a padding block to the 40 bytes of data.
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
  // The RSA block after the 12-byte prefix is reversed into OpenSSL's byte order before OpenSSL
  // decrypts it back to the session key's bytes.
  EXPECT_EQ(OpenSslDecrypt(k, Reversed(Bytes(blob.begin() + 12, blob.end()))), KeyValue(h, key));
  // A key longer than one RSA block fails at the export, after the size query.
  const HCRYPTKEY rc4 = Gen(h, CALG_RC4, 0x08000000 | CRYPT_EXPORTABLE);
  DWORD length = 0;
  ASSERT_TRUE(CPExportKey(h, rc4, pub, SIMPLEBLOB, 0, nullptr, &length));
  // The size query still answers with three 128-byte blocks plus the 12-byte prefix, 396 bytes.
  EXPECT_EQ(length, 3u * 128 + 12);
  Bytes out(length, 0xEE);
  EXPECT_EQ(Run(CPExportKey(h, rc4, pub, SIMPLEBLOB, 0, out.data(), &length)).error, NTE_FAIL);
  EXPECT_EQ(out, Bytes(3 * 128 + 12, 0xEE));
  // A blob the exchange key cannot open.
  Bytes bad = Export(h, key, kExchangePublicPseudoKey, SIMPLEBLOB);
  // Byte 20 lies inside the encrypted block, which starts at byte 12, so the unwrapping must fail.
  bad[20] ^= 0x01;
  CspCall call;
  Import(h, bad, 0, &call);
  EXPECT_FALSE(call.ok);
}

// Without an exchange pair a simple blob has no key to open it: the signature pair serves only
// with the setting on (the library's default without a settings file), and the prepared
// signature key may not decrypt, so the token refuses it.
struct SimpleBlobRow {
  // Whether the key_extension_sig setting is expected to be on.
  bool setting;
  // The error the simple-blob import must return with that setting.
  DWORD error;
};

// gtest calls this to print the parameter in failure messages.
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

// The third argument names the instances by suffix, "On" or "Off".
INSTANTIATE_TEST_SUITE_P(Setting, CspSimpleBlobKeysetTest,
                         ::testing::Values(SimpleBlobRow{false, NTE_BAD_KEYSET}, SimpleBlobRow{true, NTE_BAD_KEY}),
                         [](const auto& info) { return std::string(info.param.setting ? "On" : "Off"); });

TEST_F(CspKeysTest, PlainTextBlobsRoundTrip) {
  StartTokens(1);
  LoginUser();
  const HCRYPTPROV h = Context(test::kMainContainer);
  for (ALG_ID alg :
       {CALG_DES, CALG_3DES, CALG_RC2, CALG_RC4, CALG_AES_128, CALG_AES_192, CALG_AES_256, CALG_SSF33, CALG_SCB2}) {
    SCOPED_TRACE(alg);
    const HCRYPTKEY key = Gen(h, alg, CRYPT_EXPORTABLE);
    const Bytes blob = Export(h, key, 0, PLAINTEXTKEYBLOB);
    // The blob must hold at least the 8-byte header and the 4-byte key length.
    ASSERT_GE(blob.size(), 12u);
    EXPECT_EQ(platform::ByteReader::LoadU32Le(blob.data() + 4), alg);
    // The length field counts exactly the key bytes that follow the 12-byte prefix.
    EXPECT_EQ(platform::ByteReader::LoadU32Le(blob.data() + 8), blob.size() - 12);
    const HCRYPTKEY back = Import(h, blob);
    ASSERT_NE(back, 0u);
    // Exporting the imported key must reproduce the original blob byte for byte.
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
  // A silent context cannot ask for the PIN, so the import fails because the user is not logged
  // in.
  const HCRYPTPROV silent = Context(test::kMainContainer, CRYPT_SILENT);
  CspCall call;
  Import(silent, blob, 0, &call);
  EXPECT_EQ(call.error, SCARD_W_CARD_NOT_AUTHENTICATED);
  prompts.pinAction = test::ScriptedPrompts::Pin::kEnterPin;
  const HCRYPTPROV h = Context(test::kMainContainer);
  const HCRYPTKEY key = Import(h, blob);
  EXPECT_NE(key, 0u);
  // The second context asks for the PIN exactly once to log the user in.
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
  // Takes its own copy of the blob and overwrites bytes starting at the given offset, leaving the
  // source blobs intact.
  auto with = [](Bytes b, size_t at, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<ptrdiff_t>(at));
    return b;
  };
  // Drops the last n bytes, making a blob shorter than its header declares.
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
  // Recorded so the end of the test can show that no refused private-key blob replaced the
  // exchange pair.
  const CK_OBJECT_HANDLE exchange = Handle(1, test::kSecondContainer, kKindExchangePrivate);
  for (const Row& row : rows) {
    CspCall call;
    // Each refused import must return handle 0 along with its own error code.
    EXPECT_EQ(Import(h, row.blob, 0, &call), 0u) << row.what;
    EXPECT_EQ(call.error, row.error) << row.what;
  }
  EXPECT_EQ(slot->ObjectCount(), objects);
  EXPECT_EQ(Handle(1, test::kSecondContainer, kKindExchangePrivate), exchange);
}

}  // namespace
}  // namespace r7k::keytest
