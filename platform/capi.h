/*
 * Holds the vocabulary shared by the provider and its host: integer aliases, numeric constants
 * grouped by the call that reads them, structure layouts whose sizes and offsets are pinned by
 * static_assert, and a function-pointer type for each entry point and extra export. Apart from
 * ErrorName, nothing here has code. A host passes these values as plain numbers and they are
 * matched as such, so none may be renumbered, and a build for another data model fails at compile
 * time on the asserts instead of writing wrong offsets.
 */
#pragma once
// The types, constants and entry-point signatures of the cryptographic-provider interface that the
// module exports to a CryptoAPI host. Written from the public description of that interface, for a
// 64-bit Linux host: DWORD is 32 bits, handles are pointer-sized. Everything that crosses to a
// caller's buffer is written field by field, little-endian (see the Write* helpers of the
// provider), never by copying one of these structures.
#include <cstddef>
#include <cstdint>

namespace r7k::capi {

using DWORD = uint32_t;
using BOOL = int32_t;
using BYTE = uint8_t;
using ALG_ID = uint32_t;
using HCRYPTPROV = uintptr_t;
using HCRYPTKEY = uintptr_t;
using HCRYPTHASH = uintptr_t;
using HCERTSTORE = void*;
using HWND = void*;
using LPCSTR = const char*;

// These are the two values used for BOOL, the 32-bit integer every entry point returns.
inline constexpr BOOL kTrue = 1;
inline constexpr BOOL kFalse = 0;

// ---- Provider identity and types.
inline constexpr DWORD PROV_RSA_FULL = 1;
// The implementation types are distinct bits, so one value can carry several: 1 | 8 = 9 reads as
// hardware and removable.
inline constexpr DWORD CRYPT_IMPL_HARDWARE = 1;
inline constexpr DWORD CRYPT_IMPL_SOFTWARE = 2;
inline constexpr DWORD CRYPT_IMPL_REMOVABLE = 8;

// ---- CPAcquireContext flags.
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
// The acquire flags are single bits tested with a mask. CRYPT_VERIFYCONTEXT fills the top four
// bits and the others sit in the low byte, so a single dwFlags can hold any mix of them.
inline constexpr DWORD CRYPT_NEWKEYSET = 0x8;
inline constexpr DWORD CRYPT_DELETEKEYSET = 0x10;
inline constexpr DWORD CRYPT_MACHINE_KEYSET = 0x20;
inline constexpr DWORD CRYPT_SILENT = 0x40;

// ---- Enumeration flags of CPGetProvParam.
inline constexpr DWORD CRYPT_FIRST = 1;
// CRYPT_FIRST restarts an enumeration and CRYPT_NEXT continues it, while CRYPT_SGC_ENUM is a
// separate bit.
inline constexpr DWORD CRYPT_NEXT = 2;
inline constexpr DWORD CRYPT_SGC_ENUM = 4;

// ---- Key generation, import and export flags.
inline constexpr DWORD CRYPT_EXPORTABLE = 0x1;
// These flags reuse values across calls: CRYPT_PREGEN and CRYPT_OAEP are both 0x40,
// CRYPT_USER_PROTECTED and CRYPT_SSL2_FALLBACK both 0x2, CRYPT_EXPORTABLE and CRYPT_Y_ONLY both
// 0x1, and CRYPT_DECRYPT_RSA_NO_PADDING_CHECK shares 0x20 with CRYPT_MACHINE_KEYSET. A flag can
// therefore only be read against the call that received it, never decoded on its own.
inline constexpr DWORD CRYPT_USER_PROTECTED = 0x2;
inline constexpr DWORD CRYPT_CREATE_SALT = 0x4;
inline constexpr DWORD CRYPT_UPDATE_KEY = 0x8;
inline constexpr DWORD CRYPT_NO_SALT = 0x10;
inline constexpr DWORD CRYPT_PREGEN = 0x40;
inline constexpr DWORD CRYPT_ARCHIVABLE = 0x4000;
inline constexpr DWORD CRYPT_OAEP = 0x40;
inline constexpr DWORD CRYPT_DECRYPT_RSA_NO_PADDING_CHECK = 0x20;
inline constexpr DWORD CRYPT_SSL2_FALLBACK = 0x2;
inline constexpr DWORD CRYPT_Y_ONLY = 0x1;
inline constexpr DWORD CRYPT_IPSEC_HMAC_KEY = 0x100;

// ---- Signing flags.
inline constexpr DWORD CRYPT_NOHASHOID = 0x1;
// The signing flags are the bits 1, 2 and 4, so they combine freely in one dwFlags.
inline constexpr DWORD CRYPT_TYPE2_FORMAT = 0x2;
inline constexpr DWORD CRYPT_X931_FORMAT = 0x4;

// ---- Key specs.
inline constexpr DWORD AT_KEYEXCHANGE = 1;
// These are the two key specs. They travel as dwKeySpec in CPGetUserKeyFn, CPSignHashFn and
// CRYPT_KEY_PROV_INFO, and through the keySpec output of CertStoreGetFn.
inline constexpr DWORD AT_SIGNATURE = 2;

// ---- Algorithm identifiers.
inline constexpr ALG_ID CALG_MD2 = 0x8001;
// The identifiers from CALG_MD2 to CALG_SHA_512 share the high byte 0x80, the block ciphers share
// 0x66 and RC4 uses 0x68. An identifier added later must take the host's exact value rather than
// follow this pattern.
inline constexpr ALG_ID CALG_MD4 = 0x8002;
inline constexpr ALG_ID CALG_MD5 = 0x8003;
inline constexpr ALG_ID CALG_SHA1 = 0x8004;
inline constexpr ALG_ID CALG_MAC = 0x8005;
inline constexpr ALG_ID CALG_SSL3_SHAMD5 = 0x8008;
inline constexpr ALG_ID CALG_HMAC = 0x8009;
inline constexpr ALG_ID CALG_TLS1PRF = 0x800A;
inline constexpr ALG_ID CALG_SHA_256 = 0x800C;
inline constexpr ALG_ID CALG_SHA_384 = 0x800D;
inline constexpr ALG_ID CALG_SHA_512 = 0x800E;
inline constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
inline constexpr ALG_ID CALG_RSA_KEYX = 0xA400;
inline constexpr ALG_ID CALG_DES = 0x6601;
inline constexpr ALG_ID CALG_RC2 = 0x6602;
inline constexpr ALG_ID CALG_3DES = 0x6603;
inline constexpr ALG_ID CALG_DESX = 0x6604;
inline constexpr ALG_ID CALG_3DES_112 = 0x6609;
inline constexpr ALG_ID CALG_AES_128 = 0x660E;
inline constexpr ALG_ID CALG_AES_192 = 0x660F;
inline constexpr ALG_ID CALG_AES_256 = 0x6610;
// CALG_AES is a value apart from the three sized AES identifiers, so a switch over algorithms
// needs its own case for it.
inline constexpr ALG_ID CALG_AES = 0x6611;
inline constexpr ALG_ID CALG_SSF33 = 0x6621;
inline constexpr ALG_ID CALG_SCB2 = 0x6628;
inline constexpr ALG_ID CALG_RC4 = 0x6801;
// Pseudo key handles that name the container's public keys (signature and exchange).
inline constexpr HCRYPTKEY kExchangePublicPseudoKey = 0xFFFF0F1A;
// Both are ordinary HCRYPTKEY numbers accepted wherever a key handle is. A real key handle that
// happened to equal either one could not be told apart from it.
inline constexpr HCRYPTKEY kSignaturePublicPseudoKey = 0xFFFF0E1B;

// ---- Provider parameters (CPGetProvParam / CPSetProvParam).
inline constexpr DWORD PP_ENUMALGS = 1;
// The numbering has gaps at 11–15, 23–30, 41 and 44. Those are numbers this header does not name,
// and a new parameter takes its value from the interface, not the next free number.
inline constexpr DWORD PP_ENUMCONTAINERS = 2;
inline constexpr DWORD PP_IMPTYPE = 3;
inline constexpr DWORD PP_NAME = 4;
inline constexpr DWORD PP_VERSION = 5;
inline constexpr DWORD PP_CONTAINER = 6;
inline constexpr DWORD PP_CHANGE_PASSWORD = 7;
inline constexpr DWORD PP_KEYSET_SEC_DESCR = 8;
inline constexpr DWORD PP_CERTCHAIN = 9;
inline constexpr DWORD PP_KEY_TYPE_SUBTYPE = 10;
inline constexpr DWORD PP_PROVTYPE = 16;
inline constexpr DWORD PP_KEYSTORAGE = 17;
inline constexpr DWORD PP_APPLI_CERT = 18;
inline constexpr DWORD PP_SYM_KEYSIZE = 19;
inline constexpr DWORD PP_SESSION_KEYSIZE = 20;
inline constexpr DWORD PP_UI_PROMPT = 21;
// PP_ENUMALGS answers records shaped like PROV_ENUMALGS and PP_ENUMALGS_EX answers the wider
// PROV_ENUMALGS_EX, each stepped with CRYPT_FIRST and then CRYPT_NEXT.
inline constexpr DWORD PP_ENUMALGS_EX = 22;
// The three PIN parameters carry the numbers 31–33, the same as the KP_ PIN constants. The
// provider and key parameter spaces are kept apart by the call, not by value.
inline constexpr DWORD PP_ADMIN_PIN = 31;
inline constexpr DWORD PP_KEYEXCHANGE_PIN = 32;
inline constexpr DWORD PP_SIGNATURE_PIN = 33;
inline constexpr DWORD PP_SIG_KEYSIZE_INC = 34;
inline constexpr DWORD PP_KEYX_KEYSIZE_INC = 35;
inline constexpr DWORD PP_UNIQUE_CONTAINER = 36;
inline constexpr DWORD PP_SGC_INFO = 37;
inline constexpr DWORD PP_USE_HARDWARE_RNG = 38;
inline constexpr DWORD PP_KEYSPEC = 39;
inline constexpr DWORD PP_ENUMEX_SIGNING_PROT = 40;
inline constexpr DWORD PP_USER_CERTSTORE = 42;
inline constexpr DWORD PP_SMARTCARD_READER = 43;
inline constexpr DWORD PP_SMARTCARD_GUID = 45;
inline constexpr DWORD PP_ROOT_CERTSTORE = 46;

// ---- Key parameters (CPGetKeyParam / CPSetKeyParam).
inline constexpr DWORD KP_IV = 1;
// The key parameter numbers also have gaps, at 16–18, 20–25, 35 and 37–41.
inline constexpr DWORD KP_SALT = 2;
inline constexpr DWORD KP_PADDING = 3;
inline constexpr DWORD KP_MODE = 4;
inline constexpr DWORD KP_MODE_BITS = 5;
inline constexpr DWORD KP_PERMISSIONS = 6;
inline constexpr DWORD KP_ALGID = 7;
inline constexpr DWORD KP_BLOCKLEN = 8;
inline constexpr DWORD KP_KEYLEN = 9;
inline constexpr DWORD KP_SALT_EX = 10;
inline constexpr DWORD KP_P = 11;
inline constexpr DWORD KP_G = 12;
inline constexpr DWORD KP_Q = 13;
inline constexpr DWORD KP_X = 14;
inline constexpr DWORD KP_Y = 15;
inline constexpr DWORD KP_EFFECTIVE_KEYLEN = 19;
inline constexpr DWORD KP_CERTIFICATE = 26;
inline constexpr DWORD KP_CLEAR_KEY = 27;
inline constexpr DWORD KP_PUB_EX_LEN = 28;
inline constexpr DWORD KP_PUB_EX_VAL = 29;
inline constexpr DWORD KP_KEYVAL = 30;
inline constexpr DWORD KP_ADMIN_PIN = 31;
inline constexpr DWORD KP_KEYEXCHANGE_PIN = 32;
inline constexpr DWORD KP_SIGNATURE_PIN = 33;
inline constexpr DWORD KP_PREHASH = 34;
inline constexpr DWORD KP_OAEP_PARAMS = 36;
inline constexpr DWORD KP_GET_USE_COUNT = 42;

// KP_PADDING values.
inline constexpr DWORD PKCS5_PADDING = 1;
// The padding and mode values are single choices numbered from 1, not bits, so they are compared
// for equality.
inline constexpr DWORD RANDOM_PADDING = 2;
inline constexpr DWORD ZERO_PADDING = 3;
// KP_MODE values.
inline constexpr DWORD CRYPT_MODE_CBC = 1;
inline constexpr DWORD CRYPT_MODE_ECB = 2;
inline constexpr DWORD CRYPT_MODE_OFB = 3;
inline constexpr DWORD CRYPT_MODE_CFB = 4;
inline constexpr DWORD CRYPT_MODE_CTS = 5;
// KP_PERMISSIONS bits.
inline constexpr DWORD CRYPT_ENCRYPT = 0x1;
// The permission values are bits that make up one mask: CRYPT_ENCRYPT | CRYPT_DECRYPT | CRYPT_READ
// = 0x1 | 0x2 | 0x8 = 0xB.
inline constexpr DWORD CRYPT_DECRYPT = 0x2;
inline constexpr DWORD CRYPT_EXPORT = 0x4;
inline constexpr DWORD CRYPT_READ = 0x8;
inline constexpr DWORD CRYPT_WRITE = 0x10;
inline constexpr DWORD CRYPT_MAC = 0x20;
inline constexpr DWORD CRYPT_EXPORT_KEY = 0x40;
inline constexpr DWORD CRYPT_IMPORT_KEY = 0x80;

// ---- Hash parameters.
inline constexpr DWORD HP_ALGID = 1;
// The hash parameter numbers skip 3. The data that goes with HP_HMAC_INFO is laid out as the
// HMAC_INFO structure below.
inline constexpr DWORD HP_HASHVAL = 2;
inline constexpr DWORD HP_HASHSIZE = 4;
inline constexpr DWORD HP_HMAC_INFO = 5;
inline constexpr DWORD HP_TLS1PRF_LABEL = 6;
inline constexpr DWORD HP_TLS1PRF_SEED = 7;

// ---- Key blob types.
inline constexpr BYTE SIMPLEBLOB = 0x1;
// These are BYTE-sized because they fill BLOBHEADER.bType, and CUR_BLOB_VERSION fills bVersion.
inline constexpr BYTE PUBLICKEYBLOB = 0x6;
inline constexpr BYTE PRIVATEKEYBLOB = 0x7;
inline constexpr BYTE PLAINTEXTKEYBLOB = 0x8;
inline constexpr BYTE OPAQUEKEYBLOB = 0x9;
inline constexpr BYTE PUBLICKEYBLOBEX = 0xA;
inline constexpr BYTE SYMMETRICWRAPKEYBLOB = 0xB;
inline constexpr BYTE CUR_BLOB_VERSION = 2;
// RSAPUBKEY magics: "RSA1" and "RSA2".
inline constexpr DWORD kRsaPublicMagic = 0x31415352;
// The magics are stored as little-endian DWORDs, so the hex reads reversed against the tag their
// bytes spell in memory.
inline constexpr DWORD kRsaPrivateMagic = 0x32415352;

// ---- Error codes.
inline constexpr DWORD ERROR_SUCCESS = 0;
// The codes fall into three ranges: small ERROR_ values, 0x8009xxxx NTE_ values and 0x8010xxxx
// SCARD_ values, with E_NOTIMPL and CERT_E_INVALID_NAME outside them. Held as DWORD, the high-bit
// values are never negative.
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_WRITE_PROTECT = 19;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_CANCELLED = 1223;
inline constexpr DWORD E_NOTIMPL = 0x80004001;
// The NTE_ codes run without a break from 0x80090001 to 0x80090016, then jump to 0x8009001F for
// NTE_BAD_KEYSET_PARAM.
inline constexpr DWORD NTE_BAD_UID = 0x80090001;
inline constexpr DWORD NTE_BAD_HASH = 0x80090002;
inline constexpr DWORD NTE_BAD_KEY = 0x80090003;
inline constexpr DWORD NTE_BAD_LEN = 0x80090004;
inline constexpr DWORD NTE_BAD_DATA = 0x80090005;
inline constexpr DWORD NTE_BAD_SIGNATURE = 0x80090006;
inline constexpr DWORD NTE_BAD_VER = 0x80090007;
inline constexpr DWORD NTE_BAD_ALGID = 0x80090008;
inline constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
inline constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
inline constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000B;
inline constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000C;
inline constexpr DWORD NTE_NO_KEY = 0x8009000D;
inline constexpr DWORD NTE_NO_MEMORY = 0x8009000E;
inline constexpr DWORD NTE_EXISTS = 0x8009000F;
inline constexpr DWORD NTE_PERM = 0x80090010;
inline constexpr DWORD NTE_NOT_FOUND = 0x80090011;
inline constexpr DWORD NTE_DOUBLE_ENCRYPT = 0x80090012;
inline constexpr DWORD NTE_BAD_PROVIDER = 0x80090013;
inline constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014;
inline constexpr DWORD NTE_BAD_PUBLIC_KEY = 0x80090015;
inline constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
inline constexpr DWORD NTE_BAD_KEYSET_PARAM = 0x8009001F;
inline constexpr DWORD NTE_FAIL = 0x80090020;
inline constexpr DWORD NTE_SYS_ERR = 0x80090021;
inline constexpr DWORD NTE_SILENT_CONTEXT = 0x80090022;
inline constexpr DWORD NTE_TOKEN_KEYSET_STORAGE_FULL = 0x80090023;
inline constexpr DWORD SCARD_E_NO_MEMORY = 0x80100006;
inline constexpr DWORD SCARD_E_NO_SMARTCARD = 0x8010000C;
inline constexpr DWORD SCARD_E_WRITE_TOO_MANY = 0x80100028;
inline constexpr DWORD SCARD_E_INVALID_CHV = 0x8010002A;
inline constexpr DWORD SCARD_W_REMOVED_CARD = 0x80100069;
inline constexpr DWORD SCARD_W_SECURITY_VIOLATION = 0x8010006A;
inline constexpr DWORD SCARD_W_WRONG_CHV = 0x8010006B;
inline constexpr DWORD SCARD_W_CHV_BLOCKED = 0x8010006C;
inline constexpr DWORD SCARD_W_CANCELLED_BY_USER = 0x8010006E;
inline constexpr DWORD SCARD_W_CARD_NOT_AUTHENTICATED = 0x8010006F;
inline constexpr DWORD CERT_E_INVALID_NAME = 0x800B0114;

// The name of a code ("NTE_BAD_TYPE"), or null for a code the table does not hold.
const char* ErrorName(DWORD code);

// ---- Structures that cross to a caller. Sizes and offsets are those of the interface on a 64-bit
// host; the provider writes their fields one by one.
struct BLOBHEADER {
  BYTE bType;
  BYTE bVersion;
  uint16_t reserved;
  ALG_ID aiKeyAlg;
};
// 1 + 1 + 2 + 4 bytes give 8 with aiKeyAlg at 4 and no padding. These asserts are what keep the
// provider's field-by-field writers in step with the interface layout.
static_assert(sizeof(BLOBHEADER) == 8 && offsetof(BLOBHEADER, aiKeyAlg) == 4);

// magic takes kRsaPublicMagic or kRsaPrivateMagic. The three DWORDs pack with no padding.
struct RSAPUBKEY {
  DWORD magic;
  DWORD bitlen;
  DWORD pubexp;
};
static_assert(sizeof(RSAPUBKEY) == 12);

struct PROV_ENUMALGS {
  ALG_ID aiAlgid;
  DWORD dwBitLen;
  DWORD dwNameLen;
  char szName[20];
};
// Three DWORDs take 12 bytes, and szName, a fixed 20-byte array, fills offsets 12 to 31 for a
// total of 32.
static_assert(sizeof(PROV_ENUMALGS) == 32 && offsetof(PROV_ENUMALGS, szName) == 12);

struct PROV_ENUMALGS_EX {
  ALG_ID aiAlgid;
  DWORD dwDefaultLen;
  DWORD dwMinLen;
  DWORD dwMaxLen;
  DWORD dwProtocols;
  DWORD dwNameLen;
  char szName[20];
  DWORD dwLongNameLen;
  char szLongName[40];
};
// Six DWORDs take 24 bytes, szName fills 24 to 43, dwLongNameLen sits at 44 and szLongName fills
// 48 to 87. Every field is 4-aligned, so the total is 88 with no padding.
static_assert(sizeof(PROV_ENUMALGS_EX) == 88 && offsetof(PROV_ENUMALGS_EX, szName) == 24 &&
              offsetof(PROV_ENUMALGS_EX, dwLongNameLen) == 44 && offsetof(PROV_ENUMALGS_EX, szLongName) == 48);

struct CRYPT_DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
// cbData is followed by 4 bytes of padding so the pointer lands on 8, giving 16 in all.
static_assert(sizeof(CRYPT_DATA_BLOB) == 16 && offsetof(CRYPT_DATA_BLOB, pbData) == 8);

struct HMAC_INFO {
  ALG_ID HashAlgid;
  BYTE* pbInnerString;
  DWORD cbInnerString;
  BYTE* pbOuterString;
  DWORD cbOuterString;
};
// Each DWORD in front of a pointer is padded to 8. HashAlgid is at 0, pbInnerString at 8,
// cbInnerString at 16, pbOuterString at 24 and cbOuterString at 32, and 4 bytes of tail padding
// make 40.
static_assert(sizeof(HMAC_INFO) == 40 && offsetof(HMAC_INFO, pbInnerString) == 8 &&
              offsetof(HMAC_INFO, cbInnerString) == 16 && offsetof(HMAC_INFO, pbOuterString) == 24 &&
              offsetof(HMAC_INFO, cbOuterString) == 32);

struct CRYPT_KEY_PROV_PARAM {
  DWORD dwParam;
  BYTE* pbData;
  DWORD cbData;
  DWORD dwFlags;
};
// The layout is 4 bytes of dwParam, 4 of padding, the pointer at 8, and the two DWORDs at 16 and
// 20, for 24 in all.
static_assert(sizeof(CRYPT_KEY_PROV_PARAM) == 24);

struct CRYPT_KEY_PROV_INFO {
  // Strings use char16_t because wchar_t is 32 bits on Linux, while the interface's wide strings
  // are made of 16-bit units.
  char16_t* pwszContainerName;
  char16_t* pwszProvName;
  DWORD dwProvType;
  DWORD dwFlags;
  DWORD cProvParam;
  CRYPT_KEY_PROV_PARAM* rgProvParam;
  DWORD dwKeySpec;
};
// The two pointers sit at 0 and 8 and the three DWORDs at 16, 20 and 24. Padding at 28 moves
// rgProvParam to 32, then dwKeySpec at 40 and tail padding make 48.
static_assert(sizeof(CRYPT_KEY_PROV_INFO) == 48 && offsetof(CRYPT_KEY_PROV_INFO, dwProvType) == 16 &&
              offsetof(CRYPT_KEY_PROV_INFO, rgProvParam) == 32 && offsetof(CRYPT_KEY_PROV_INFO, dwKeySpec) == 40);

// The start structure a host hands to CPAcquireContext; valid only during that call.
using CryptVerifyImageFn = BOOL (*)(const char* file, BYTE* signature);
using CryptReturnHwndFn = void (*)(HWND* window);
// The structure is valid only during CPAcquireContext, so anything the provider keeps from
// pbContextInfo or pszProvName must be copied before that call returns.
struct VTableProvStruc {
  DWORD Version;
  CryptVerifyImageFn FuncVerifyImage;
  CryptReturnHwndFn FuncReturnhWnd;
  DWORD dwProvType;
  BYTE* pbContextInfo;
  DWORD cbContextInfo;
  char* pszProvName;
};
// Version at 0 is padded to 8, the two function pointers sit at 8 and 16, dwProvType at 24 is
// padded, pbContextInfo is at 32, cbContextInfo at 40 is padded, and pszProvName at 48 gives 56.
static_assert(sizeof(VTableProvStruc) == 56 && offsetof(VTableProvStruc, FuncVerifyImage) == 8 &&
              offsetof(VTableProvStruc, dwProvType) == 24 && offsetof(VTableProvStruc, pbContextInfo) == 32 &&
              offsetof(VTableProvStruc, cbContextInfo) == 40 && offsetof(VTableProvStruc, pszProvName) == 48);

// ---- The entry points.
using CPAcquireContextFn = BOOL (*)(HCRYPTPROV* phProv, LPCSTR pszContainer, DWORD dwFlags, VTableProvStruc* pVTable);
using CPReleaseContextFn = BOOL (*)(HCRYPTPROV hProv, DWORD dwFlags);
using CPGetProvParamFn = BOOL (*)(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
using CPSetProvParamFn = BOOL (*)(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
using CPGenKeyFn = BOOL (*)(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
using CPDeriveKeyFn = BOOL (*)(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey);
using CPDestroyKeyFn = BOOL (*)(HCRYPTPROV hProv, HCRYPTKEY hKey);
using CPGetUserKeyFn = BOOL (*)(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
using CPImportKeyFn = BOOL (*)(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                               HCRYPTKEY* phKey);
using CPExportKeyFn = BOOL (*)(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                               BYTE* pbData, DWORD* pdwDataLen);
using CPGetKeyParamFn = BOOL (*)(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                 DWORD dwFlags);
using CPSetKeyParamFn = BOOL (*)(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
using CPCreateHashFn = BOOL (*)(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
using CPHashDataFn = BOOL (*)(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD dwFlags);
using CPSignHashFn = BOOL (*)(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, const char16_t* szDescription,
                              DWORD dwFlags, BYTE* pbSignature, DWORD* pdwSigLen);
using CPSetHashParamFn = BOOL (*)(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
using CPGetHashParamFn = BOOL (*)(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                  DWORD dwFlags);
using CPDestroyHashFn = BOOL (*)(HCRYPTPROV hProv, HCRYPTHASH hHash);
using CPVerifySignatureFn = BOOL (*)(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen,
                                     HCRYPTKEY hPubKey, const char16_t* szDescription, DWORD dwFlags);
using CPEncryptFn = BOOL (*)(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                             BYTE* pbData, DWORD* pdwDataLen, DWORD cbBufLen);
using CPDecryptFn = BOOL (*)(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                             BYTE* pbData, DWORD* pdwDataLen);
using CPGenRandomFn = BOOL (*)(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);
using CPHashSessionKeyFn = BOOL (*)(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);

// The module's extra exports beside the entry points.
using GetLastErrorFn = DWORD (*)();
// The certificate store answered by PP_USER_CERTSTORE: the number of certificates, one
// certificate's DER and key-provider property (two-call size rule on every buffer; the container
// name in UTF-16 code units with its terminator), and the close that frees the store.
using CertStoreCountFn = BOOL (*)(HCERTSTORE store, DWORD* count);
using CertStoreGetFn = BOOL (*)(HCERTSTORE store, DWORD index, BYTE* der, DWORD* derLen, char16_t* container,
                                DWORD* containerChars, DWORD* keySpec);
using CertStoreCloseFn = BOOL (*)(HCERTSTORE store);

}  // namespace r7k::capi
