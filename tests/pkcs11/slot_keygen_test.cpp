// Key generation of a slot against the virtual token, in process: secret keys of every type, RSA
// key pairs on the token and on the host, EC and DH pairs, and what a failed generation leaves.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>

#include "pkcs11/rsa_key_objects.h"
#include "pkcs11/slot_events.h"
#include "pkcs11/token_cipher_keys.h"
#include "slot_objects_fixture.h"

namespace r7k {
namespace {

using test::Bytes;
using test::ObjectsToken;
using test::SlotUser;
using test::Tmpl;

// Same environment as the containers suite: a test::ScopedRoot, and R7K_NO_REAL_DEVICES set to 1
// for the whole test.
class SlotKeygenTest : public ::testing::Test {
 protected:
  test::ScopedRoot root_;
  test::ScopedEnv noDevices_{"R7K_NO_REAL_DEVICES", "1"};
};

// Returns the attribute's bytes, or an empty vector when it is missing or zero-length, so those
// two cases compare equal.
Bytes Value(const Obj_base& o, CK_ATTRIBUTE_TYPE type) {
  const CAttribute* a = o.FindAttribute(type);
  return a && a->Length() ? Bytes(a->Value(), a->Value() + a->Length()) : Bytes{};
}

// rv starts as CKR_GENERAL_ERROR, and both handles start as 0x4321, a value no generation returns.
// Tests can thus tell whether GenerateKeyPair wrote an out-handle.
struct Pair {
  CK_RV rv = CKR_GENERAL_ERROR;
  CK_OBJECT_HANDLE pub = 0x4321, priv = 0x4321;
};

// Templates are taken by value so callers can pass temporaries. The pair is generated under the
// slot lock as session 9 with the given read-write flag; 9 reappears as the owner session checked
// in the host-pair test.
Pair Generate(SlotUser& u, CK_MECHANISM_TYPE mech, Tmpl pub, Tmpl priv, bool rw = true) {
  Pair p;
  CK_MECHANISM m{mech, nullptr, 0};
  CSlotLockGuard g(u.slot);
  p.rv = u.slot.GenerateKeyPair(&m, pub.Data(), pub.Count(), priv.Data(), priv.Count(), &p.pub, &p.priv, 9, rw);
  return p;
}

// The default exponent is an empty value. Token pairs then come out with 01 00 01, while the
// host-pair test passes {3} and still gets 65537.
Tmpl RsaPublic(bool token, CK_ULONG bits, Bytes exponent = {}) {
  Tmpl t;
  t.Bool(CKA_TOKEN, token).Ulong(CKA_MODULUS_BITS, bits).Bytes(CKA_PUBLIC_EXPONENT, exponent);
  t.Bool(CKA_VERIFY, true).Text(CKA_LABEL, "pair");
  return t;
}

Tmpl RsaPrivate(bool token) {
  Tmpl t;
  t.Bool(CKA_TOKEN, token).Bool(CKA_SIGN, true).Bool(CKA_PRIVATE, true).Text(CKA_LABEL, "pair");
  return t;
}

// Signs with the private key and checks the signature with the public numbers.
void ExpectSignatureVerifies(SlotUser& u, CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub, const std::string& what) {
  // The cast yields null, failing the assertion, when the handle names no RSA private key object.
  auto key = std::dynamic_pointer_cast<CRsaPrivateKeyObject>(u.slot.GetObjectByHandle(priv));
  ASSERT_TRUE(key) << what;
  const Bytes n = Value(*u.slot.GetObjectByHandle(pub), CKA_MODULUS);
  const Bytes e = Value(*u.slot.GetObjectByHandle(pub), CKA_PUBLIC_EXPONENT);
  const Bytes data = test::TextBytes("message to sign");
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  CSlotLockGuard g(u.slot);
  // SetupKey must run before SignPkcs1. len enters as the modulus size and comes back as the
  // signature's length, to which sig is trimmed.
  ASSERT_EQ(key->SetupKey(&mech), CKR_OK) << what;
  Bytes sig(n.size());
  size_t len = sig.size();
  ASSERT_EQ(key->SignPkcs1(data.data(), data.size(), sig.data(), &len), CKR_OK) << what;
  sig.resize(len);
  // CKM_RSA_PKCS is used without a hash, so opening the signature with the public numbers must
  // give the type-1 padded block around the raw message.
  EXPECT_EQ(test::PublicOperation(n, e, sig), test::Type1Block(n.size(), data)) << what;
}

TEST_F(SlotKeygenTest, SecretKeysOfEveryTypeWithTheirLengthRules) {
  ObjectsToken token;
  SlotUser u(token);
  ASSERT_EQ(u.Attach(), CKR_OK);
  ASSERT_EQ(u.Login(), CKR_OK);
  struct Case {
    const char* name;
    CK_MECHANISM_TYPE mech;
    long length;  // -1: none in the template
    CK_RV expected;
    size_t valueLength;
  };
  // -1 leaves CKA_VALUE_LEN out of the template and shows each default: RC2 and RC4 5 bytes, DES
  // 8, DES3 24, generic 64, AES 16. valueLength is unused in the refused cases.
  const Case cases[] = {
      {"RC2 default", CKM_RC2_KEY_GEN, -1, CKR_OK, 5},
      {"RC4 default", CKM_RC4_KEY_GEN, -1, CKR_OK, 5},
      {"RC4 1", CKM_RC4_KEY_GEN, 1, CKR_OK, 1},
      {"RC4 256", CKM_RC4_KEY_GEN, 256, CKR_OK, 256},
      {"RC4 0", CKM_RC4_KEY_GEN, 0, CKR_DATA_LEN_RANGE, 0},
      {"RC4 257", CKM_RC4_KEY_GEN, 257, CKR_DATA_LEN_RANGE, 0},
      {"DES default", CKM_DES_KEY_GEN, -1, CKR_OK, 8},
      {"DES 7", CKM_DES_KEY_GEN, 7, CKR_DATA_LEN_RANGE, 0},
      {"DES3 default", CKM_DES3_KEY_GEN, -1, CKR_OK, 24},
      {"DES3 16", CKM_DES3_KEY_GEN, 16, CKR_DATA_LEN_RANGE, 0},
      {"generic default", CKM_GENERIC_SECRET_KEY_GEN, -1, CKR_OK, 64},
      {"generic 256", CKM_GENERIC_SECRET_KEY_GEN, 256, CKR_OK, 256},
      {"AES default", CKM_AES_KEY_GEN, -1, CKR_OK, 16},
      {"AES 24", CKM_AES_KEY_GEN, 24, CKR_OK, 24},
      {"AES 32", CKM_AES_KEY_GEN, 32, CKR_OK, 32},
      {"AES 20", CKM_AES_KEY_GEN, 20, CKR_DATA_LEN_RANGE, 0},
      {"16-byte token cipher", 0x80000021UL, -1, CKR_OK, 16},
      {"16-byte token cipher 32", 0x80000021UL, 32, CKR_DATA_LEN_RANGE, 0},
      {"32-byte token cipher", 0x80000029UL, 32, CKR_OK, 32},
      {"32-byte token cipher 16", 0x80000029UL, 16, CKR_OK, 16},
      {"32-byte token cipher 24", 0x80000029UL, 24, CKR_DATA_LEN_RANGE, 0},
      {"DSA parameters", CKM_DSA_PARAMETER_GEN, -1, CKR_MECHANISM_INVALID, 0},
  };
  for (const Case& c : cases) {
    // Every case runs twice, as a session key and as a token key; the rules must be the same for
    // both.
    for (bool onToken : {false, true}) {
      const std::string what = std::string(c.name) + (onToken ? " (token)" : " (session)");
      Tmpl t;
      t.Bool(CKA_TOKEN, onToken);
      if (c.length >= 0) t.Ulong(CKA_VALUE_LEN, static_cast<CK_ULONG>(c.length));
      CK_MECHANISM m{c.mech, nullptr, 0};
      CK_OBJECT_HANDLE h = 0;
      // The count is taken first, so a refused generation can be shown to leave the object count
      // unchanged.
      const size_t before = u.slot.ObjectCount();
      CSlotLockGuard g(u.slot);
      // 3 is the session handle and true the read-write flag passed to GenerateKey.
      ASSERT_EQ(u.slot.GenerateKey(&m, t.Data(), t.Count(), &h, 3, true), c.expected) << what;
      if (c.expected != CKR_OK) {
        EXPECT_EQ(u.slot.ObjectCount(), before) << what;
        continue;
      }
      auto key = u.slot.GetObjectByHandle(h);
      ASSERT_TRUE(key) << what;
      const Bytes value = Value(*key, CKA_VALUE);
      EXPECT_EQ(value.size(), c.valueLength) << what;
      EXPECT_EQ(key->GetUlong(CKA_VALUE_LEN), CK_ULONG(c.valueLength)) << what;
      EXPECT_EQ(key->IsTokenObject(), onToken) << what;
      // For the 32-byte token cipher mechanism at full length, the test expects the second 16
      // bytes of the value to be zero.
      if (c.mech == 0x80000029UL && value.size() == 32) {
        EXPECT_EQ(Bytes(value.begin() + 16, value.end()), Bytes(16, 0)) << what;
      }
    }
  }
  CK_OBJECT_HANDLE h = 0;
  Tmpl t;
  CSlotLockGuard g(u.slot);
  // The template is still empty here with a count of 0. A null mechanism is refused before
  // anything else.
  EXPECT_EQ(u.slot.GenerateKey(nullptr, t.Data(), 0, &h, 3, true), CKR_ARGUMENTS_BAD);
  CK_MECHANISM des{CKM_DES_KEY_GEN, nullptr, 0};
  t.Bool(CKA_TOKEN, true);
  // A token key in a read-only session is refused. After Logout the same request fails because no
  // user is logged in.
  EXPECT_EQ(u.slot.GenerateKey(&des, t.Data(), t.Count(), &h, 3, false), CKR_SESSION_READ_ONLY);
  u.slot.Logout();
  EXPECT_EQ(u.slot.GenerateKey(&des, t.Data(), t.Count(), &h, 3, true), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(SlotKeygenTest, TokenRsaPairsTakeTheLowestFreeKeyFileAndSign) {
  ObjectsToken token;
  SlotUser u(token);
  ASSERT_EQ(u.Attach(), CKR_OK);
  ASSERT_EQ(u.Login(), CKR_OK);
  // The first pair must take key file 0 and the second file 1, each the lowest one still free.
  uint8_t expectedIndex = 0;
  for (CK_ULONG bits : {1024ul, 2048ul}) {
    const std::string what = std::to_string(bits) + " bits";
    // Events are cleared so that Codes() begins with this generation's begin and ok events.
    u.slot.events.clear();
    const size_t mark = token.Commands();
    // The private template asks for a session key: the pair becomes a pair of token objects.
    Pair p = Generate(u, CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublic(true, bits), RsaPrivate(false));
    ASSERT_EQ(p.rv, CKR_OK) << what;
    // Prints how many commands the generation sent, counted from the mark taken before it.
    std::printf("APDUs of a %lu-bit token key-pair generation: %zu\n", bits, token.Commands() - mark);
    const std::vector<uint32_t> codes = u.slot.Codes();
    ASSERT_GE(codes.size(), 2u) << what;
    EXPECT_EQ(codes[0], kSlotEventKeyPairBegin) << what;
    EXPECT_EQ(codes[1], kSlotEventKeyPairOk) << what;
    auto pub = u.slot.GetObjectByHandle(p.pub);
    auto priv = u.slot.GetObjectByHandle(p.priv);
    ASSERT_TRUE(pub && priv) << what;
    EXPECT_TRUE(pub->IsTokenObject() && priv->IsTokenObject()) << what;
    // CKA_REAL_KEY_INDEX is a single byte, and both halves carry the same key-file index.
    EXPECT_EQ(Value(*pub, CKA_REAL_KEY_INDEX), Bytes{expectedIndex}) << what;
    EXPECT_EQ(Value(*priv, CKA_REAL_KEY_INDEX), Bytes{expectedIndex}) << what;
    EXPECT_EQ(Value(*pub, CKA_MODULUS).size(), bits / 8) << what;
    EXPECT_EQ(Value(*pub, CKA_PUBLIC_EXPONENT), (Bytes{1, 0, 1})) << what;
    EXPECT_EQ(Value(*pub, CKA_LOCAL), Bytes{1}) << what;
    EXPECT_EQ(Value(*priv, CKA_MODULUS), Value(*pub, CKA_MODULUS)) << what;
    // Both halves sit in one container named after the modulus.
    auto container = u.slot.FindContainerObject(p.priv);
    // Both handles must map to the same container object.
    ASSERT_TRUE(container) << what;
    EXPECT_EQ(container, u.slot.FindContainerObject(p.pub)) << what;
    ExpectSignatureVerifies(u, p.priv, p.pub, what);
    ++expectedIndex;
  }
}

// The card's own generator (no keys made beforehand) gives a pair that signs.
TEST_F(SlotKeygenTest, TheCardsOwnGeneratorMakesAWorkingPair) {
  // The token is built with false. The test then expects its generated counter to stay 0 while the
  // pair still signs.
  ObjectsToken token(false);
  SlotUser u(token);
  ASSERT_EQ(u.Attach(), CKR_OK);
  ASSERT_EQ(u.Login(), CKR_OK);
  Pair p = Generate(u, CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublic(true, 1024), RsaPrivate(true));
  ASSERT_EQ(p.rv, CKR_OK);
  EXPECT_EQ(token.generated, 0);
  ExpectSignatureVerifies(u, p.priv, p.pub, "card generator");
}

TEST_F(SlotKeygenTest, HostRsaPairsAlwaysUseTheExponent65537) {
  ObjectsToken token;
  SlotUser u(token);
  ASSERT_EQ(u.Attach(), CKR_OK);
  ASSERT_EQ(u.Login(), CKR_OK);
  const size_t mark = token.Commands();
  // A session pair in a read-only session is allowed. The requested exponent {3} is ignored in
  // favour of 65537.
  Pair p = Generate(u, CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublic(false, 1024, {3}), RsaPrivate(false), false);
  ASSERT_EQ(p.rv, CKR_OK);
  // No command reaches the token and no slot event is sent, so the pair is made on the host alone.
  EXPECT_EQ(token.Commands(), mark);
  EXPECT_TRUE(u.slot.events.empty());
  EXPECT_EQ(p.pub, 0x60000002u);  // the private key is added first
  EXPECT_EQ(p.priv, 0x60000001u);
  auto pub = u.slot.GetObjectByHandle(p.pub);
  auto priv = u.slot.GetObjectByHandle(p.priv);
  EXPECT_EQ(Value(*pub, CKA_PUBLIC_EXPONENT), (Bytes{1, 0, 1}));
  EXPECT_EQ(Value(*priv, CKA_PUBLIC_EXPONENT), (Bytes{1, 0, 1}));
  EXPECT_EQ(Value(*pub, CKA_MODULUS).size(), 128u);
  EXPECT_FALSE(Value(*priv, CKA_PRIME_1).empty());
  // The owner session is the 9 that Generate passes.
  EXPECT_EQ(pub->GetOwnerSession(), 9u);
  ExpectSignatureVerifies(u, p.priv, p.pub, "host pair");
}

TEST_F(SlotKeygenTest, RefusedPairsLeaveNothingAndSendNoEvent) {
  ObjectsToken token;
  SlotUser u(token);
  ASSERT_EQ(u.Attach(), CKR_OK);
  ASSERT_EQ(u.Login(), CKR_OK);
  // The 1024-bit prime from RFC 2409 gives p 128 bytes, which are used as CKA_PRIME of every DH
  // template.
  BIGNUM* prime = BN_get_rfc2409_prime_1024(nullptr);
  Bytes p(static_cast<size_t>(BN_num_bytes(prime)));
  BN_bn2bin(prime, p.data());
  BN_free(prime);
  auto dhPublic = [&] {
    Tmpl t;
    t.Bytes(CKA_PRIME, p).Bytes(CKA_BASE, Bytes{2});
    return t;
  };
  auto dhPrivate = [](CK_ULONG bits) {
    Tmpl t;
    t.Ulong(CKA_VALUE_BITS, bits);
    return t;
  };
  const Bytes p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  auto ec = [&](bool token) {
    Tmpl t;
    t.Bool(CKA_TOKEN, token).Bytes(CKA_EC_PARAMS, p256);
    return t;
  };
  auto ecPrivate = [](bool token) {
    Tmpl t;
    t.Bool(CKA_TOKEN, token);
    return t;
  };
  struct Case {
    const char* name;
    CK_MECHANISM_TYPE mech;
    std::function<Tmpl()> pub, priv;
    bool rw;
    CK_RV expected;
  };
  // Each refused case must fail with its code while changing nothing on the token, sending no
  // event, and adding no object. The EC token pair is refused with CKR_DEVICE_MEMORY, not a
  // template error.
  const Case cases[] = {
      {"DSA", CKM_DSA_KEY_PAIR_GEN, [] { return Tmpl(); }, [] { return Tmpl(); }, true, CKR_MECHANISM_INVALID},
      {"RSA 4096 bits", CKM_RSA_PKCS_KEY_PAIR_GEN, [] { return RsaPublic(true, 4096); },
       [] { return RsaPrivate(true); }, true, CKR_KEY_SIZE_RANGE},
      {"RSA 256 bits on the host", CKM_RSA_PKCS_KEY_PAIR_GEN, [] { return RsaPublic(false, 256); },
       [] { return RsaPrivate(false); }, true, CKR_KEY_SIZE_RANGE},
      {"RSA without modulus bits", CKM_RSA_PKCS_KEY_PAIR_GEN, [] { return Tmpl().Bool(CKA_TOKEN, true); },
       [] { return RsaPrivate(true); }, true, CKR_TEMPLATE_INCONSISTENT},
      {"RSA token pair in a read-only session", CKM_RSA_PKCS_KEY_PAIR_GEN, [] { return RsaPublic(true, 1024); },
       [] { return RsaPrivate(true); }, false, CKR_SESSION_READ_ONLY},
      {"EC session pair", CKM_EC_KEY_PAIR_GEN, [&] { return ec(false); }, [&] { return ecPrivate(false); }, true,
       CKR_TEMPLATE_INCONSISTENT},
      {"EC token pair", CKM_EC_KEY_PAIR_GEN, [&] { return ec(true); }, [&] { return ecPrivate(true); }, true,
       CKR_DEVICE_MEMORY},
      {"EC other curve", CKM_EC_KEY_PAIR_GEN,
       [&] {
         // EC parameters other than the p256 bytes are refused as inconsistent.
         return Tmpl().Bool(CKA_TOKEN, true).Bytes(CKA_EC_PARAMS, {6, 3, 1, 2, 3});
       },
       [&] { return ecPrivate(true); }, true, CKR_TEMPLATE_INCONSISTENT},
      {"DH 127 bits", CKM_DH_PKCS_KEY_PAIR_GEN, dhPublic, [&] { return dhPrivate(127); }, true,
       CKR_MECHANISM_PARAM_INVALID},
      {"DH 2049 bits", CKM_DH_PKCS_KEY_PAIR_GEN, dhPublic, [&] { return dhPrivate(2049); }, true,
       CKR_MECHANISM_PARAM_INVALID},
      {"DH without prime", CKM_DH_PKCS_KEY_PAIR_GEN, [] { return Tmpl().Bytes(CKA_BASE, {2}); },
       [&] { return dhPrivate(128); }, true, CKR_TEMPLATE_INCONSISTENT},
  };
  for (const Case& c : cases) {
    u.slot.events.clear();
    const size_t mark = token.Commands();
    const size_t before = u.slot.ObjectCount();
    Pair r = Generate(u, c.mech, c.pub(), c.priv(), c.rw);
    EXPECT_EQ(r.rv, c.expected) << c.name;
    // token.Changes(mark) counts commands since the mark that changed the token, so only reads are
    // allowed in a refused case.
    EXPECT_EQ(token.Changes(mark), 0) << c.name << ": the token was changed";
    EXPECT_TRUE(u.slot.events.empty()) << c.name;
    EXPECT_EQ(u.slot.ObjectCount(), before) << c.name;
  }
  // Both 128 and 2048 value bits give a private value of 250 to 256 bytes, so the requested size
  // does not set its length here.
  for (CK_ULONG bits : {128ul, 2048ul}) {
    Pair r = Generate(u, CKM_DH_PKCS_KEY_PAIR_GEN, dhPublic(), dhPrivate(bits));
    ASSERT_EQ(r.rv, CKR_OK) << bits;
    auto priv = u.slot.GetObjectByHandle(r.priv);
    auto pub = u.slot.GetObjectByHandle(r.pub);
    // The result is held against the 1024-bit prime p, and the public value must not be empty.
    EXPECT_GE(Value(*priv, CKA_VALUE).size(), 250u) << bits;  // a 256-byte private value, leading zeros dropped
    EXPECT_LE(Value(*priv, CKA_VALUE).size(), 256u) << bits;
    EXPECT_EQ(Value(*priv, CKA_PRIME), p) << bits;
    EXPECT_EQ(Value(*pub, CKA_BASE), Bytes{2}) << bits;
    EXPECT_FALSE(Value(*pub, CKA_VALUE).empty()) << bits;
  }
}

TEST_F(SlotKeygenTest, EveryKeyFileInUseAnswersDeviceMemoryBeforeAnyEvent) {
  ObjectsToken token;
  SlotUser u(token);
  ASSERT_EQ(u.Attach(), CKR_OK);
  ASSERT_EQ(u.Login(), CKR_OK);
  // Four token pairs use up every key file, so a fifth has none to take.
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(Generate(u, CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublic(true, 1024), RsaPrivate(true)).rv, CKR_OK);
  u.slot.events.clear();
  const size_t mark = token.Commands();
  const size_t before = u.slot.ObjectCount();
  // The fifth pair is refused with CKR_DEVICE_MEMORY before any event or token change. Its public
  // out-handle keeps the sentinel 0x4321.
  Pair r = Generate(u, CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublic(true, 1024), RsaPrivate(true));
  EXPECT_EQ(r.rv, CKR_DEVICE_MEMORY);
  EXPECT_EQ(r.pub, 0x4321u);
  EXPECT_TRUE(u.slot.events.empty());
  EXPECT_EQ(token.Changes(mark), 0);
  EXPECT_EQ(u.slot.ObjectCount(), before);
}

// A failure at any command of a token generation: the objects on the token and in the map are as
// before, the out handles 0 or untouched, and the key file counts as free again; a refused
// generation sends 264 after 262.
TEST_F(SlotKeygenTest, AFailureAtEveryCommandOfATokenGenerationLeavesNothing) {
  using ContentMap = std::map<CK_OBJECT_HANDLE, std::map<CK_ATTRIBUTE_TYPE, Bytes>>;
  // A first, undisturbed generation records the instruction byte of each command it sends.
  std::vector<uint8_t> ins;  // the instruction of every command of a generation
  {
    ObjectsToken token;
    SlotUser u(token);
    ASSERT_EQ(u.Attach(), CKR_OK);
    ASSERT_EQ(u.Login(), CKR_OK);
    const size_t mark = token.Commands();
    ASSERT_EQ(Generate(u, CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublic(true, 1024), RsaPrivate(true)).rv, CKR_OK);
    ins = token.Instructions(mark);
  }
  // Every later run uses a fresh token and refuses exactly the k-th recorded command.
  for (size_t k = 1; k <= ins.size(); ++k) {
    const std::string what = "command " + std::to_string(k) + " refused";
    ObjectsToken token;
    ContentMap before;
    {
      SlotUser u(token);
      ASSERT_EQ(u.Attach(), CKR_OK);
      ASSERT_EQ(u.Login(), CKR_OK);
      before = test::Contents(u.slot);
      // The k-th command of the generation answers a memory error.
      const unsigned skip =
          static_cast<unsigned>(std::count(ins.begin(), ins.begin() + static_cast<long>(k - 1), ins[k - 1]));
      token.Engine().ForceStatus(ins[k - 1], 0x6581, 1, skip);
      Pair r = Generate(u, CKM_RSA_PKCS_KEY_PAIR_GEN, RsaPublic(true, 1024), RsaPrivate(true));
      // The forced status is cleared right after the attempt, so the checks and the fresh slot
      // below talk to a working token.
      token.Engine().ForceStatus(ins[k - 1], 0, 0);
      // A generation that gets past the refused command is not checked further.
      if (r.rv == CKR_OK) continue;
      // The out-handles may be zeroed or left at the sentinel, but never point at an object.
      EXPECT_TRUE(r.pub == 0 || r.pub == 0x4321u) << what;
      EXPECT_TRUE(r.priv == 0 || r.priv == 0x4321u) << what;
      EXPECT_EQ(test::Contents(u.slot), before) << what;
      const std::vector<uint32_t> codes = u.slot.Codes();
      // Any begin event must be followed directly by an ok or a failed event.
      for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] == kSlotEventKeyPairBegin) {
          ASSERT_LT(i + 1, codes.size()) << what;
          EXPECT_TRUE(codes[i + 1] == kSlotEventKeyPairOk || codes[i + 1] == kSlotEventKeyPairFailed) << what;
        }
      }
    }
    // The refusal may leave the token unplugged; it is plugged back so a fresh slot can read it.
    if (!token.Server().IsPlugged()) {
      ASSERT_TRUE(token.Server().Plug()) << what;
    }
    // A fresh slot reads the token anew. It must see the same contents as before, and the lowest
    // RSA key file, 0, must be free again.
    SlotUser fresh(token);
    ASSERT_EQ(fresh.Attach(), CKR_OK) << what;
    ASSERT_EQ(fresh.Login(), CKR_OK) << what;
    EXPECT_EQ(test::Contents(fresh.slot), before) << what;
    CSlotLockGuard g(fresh.slot);
    uint8_t index = 0xFF;
    EXPECT_EQ(fresh.slot.AllocateKeyIndex(kKeyFileRsa, &index), CKR_OK) << what;
    EXPECT_EQ(index, 0) << what;
  }
}

}  // namespace
}  // namespace r7k
