// The key blobs of the provider interface.
#include "csp/key_blobs.h"

#include <algorithm>

#include "platform/bytes.h"

namespace r7k::csp {

using namespace capi;

namespace {

// Reads `n` little-endian bytes into a big-endian number.
template <class Out>
bool ReadReversed(platform::ByteReader& r, size_t n, Out& out) {
  // Checking Remaining first means a short reader fails before `out` is resized.
  if (n > r.Remaining()) return false;
  out.assign(n, 0);
  if (!r.Bytes(out.data(), n)) return false;
  // The blob's little-endian bytes become big-endian, for example 01 02 03 becomes 03 02 01.
  std::reverse(out.begin(), out.end());
  return true;
}

bool IsRsaAlg(ALG_ID alg) { return alg == CALG_RSA_KEYX || alg == CALG_RSA_SIGN; }

// The header of a blob of a given type, its RSA ALG_ID and its RSAPUBKEY.
uint32_t ReadRsaStart(platform::ByteReader& r, const uint8_t* data, size_t length, uint8_t type, DWORD magic,
                      uint32_t bitStep, ALG_ID& algId, uint32_t& bitLength, uint32_t& exponent) {
  BlobHeader h;
  if (uint32_t rv = ParseBlobHeader(data, length, h); rv != 0) return rv;
  if (h.type != type) return NTE_BAD_TYPE;
  if (!IsRsaAlg(h.algId)) return NTE_BAD_ALGID;
  // ParseBlobHeader read from `data`, not from `r`, so the reader is moved past the 8 header bytes
  // here.
  r.Skip(kBlobHeaderSize);
  uint32_t m = 0;
  // The three RSAPUBKEY fields: magic, bit length, public exponent.
  if (!r.U32Le(m) || !r.U32Le(bitLength) || !r.U32Le(exponent)) return NTE_BAD_DATA;
  if (m != magic || exponent == 0) return NTE_BAD_DATA;
  // bitStep is 16 for private blobs, so that bitLength/16 is whole, and 8 for public blobs.
  if (bitLength == 0 || bitLength % bitStep != 0) return NTE_BAD_DATA;
  algId = h.algId;
  return 0;
}

// The layout is type, version, two reserved zero bytes, then the ALG_ID little-endian at offset 4.
void WriteHeader(uint8_t* out, uint8_t type, ALG_ID alg) {
  out[0] = type;
  out[1] = CUR_BLOB_VERSION;
  out[2] = 0;
  out[3] = 0;
  platform::StoreU32Le(out + 4, alg);
}

// A big-endian number written little-endian into a field of `size` bytes; false when it does not
// fit (leading zero bytes do not count).
bool PutReversed(uint8_t* field, size_t size, const SecureBytes& number) {
  // Leading zero bytes are skipped before the fit test. For example, 00 01 02 into a 4-byte field
  // gives skip 1 and n 2, so the field becomes 02 01 00 00.
  size_t skip = 0;
  while (skip < number.size() && number[skip] == 0) ++skip;
  const size_t n = number.size() - skip;
  if (n > size) return false;
  std::fill(field, field + size, 0);
  for (size_t i = 0; i < n; ++i) field[i] = number[number.size() - 1 - i];
  return true;
}

}  // namespace

uint32_t ParseBlobHeader(const uint8_t* data, size_t length, BlobHeader& out) {
  // After this length check the four reads below cannot run short, so their results are not
  // tested.
  if (data == nullptr || length < kBlobHeaderSize) return NTE_BAD_DATA;
  platform::ByteReader r(data, length);
  r.U8(out.type);
  r.U8(out.version);
  r.U16Le(out.reserved);
  r.U32Le(out.algId);
  if (out.version != CUR_BLOB_VERSION || out.reserved != 0) return NTE_BAD_VER;
  return 0;
}

uint32_t ParsePrivateKeyBlob(const uint8_t* data, size_t length, RsaPrivateKeyParts& out) {
  // A null `data` gives a reader over 0 bytes; ParseBlobHeader rejects it in any case.
  platform::ByteReader r(data, data ? length : 0);
  uint32_t exponent = 0;
  if (uint32_t rv =
          ReadRsaStart(r, data, length, PRIVATEKEYBLOB, kRsaPrivateMagic, 16, out.algId, out.bitLength, exponent);
      rv != 0) {
    return rv;
  }
  // For 2048 bits, full is 256 and half is 128, so the body is 2×256 + 5×128 = 1152 = 9 × half
  // bytes.
  const size_t full = out.bitLength / 8, half = out.bitLength / 16;
  // The whole body first: nothing is copied from a blob that is cut short.
  if (r.Remaining() < 9 * half) return NTE_BAD_DATA;
  // The exponent is stored as 4 big-endian bytes, so 65537 becomes 00 01 00 01.
  out.publicExponent = {static_cast<uint8_t>(exponent >> 24), static_cast<uint8_t>(exponent >> 16),
                        static_cast<uint8_t>(exponent >> 8), static_cast<uint8_t>(exponent)};
  const bool ok = ReadReversed(r, full, out.modulus) && ReadReversed(r, half, out.prime1) &&
                  ReadReversed(r, half, out.prime2) && ReadReversed(r, half, out.exponent1) &&
                  ReadReversed(r, half, out.exponent2) && ReadReversed(r, half, out.coefficient) &&
                  ReadReversed(r, full, out.privateExponent);
  return ok ? 0 : NTE_BAD_DATA;
}

uint32_t ParsePublicKeyBlob(const uint8_t* data, size_t length, RsaPublicKeyParts& out) {
  platform::ByteReader r(data, data ? length : 0);
  uint32_t exponent = 0;
  if (uint32_t rv =
          ReadRsaStart(r, data, length, PUBLICKEYBLOB, kRsaPublicMagic, 8, out.algId, out.bitLength, exponent);
      rv != 0) {
    return rv;
  }
  // Only the modulus follows; ReadReversed's own Remaining check catches a short blob.
  if (!ReadReversed(r, out.bitLength / 8, out.modulus)) return NTE_BAD_DATA;
  out.publicExponent = {static_cast<uint8_t>(exponent >> 24), static_cast<uint8_t>(exponent >> 16),
                        static_cast<uint8_t>(exponent >> 8), static_cast<uint8_t>(exponent)};
  return 0;
}

uint32_t ParseSimpleBlob(const uint8_t* data, size_t length, ALG_ID& keyAlg, std::vector<uint8_t>& encrypted) {
  BlobHeader h;
  if (uint32_t rv = ParseBlobHeader(data, length, h); rv != 0) return rv;
  if (h.type != SIMPLEBLOB) return NTE_BAD_TYPE;
  platform::ByteReader r(data, length);
  r.Skip(kBlobHeaderSize);
  uint32_t wrap = 0;
  if (!r.U32Le(wrap)) return NTE_BAD_DATA;
  if (wrap != CALG_RSA_KEYX) return NTE_BAD_ALGID;
  // An empty encrypted key is refused; the rest of the blob is copied as is, still little-endian.
  if (r.Remaining() == 0) return NTE_BAD_DATA;
  encrypted.assign(data + r.Position(), data + length);
  keyAlg = h.algId;
  return 0;
}

// n may be 0, giving an empty key; the check against Remaining keeps the copy inside `length`.
uint32_t ParsePlainTextKeyBlob(const uint8_t* data, size_t length, ALG_ID& keyAlg, SecureBytes& key) {
  BlobHeader h;
  if (uint32_t rv = ParseBlobHeader(data, length, h); rv != 0) return rv;
  if (h.type != PLAINTEXTKEYBLOB) return NTE_BAD_TYPE;
  platform::ByteReader r(data, length);
  r.Skip(kBlobHeaderSize);
  uint32_t n = 0;
  if (!r.U32Le(n) || n > r.Remaining()) return NTE_BAD_DATA;
  key.assign(data + r.Position(), data + r.Position() + n);
  keyAlg = h.algId;
  return 0;
}

// Leading zeros are skipped and at most 4 significant bytes remain. For example, 00 00 01 00 01
// gives 0x10001; an empty or all-zero exponent ends with v = 0 and is refused.
bool PublicExponentValue(const uint8_t* exponent, size_t length, uint32_t& out) {
  if (exponent == nullptr) return false;
  size_t skip = 0;
  while (skip < length && exponent[skip] == 0) ++skip;
  if (length - skip > 4) return false;
  uint32_t v = 0;
  for (size_t i = skip; i < length; ++i) v = (v << 8) | exponent[i];
  if (v == 0) return false;
  out = v;
  return true;
}

std::vector<uint8_t> BuildPublicKeyBlob(ALG_ID algId, const uint8_t* modulus, size_t modulusLength,
                                        uint32_t publicExponent) {
  // The modulus is written at offset 20, after the 8-byte header and the 12-byte RSAPUBKEY,
  // reversed into little-endian.
  std::vector<uint8_t> out(PublicKeyBlobSize(modulusLength));
  WriteHeader(out.data(), PUBLICKEYBLOB, algId);
  platform::StoreU32Le(out.data() + 8, kRsaPublicMagic);
  platform::StoreU32Le(out.data() + 12, static_cast<uint32_t>(modulusLength * 8));
  platform::StoreU32Le(out.data() + 16, publicExponent);
  for (size_t i = 0; i < modulusLength; ++i) out[20 + i] = modulus[modulusLength - 1 - i];
  return out;
}

std::vector<uint8_t> BuildSimpleBlob(ALG_ID keyAlg, const uint8_t* encryptedLe, size_t length) {
  // The encrypted bytes go at offset 12, after the header and the wrapping ALG_ID, unchanged.
  std::vector<uint8_t> out(SimpleBlobSize(length));
  WriteHeader(out.data(), SIMPLEBLOB, keyAlg);
  platform::StoreU32Le(out.data() + 8, CALG_RSA_KEYX);
  if (length != 0) std::copy(encryptedLe, encryptedLe + length, out.begin() + 12);
  return out;
}

SecureBytes BuildPlainTextKeyBlob(ALG_ID keyAlg, const uint8_t* key, size_t length) {
  SecureBytes out(PlainTextKeyBlobSize(length));
  WriteHeader(out.data(), PLAINTEXTKEYBLOB, keyAlg);
  platform::StoreU32Le(out.data() + 8, static_cast<uint32_t>(length));
  if (length != 0) std::copy(key, key + length, out.begin() + 12);
  return out;
}

SecureBytes BuildPrivateKeyBlob(const RsaPrivateKeyParts& parts) {
  // These are the same bit-length rules ParsePrivateKeyBlob enforces, so a built blob parses back.
  if (parts.bitLength == 0 || parts.bitLength % 16 != 0) return {};
  uint32_t exponent = 0;
  if (!PublicExponentValue(parts.publicExponent.data(), parts.publicExponent.size(), exponent)) return {};
  const size_t full = parts.bitLength / 8, half = parts.bitLength / 16;
  SecureBytes out(PrivateKeyBlobSize(parts.bitLength));
  WriteHeader(out.data(), PRIVATEKEYBLOB, parts.algId);
  platform::StoreU32Le(out.data() + 8, kRsaPrivateMagic);
  platform::StoreU32Le(out.data() + 12, parts.bitLength);
  platform::StoreU32Le(out.data() + 16, exponent);
  uint8_t* p = out.data() + 20;
  // The fields are listed in blob order with their sizes; `p` advances by the field size whatever
  // the number's length, so short numbers are padded with zeros.
  const struct {
    const SecureBytes& number;
    size_t size;
  } fields[] = {{parts.modulus, full},        {parts.prime1, half},    {parts.prime2, half},
                {parts.exponent1, half},      {parts.exponent2, half}, {parts.coefficient, half},
                {parts.privateExponent, full}};
  for (const auto& f : fields) {
    // One number too long for its field discards the whole blob.
    if (!PutReversed(p, f.size, f.number)) return {};
    p += f.size;
  }
  return out;
}

}  // namespace r7k::csp
