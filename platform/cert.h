#pragma once
// X.509 certificates: the one place that decodes them and answers questions about them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace r7k::platform {

// A FILETIME: 100 ns intervals since 1601-01-01 (UTC).
using FileTime = uint64_t;

// Principal name (the UPN other-name) and e-mail (rfc822Name) entries of an alternative name, in
// the order they appear.
template <typename Text>
struct AltNamesOf {
  std::vector<Text> emails;
  std::vector<Text> principalNames;
};
using AltNames = AltNamesOf<std::string>;       // UTF-8
using AltNames16 = AltNamesOf<std::u16string>;  // UTF-16

class Certificate {
 public:
  // The certificate at the start of der. Its size comes from the outer DER header (a SEQUENCE with
  // a definite length of at most four length bytes); bytes after it are not looked at. Nothing
  // when the header is wrong, the buffer is shorter than the certificate or it does not decode.
  static std::optional<Certificate> Decode(const uint8_t* der, size_t length);

  Certificate(Certificate&&) noexcept;
  Certificate& operator=(Certificate&&) noexcept;
  ~Certificate();

  // The exact encoded bytes, header included.
  const std::vector<uint8_t>& Der() const { return der_; }
  size_t EncodedLength() const { return der_.size(); }

  // The subject's first common name, else organisational unit, else organisation, else e-mail
  // attribute; else the first e-mail of the alternative name; else the subject's first attribute
  // of any kind; else empty. Attributes whose value is empty or cannot be read do not count.
  std::string SimpleDisplayName() const;
  std::u16string SimpleDisplayNameUtf16() const;
  // The same rule over the issuer's name and the issuer alternative name.
  std::string IssuerDisplayName() const;
  std::u16string IssuerDisplayNameUtf16() const;

  // DER of the issuer and subject names, and of the serial number's INTEGER (tag and length
  // included, as a certificate object keeps it).
  std::vector<uint8_t> IssuerDer() const;
  std::vector<uint8_t> SubjectDer() const;
  std::vector<uint8_t> SerialDer() const;

  // The RSA modulus, big-endian without leading zeros; false (and empty) for any other key.
  bool RsaModulus(std::vector<uint8_t>& modulus) const;

  // Issuer and subject are the same name and the signature verifies with the certificate's own key.
  bool IsSelfSigned() const;

  // Dotted purpose identifiers of the extended key usage; nothing when the certificate has no such
  // extension. An extension that is there but cannot be read (or is there twice) gives an empty
  // list: it allows no purpose.
  std::optional<std::vector<std::string>> EnhancedKeyUsage() const;

  // Nothing when there is no subject alternative name, it cannot be read, or a principal-name entry
  // does not hold text.
  std::optional<AltNames> SubjectAltNames() const;
  std::optional<AltNames16> SubjectAltNamesUtf16() const;

  // Validity bounds; 0 when a bound cannot be read or lies before 1601.
  FileTime NotBefore() const;
  FileTime NotAfter() const;

  // The decoded certificate, for OpenSSL calls not covered here. Owned by this object.
  X509* Get() const { return x509_.get(); }

 private:
  struct Free {
    void operator()(X509* x) const;
  };
  Certificate(std::unique_ptr<X509, Free> x509, std::vector<uint8_t> der);

  std::unique_ptr<X509, Free> x509_;
  std::vector<uint8_t> der_;
};

// Size of the DER element that starts a buffer: an outer SEQUENCE (0x30) with a definite length
// in short form or long form of one to four bytes. 0 when the header is not such or the buffer is
// shorter than the element.
size_t CertificateEncodedLength(const uint8_t* der, size_t length);

}  // namespace r7k::platform
