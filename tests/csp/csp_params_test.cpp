// Provider parameters: the identity answers and the size rule, the two algorithm tables byte for
// byte, the key containers of every token, the context's container, the user certificate store
// read back through its exports, and the user PIN given without a dialog (seen by another process).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "csp/csp_context.h"
#include "pkcs11/slot.h"
#include "platform/bytes.h"
#include "csp/csp_cert_store.h"
#include "support/csp_fixture.h"

namespace r7k {

namespace {

using namespace capi;
using test::CspCall;
using test::CspFixture;
using Bytes = std::vector<uint8_t>;

// ---- The tables as the provider must write them, built here field by field.

struct AlgRow {
  // One row of the expected algorithm tables. nameLen and longNameLen count the terminator:
  // "RSA_SIGN" has 8 characters and 9 is stored.
  DWORD id, bitLen, nameLen;
  const char* name;
  DWORD defaultLen, minLen, maxLen, longNameLen;
  const char* longName;
};

// The sixteen rows in the order the provider must return them; the same rows feed both table
// formats.
const AlgRow kAlgRows[16] = {
    {0x2400, 1024, 9, "RSA_SIGN", 1024, 512, 2048, 14, "RSA Signature"},
    {0xA400, 1024, 9, "RSA_KEYX", 1024, 512, 2048, 17, "RSA Key Exchange"},
    {0x6602, 40, 4, "RC2", 40, 8, 256, 24, "RSA Data Security's RC2"},
    {0x6801, 128, 4, "RC4", 128, 40, 256, 24, "RSA Data Security's RC4"},
    {0x6601, 56, 4, "DES", 56, 56, 56, 31, "Data Encryption Standard (DES)"},
    {0x6603, 168, 5, "3DES", 168, 168, 168, 21, "Three Key Triple DES"},
    {0x660E, 128, 8, "AES-128", 128, 128, 128, 38, "Advanced Encryption Standard(AES-128)"},
    {0x660F, 192, 8, "AES-192", 192, 192, 192, 38, "Advanced Encryption Standard(AES-192)"},
    {0x6610, 256, 8, "AES-256", 256, 256, 256, 38, "Advanced Encryption Standard(AES-256)"},
    {0x6621, 128, 6, "SSF33", 128, 128, 128, 6, "SSF33"},
    {0x6628, 128, 5, "SCB2", 128, 128, 128, 5, "SCB2"},
    {0x8004, 160, 6, "SHA-1", 160, 160, 160, 30, "Secure Hash Algorithm (SHA-1)"},
    {0x8001, 128, 4, "MD2", 128, 128, 128, 23, "Message Digest 2 (MD2)"},
    {0x8003, 128, 4, "MD5", 128, 128, 128, 23, "Message Digest 5 (MD5)"},
    {0x8008, 288, 12, "SSL3 SHAMD5", 288, 288, 288, 12, "SSL3 SHAMD5"},
    {0x8009, 0, 5, "HMAC", 0, 0, 0, 18, "Hugo's MAC (HMAC)"},
};

// Appends v little-endian, lowest byte first: 0x2400 becomes 00 24 00 00.
void PutU32(Bytes& out, DWORD v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Writes text without its terminator and pads with zeros up to width, giving a fixed-size field:
// "RC4" in 20 bytes is 3 letters followed by 17 zeros.
void PutText(Bytes& out, const char* text, size_t width) {
  const size_t n = std::strlen(text);
  out.insert(out.end(), text, text + n);
  out.insert(out.end(), width - n, 0);
}

// One PP_ENUMALGS record: three 4-byte fields and a 20-byte name, 32 bytes in all, which is the
// size the table test expects.
Bytes EnumAlgsRecord(const AlgRow& r) {
  Bytes out;
  PutU32(out, r.id);
  PutU32(out, r.bitLen);
  PutU32(out, r.nameLen);
  PutText(out, r.name, 20);
  return out;
}

// One PP_ENUMALGS_EX record: five 4-byte fields, the name length, a 20-byte name, the long-name
// length and a 40-byte long name, 88 bytes in all; the zero fifth field is the protocol mask.
Bytes EnumAlgsExRecord(const AlgRow& r) {
  Bytes out;
  PutU32(out, r.id);
  PutU32(out, r.defaultLen);
  PutU32(out, r.minLen);
  PutU32(out, r.maxLen);
  PutU32(out, 0);
  PutU32(out, r.nameLen);
  PutText(out, r.name, 20);
  PutU32(out, r.longNameLen);
  PutText(out, r.longName, 40);
  return out;
}

// A call's result and the last error right after it.
CspCall Call(BOOL ok) { return {ok, R7K_GetLastError()}; }

// The answer of CPGetProvParam into a buffer of `capacity` bytes (filled with 0xCC first).
struct Answer {
  CspCall call;
  DWORD length = 0;
  Bytes data;
};

Answer Get(HCRYPTPROV h, DWORD param, DWORD capacity, DWORD flags = 0) {
  Answer a;
  // The 0xCC filler makes visible every byte the provider wrote or left alone. length goes in as
  // the capacity and comes back as the provider's answer.
  a.data.assign(capacity, 0xCC);
  a.length = capacity;
  // Call receives the BOOL only after the export has returned, so the last error it reads is the
  // one this call left.
  a.call = Call(CPGetProvParam(h, param, a.data.data(), &a.length, flags));
  return a;
}

Answer SizeOf(HCRYPTPROV h, DWORD param, DWORD flags = 0) {
  Answer a;
  // A null buffer asks only for the size; the odd seed shows whether the provider wrote a length
  // at all.
  a.length = 0x5A5A;
  a.call = Call(CPGetProvParam(h, param, nullptr, &a.length, flags));
  return a;
}

std::string Text(const Answer& a) {
  // The answer's length counts the terminator, so one byte is dropped; a zero length gives an
  // empty string.
  return a.length == 0 ? std::string() : std::string(reinterpret_cast<const char*>(a.data.data()), a.length - 1);
}

class CspParamsTest : public CspFixture {
 protected:
  // Every container name the context lists after CRYPT_FIRST.
  static std::vector<std::string> ListContainers(HCRYPTPROV h) {
    std::vector<std::string> names;
    // CRYPT_FIRST on the first read and CRYPT_NEXT after it; 261 bytes is the size the provider
    // announces for a container name.
    for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
      const Answer a = Get(h, PP_ENUMCONTAINERS, 261, flags);
      // A listing must end with ERROR_NO_MORE_ITEMS and not with any other failure.
      if (!a.call.ok) {
        EXPECT_EQ(a.call.error, ERROR_NO_MORE_ITEMS);
        return names;
      }
      names.push_back(Text(a));
      // A bound so a provider that never ends the listing cannot loop forever; the surplus names
      // then make the caller's comparison fail.
      if (names.size() > 100) return names;
    }
  }
};

// ---- Without a token.

TEST_F(CspParamsTest, FixedAnswersFollowTheSizeRule) {
  const HCRYPTPROV h = Context(nullptr, CRYPT_VERIFYCONTEXT);
  // PP_NAME answers with the terminator, so the expected value includes it too.
  const std::string name = std::string(kCspProviderName) + '\0';
  struct Row {
    DWORD param;
    Bytes value;
  } rows[] = {
      {PP_NAME, Bytes(name.begin(), name.end())},
      {PP_VERSION, {0x04, 0x07, 0x06, 0x20}},
      {PP_IMPTYPE, {0x0B, 0, 0, 0}},
      {PP_PROVTYPE, {1, 0, 0, 0}},
      {PP_KEYSTORAGE, {1, 0, 0, 0}},
      {PP_SIG_KEYSIZE_INC, {0, 0, 0, 0}},
      {PP_KEYX_KEYSIZE_INC, {0, 0, 0, 0}},
      {PP_KEYSPEC, {3, 0, 0, 0}},
  };
  // For each fixed parameter: the size query gives the exact size. A buffer one byte short fails
  // with ERROR_MORE_DATA, reports the size and is left untouched. A buffer 8 bytes larger gets
  // exactly the value, and the byte after it keeps the filler.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.param);
    const DWORD size = static_cast<DWORD>(row.value.size());
    const Answer query = SizeOf(h, row.param);
    EXPECT_TRUE(query.call.ok);
    EXPECT_EQ(query.length, size);
    const Answer shortAnswer = Get(h, row.param, size - 1);
    EXPECT_FALSE(shortAnswer.call.ok);
    EXPECT_EQ(shortAnswer.call.error, ERROR_MORE_DATA);
    EXPECT_EQ(shortAnswer.length, size);
    EXPECT_EQ(shortAnswer.data, Bytes(size - 1, 0xCC)) << "nothing written into a short buffer";
    const Answer full = Get(h, row.param, size + 8);
    EXPECT_TRUE(full.call.ok);
    EXPECT_EQ(full.length, size);
    EXPECT_EQ(Bytes(full.data.begin(), full.data.begin() + size), row.value);
    EXPECT_EQ(full.data[size], 0xCC);
  }
  // Parameters this provider does not answer, including 0 and the all-ones value, fail with
  // NTE_BAD_TYPE.
  for (DWORD param : {0u, PP_CHANGE_PASSWORD, PP_CERTCHAIN, PP_ADMIN_PIN, PP_KEYEXCHANGE_PIN, PP_ENUMEX_SIGNING_PROT,
                      PP_SMARTCARD_READER, PP_ROOT_CERTSTORE, 0xFFFFFFFFu}) {
    const Answer a = Get(h, param, 64);
    EXPECT_FALSE(a.call.ok) << param;
    EXPECT_EQ(a.call.error, NTE_BAD_TYPE) << param;
  }
}

TEST_F(CspParamsTest, AlgorithmTablesByteForByte) {
  const HCRYPTPROV h = Context(nullptr, CRYPT_VERIFYCONTEXT);
  struct Table {
    DWORD param;
    DWORD size;
    Bytes (*record)(const AlgRow&);
  } tables[] = {{PP_ENUMALGS, 32, EnumAlgsRecord}, {PP_ENUMALGS_EX, 88, EnumAlgsExRecord}};
  for (const Table& t : tables) {
    SCOPED_TRACE(t.param);
    for (int round = 0; round < 2; ++round) {  // CRYPT_FIRST starts the table again
      // i runs up to 16, so the seventeenth read, past the sixteen rows, must report
      // ERROR_NO_MORE_ITEMS.
      for (int i = 0; i <= 16; ++i) {
        // A size query between the records moves nothing.
        const Answer query = SizeOf(h, t.param, i == 0 ? CRYPT_FIRST : 0);
        // At i == 16 the size query also reports the end instead of a size.
        if (i == 16) {
          EXPECT_EQ(query.call.error, ERROR_NO_MORE_ITEMS);
        } else {
          EXPECT_TRUE(query.call.ok);
          EXPECT_EQ(query.length, t.size);
        }
        // Reads the record the size query just sized; a match below shows the query did not
        // advance the cursor.
        const Answer a = Get(h, t.param, t.size, i == 0 ? CRYPT_FIRST : 0);
        if (i == 16) {
          EXPECT_FALSE(a.call.ok);
          EXPECT_EQ(a.call.error, ERROR_NO_MORE_ITEMS);
          // The next round starts with CRYPT_FIRST and must yield record 0 again.
          break;
        }
        ASSERT_TRUE(a.call.ok) << i;
        EXPECT_EQ(a.length, t.size);
        EXPECT_EQ(a.data, t.record(kAlgRows[i])) << "record " << i;
      }
    }
    // One byte short: 234, the size, and the same record comes next.
    const Answer shortAnswer = Get(h, t.param, t.size - 1, CRYPT_FIRST);
    EXPECT_EQ(shortAnswer.call.error, ERROR_MORE_DATA);
    EXPECT_EQ(shortAnswer.length, t.size);
    // The failed short read did not move the cursor, so the next read without flags gives record
    // 0.
    EXPECT_EQ(Get(h, t.param, t.size).data, t.record(kAlgRows[0]));
  }
  // The two tables keep their own place.
  Get(h, PP_ENUMALGS, 32, CRYPT_FIRST);
  Get(h, PP_ENUMALGS_EX, 88, CRYPT_FIRST);
  // Traced: after one CRYPT_FIRST read on each table, this reads PP_ENUMALGS record 1. The EX
  // table then gives its own record 1, and PP_ENUMALGS goes on to record 2.
  Get(h, PP_ENUMALGS, 32);
  EXPECT_EQ(Get(h, PP_ENUMALGS_EX, 88).data, EnumAlgsExRecord(kAlgRows[1]));
  EXPECT_EQ(Get(h, PP_ENUMALGS, 32).data, EnumAlgsRecord(kAlgRows[2]));
}

TEST_F(CspParamsTest, WithoutATokenThereIsNothingToList) {
  const HCRYPTPROV h = Context(nullptr, CRYPT_VERIFYCONTEXT);
  for (DWORD param : {PP_CONTAINER, PP_UNIQUE_CONTAINER}) {
    // Without a container, the provider refuses the name and sets the length to 0.
    const Answer a = Get(h, param, 64);
    EXPECT_EQ(a.call.error, NTE_BAD_TYPE);
    EXPECT_EQ(a.length, 0u);
  }
  EXPECT_EQ(SizeOf(h, PP_ENUMCONTAINERS, CRYPT_FIRST).call.error, ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(SizeOf(h, PP_ENUMCONTAINERS, 0).call.error, ERROR_NO_MORE_ITEMS);
  // 4 is not a listing flag, and it is refused even when there is nothing to list.
  EXPECT_EQ(SizeOf(h, PP_ENUMCONTAINERS, 4).call.error, NTE_BAD_FLAGS);
  // The live store count must be the same before and after, so a refused store request leaves no
  // store behind.
  const size_t stores = LiveCspCertStoreCountForTesting();
  EXPECT_EQ(Get(h, PP_USER_CERTSTORE, 8).call.error, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(LiveCspCertStoreCountForTesting(), stores);
  // No token: nobody to give the PIN to.
  const BYTE pin[] = "12345678";
  for (DWORD param : {PP_KEYEXCHANGE_PIN, PP_SIGNATURE_PIN}) {
    EXPECT_EQ(Run(CPSetProvParam(h, param, pin, 0)).error, SCARD_E_NO_SMARTCARD);
  }
  // Only the two user PIN parameters are settable; the others are refused as unknown before any
  // token is looked for.
  for (DWORD param : {PP_ADMIN_PIN, PP_NAME, 0u}) EXPECT_EQ(Run(CPSetProvParam(h, param, pin, 0)).error, NTE_BAD_TYPE);
}

TEST_F(CspParamsTest, StoreExportsRefuseHandlesTheyDidNotGive) {
  int local = 0;
  DWORD count = 7, len = 0, chars = 0, spec = 0;
  // A null handle and the address of a local int, neither of them handed out by the store exports;
  // both must be refused.
  for (HCERTSTORE bad : {static_cast<HCERTSTORE>(nullptr), static_cast<HCERTSTORE>(&local)}) {
    EXPECT_EQ(Run(R7K_CertStoreCount(bad, &count)).error, ERROR_INVALID_HANDLE);
    EXPECT_EQ(Run(R7K_CertStoreGet(bad, 0, nullptr, &len, nullptr, &chars, &spec)).error, ERROR_INVALID_HANDLE);
    EXPECT_EQ(Run(R7K_CertStoreClose(bad)).error, ERROR_INVALID_HANDLE);
  }
  // The refused calls wrote neither to the count output nor to the local's memory.
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(local, 0);
}

// ---- With tokens.

TEST_F(CspParamsTest, ContainersOfEveryTokenSortedOnce) {
  StartTokens(2);
  // The same name on both tokens is listed once.
  {
    // Logs in on token 2 and, under its slot lock, adds a container whose name already exists on
    // token 1.
    LoginUser(2);
    CSlot* slot = SlotOf(2);
    CSlotLockGuard guard(*slot);
    std::shared_ptr<CContainerObject> made;
    ASSERT_EQ(slot->CreateContainer(test::kSecondContainer, made), CKR_OK);
  }
  // The lock guard's scope has closed by now, so the context and its listing can take the slot
  // lock themselves.
  const HCRYPTPROV h = Context(test::kTokenTwoContainer, 0);
  const std::vector<std::string> all = {test::kMainContainer, test::kBigContainer, test::kSecondContainer,
                                        test::kSignatureOnlyContainer, test::kTokenTwoContainer};
  // Five names from two tokens, with the duplicate listed once.
  EXPECT_EQ(ListContainers(h), all);

  // A null buffer is told 261 while a name remains and moves nothing; a short one is told 261 and 234.
  EXPECT_TRUE(SizeOf(h, PP_ENUMCONTAINERS, CRYPT_FIRST).call.ok);
  const Answer query = SizeOf(h, PP_ENUMCONTAINERS, CRYPT_NEXT);
  EXPECT_TRUE(query.call.ok);
  EXPECT_EQ(query.length, 261u);
  // A buffer of strlen bytes has no room for the terminator, so it is exactly one byte short.
  const Answer shortAnswer = Get(h, PP_ENUMCONTAINERS, static_cast<DWORD>(std::strlen(test::kMainContainer)));
  EXPECT_EQ(shortAnswer.call.error, ERROR_MORE_DATA);
  EXPECT_EQ(shortAnswer.length, 261u);
  // strlen + 1 bytes is enough, and the length comes back as that, not as 261.
  const Answer first = Get(h, PP_ENUMCONTAINERS, static_cast<DWORD>(std::strlen(test::kMainContainer) + 1));
  EXPECT_TRUE(first.call.ok);
  EXPECT_EQ(first.length, std::strlen(test::kMainContainer) + 1);
  EXPECT_EQ(Text(first), test::kMainContainer);
  // The failed short read did not advance the cursor, so these reads give the remaining names in
  // order.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(Text(Get(h, PP_ENUMCONTAINERS, 261)), all[i]);
  EXPECT_EQ(SizeOf(h, PP_ENUMCONTAINERS, 0).call.error, ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(Get(h, PP_ENUMCONTAINERS, 261, CRYPT_NEXT).call.error, ERROR_NO_MORE_ITEMS);
  // CRYPT_FIRST | CRYPT_NEXT lists anew; other flags are refused and keep the place.
  EXPECT_EQ(Text(Get(h, PP_ENUMCONTAINERS, 261, CRYPT_FIRST | CRYPT_NEXT)), all[0]);
  for (DWORD flags : {4u, 5u, CRYPT_MACHINE_KEYSET})
    EXPECT_EQ(SizeOf(h, PP_ENUMCONTAINERS, flags).call.error, NTE_BAD_FLAGS);
  // Still all[1]: the three refused calls left the cursor just after the first name.
  EXPECT_EQ(Text(Get(h, PP_ENUMCONTAINERS, 261)), all[1]);
}

// Contexts on different tokens list at the same time: each waits for one slot lock at a time, so
// neither can hold its own token while it waits for the other's.
TEST_F(CspParamsTest, ListingFromTwoTokensAtOnceDoesNotDeadlock) {
  StartTokens(2);
  const HCRYPTPROV one = Context(test::kMainContainer, 0);
  const HCRYPTPROV two = Context(test::kTokenTwoContainer, 0);
  // Each thread lists 150 times and counts the listings that do not give all five names.
  auto run = [](HCRYPTPROV h) {
    int wrong = 0;
    for (int i = 0; i < 150; ++i) wrong += ListContainers(h).size() != 5;
    return wrong;
  };
  auto a = std::async(std::launch::async, run, one);
  auto b = std::async(std::launch::async, run, two);
  // Waits at most 60 seconds for each thread.
  if (a.wait_for(std::chrono::seconds(60)) != std::future_status::ready ||
      b.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the listings did not finish";
    std::abort();  // a deadlocked thread cannot be joined
  }
  // Every listing on both threads saw all five names.
  EXPECT_EQ(a.get(), 0);
  EXPECT_EQ(b.get(), 0);
}

TEST_F(CspParamsTest, TheContextsContainerName) {
  StartTokens(1);
  const HCRYPTPROV named = Context(test::kMainContainer, 0);
  const DWORD size = static_cast<DWORD>(std::strlen(test::kMainContainer) + 1);
  for (DWORD param : {PP_CONTAINER, PP_UNIQUE_CONTAINER}) {
    // Both parameters give the same name, with its terminator counted in the size.
    EXPECT_EQ(SizeOf(named, param).length, size);
    const Answer shortAnswer = Get(named, param, size - 1);
    EXPECT_EQ(shortAnswer.call.error, ERROR_MORE_DATA);
    EXPECT_EQ(shortAnswer.length, size);
    const Answer a = Get(named, param, 261);
    EXPECT_TRUE(a.call.ok);
    EXPECT_EQ(a.length, size);
    EXPECT_EQ(Text(a), test::kMainContainer);
  }
  // A verify context has the token's default container attached, but was not asked for one.
  const HCRYPTPROV verify = Context(nullptr, CRYPT_VERIFYCONTEXT);
  const Answer a = Get(verify, PP_CONTAINER, 261);
  EXPECT_EQ(a.call.error, NTE_BAD_TYPE);
  EXPECT_EQ(a.length, 0u);
}

// One certificate as the store export gives it: the DER bytes, the container name in UTF-16
// without its terminator, and the key spec.
struct StoreEntry {
  Bytes der;
  std::u16string container;
  DWORD keySpec = 0;
};

// Reads one entry the two-call way, checking the size answers on the way.
StoreEntry ReadEntry(HCERTSTORE store, DWORD index) {
  StoreEntry e;
  DWORD derLen = 0, chars = 0, spec = 0xEE;
  // Null buffers ask only for the sizes; chars counts the UTF-16 terminator, so more than 1 means
  // a nonempty name.
  EXPECT_TRUE(R7K_CertStoreGet(store, index, nullptr, &derLen, nullptr, &chars, &spec));
  EXPECT_GT(derLen, 100u);
  EXPECT_GT(chars, 1u);
  // Either buffer short: both sizes, 234, nothing written.
  Bytes der(derLen, 0xCC);
  std::u16string name(chars, u'#');
  // Only the DER buffer is one byte short here, and the call must still report both full sizes.
  DWORD shortLen = derLen - 1, fullChars = chars;
  EXPECT_EQ(Call(R7K_CertStoreGet(store, index, der.data(), &shortLen, name.data(), &fullChars, &spec)).error,
            ERROR_MORE_DATA);
  EXPECT_EQ(shortLen, derLen);
  EXPECT_EQ(fullChars, chars);
  DWORD fullLen = derLen, shortChars = chars - 1;
  EXPECT_EQ(Call(R7K_CertStoreGet(store, index, der.data(), &fullLen, name.data(), &shortChars, &spec)).error,
            ERROR_MORE_DATA);
  EXPECT_EQ(shortChars, chars);
  // After both short calls the buffers hold only their filler, so a short call writes nothing.
  EXPECT_EQ(der, Bytes(derLen, 0xCC));
  EXPECT_EQ(name, std::u16string(chars, u'#'));
  // The full call fills both buffers; the name's last character is its terminator, which is
  // dropped below.
  EXPECT_TRUE(R7K_CertStoreGet(store, index, der.data(), &derLen, name.data(), &chars, &spec));
  EXPECT_EQ(name.back(), u'\0');
  name.pop_back();
  e.der = der;
  e.container = name;
  e.keySpec = spec;
  return e;
}

// The PP_USER_CERTSTORE answer is 8 bytes holding the handle value little-endian; this rebuilds
// the pointer from them.
HCERTSTORE HandleOf(const Answer& a) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(a.data[static_cast<size_t>(i)]) << (8 * i);
  return reinterpret_cast<HCERTSTORE>(static_cast<uintptr_t>(v));
}

TEST_F(CspParamsTest, UserStoreHoldsTheExchangeCertificates) {
  StartTokens(1);
  const HCRYPTPROV h = Context(test::kMainContainer, 0);
  // A certificate object whose value is no certificate is passed over.
  {
    CSlot* slot = SlotOf(1);
    CSlotLockGuard guard(*slot);
    // A session object (CKA_TOKEN false) in the second container, whose 5-byte value is not a
    // certificate.
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL no = CK_FALSE;
    uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    std::string name = test::kSecondContainer;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &no, 1},
                        {CKA_VALUE, junk, sizeof junk},
                        {CKA_CONTAINER_NAME, name.data(), name.size() + 1}};
    CK_OBJECT_HANDLE made = 0;
    ASSERT_EQ(slot->CreateObject(t, 5, &made, 0x4242, false), CKR_OK);
  }
  // Live store count before any request, so the checks below can show that only a full read
  // creates a store.
  const size_t before = LiveCspCertStoreCountForTesting();
  // The size query and a short buffer make no store.
  const Answer query = SizeOf(h, PP_USER_CERTSTORE);
  EXPECT_TRUE(query.call.ok);
  EXPECT_EQ(query.length, 8u);
  const Answer shortAnswer = Get(h, PP_USER_CERTSTORE, 7);
  EXPECT_EQ(shortAnswer.call.error, ERROR_MORE_DATA);
  EXPECT_EQ(shortAnswer.length, 8u);
  EXPECT_EQ(LiveCspCertStoreCountForTesting(), before);

  // An 8-byte buffer receives the handle and creates exactly one store.
  const Answer a = Get(h, PP_USER_CERTSTORE, 8);
  ASSERT_TRUE(a.call.ok) << std::hex << a.call.error;
  EXPECT_EQ(a.length, 8u);
  EXPECT_EQ(LiveCspCertStoreCountForTesting(), before + 1);
  const HCERTSTORE store = HandleOf(a);
  DWORD count = 0;
  ASSERT_TRUE(R7K_CertStoreCount(store, &count));
  // Two entries: the exchange certificates of the main and second containers; the junk object is
  // not counted.
  ASSERT_EQ(count, 2u);
  std::vector<StoreEntry> entries = {ReadEntry(store, 0), ReadEntry(store, 1)};
  // The store's order is not fixed, so the main container's entry is moved to the front.
  if (entries[0].container != u"6F1C2B3A-9D4E-4F50-8A6B-7C8D9E0F1A2B") std::swap(entries[0], entries[1]);
  EXPECT_EQ(entries[0].container, u"6F1C2B3A-9D4E-4F50-8A6B-7C8D9E0F1A2B");
  EXPECT_EQ(entries[0].der, test::PreparedCertificate(test::kMainContainer, true));
  EXPECT_EQ(entries[1].container, u"Second container");
  EXPECT_EQ(entries[1].der, test::PreparedCertificate(test::kSecondContainer, true));
  for (const StoreEntry& e : entries) EXPECT_EQ(e.keySpec, AT_KEYEXCHANGE);
  DWORD len = 0, chars = 0, spec = 0;
  // Index 2 is past the two entries.
  EXPECT_EQ(Run(R7K_CertStoreGet(store, 2, nullptr, &len, nullptr, &chars, &spec)).error, ERROR_NO_MORE_ITEMS);
  // A null DER length pointer is refused.
  EXPECT_EQ(Run(R7K_CertStoreGet(store, 0, nullptr, nullptr, nullptr, &chars, &spec)).error, ERROR_INVALID_PARAMETER);

  // Each call hands out a store of its own; closing one leaves the other.
  const Answer again = Get(h, PP_USER_CERTSTORE, 8);
  ASSERT_TRUE(again.call.ok);
  // Two reads give two distinct handles.
  EXPECT_NE(HandleOf(again), store);
  EXPECT_TRUE(R7K_CertStoreClose(store));
  // Every export refuses a closed handle, closing it a second time included.
  EXPECT_EQ(Run(R7K_CertStoreCount(store, &count)).error, ERROR_INVALID_HANDLE);
  EXPECT_EQ(Run(R7K_CertStoreClose(store)).error, ERROR_INVALID_HANDLE);
  EXPECT_TRUE(R7K_CertStoreCount(HandleOf(again), &count));
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(R7K_CertStoreClose(HandleOf(again)));
  // With both stores closed, the live count is back where it started.
  EXPECT_EQ(LiveCspCertStoreCountForTesting(), before);
}

TEST_F(CspParamsTest, SignatureCertificatesAloneGiveNoStore) {
  StartTokens(1);
  const HCRYPTPROV h = Context(test::kMainContainer, 0);
  // Take the exchange certificates away: the signature certificates left belong to a container
  // with an exchange key (the main one) and to a signature-only container.
  {
    CSlot* slot = SlotOf(1);
    CSlotLockGuard guard(*slot);
    const Bytes gone[] = {test::PreparedCertificate(test::kMainContainer, true),
                          test::PreparedCertificate(test::kSecondContainer, true)};
    int removed = 0;
    for (const auto& object : slot->SnapshotObjects()) {
      const CAttribute* value = object->FindAttribute(CKA_VALUE);
      if (object->GetClass() != CKO_CERTIFICATE || value == nullptr) continue;
      const Bytes der(value->Value(), value->Value() + value->Length());
      // The exchange certificates are found by comparing their DER with the prepared ones, and
      // exactly two must be removed.
      if (der == gone[0] || der == gone[1]) {
        ASSERT_EQ(slot->DestroyObject(object->GetId(), true), CKR_OK);
        ++removed;
      }
    }
    ASSERT_EQ(removed, 2);
  }
  const size_t before = LiveCspCertStoreCountForTesting();
  // With only signature certificates left there is nothing to hand out: the read fails with
  // ERROR_INVALID_PARAMETER and creates no store.
  const Answer a = Get(h, PP_USER_CERTSTORE, 8);
  EXPECT_FALSE(a.call.ok);
  EXPECT_EQ(a.call.error, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(LiveCspCertStoreCountForTesting(), before);
}

// The user PIN without a dialog. Login state is this process's own.
TEST_F(CspParamsTest, PinParameter) {
  StartTokens(1);
  const HCRYPTPROV h = Context(test::kMainContainer, 0);
  CSlot* slot = SlotOf(1);
  // Reads the slot's user login state under its lock.
  auto userIn = [&] {
    CSlotLockGuard guard(*slot);
    return slot->IsUserLoggedIn();
  };
  // One case: its name, the login state to set first, the parameter, the PIN (null passes no
  // data), whether the SO logs in beforehand, the expected error (0 for success) and the user
  // state after the call.
  struct Row {
    const char* name;
    bool userBefore;
    DWORD param;
    const char* pin;  // null: no data
    bool soFirst;
    DWORD error;  // 0: succeeds
    bool userAfter;
  } rows[] = {
      {"right PIN", false, PP_KEYEXCHANGE_PIN, test::kUserPin, false, 0, true},
      {"right PIN, signature", false, PP_SIGNATURE_PIN, test::kUserPin, false, 0, true},
      {"no data logs out", true, PP_KEYEXCHANGE_PIN, nullptr, false, 0, false},
      {"no data, nobody in", false, PP_SIGNATURE_PIN, nullptr, false, 0, false},
      {"wrong PIN", false, PP_KEYEXCHANGE_PIN, "11111111", false, SCARD_W_WRONG_CHV, false},
      {"short PIN", false, PP_KEYEXCHANGE_PIN, "1234567", false, SCARD_E_INVALID_CHV, false},
      {"long PIN", false, PP_SIGNATURE_PIN, "1234567890123", false, SCARD_E_INVALID_CHV, false},
      {"empty PIN", false, PP_KEYEXCHANGE_PIN, "", false, SCARD_E_INVALID_CHV, false},
      {"SO logged in", false, PP_KEYEXCHANGE_PIN, test::kUserPin, true, SCARD_W_SECURITY_VIOLATION, false},
      {"admin PIN", false, PP_ADMIN_PIN, test::kUserPin, false, NTE_BAD_TYPE, false},
  };
  // Each row starts from a known state: the user logged in or logged out, and then the SO logged
  // in if the row asks for it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.userBefore) {
      LoginUser(1);
    } else {
      Logout(1);
    }
    if (row.soFirst) {
      CSlotLockGuard guard(*slot);
      ASSERT_EQ(slot->Login(CKU_SO, reinterpret_cast<const uint8_t*>(test::kSoPin), 8), CKR_OK);
    }
    // The PIN passes as a NUL-terminated string, and a null row passes a null pointer.
    const CspCall call = Run(CPSetProvParam(h, row.param, reinterpret_cast<const BYTE*>(row.pin), 0));
    // An error of 0 means the call must succeed; otherwise it must fail with exactly that code.
    EXPECT_EQ(call.ok, row.error == 0);
    if (row.error != 0) {
      EXPECT_EQ(call.error, row.error);
    }
    // Only a right PIN leaves the user logged in. Wrong, short, long and empty PINs, the SO
    // session and the admin parameter all leave the user out, and no data logs the user out.
    EXPECT_EQ(userIn(), row.userAfter);
    // The SO login made for the row survives the refused call.
    if (row.soFirst) {
      EXPECT_TRUE(slot->IsSoLoggedIn());
    }
  }
  // Leaves the slot logged out for the tests that follow.
  Logout(1);
}

