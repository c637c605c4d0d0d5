// The secret key objects: published vectors per family, the refusals at key set-up (lengths,
// mechanisms, IVs, parameters), the block-length rules, and the token ciphers on a virtual token.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "key_test_util.h"
#include "key_token_fixture.h"
#include "pkcs11/des_key_objects.h"
#include "pkcs11/secret_key_objects.h"
#include "pkcs11/token_cipher_keys.h"

using namespace r7k;
using test::Bytes;
using test::FromHex;
using test::ToHex;

namespace {

// A named CK_BBOOL object, so that an attribute template can point at a CK_TRUE byte, as the
// CKA_TOKEN entry in the default-template test does.
const CK_BBOOL kTrue = CK_TRUE;

// Makes a key for the slot and fills in its default attributes. It sets CKA_VALUE only when the
// value is non-empty, so an empty value leaves the key with no value, and the set-up tests expect
// that to give CKR_TEMPLATE_INCOMPLETE. EXPECT is used rather than ASSERT because ASSERT cannot be
// used in a function that returns a value.
template <class Key>
std::unique_ptr<Key> MakeKey(const Bytes& value, uint32_t slotId = 1) {
  auto key = std::make_unique<Key>(slotId);
  EXPECT_EQ(key->InitDefaultAttributes(), CKR_OK);
  if (!value.empty()) {
    // CK_ATTRIBUTE holds a non-const pointer, hence the const_cast on the test's own bytes.
    CK_ATTRIBUTE a{CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()};
    EXPECT_EQ(key->SetAttributeValue(&a, 1), CKR_OK);
  }
  return key;
}

// With the defaults the mechanism has no parameter and a zero length, which is what the "no
// parameter" and "no iv" refusal cases rely on.
CK_MECHANISM Mech(CK_MECHANISM_TYPE type, const void* param = nullptr, size_t len = 0) {
  return CK_MECHANISM{type, const_cast<void*>(param), len};
}

// Encrypts with ECB or CBC (when an IV is given), checks the expected cipher text, and decrypts it
// back, both in one call and block by block through the chained IV.
template <class Key>
void CheckBlockCipher(Key& key, const Bytes& iv, const Bytes& plain, const Bytes& cipher, size_t block) {
  // ECB and CBC keep the length, so one buffer of the plain text's size serves for both
  // directions.
  Bytes out(plain.size());
  // An empty IV selects the ECB path. The block argument is then unused.
  if (iv.empty()) {
    ASSERT_EQ(key.EncryptEcb(plain.data(), out.data(), plain.size()), CKR_OK);
    EXPECT_EQ(ToHex(out), ToHex(cipher));
    ASSERT_EQ(key.DecryptEcb(cipher.data(), out.data(), cipher.size()), CKR_OK);
    EXPECT_EQ(out, plain);
    return;
  }
  // The chain is a copy because EncryptCbc updates the IV in place. After the call it must equal
  // the last cipher block, e.g. bytes 40 to 47 of the 48-byte DES-CBC vector.
  Bytes chain = iv;
  ASSERT_EQ(key.EncryptCbc(chain.data(), plain.data(), out.data(), plain.size()), CKR_OK);
  EXPECT_EQ(ToHex(out), ToHex(cipher));
  EXPECT_EQ(chain, Bytes(cipher.end() - block, cipher.end()));  // chained on to the last block
  // The chain is reset to the starting IV so decryption begins from the same state as encryption
  // did.
  chain = iv;
  Bytes back = cipher;  // in place, one block at a time
  // Each call decrypts a single block in place, with input and output the same pointer. It works
  // only if the IV left by one call is the right chaining value for the next.
  for (size_t at = 0; at < back.size(); at += block) {
    ASSERT_EQ(key.DecryptCbc(chain.data(), back.data() + at, back.data() + at, block), CKR_OK);
  }
  EXPECT_EQ(back, plain);
}

}  // namespace

