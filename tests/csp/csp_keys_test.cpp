// The provider's keys through the entry points with the prepared tokens: the container's pairs and
// their pseudo handles, pairs generated on the token, session keys, derivation against an
// independent computation, the destruction of keys and HMAC over generated keys.
#include "csp_keys_fixture.h"

namespace r7k::keytest {
namespace {

// ---- User keys and null pointers

TEST_F(CspKeysTest, UserKeysOfEveryKeySpecAgainstContainersWithAndWithoutEachPair) {
  StartTokens(1);
  struct Row {
    const char* container;
    DWORD spec;
    // A row with `key` 0 must fail, and `error` is the code it must fail with.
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
    // The handle is preset so that a success which left it untouched would not match the expected
    // pseudo handle.
    HCRYPTKEY key = 0x1234;
    const CspCall c = Run(CPGetUserKey(h, row.spec, &key));
    EXPECT_EQ(c.ok, row.key != 0) << row.container << " " << row.spec;
    if (row.key != 0) EXPECT_EQ(key, row.key) << row.container << " " << row.spec;
    else EXPECT_EQ(c.error, row.error) << row.container << " " << row.spec;
  }
  // Getting a user key needs no login.
  EXPECT_EQ(prompts.pinPrompts, 0);
}

TEST_F(CspKeysTest, AContextWithoutAContainerHasNoUserKeysNorPairs) {
  // Acquired before any token is there: bound to none, no container.
  const HCRYPTPROV h = Context(nullptr, CRYPT_VERIFYCONTEXT);
  StartTokens(1);
  HCRYPTKEY key = 0;
  EXPECT_EQ(Run(CPGetUserKey(h, AT_SIGNATURE, &key)).error, NTE_FAIL);
  // Asking for the user key fails with NTE_FAIL, while generating a pair fails with
  // NTE_BAD_KEYSET.
  EXPECT_EQ(Run(CPGenKey(h, AT_SIGNATURE, 0, &key)).error, NTE_BAD_KEYSET);
}

TEST_F(CspKeysTest, NullPointersAnswerInvalidParameter) {
  StartTokens(1);
  const HCRYPTPROV h = Context(test::kMainContainer);
  const Bytes blob = {PLAINTEXTKEYBLOB, 2, 0, 0, 0x01, 0x66, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  HCRYPTKEY key = 0;
  // The session key and the hash give each call valid handles, so the only null argument in each
  // lambda is what is tested.
  const HCRYPTKEY des = Gen(h, CALG_DES, CRYPT_EXPORTABLE);
  const HCRYPTHASH hash = HashOf(h, CALG_SHA1, Pattern(5));
  const DWORD n = static_cast<DWORD>(blob.size());
  // Each lambda passes exactly one null pointer; every one must be refused with
  // ERROR_INVALID_PARAMETER.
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
  // The prompt enters the PIN, so the first generation causes exactly one prompt.
  prompts.pinAction = test::ScriptedPrompts::Pin::kEnterPin;
  const HCRYPTPROV h = Context(test::kTokenTwoContainer);
  const CK_OBJECT_HANDLE exchangePublic = Handle(2, test::kTokenTwoContainer, kKindExchangePublic);
  ASSERT_EQ(Handle(2, test::kTokenTwoContainer, kKindSignaturePublic), 0u);
  // With no length in the flags the new pair is 1024 bits.
  ASSERT_EQ(Gen(h, AT_SIGNATURE, 0), kSignaturePublicPseudoKey);
  EXPECT_EQ(prompts.pinPrompts, 1);
  EXPECT_EQ(Dword(h, kSignaturePublicPseudoKey, KP_KEYLEN), 1024u);
  const CK_OBJECT_HANDLE oldPublic = Handle(2, test::kTokenTwoContainer, kKindSignaturePublic);
  const CK_OBJECT_HANDLE oldPrivate = Handle(2, test::kTokenTwoContainer, kKindSignaturePrivate);
  ASSERT_NE(oldPublic, 0u);
  ASSERT_NE(oldPrivate, 0u);

  // 0x0800 in the upper word asks for 2048 bits. The new pair replaces the old one in the same
  // container, while the exchange pair keeps its handle.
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
  // The signature public key is marked as unable to encrypt.
  EXPECT_EQ(Attribute(2, newPublic, CKA_ENCRYPT), Bytes{CK_FALSE});
  EXPECT_EQ(Dword(h, kSignaturePublicPseudoKey, KP_KEYLEN), 2048u);

  const Bytes data = Pattern(100);
  const Bytes sig = Sign(h, CALG_SHA1, data, AT_SIGNATURE);
  // A 2048-bit key gives a 256-byte signature.
  ASSERT_EQ(sig.size(), 256u);
  const PKey pub = KeyOfPublicBlob(Export(h, kSignaturePublicPseudoKey, 0, PUBLICKEYBLOB));
  ASSERT_NE(pub.key, nullptr);
  EXPECT_TRUE(OpenSslVerifies(pub, EVP_sha1(), data, sig));
  // The count is still 1: neither the second generation nor the signing prompted again.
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
  // The rows stop at three different points. A silent context that is logged out fails without
  // prompting. A cancelled prompt stops before the token is touched. When the PIN is entered, the
  // token refuses for lack of a free key file.
  const Row rows[] = {
      {"silent, logged out", CRYPT_SILENT, test::ScriptedPrompts::Pin::kEnterPin, SCARD_W_CARD_NOT_AUTHENTICATED},
      {"prompt cancelled", 0, test::ScriptedPrompts::Pin::kCancel, SCARD_W_CANCELLED_BY_USER},
      {"no free key file", 0, test::ScriptedPrompts::Pin::kEnterPin, SCARD_E_NO_MEMORY},
  };
  for (const Row& row : rows) {
    prompts.pinAction = row.pin;
    // Each row opens a new context so its flags (CRYPT_SILENT or none) apply.
    const HCRYPTPROV g = Context(test::kMainContainer, row.flags);
    CspCall call;
    Gen(g, AT_KEYEXCHANGE, 0, &call);
    EXPECT_EQ(call.error, row.error) << row.what;
    EXPECT_EQ(Handle(1, test::kMainContainer, kKindExchangePrivate), oldPrivate) << row.what;
    EXPECT_EQ(Handle(1, test::kMainContainer, kKindExchangePublic), oldPublic) << row.what;
  }
  const Bytes data = Pattern(30);
  // The old exchange pair still signs, and its prepared certificate verifies the signature.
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
  // The old private key object is still in the slot, not just its handle kept in the container.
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
    // `valueBytes` is the length of the exported value, key plus salt; `keyBits` counts only the
    // key.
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
    // CRYPT_EXPORTABLE is added to every row so KeyValue can read the value.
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
      // The salt is the part of the value past the key. For the salted RC2 row, 16 bytes minus an
      // 88-bit (11-byte) key leaves 5 salt bytes; rows without CRYPT_CREATE_SALT have none.
      const size_t saltBytes = (row.flags & CRYPT_CREATE_SALT) ? row.valueBytes - row.keyBits / 8 : 0;
      EXPECT_EQ(salt, Bytes(saltBytes, 0));
      // The salt bytes at the end of the value must all be zero, matching the zero salt read
      // through KP_SALT.
      EXPECT_TRUE(
          std::all_of(value.end() - static_cast<ptrdiff_t>(saltBytes), value.end(), [](uint8_t b) { return b == 0; }));
    } else {
      // Keys other than RC2 and RC4 refuse KP_SALT.
      EXPECT_EQ(Param(h, key, KP_SALT, salt).error, NTE_BAD_KEY);
    }
  }
  // Keys are made on the host: the token is not asked.
  EXPECT_EQ(Commands(), commands);
  // A generated RC2 key leaves the context's effective bits as they were, and encrypts and
  // decrypts consistently with them.
  const HCRYPTKEY rc2 = Gen(h, CALG_RC2, 0);
  // A generated RC2 key reports 0 effective bits.
  EXPECT_EQ(Dword(h, rc2, KP_EFFECTIVE_KEYLEN), 0u);
  const Bytes plain = Pattern(30);
  Bytes data = plain;
  data.resize(32);
  DWORD length = 30;
  // 30 bytes, with final set, are padded to the next 8-byte block, 32 bytes, and the buffer holds
  // exactly that.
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
  // The handle stays usable for encryption, but its parameters are no longer answered.
  EXPECT_EQ(Param(h, rc4, KP_KEYLEN, out).error, NTE_BAD_KEY);
  Bytes data = Pattern(20);
  DWORD length = static_cast<DWORD>(data.size());
  EXPECT_TRUE(CPEncrypt(h, rc4, 0, kTrue, 0, data.data(), &length, length));
  EXPECT_TRUE(CPDestroyKey(h, rc4));
  // Without CRYPT_EXPORTABLE the value never leaves.
  const HCRYPTKEY fixed = Gen(h, CALG_3DES, 0);
  CspCall call;
  // The key is refused both as plain text and wrapped under the exchange key, with
  // NTE_BAD_KEY_STATE.
  Export(h, fixed, 0, PLAINTEXTKEYBLOB, &call);
  EXPECT_EQ(call.error, NTE_BAD_KEY_STATE);
  Export(h, fixed, kExchangePublicPseudoKey, SIMPLEBLOB, &call);
  EXPECT_EQ(call.error, NTE_BAD_KEY_STATE);
}

// A token without the two token ciphers: neither generated nor made from bytes.
TEST_F(CspKeysTest, TokenCiphersNeedTheirMechanismOnTheToken) {
  GetLibraryContext();
  // Token 1's prepared state is loaded into a separate server with both token ciphers switched
  // off, and that server is plugged in as the only token.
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
      // The blob has an 8-byte header whose algorithm is written at offset 4, then a key length of
      // 16. Resizing to 28 adds 16 key bytes of 0x11, so only the algorithm can be the reason for
      // refusal.
      Bytes blob = {PLAINTEXTKEYBLOB, 2, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0};
      platform::StoreU32Le(blob.data() + 4, alg);
      blob.resize(28, 0x11);
      Import(h, blob, 0, &call);
      EXPECT_EQ(call.error, NTE_BAD_ALGID) << std::hex << alg;
    }
    // The other ciphers are there all the same.
    EXPECT_NE(Gen(h, CALG_AES_128, 0), 0u);
    // The context is released inside the block, before the token is unplugged and the server
    // stopped.
    CPReleaseContext(h, 0);
  }
  server.Unplug();
  server.Stop();
}