// Another process: its login outlives this process's logout; it hears the PIN locked (7) and
// never a wrong PIN (9) from the parameter.
TEST_F(CspParamsTest, PinParameterSeenFromAnotherProcess) {
  StartTokens(1);
  const HCRYPTPROV h = Context(test::kMainContainer, 0);
  // Starts a helper process that loads the same module with real devices disabled and answers text
  // commands line by line.
  test::Peer peer("r7k_p11_peer", {test::ModulePath().string()}, {"R7K_NO_REAL_DEVICES=1"});
  std::string line;
  ASSERT_TRUE(peer.Expect("ready", line));
  // Sends a command and returns the reply whose first word matches the command's first word, or
  // "(none)" if sending or reading fails.
  auto ask = [&](const std::string& command) {
    std::string answer;
    if (!peer.Send(command) || !peer.Expect(command.substr(0, command.find(' ')), answer)) return std::string("(none)");
    return answer;
  };
  ASSERT_EQ(ask("init"), "init rv=0x0");
  const std::string id = std::to_string(SlotOf(1)->GetSlotId());
  const std::string open = ask("open " + id);
  ASSERT_EQ(open.rfind("open rv=0x0 ", 0), 0u) << open;
  // The session number follows "session=", which is 8 characters long.
  const std::string session = open.substr(open.find("session=") + 8);
  // The peer logs in through its own session.
  ASSERT_EQ(ask("login " + session + " user 12345678"), "login rv=0x0");
  // Start the peer's event queue and drain it.
  while (ask("auxevent").rfind("auxevent rv=0x0 ", 0) == 0) {
  }

  const BYTE* pin = reinterpret_cast<const BYTE*>(test::kUserPin);
  // This process logs in with the right PIN and then, with no data, logs out again.
  EXPECT_TRUE(CPSetProvParam(h, PP_KEYEXCHANGE_PIN, pin, 0));
  EXPECT_TRUE(CPSetProvParam(h, PP_KEYEXCHANGE_PIN, nullptr, 0));
  // This process's slot now shows the user logged out.
  EXPECT_FALSE(SlotOf(1)->IsUserLoggedIn());
  EXPECT_EQ(ask("state " + session), "state rv=0x0 state=1") << "the peer's login stays";

  const BYTE* wrong = reinterpret_cast<const BYTE*>("11111111");
  // Ten wrong PINs in a row, each reported as a wrong PIN.
  for (int i = 1; i <= 10; ++i)
    EXPECT_EQ(Run(CPSetProvParam(h, PP_KEYEXCHANGE_PIN, wrong, 0)).error, SCARD_W_WRONG_CHV) << i;
  // After the ten wrong tries, even the right PIN is refused as blocked.
  EXPECT_EQ(Run(CPSetProvParam(h, PP_KEYEXCHANGE_PIN, pin, 0)).error, SCARD_W_CHV_BLOCKED);
  // The first event the peer hears is the lock, and it logs the peer out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string event;
  // Polls the peer's event queue every 20 ms until an event arrives or 10 seconds pass.
  for (;;) {
    event = ask("auxevent");
    if (event.rfind("auxevent rv=0x0 ", 0) == 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The first event must name this token's slot.
  EXPECT_EQ(event, "auxevent rv=0x0 slot=" + id + " code=7 value=0");
  // The peer's session now reports state 0, while before the lock it reported 1.
  EXPECT_EQ(ask("state " + session), "state rv=0x0 state=0");
  peer.Send("exit");
  // The peer must exit with status 0.
  EXPECT_EQ(peer.Wait(), 0);
}

}  // namespace
}  // namespace r7k