// DES and triple-DES keys against published ECB and CBC vectors, then triple DES with three equal
// key parts against single DES.
TEST(SecretKeys, DesAndTripleDesVectors) {
  struct Case {
    const char* name;
    bool triple;
    const char* key;
    const char* iv;  // empty: ECB
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      // FIPS 81 examples
      {"des-ecb", false, "0123456789abcdef", "", "4e6f77206973207468652074696d6520666f7220616c6c20",
       "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"},
      {"des-cbc", false, "0123456789abcdef", "1234567890abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
       "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
      // FIPS 46 worked example, parity bits set
      {"des-ecb-2", false, "133457799bbcdff1", "", "0123456789abcdef", "85e813540f0ab405"},
      // SP 800-67 example
      {"des3-ecb", true, "0123456789abcdef23456789abcdef01456789abcdef0123", "",
       "54686520717566636b2062726f776e20666f78206a756d70", "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both families are set up with the single-DES mechanism codes. The CBC IV goes to EncryptCbc
    // itself, not into the mechanism parameter.
    const CK_MECHANISM m = Mech(c.iv[0] ? CKM_DES_CBC : CKM_DES_ECB);
    // Both key types are held through CDesFamilyBase, so one loop drives them.
    std::unique_ptr<CDesFamilyBase> key;
    if (c.triple) {
      key = MakeKey<CDes3Object>(FromHex(c.key));
    } else {
      key = MakeKey<CDesObject>(FromHex(c.key));
    }
    ASSERT_EQ(key->SetupKey(&m), CKR_OK);
    CK_ULONG block = 0;
    ASSERT_EQ(key->GetBlockSize(&block), CKR_OK);
    EXPECT_EQ(block, 8u);
    CheckBlockCipher(*key, FromHex(c.iv), FromHex(c.plain), FromHex(c.cipher), 8);
  }
  // The triple-DES CBC path against the library's own single-key reduction: K1 = K2 = K3 is DES.
  auto des = MakeKey<CDesObject>(FromHex("0123456789abcdef"));
  // The 24-byte key is the DES key written three times, which makes the triple-DES result equal to
  // single DES.
  auto des3 = MakeKey<CDes3Object>(FromHex("0123456789abcdef0123456789abcdef0123456789abcdef"));
  // Both objects are set up with CKM_DES3_CBC, so the single-DES object must accept the triple-DES
  // mechanism code as well.
  const CK_MECHANISM m = Mech(CKM_DES3_CBC);
  ASSERT_EQ(des->SetupKey(&m), CKR_OK);
  ASSERT_EQ(des3->SetupKey(&m), CKR_OK);
  const Bytes plain = FromHex("4e6f77206973207468652074696d6520666f7220616c6c20");
  // ivA and ivB are separate copies so that the chained IV each key leaves behind can be compared
  // after the calls.
  Bytes a(plain.size()), b(plain.size()), ivA = FromHex("1234567890abcdef"), ivB = ivA;
  ASSERT_EQ(des->EncryptCbc(ivA.data(), plain.data(), a.data(), a.size()), CKR_OK);
  ASSERT_EQ(des3->EncryptCbc(ivB.data(), plain.data(), b.data(), b.size()), CKR_OK);
  EXPECT_EQ(a, b);
  EXPECT_EQ(ivA, ivB);
}

TEST(SecretKeys, AesVectors) {
  // 64 bytes of plain text. Cases whose cipher text is 16 bytes use only its first block.
  const std::string plain =
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
      "f69f2445df4f9b17ad2b417be66c3710";
  struct Case {
    const char* name;
    const char* key;
    const char* iv;
    const char* cipher;  // of the first 16 bytes or of all 64
  };
  // SP 800-38A
  const Case cases[] = {
      {"ecb-128", "2b7e151628aed2a6abf7158809cf4f3c", "",
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed030688"
       "7b0c785e27e8ad3f8223207104725dd4"},
      {"cbc-128", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e22229516"
       "3ff1caa1681fac09120eca307586e1a7"},
      {"ecb-192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "", "bd334f1d6e45f25ff712a214571fa5cc"},
      {"ecb-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "",
       "f3eed1bdb5d2a03c064b5a7e3db181f8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes iv = FromHex(c.iv);
    // Unlike the DES test, AES CBC carries its IV in the mechanism parameter. The same IV is still
    // passed to CheckBlockCipher for the chained calls.
    const CK_MECHANISM m = iv.empty() ? Mech(CKM_AES_ECB) : Mech(CKM_AES_CBC, iv.data(), iv.size());
    auto key = MakeKey<CAesObject>(FromHex(c.key));
    ASSERT_EQ(key->SetupKey(&m), CKR_OK);
    // The AES object reports the class name u"Obj_base".
    EXPECT_EQ(key->GetClassName(), u"Obj_base");
    const Bytes cipher = FromHex(c.cipher);
    // Takes as many hex characters as the cipher has bytes times two, e.g. 16 bytes gives 32
    // characters, the first block.
    const Bytes p = FromHex(plain.substr(0, cipher.size() * 2));
    CheckBlockCipher(*key, iv, p, cipher, 16);
  }
}

// RC2 vectors, where the mechanism parameter is the effective key length in bits. It differs from
// the key length, e.g. a 16-byte key used with 64 bits.
TEST(SecretKeys, Rc2Vectors) {
  struct Case {
    const char* key;
    CK_ULONG bits;
    const char* plain;
    const char* cipher;
  };
  // RFC 2268
  const Case cases[] = {
      {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
      {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
      {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
      {"88", 64, "0000000000000000", "61a8a244adacccf0"},
      {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
      {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
      {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
      {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129, "0000000000000000",
       "5b78d3a43dfff1f1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "/" + std::to_string(c.bits));
    auto key = MakeKey<CRc2Object>(FromHex(c.key));
    // A local copy, because the mechanism holds a non-const pointer to the parameter.
    CK_ULONG bits = c.bits;
    const CK_MECHANISM m = Mech(CKM_RC2_ECB, &bits, sizeof bits);
    ASSERT_EQ(key->SetupKey(&m), CKR_OK);
    CheckBlockCipher(*key, {}, FromHex(c.plain), FromHex(c.cipher), 8);
  }
  // CBC chains the ECB vector: the first block of a CBC with a zero IV is the ECB block.
  auto key = MakeKey<CRc2Object>(FromHex("88bca90e90875a7f0f79c384627bafb2"));
  // The effective bits and an all-zero IV inside the CBC parameter. The chaining IV used below is
  // the separate iv buffer.
  Rc2CbcParams params{128, {}};
  const CK_MECHANISM m = Mech(CKM_RC2_CBC, &params, sizeof params);
  ASSERT_EQ(key->SetupKey(&m), CKR_OK);
  Bytes iv(8, 0), out(8);
  const Bytes zero(8, 0);
  // With a zero IV and a zero block, the first CBC block is the ECB encryption of zero, the
  // 128-bit vector above (2269552ab0f85ca6). The IV is then left equal to that output.
  ASSERT_EQ(key->EncryptCbc(iv.data(), zero.data(), out.data(), 8), CKR_OK);
  EXPECT_EQ(ToHex(out), "2269552ab0f85ca6");
  EXPECT_EQ(iv, out);
  // The largest effective size is taken.
  params.ulEffectiveBits = 1024;
  EXPECT_EQ(key->SetupKey(&m), CKR_OK);
}

TEST(SecretKeys, Rc4Vectors) {
  struct Case {
    const char* key;
    // Bytes of key stream to skip. The input is that many zeros plus the expected length, so the
    // output past the offset is the key stream itself.
    size_t offset;
    const char* stream;
  };
  const Case cases[] = {
      // RFC 6229
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      // The classic test strings ("Key"/"Plaintext" gives bbf316e8d940af0ad3 on the text)
      {"4b6579", 0, "bbf316e8d940af0ad3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "@" + std::to_string(c.offset));
    auto key = MakeKey<CRc4Object>(FromHex(c.key));
    const CK_MECHANISM m = Mech(CKM_RC4);
    ASSERT_EQ(key->SetupKey(&m), CKR_OK);
    CK_ULONG block = 0;
    ASSERT_EQ(key->GetBlockSize(&block), CKR_OK);
    EXPECT_EQ(block, 1u);
    const Bytes expected = FromHex(c.stream);
    Bytes in(c.offset + expected.size(), 0);
    // This case encrypts the 9-byte text instead of zeros, at offset 0.
    if (std::string(c.key) == "4b6579") in = test::TextBytes("Plaintext");
    Bytes out(in.size());
    // Fed in two pieces: the stream runs on across calls.
    ASSERT_EQ(key->Crypt(in.data(), out.data(), 3), CKR_OK);
    ASSERT_EQ(key->Crypt(in.data() + 3, out.data() + 3, in.size() - 3), CKR_OK);
    EXPECT_EQ(ToHex(Bytes(out.begin() + c.offset, out.end())), c.stream);
    // Set up again, the same operation turns it back.
    ASSERT_EQ(key->SetupKey(&m), CKR_OK);
    ASSERT_EQ(key->Crypt(out.data(), out.data(), out.size()), CKR_OK);
    EXPECT_EQ(out, in);
  }
}

TEST(SecretKeys, SetupRefusesBadLengthsMechanismsAndParameters) {
  uint8_t iv16[16] = {}, iv8[8] = {};
  CK_ULONG bits64 = 64, bits0 = 0, bits1025 = 1025;
  // A 4-byte effective-bits parameter that the "rc2 32-bit parameter" case expects to be taken,
  // next to the CK_ULONG ones.
  uint32_t bits32 = 64;
  // Full-size CBC parameter. The same object given with a 12-byte length is refused.
  Rc2CbcParams rc2cbc{64, {}};
  struct Case {
    const char* name;
    std::function<std::unique_ptr<CKeyBase>(const Bytes&)> make;
    // With 0, MakeKey gets an empty value and sets no CKA_VALUE.
    size_t valueLength;  // 0: no value
    CK_MECHANISM mech;
    // When set, SetupKey gets nullptr instead of a pointer to mech.
    bool nullMech;
    CK_RV expected;
  };
  auto des = [](const Bytes& v) -> std::unique_ptr<CKeyBase> { return MakeKey<CDesObject>(v); };
  auto des3 = [](const Bytes& v) -> std::unique_ptr<CKeyBase> { return MakeKey<CDes3Object>(v); };
  auto aes = [](const Bytes& v) -> std::unique_ptr<CKeyBase> { return MakeKey<CAesObject>(v); };
  auto rc2 = [](const Bytes& v) -> std::unique_ptr<CKeyBase> { return MakeKey<CRc2Object>(v); };
  auto rc4 = [](const Bytes& v) -> std::unique_ptr<CKeyBase> { return MakeKey<CRc4Object>(v); };
  auto gen = [](const Bytes& v) -> std::unique_ptr<CKeyBase> { return MakeKey<CGeneralSecretObject>(v); };
  // DES ECB serves as the wrong mechanism for AES and RC2, and as a filler where nullMech is set.
  const CK_MECHANISM ecb = Mech(CKM_DES_ECB);
  // The generic secret key takes only a null mechanism: given one it answers CKR_ARGUMENTS_BAD,
  // and with null it answers CKR_OK, or CKR_TEMPLATE_INCOMPLETE when it has no value.
  const Case cases[] = {
      {"des no value", des, 0, ecb, false, CKR_TEMPLATE_INCOMPLETE},
      {"des short", des, 7, ecb, false, CKR_KEY_SIZE_RANGE},
      {"des null mechanism", des, 8, ecb, true, CKR_ARGUMENTS_BAD},
      {"des long takes 8", des, 24, ecb, false, CKR_OK},
      {"des3 no value", des3, 0, ecb, false, CKR_TEMPLATE_INCOMPLETE},
      {"des3 short", des3, 16, ecb, false, CKR_KEY_SIZE_RANGE},
      {"des3 null", des3, 24, ecb, true, CKR_ARGUMENTS_BAD},
      {"aes no value", aes, 0, Mech(CKM_AES_ECB), false, CKR_TEMPLATE_INCOMPLETE},
      {"aes 15", aes, 15, Mech(CKM_AES_ECB), false, CKR_KEY_SIZE_RANGE},
      {"aes 20", aes, 20, Mech(CKM_AES_ECB), false, CKR_KEY_SIZE_RANGE},
      {"aes 33", aes, 33, Mech(CKM_AES_ECB), false, CKR_KEY_SIZE_RANGE},
      {"aes 24", aes, 24, Mech(CKM_AES_ECB), false, CKR_OK},
      {"aes cbc 8-byte iv", aes, 16, Mech(CKM_AES_CBC, iv8, 8), false, CKR_MECHANISM_INVALID},
      {"aes cbc no iv", aes, 16, Mech(CKM_AES_CBC), false, CKR_MECHANISM_INVALID},
      {"aes cbc_pad iv", aes, 16, Mech(CKM_AES_CBC_PAD, iv16, 16), false, CKR_OK},
      {"aes des mechanism", aes, 16, ecb, false, CKR_MECHANISM_INVALID},
      {"aes null", aes, 16, ecb, true, CKR_ARGUMENTS_BAD},
      {"rc2 no value", rc2, 0, Mech(CKM_RC2_ECB, &bits64, sizeof bits64), false, CKR_TEMPLATE_INCOMPLETE},
      {"rc2 129 bytes", rc2, 129, Mech(CKM_RC2_ECB, &bits64, sizeof bits64), false, CKR_KEY_SIZE_RANGE},
      {"rc2 128 bytes", rc2, 128, Mech(CKM_RC2_ECB, &bits64, sizeof bits64), false, CKR_OK},
      {"rc2 32-bit parameter", rc2, 16, Mech(CKM_RC2_ECB, &bits32, sizeof bits32), false, CKR_OK},
      {"rc2 ecb no parameter", rc2, 16, Mech(CKM_RC2_ECB), false, CKR_MECHANISM_PARAM_INVALID},
      {"rc2 ecb 3-byte parameter", rc2, 16, Mech(CKM_RC2_ECB, &bits64, 3), false, CKR_MECHANISM_PARAM_INVALID},
      {"rc2 0 bits", rc2, 16, Mech(CKM_RC2_ECB, &bits0, sizeof bits0), false, CKR_MECHANISM_PARAM_INVALID},
      {"rc2 1025 bits", rc2, 16, Mech(CKM_RC2_ECB, &bits1025, sizeof bits1025), false, CKR_MECHANISM_PARAM_INVALID},
      {"rc2 cbc 12-byte parameter", rc2, 16, Mech(CKM_RC2_CBC, &rc2cbc, 12), false, CKR_MECHANISM_PARAM_INVALID},
      {"rc2 cbc", rc2, 16, Mech(CKM_RC2_CBC_PAD, &rc2cbc, sizeof rc2cbc), false, CKR_OK},
      {"rc2 other mechanism", rc2, 16, ecb, false, CKR_MECHANISM_INVALID},
      {"rc2 null", rc2, 16, ecb, true, CKR_ARGUMENTS_BAD},
      {"rc4 no value", rc4, 0, Mech(CKM_RC4), false, CKR_TEMPLATE_INCOMPLETE},
      {"rc4 257", rc4, 257, Mech(CKM_RC4), false, CKR_KEY_SIZE_RANGE},
      {"rc4 256", rc4, 256, Mech(CKM_RC4), false, CKR_OK},
      {"rc4 null", rc4, 5, Mech(CKM_RC4), true, CKR_ARGUMENTS_BAD},
      {"generic with mechanism", gen, 16, Mech(CKM_RC4), false, CKR_ARGUMENTS_BAD},
      {"generic no value", gen, 0, Mech(CKM_RC4), true, CKR_TEMPLATE_INCOMPLETE},
      {"generic", gen, 16, Mech(CKM_RC4), true, CKR_OK},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh key whose value bytes are 1, 2, 3 and so on, of the case's length.
    Bytes value(c.valueLength);
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i + 1);
    auto key = c.make(value);
    EXPECT_EQ(key->SetupKey(c.nullMech ? nullptr : &c.mech), c.expected) << c.name;
  }
  // An empty value given by the creator is no value.
  auto key = MakeKey<CAesObject>({});
  CK_ATTRIBUTE empty{CKA_VALUE, nullptr, 0};
  ASSERT_EQ(key->SetAttributeValue(&empty, 1), CKR_OK);
  const CK_MECHANISM m = Mech(CKM_AES_ECB);
  EXPECT_EQ(key->SetupKey(&m), CKR_TEMPLATE_INCOMPLETE);
}

TEST(SecretKeys, BlockSizesAndPartialBlocks) {
  struct Case {
    CK_MECHANISM_TYPE mech;
    CK_RV rv;
    CK_ULONG size;
  };
  // Block sizes on one DES key. ECB, CBC and CBC_PAD give 8 and the OFB and CFB modes give 1.
  // RC2_ECB and DES3_ECB pass SetupKey on this key, but GetBlockSize then answers
  // CKR_MECHANISM_INVALID.
  const Case cases[] = {{CKM_DES_ECB, CKR_OK, 8},
                        {CKM_DES_CBC, CKR_OK, 8},
                        {CKM_DES_CBC_PAD, CKR_OK, 8},
                        {CKM_DES_OFB64, CKR_OK, 1},
                        {CKM_DES_OFB8, CKR_OK, 1},
                        {CKM_DES_CFB64, CKR_OK, 1},
                        {CKM_DES_CFB8, CKR_OK, 1},
                        {CKM_RC2_ECB, CKR_MECHANISM_INVALID, 0},
                        {CKM_DES3_ECB, CKR_MECHANISM_INVALID, 0}};
  auto des = MakeKey<CDesObject>(FromHex("0123456789abcdef"));
  CK_ULONG size = 0;
  // Before any SetupKey there is no mechanism to size.
  EXPECT_EQ(des->GetBlockSize(&size), CKR_MECHANISM_INVALID);  // not set up yet
  for (const Case& c : cases) {
    const CK_MECHANISM m = Mech(c.mech);
    // Each pass sets the same key up again with the next mechanism, replacing the earlier one.
    ASSERT_EQ(des->SetupKey(&m), CKR_OK) << c.mech;
    size = 0;
    EXPECT_EQ(des->GetBlockSize(&size), c.rv) << c.mech;
    if (c.rv == CKR_OK) {
      EXPECT_EQ(size, c.size) << c.mech;
    }
  }
  CK_ULONG gs = 0;
  // A generic secret key has no block size and answers CKR_GENERAL_ERROR.
  EXPECT_EQ(MakeKey<CGeneralSecretObject>(Bytes(8, 1))->GetBlockSize(&gs), CKR_GENERAL_ERROR);

  // Lengths that are not whole blocks are refused before anything is written.
  auto aes = MakeKey<CAesObject>(Bytes(16, 7));
  const CK_MECHANISM am = Mech(CKM_AES_ECB);
  ASSERT_EQ(aes->SetupKey(&am), CKR_OK);
  // out is filled with 0xEE and iv with zeros, so any byte written by a refused call shows up in
  // the checks below.
  Bytes in(40, 1), out(40, 0xEE), iv(16, 0);
  // 20 is not a multiple of 16. Encryption answers CKR_DATA_LEN_RANGE and decryption
  // CKR_ENCRYPTED_DATA_LEN_RANGE.
  EXPECT_EQ(aes->EncryptEcb(in.data(), out.data(), 20), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(aes->DecryptEcb(in.data(), out.data(), 20), CKR_ENCRYPTED_DATA_LEN_RANGE);
  // 17 bytes with CBC: refused, with neither the output nor the IV touched.
  EXPECT_EQ(aes->EncryptCbc(iv.data(), in.data(), out.data(), 17), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(out, Bytes(40, 0xEE));
  EXPECT_EQ(iv, Bytes(16, 0));
  const CK_MECHANISM dm = Mech(CKM_DES_ECB);
  // The DES key was last set up with CKM_DES3_ECB in the loop, so it is set up again with DES ECB
  // first.
  ASSERT_EQ(des->SetupKey(&dm), CKR_OK);
  // 12 and 4 are not multiples of DES's 8-byte block.
  EXPECT_EQ(des->EncryptEcb(in.data(), out.data(), 12), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(des->DecryptCbc(iv.data(), in.data(), out.data(), 4), CKR_ENCRYPTED_DATA_LEN_RANGE);
  EXPECT_EQ(out, Bytes(40, 0xEE));
  // An operation on a key never set up has no key.
  auto fresh = MakeKey<CDes3Object>(Bytes(24, 3));
  // The key has a value but SetupKey was never called, so the operation answers
  // CKR_KEY_HANDLE_INVALID.
  EXPECT_EQ(fresh->EncryptEcb(in.data(), out.data(), 8), CKR_KEY_HANDLE_INVALID);
  // Zero bytes are a whole number of blocks.
  EXPECT_EQ(aes->EncryptEcb(nullptr, nullptr, 0), CKR_OK);
}

TEST(SecretKeys, DefaultTemplatesAndClassWithoutClassAttribute) {
  struct Case {
    std::unique_ptr<CSecretKeyBase> key;
    CK_KEY_TYPE type;
    bool generic;
  };
  // Each key type with its expected CKA_KEY_TYPE, and whether it is the generic secret key, whose
  // defaults differ.
  Case cases[] = {{std::make_unique<CDesObject>(1), CKK_DES, false},
                  {std::make_unique<CDes3Object>(1), CKK_DES3, false},
                  {std::make_unique<CAesObject>(1), CKK_AES, false},
                  {std::make_unique<CRc2Object>(1), CKK_RC2, false},
                  {std::make_unique<CRc4Object>(1), CKK_RC4, false},
                  {std::make_unique<CGeneralSecretObject>(1), CKK_GENERIC_SECRET, true},
                  {std::make_unique<CTokenCipher16Object>(1), CKK_TOKEN_CIPHER16, false},
                  {std::make_unique<CTokenCipher32Object>(1), CKK_TOKEN_CIPHER32, false}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_EQ(c.key->InitDefaultAttributes(), CKR_OK);
    // A template without CKA_CLASS (key generation) leaves class 4.
    uint8_t value[16] = {1};
    CK_ATTRIBUTE t[] = {{CKA_VALUE, value, sizeof value}, {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1}};
    ASSERT_EQ(c.key->SetAttributeValue(t, 2), CKR_OK);
    EXPECT_EQ(c.key->GetClass(), CKO_SECRET_KEY);
    EXPECT_EQ(c.key->GetUlong(CKA_KEY_TYPE), c.type);
    // The generic key has one attribute more than the others, and it alone has
    // CKA_ALLOWED_MECHANISMS.
    EXPECT_EQ(c.key->Attributes().size(), c.generic ? 24u : 23u);
    // The generic key defaults to derive and not encrypt. Every cipher key defaults to the
    // reverse.
    EXPECT_EQ(c.key->IsTrue(CKA_DERIVE), c.generic);
    EXPECT_EQ(c.key->IsTrue(CKA_ENCRYPT), !c.generic);
    EXPECT_TRUE(c.key->IsPrivate());
    EXPECT_TRUE(c.key->HasAttribute(CKA_CHECK_VALUE));
    EXPECT_EQ(c.key->HasAttribute(CKA_ALLOWED_MECHANISMS), c.generic);
    // The value is part of the record.
    ASSERT_EQ(c.key->SetId(5), CKR_OK);
    const uint8_t* record = nullptr;
    size_t length = 0;
    ASSERT_TRUE(c.key->Serialize(&record, &length));
    CK_ATTRIBUTE found;
    // The serialized record must hold CKA_VALUE with the full 16 bytes that were set.
    ASSERT_TRUE(FindRecordAttribute(record, length, CKA_VALUE, &found));
    EXPECT_EQ(found.ulValueLen, sizeof value);
  }
}