// ---- Derivation

// The material of a short hash value, computed here: H(0x36 block ^ value) || H(0x5C block ^ value).
Bytes Extension(const EVP_MD* md, const Bytes& value) {
  // Each pad byte fills a 64-byte block that is XORed with the hash value and digested. For SHA-1
  // this gives 2 × 20 = 40 bytes, and for MD5 2 × 16 = 32.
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
    // The hash value is used as it is when it is long enough; otherwise the extended material is
    // used. For example, 3DES needs 24 bytes, SHA-1 gives 20, so the first 24 of the 40 extended
    // bytes are taken.
    const Bytes material = value.size() >= row.bytes ? value : Extension(row.md, value);
    EXPECT_EQ(KeyValue(h, key), Bytes(material.begin(), material.begin() + static_cast<ptrdiff_t>(row.bytes)));
    Bytes salt;
    if (row.alg == CALG_RC2 || row.alg == CALG_RC4) {
      EXPECT_TRUE(Param(h, key, KP_SALT, salt).ok);
      // Without CRYPT_CREATE_SALT a derived RC2 or RC4 key has an empty salt.
      EXPECT_TRUE(salt.empty());
    }
  }
  // With CRYPT_CREATE_SALT the bytes after the key become its salt (at most 11).
  HCRYPTKEY salted = 0;
  ASSERT_TRUE(CPDeriveKey(h, CALG_RC2, HashOf(h, CALG_SHA1, data), CRYPT_CREATE_SALT, &salted));
  const Bytes value = Digest(EVP_sha1(), data);
  Bytes salt;
  ASSERT_TRUE(Param(h, salted, KP_SALT, salt).ok);
  // The 40-bit key takes bytes 0–4 of the SHA-1 value and the salt takes the next 11 (bytes 5–15),
  // staying within the 16-byte limit.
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
  // A hash handle that names no hash gives NTE_BAD_UID.
  EXPECT_EQ(Run(CPDeriveKey(h, CALG_DES, 0x4242, 0, &key)).error, NTE_BAD_UID);
}

