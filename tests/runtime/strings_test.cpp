/*
 * Tests the text and byte helpers: splitting a reader-qualified container name, padded UTF-8
 * fields, hex output with a size check, byte reversal and code page conversion. It also builds
 * small self-signed certificates with OpenSSL, with chosen extended key usages and subject
 * alternative names, and checks how the logon test and the principal name lookup read them.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <vector>

#include "runtime/strings.h"

namespace r7k {
namespace {

TEST(Strings, SplitContainerName) {
  struct Case {
    std::u16string name, reader, container;
    bool ok;
  } cases[] = {
      {u"\\\\.\\Reader 0\\cont", u"Reader 0", u"cont", true},
      {u"\\\\.\\Reader 0", u"Reader 0", u"", true},
      {u"plain", u"", u"plain", true},
      {u"\\\\.\\", u"", u"\\\\.\\", true},  // too short for a reader
      {u"\\\\.\\\\rest", u"", u"", false},  // the reader would hold a backslash
      {u"\\\\.\\R\\" + std::u16string(260, u'c'), u"R", std::u16string(260, u'c'), false},
  };
  for (const auto& c : cases) {
    std::u16string reader, container;
    EXPECT_EQ(SplitContainerName(c.name, reader, container), c.ok);
    EXPECT_EQ(reader, c.reader);
    EXPECT_EQ(container, c.container);
  }
}

TEST(Strings, CopyPaddedUtf8FillsWithBlanksOrLeavesTheFieldAlone) {
  uint8_t field[32];
  std::memset(field, 'Z', sizeof field);
  EXPECT_FALSE(CopyPaddedUtf8(field, std::u16string(40, u'a'), 32));
  // On failure the field keeps its old bytes; nothing is padded.
  EXPECT_EQ(field[0], 'Z');
  EXPECT_EQ(field[31], 'Z');
  // Two-byte characters count in bytes: 16 of them fill the field exactly, 17 do not fit.
  EXPECT_FALSE(CopyPaddedUtf8(field, std::u16string(17, u'\u00e9'), 32));
  ASSERT_TRUE(CopyPaddedUtf8(field, u"\u00e9t\u00e9", 32));
  // "été" takes 5 bytes in UTF-8, so the other 27 bytes of the field become blanks.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 32), "\xC3\xA9t\xC3\xA9" + std::string(27, ' '));
}

TEST(Strings, BytesToHexString) {
  const uint8_t data[] = {0x01, 0xAB};
  char out[8] = {};
  size_t capacity = 4;
  // The capacity counts the terminator: two bytes need 4 hex digits plus one, so 4 fails and 5
  // fits.
  EXPECT_FALSE(BytesToHexString(data, 2, out, capacity));
  capacity = 5;
  ASSERT_TRUE(BytesToHexString(data, 2, out, capacity));
  EXPECT_STREQ(out, "01AB");
  // On success the capacity is set to the digits written, without the terminator, and the digits
  // are upper case.
  EXPECT_EQ(capacity, 4u);
}

TEST(Strings, ReverseBytesKeepsTheMiddleOfAnOddLength) {
  uint8_t b[] = {1, 2, 3, 4, 5};
  ReverseBytes(b, 5);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 5), (std::vector<uint8_t>{5, 4, 3, 2, 1}));
}

TEST(Strings, ConvertCodePageCopiesWhenThePagesAreEqual) {
  // Equal pages copy the bytes as they are, even ones that would not convert.
  EXPECT_EQ(ConvertCodePage("\xff\xfe", 1252, 1252), "\xff\xfe");
  // 0xE9 from page 1252 becomes the two bytes C3 A9.
  EXPECT_EQ(ConvertCodePage("\xe9", 1252, 65001), "\xC3\xA9");
  EXPECT_EQ(MultiByteToWide("a\xff"
                            "b",
                            65001),
            u"a\ufffdb");  // invalid input is replaced, not fatal
}

// A small self-signed certificate with the given extensions.
std::vector<uint8_t> MakeCertificate(const char* eku, const char* san) {
  // The 1024-bit RSA key is only used to self-sign, which is enough for parsing tests.
  EVP_PKEY* key = EVP_RSA_gen(1024);
  X509* x = X509_new();
  // Version value 2 is the X.509 v3 format, which is needed for extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  // Valid from now for one hour, so notBefore is the current time.
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("t"), -1, -1, 0);
  // Subject and issuer are both CN=t, making the certificate self-issued.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  if (eku) {
    // The extension is built from the usual OpenSSL config text such as
    // "clientAuth,emailProtection"; X509_add_ext stores a copy, so the local one is freed.
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, eku);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  if (san) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(x, key, EVP_sha256());
  // The first i2d_X509 call only measures; the second writes into the buffer and moves p past it.
  int n = i2d_X509(x, nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  EVP_PKEY_free(key);
  return der;
}

TEST(Strings, LogonCertificateByExtendedKeyUsage) {
  struct Case {
    const char* eku;
    bool logon;
  } cases[] = {{nullptr, true},
               {"1.3.6.1.4.1.311.20.2.2", true},
               {"clientAuth,1.3.6.1.4.1.311.20.2.1", true},
               {"clientAuth,emailProtection", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.eku ? c.eku : "none");
    auto der = MakeCertificate(c.eku, nullptr);
    FileTime notBefore = 0;
    EXPECT_EQ(IsLogonCertificate(der.data(), der.size(), notBefore), c.logon);
    EXPECT_GT(notBefore, 116444736000000000ULL);  // after 1970
  }
  FileTime t = 0;
  const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  // Five bytes that are not a certificate give false rather than an error.
  EXPECT_FALSE(IsLogonCertificate(junk, sizeof junk, t));
}

TEST(Strings, PrincipalNameIsTheUpnOtherNameOnly) {
  // An other-name of another kind comes first and holds an integer: it is skipped, not fatal.
  auto der = MakeCertificate(nullptr,
                             "otherName:1.2.3.4;INTEGER:5,"
                             "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@example.test,"
                             "email:mail@example.test");
  char16_t upn[64], email[64];
  size_t upnChars = 64, emailChars = 64;
  ASSERT_TRUE(GetCertificateUpn(der.data(), der.size(), upn, upnChars, email, emailChars));
  EXPECT_EQ(std::u16string(upn), u"user@example.test");
  // The count is the UPN's length in characters, 17, without the terminator.
  EXPECT_EQ(upnChars, 17u);
  EXPECT_EQ(std::u16string(email), u"mail@example.test");
  // Lengths are reported even without buffers.
  size_t u2 = 0, e2 = 0;
  // With null buffers only the lengths are filled in, and the call still returns true.
  ASSERT_TRUE(GetCertificateUpn(der.data(), der.size(), nullptr, u2, nullptr, e2));
  EXPECT_EQ(u2, 17u);
  EXPECT_EQ(e2, 17u);
  auto noSan = MakeCertificate(nullptr, nullptr);
  // A certificate with no alternative names has no UPN, so the call fails.
  EXPECT_FALSE(GetCertificateUpn(noSan.data(), noSan.size(), upn, upnChars, email, emailChars));
}

}  // namespace
}  // namespace r7k