// ---- Destroying keys

TEST_F(CspKeysTest, DestroyingKeys) {
  StartTokens(1);
  // The user logs in so the later signature with the token's private key can run.
  LoginUser();
  const HCRYPTPROV h = Context(test::kMainContainer);
  // Destroying the pseudo handles succeeds.
  EXPECT_TRUE(CPDestroyKey(h, kExchangePublicPseudoKey));
  EXPECT_TRUE(CPDestroyKey(h, kSignaturePublicPseudoKey));

  // A session key leaves the slot: a PKCS#11 search of this process no longer finds it.
  const HCRYPTKEY key = Gen(h, CALG_3DES, 0);
  // The lookup opens a PKCS#11 session on slot 1 under the slot lock and searches secret keys,
  // reading up to 64 handles. It compares the CAPI key handle directly with the object handles.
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
  // Final is false, so the encryption stays open and holds the key object.
  ASSERT_TRUE(CPEncrypt(h, key, 0, kFalse, 0, data.data(), &length, 16));
  // The weak_ptr lets the test see the object released without itself keeping the object alive.
  const std::weak_ptr<Obj_base> object = Object(1, key);
  ASSERT_FALSE(object.expired());
  EXPECT_TRUE(CPDestroyKey(h, key));
  EXPECT_TRUE(object.expired());
  EXPECT_FALSE(found(key));
  Bytes out;
  EXPECT_EQ(Param(h, key, KP_KEYLEN, out).error, NTE_BAD_KEY);
  // Destroying the same key a second time fails with NTE_FAIL.
  EXPECT_EQ(Run(CPDestroyKey(h, key)).error, NTE_FAIL);

  // A token key's handle is released, the key stays and still signs.
  const CK_OBJECT_HANDLE tokenKey = Handle(1, test::kMainContainer, kKindSignaturePrivate);
  // For a token object, destroying only releases the handle; the object stays in the slot and the
  // private key still signs.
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
    // RC4 is asked for 0x0080 (128 bits) in the upper word of the flags; the other algorithms keep
    // their default lengths.
    const HCRYPTKEY key = Gen(h, alg, CRYPT_EXPORTABLE | (alg == CALG_RC4 ? 0x00800000 : 0));
    const Bytes value = KeyValue(h, key);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CPCreateHash(h, CALG_HMAC, key, 0, &hash));
    HMAC_INFO info{};
    info.HashAlgid = CALG_SHA1;
    // HMAC_INFO with only HashAlgid set selects HMAC-SHA1.
    ASSERT_TRUE(CPSetHashParam(h, hash, HP_HMAC_INFO, reinterpret_cast<const BYTE*>(&info), 0));
    ASSERT_TRUE(CPHashData(h, hash, data.data(), static_cast<DWORD>(data.size()), 0));
    Bytes mac(20);
    // 20 bytes fit a SHA-1 MAC exactly.
    DWORD length = 20;
    ASSERT_TRUE(CPGetHashParam(h, hash, HP_HASHVAL, mac.data(), &length, 0));
    Bytes expected(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    // OpenSSL's HMAC-SHA1 takes the exported key value as its key, including any salt bytes, so
    // both sides must use the same key bytes.
    HMAC(EVP_sha1(), value.data(), static_cast<int>(value.size()), data.data(), data.size(), expected.data(), &n);
    expected.resize(n);
    EXPECT_EQ(mac, expected) << std::hex << alg;
  }
}

}  // namespace
}  // namespace r7k::keytest
