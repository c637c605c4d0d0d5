/*
 * Checks the certificate wrapper and the certificate store against certificates built on the spot
 * with OpenSSL. Make turns a Layout into a signed X509 with the chosen subject, extensions,
 * issuer, signing key, serial and validity. Der and MakeDer serialise it, and Decoded runs those
 * bytes through Certificate::Decode, throwing when that yields nothing. The keys come from
 * function-level statics, so every test in the process shares the same two RSA keys and one EC
 * key. The store test then feeds such DER into CertStore and follows indices, properties and
 * removal.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/cert.h"
#include "platform/cert_store.h"

namespace r7k::platform {
namespace {

using Bytes = std::vector<uint8_t>;

// Deleters that let unique_ptr release OpenSSL keys and certificates with their own free
// functions.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Generated once on first call and kept for the process; a 1024-bit key gives the 128-byte modulus
// the RSA test expects.
EVP_PKEY* RsaKey() {
  static KeyPtr key(EVP_RSA_gen(1024));
  return key.get();
}
// A second, distinct RSA key, used to sign a certificate whose names match itself but whose
// signature does not come from its own key.
EVP_PKEY* OtherRsaKey() {
  static KeyPtr key(EVP_RSA_gen(1024));
  return key.get();
}
EVP_PKEY* EcKey() {
  static KeyPtr key(EVP_EC_gen("P-256"));
  return key.get();
}

// Describes one certificate to build. Every field has a default, so tests name only what they
// change with designated initialisers. An empty Layout gives a self-issued certificate with no
// subject attributes, serial 7 and the validity below.
struct Layout {
  std::vector<std::pair<const char*, const char*>> subject = {};  // field, UTF-8 value
  const char* san = nullptr;
  const char* ian = nullptr;
  const char* eku = nullptr;
  bool unreadableEku = false;
  const char* principalName = nullptr;  // UTF-8, as the only entry of the alternative name
  EVP_PKEY* key = nullptr;              // RsaKey() when null
  const X509* issuer = nullptr;         // self-issued when null
  EVP_PKEY* signKey = nullptr;          // the subject's key when null
  long serial = 7;
  const char* notBefore = "20200102030405Z";
  const char* notAfter = "20510101000000Z";
};

void AddExtension(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  ASSERT_NE(e, nullptr) << value;
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

// Fills the certificate in the order signing needs: fields and names first, then extensions, whose
// context needs the issuer, and X509_sign last, since any change after it would leave the
// signature over old content.
X509Ptr Make(const Layout& s) {
  EVP_PKEY* key = s.key ? s.key : RsaKey();
  X509Ptr x(X509_new());
  // Version values count from zero, so 2 marks an X.509 v3 certificate, which extensions require.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), s.serial);
  EXPECT_EQ(ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), s.notBefore), 1);
  EXPECT_EQ(ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), s.notAfter), 1);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  for (const auto& [field, value] : s.subject) {
    EXPECT_EQ(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1,
                                         -1, 0),
              1)
        << field;
  }
  // A certificate without an issuer gets its own subject name as issuer; together with signing by
  // its own key, that is what the self-signed cases below rely on.
  X509_set_issuer_name(x.get(), s.issuer ? X509_get_subject_name(s.issuer) : name);
  X509V3_CTX ctx;
  // The issuer side of the context is the issuer certificate, or this certificate when
  // self-issued, so extension values that refer to the issuer resolve against the right one.
  X509V3_set_ctx(&ctx, s.issuer ? const_cast<X509*>(s.issuer) : x.get(), x.get(), nullptr, nullptr, 0);
  if (s.san) AddExtension(x.get(), &ctx, NID_subject_alt_name, s.san);
  if (s.ian) AddExtension(x.get(), &ctx, NID_issuer_alt_name, s.ian);
  if (s.eku) AddExtension(x.get(), &ctx, NID_ext_key_usage, s.eku);
  // Wraps bytes that are not a SEQUENCE straight into an extended key usage extension, bypassing
  // the text parser. The extension is then present but cannot be read, which EnhancedKeyUsage
  // reports as an empty list rather than as none.
  if (s.unreadableEku) {
    const unsigned char notASequence[] = {0x05, 0x00};
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, notASequence, sizeof notASequence);
    X509_EXTENSION* e = X509_EXTENSION_create_by_NID(nullptr, NID_ext_key_usage, 0, os);
    X509_add_ext(x.get(), e, -1);
    X509_EXTENSION_free(e);
    ASN1_OCTET_STRING_free(os);
  }
  // Builds an otherName entry with a UTF8String value under the type that SubjectAltNames reports
  // as a principal name, so non-ASCII text goes in without the configuration syntax. It is added
  // as its own subject alternative name extension.
  if (s.principalName) {
    ASN1_UTF8STRING* text = ASN1_UTF8STRING_new();
    ASN1_STRING_set(text, s.principalName, -1);
    ASN1_TYPE* value = ASN1_TYPE_new();
    ASN1_TYPE_set(value, V_ASN1_UTF8STRING, text);
    GENERAL_NAME* gn = GENERAL_NAME_new();
    GENERAL_NAME_set0_othername(gn, OBJ_txt2obj("1.3.6.1.4.1.311.20.2.3", 1), value);
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    sk_GENERAL_NAME_push(names, gn);
    X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
  }
  // Signs with SHA-256 using signKey when given, else the subject's key. A leaf with an issuer but
  // no signKey is therefore signed by RsaKey, the same key a default CA holds.
  EXPECT_GT(X509_sign(x.get(), s.signKey ? s.signKey : key, EVP_sha256()), 0);
  return x;
}

// Serialises in two passes: a null output pointer asks i2d_X509 for the length, then the second
// call writes into the buffer and advances p.
Bytes Der(const X509* x) {
  Bytes der(static_cast<size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  return der;
}

Bytes MakeDer(const Layout& s) { return Der(Make(s).get()); }

// Throws instead of returning an empty optional, so a certificate that fails to decode ends that
// test with a reported error rather than a dereference.
Certificate Decoded(const Bytes& der) {
  std::optional<Certificate> c = Certificate::Decode(der.data(), der.size());
  if (!c) throw std::runtime_error("the certificate does not decode");
  return std::move(*c);
}

// The cases trace the order of choice: first common name, then unit, then organisation, then the
// e-mail attribute, then the first e-mail of the alternative name, then the first attribute of any
// kind, else the empty string. So with C=RU, emailAddress and a SAN e-mail, the attribute wins.
TEST(Certificate, DisplayNameRule) {
  struct Case {
    const char* what;
    Layout layout;
    std::string name;
  } cases[] = {
      {"common name first",
       {.subject = {{"O", "Org"}, {"OU", "Unit"}, {"emailAddress", "e@x.test"}, {"CN", "Common"}}},
       "Common"},
      {"first of two common names", {.subject = {{"CN", "One"}, {"CN", "Two"}}}, "One"},
      {"unit before organisation", {.subject = {{"C", "RU"}, {"O", "Org"}, {"OU", "Unit"}}}, "Unit"},
      {"organisation only", {.subject = {{"O", "Org"}}}, "Org"},
      {"e-mail attribute",
       {.subject = {{"C", "RU"}, {"emailAddress", "e@x.test"}}, .san = "email:san@x.test"},
       "e@x.test"},
      {"alternative name e-mail", {.subject = {{"C", "RU"}}, .san = "DNS:host.test,email:san@x.test"}, "san@x.test"},
      {"alternative name e-mail, empty subject", {.san = "email:san@x.test"}, "san@x.test"},
      {"any first attribute", {.subject = {{"C", "RU"}, {"L", "Town"}}}, "RU"},
      {"nothing", {}, ""},
      {"not ASCII", {.subject = {{"CN", "Иван"}}}, "Иван"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Certificate cert = Decoded(MakeDer(c.layout));
    EXPECT_EQ(cert.SimpleDisplayName(), c.name);
  }
  Certificate cyrillic = Decoded(MakeDer({.subject = {{"CN", "Иван"}}}));
  // The same UTF-8 subject must also come back as UTF-16 text.
  EXPECT_EQ(cyrillic.SimpleDisplayNameUtf16(), u"Иван");
}

TEST(Certificate, IssuerDisplayNameFollowsTheIssuersName) {
  X509Ptr ca = Make({.subject = {{"C", "RU"}, {"O", "Test CA"}}});
  Certificate leaf = Decoded(MakeDer({.subject = {{"CN", "Leaf"}}, .issuer = ca.get()}));
  EXPECT_EQ(leaf.SimpleDisplayName(), "Leaf");
  EXPECT_EQ(leaf.IssuerDisplayName(), "Test CA");
  EXPECT_EQ(leaf.IssuerDisplayNameUtf16(), u"Test CA");
  // The subject's alternative name does not speak for the issuer; the issuer's does.
  X509Ptr bareCa = Make({.subject = {{"C", "RU"}}});
  // The CA has only C=RU, so its name falls to the first-attribute rule; the leaf's own SAN e-mail
  // must not change that.
  Certificate bySan =
      Decoded(MakeDer({.subject = {{"CN", "Leaf"}}, .san = "email:leaf@x.test", .issuer = bareCa.get()}));
  EXPECT_EQ(bySan.IssuerDisplayName(), "RU");
  // An e-mail in the issuer alternative name ranks above the first-attribute fallback, so it
  // replaces "RU".
  Certificate byIan = Decoded(MakeDer({.subject = {{"CN", "Leaf"}}, .ian = "email:ca@x.test", .issuer = bareCa.get()}));
  EXPECT_EQ(byIan.IssuerDisplayName(), "ca@x.test");
}

// Length is the header plus content, with tag 0x30 required and the length in short form or in one
// to four long-form bytes. For example {0x30, 0x82, 0x00, 0x02, ...} gives 2 header bytes, 2
// length bytes and 2 content bytes, 6 in all, and later bytes are ignored. Zero means no usable
// length: indefinite form, five length bytes, a wrong tag, or content the buffer cannot hold.
TEST(Certificate, EncodedLengthFromTheHeader) {
  struct Case {
    const char* what;
    Bytes bytes;
    size_t length;
  } cases[] = {
      {"short form", {0x30, 0x03, 1, 2, 3}, 5},
      {"short form, trailing bytes", {0x30, 0x01, 0, 0xFF, 0xFF}, 3},
      {"one length byte", {0x30, 0x81, 0x02, 1, 2}, 5},
      {"two length bytes", {0x30, 0x82, 0x00, 0x02, 1, 2, 3}, 6},
      {"four length bytes", {0x30, 0x84, 0, 0, 0, 0x01, 9}, 7},
      {"empty content", {0x30, 0x00}, 2},
      {"five length bytes", {0x30, 0x85, 0, 0, 0, 0, 0x01, 9}, 0},
      {"indefinite", {0x30, 0x80, 0x05, 0x00, 0x00, 0x00}, 0},
      {"wrong tag", {0x31, 0x01, 0}, 0},
      {"content short", {0x30, 0x04, 1, 2, 3}, 0},
      {"length bytes missing", {0x30, 0x82, 0x01}, 0},
      {"huge length", {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0}, 0},
      {"tag only", {0x30}, 0},
      {"nothing", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CertificateEncodedLength(c.bytes.data(), c.bytes.size()), c.length);
  }
  // A null pointer gives zero even with a nonzero size.
  EXPECT_EQ(CertificateEncodedLength(nullptr, 5), 0u);
}

TEST(Certificate, DecodeTakesItsLengthFromTheHeader) {
  const Bytes der = MakeDer({.subject = {{"CN", "Header"}}});
  // Past the 0x82 marker, der[2] and der[3] hold the content length, so the content starts at
  // index 4.
  ASSERT_EQ(der[1], 0x82);  // a real certificate uses the two-byte long form
  const Bytes content(der.begin() + 4, der.end());
  Bytes longer = der;
  longer.insert(longer.end(), {0x30, 0x03, 0xDE, 0xAD, 0x00});
  // The same content behind a four-byte length header. Der() must return this header too, so the
  // bytes are kept as given, not re-encoded.
  Bytes fourByteLength = {0x30, 0x84, 0x00, 0x00, der[2], der[3]};
  fourByteLength.insert(fourByteLength.end(), content.begin(), content.end());
  Bytes wrongTag = der;
  wrongTag[0] = 0x31;
  Bytes indefinite = {0x30, 0x80};
  indefinite.insert(indefinite.end(), content.begin(), content.end());
  indefinite.insert(indefinite.end(), {0x00, 0x00});
  Bytes shortLength = der;  // header claims one byte less than the content
  shortLength[3] = static_cast<uint8_t>(shortLength[3] - 1);

  struct Case {
    const char* what;
    Bytes bytes;
    bool decodes;
    Bytes encoded;
  } cases[] = {
      {"exact", der, true, der},
      {"trailing bytes ignored", longer, true, der},
      {"four length bytes", fourByteLength, true, fourByteLength},
      {"truncated by one", Bytes(der.begin(), der.end() - 1), false, {}},
      {"header only", Bytes(der.begin(), der.begin() + 4), false, {}},
      {"wrong tag", wrongTag, false, {}},
      {"indefinite length", indefinite, false, {}},
      {"content longer than the header says", shortLength, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Certificate> cert = Certificate::Decode(c.bytes.data(), c.bytes.size());
    ASSERT_EQ(cert.has_value(), c.decodes);
    if (!cert) continue;
    EXPECT_EQ(cert->Der(), c.encoded);
    EXPECT_EQ(cert->EncodedLength(), c.encoded.size());
    EXPECT_EQ(cert->SimpleDisplayName(), "Header");
  }
  // A null buffer of size zero decodes to nothing.
  EXPECT_FALSE(Certificate::Decode(nullptr, 0).has_value());
}

// Both names and signature must match. The leaf is signed by the CA's key, which is also its own,
// but names CA as issuer. The last case has matching names but a signature from OtherRsaKey. The
// EC root shows the check is not limited to RSA.
TEST(Certificate, SelfSigned) {
  X509Ptr ca = Make({.subject = {{"CN", "CA"}}});
  struct Case {
    const char* what;
    Bytes der;
    bool selfSigned;
  } cases[] = {
      {"root", Der(ca.get()), true},
      {"root with an EC key", MakeDer({.subject = {{"CN", "CA"}}, .key = EcKey()}), true},
      {"issued by the root (same key signed)", MakeDer({.subject = {{"CN", "Leaf"}}, .issuer = ca.get()}), false},
      {"same names, another key signed", MakeDer({.subject = {{"CN", "CA"}}, .signKey = OtherRsaKey()}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Decoded(c.der).IsSelfSigned(), c.selfSigned);
  }
}

TEST(Certificate, RsaModulusOnlyForRsaKeys) {
  BIGNUM* n = nullptr;
  // BN_bn2bin writes the minimal big-endian bytes, so the expected value has no leading zero and
  // RsaModulus must match it byte for byte.
  ASSERT_EQ(EVP_PKEY_get_bn_param(RsaKey(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
  Bytes expected(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, expected.data());
  BN_free(n);

  Bytes modulus;
  ASSERT_TRUE(Decoded(MakeDer({.subject = {{"CN", "R"}}})).RsaModulus(modulus));
  EXPECT_EQ(modulus, expected);
  EXPECT_EQ(modulus.size(), 128u);
  EXPECT_NE(modulus[0], 0);

  // Seeded with junk to show that a non-RSA key clears the output as well as returning false.
  modulus = {1, 2, 3};
  EXPECT_FALSE(Decoded(MakeDer({.subject = {{"CN", "E"}}, .key = EcKey()})).RsaModulus(modulus));
  EXPECT_TRUE(modulus.empty());
}

// FileTime counts 100-nanosecond ticks: the 16010101000001Z case, one second past the start of the
// count, gives 10,000,000. Dates before 1970 must convert too.
TEST(Certificate, ValidityAsFileTime) {
  struct Case {
    const char* notBefore;
    const char* notAfter;
    FileTime before, after;
  } cases[] = {
      {"20200102030405Z", "20510101000000Z", 132224078450000000ULL, 142006176000000000ULL},  // UTC and generalized
      {"19600615120000Z", "16010101000001Z", 113432400000000000ULL, 10000000ULL},            // before 1970
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notBefore);
    Certificate cert = Decoded(MakeDer({.subject = {{"CN", "T"}}, .notBefore = c.notBefore, .notAfter = c.notAfter}));
    EXPECT_EQ(cert.NotBefore(), c.before);
    EXPECT_EQ(cert.NotAfter(), c.after);
  }
}

// Absent gives nullopt, present but unreadable gives an empty list. Known names come back in
// dotted form in the order written, and a 32-arc identifier is returned whole.
TEST(Certificate, EnhancedKeyUsage) {
  const std::string longOid = "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.24.25.26.27.28.29.30.31.32";
  struct Case {
    const char* what;
    Layout layout;
    std::optional<std::vector<std::string>> purposes;
  } cases[] = {
      {"absent", {}, std::nullopt},
      {"named and dotted",
       {.eku = "clientAuth,1.3.6.1.4.1.311.20.2.2"},
       std::vector<std::string>{"1.3.6.1.5.5.7.3.2", "1.3.6.1.4.1.311.20.2.2"}},
      {"long identifier", {.eku = longOid.c_str()}, std::vector<std::string>{longOid}},
      {"unreadable", {.unreadableEku = true}, std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Decoded(MakeDer(c.layout)).EnhancedKeyUsage(), c.purposes);
  }
}

// Only e-mail entries and principal-name otherNames are collected, each in order. DNS names and
// other otherName types are skipped, so a DNS-only extension yields an empty AltNames. A principal
// name whose value is not text makes the whole result nullopt.
TEST(Certificate, SubjectAltNames) {
  struct Case {
    const char* what;
    const char* san;
    std::optional<AltNames> names;
  } cases[] = {
      {"none", nullptr, std::nullopt},
      {"principal and e-mails",
       "email:a@x.test,otherName:1.2.3.4;UTF8:other,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@x.test,"
       "DNS:host.test,email:b@x.test",
       AltNames{{"a@x.test", "b@x.test"}, {"user@x.test"}}},
      {"principal not text", "otherName:1.3.6.1.4.1.311.20.2.3;INTEGER:5", std::nullopt},
      {"DNS only", "DNS:host.test", AltNames{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<AltNames> names = Decoded(MakeDer({.san = c.san})).SubjectAltNames();
    ASSERT_EQ(names.has_value(), c.names.has_value());
    if (!names) continue;
    EXPECT_EQ(names->emails, c.names->emails);
    EXPECT_EQ(names->principalNames, c.names->principalNames);
  }
  // Uses Layout.principalName so the Cyrillic value reaches the certificate as a UTF8String, then
  // checks its UTF-16 form.
  std::optional<AltNames16> wide = Decoded(MakeDer({.principalName = "иван@x.test"})).SubjectAltNamesUtf16();
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->principalNames, std::vector<std::u16string>{u"иван@x.test"});
  EXPECT_TRUE(wide->emails.empty());
}

// The name and serial getters return complete DER elements, tag and length included, equal to
// OpenSSL's own encoding of the same names.
TEST(Certificate, NamesAndSerialAsDer) {
  X509Ptr ca = Make({.subject = {{"O", "Test CA"}}});
  X509Ptr leaf = Make({.subject = {{"CN", "Leaf"}}, .issuer = ca.get(), .serial = 0x80});
  Certificate cert = Decoded(Der(leaf.get()));
  auto nameDer = [](const X509_NAME* name) {
    Bytes der(static_cast<size_t>(i2d_X509_NAME(name, nullptr)));
    unsigned char* p = der.data();
    i2d_X509_NAME(name, &p);
    return der;
  };
  EXPECT_EQ(cert.IssuerDer(), nameDer(X509_get_subject_name(ca.get())));
  EXPECT_EQ(cert.SubjectDer(), nameDer(X509_get_subject_name(leaf.get())));
  EXPECT_NE(cert.IssuerDer(), cert.SubjectDer());
  // 0x80 has its top bit set, so DER adds a 0x00 byte to keep the INTEGER positive: tag 02, length
  // 02, then 00 80.
  EXPECT_EQ(cert.SerialDer(), (Bytes{0x02, 0x02, 0x00, 0x80}));  // the sign byte stays
  EXPECT_EQ(Decoded(MakeDer({.serial = 7})).SerialDer(), (Bytes{0x02, 0x01, 0x07}));
}

// Indices follow insertion order from zero. Out-of-range reads give empty or null results, and
// out-of-range writes or removals change nothing.
TEST(CertStore, AddSetPropertyAndRemove) {
  const Bytes first = MakeDer({.subject = {{"CN", "First"}}});
  Bytes second = MakeDer({.subject = {{"CN", "Second"}}});
  const size_t secondLength = second.size();
  // The store takes the length from the header, so these 16 extra bytes are not kept, as DerAt(1)
  // shows below.
  second.insert(second.end(), 16, 0xEE);  // a bigger buffer than the certificate

  CertStore store;
  size_t index = 99;
  ASSERT_TRUE(store.AddEncoded(first.data(), first.size(), &index));
  EXPECT_EQ(index, 0u);
  ASSERT_TRUE(store.AddEncoded(second.data(), second.size(), &index));
  EXPECT_EQ(index, 1u);
  // A well-formed header around content that is not a certificate: adding fails and the index
  // output is left as it was.
  const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  index = 99;
  EXPECT_FALSE(store.AddEncoded(junk, sizeof junk, &index));
  EXPECT_EQ(index, 99u);
  ASSERT_EQ(store.Count(), 2u);
  EXPECT_TRUE(std::ranges::equal(store.DerAt(0), first));
  EXPECT_EQ(store.DerAt(1).size(), secondLength);
  EXPECT_TRUE(store.DerAt(2).empty());
  EXPECT_EQ(store.CertificateAt(2), nullptr);

  const KeyProvInfo info{u"container", u"provider", 1, 2, 2};
  EXPECT_EQ(store.KeyProvInfoAt(1), nullptr);
  ASSERT_TRUE(store.SetKeyProvInfo(1, info));
  EXPECT_FALSE(store.SetKeyProvInfo(2, info));
  ASSERT_NE(store.KeyProvInfoAt(1), nullptr);
  EXPECT_EQ(*store.KeyProvInfoAt(1), info);

  store.Remove(0);  // the second entry moves down with its property
  store.Remove(5);
  ASSERT_EQ(store.Count(), 1u);
  // After removing entry 0, index 0 holds "Second" together with its key property.
  EXPECT_EQ(store.CertificateAt(0)->SimpleDisplayName(), "Second");
  ASSERT_NE(store.KeyProvInfoAt(0), nullptr);
  EXPECT_EQ(store.KeyProvInfoAt(0)->containerName, u"container");
  store.Remove(0);
  EXPECT_EQ(store.Count(), 0u);
}

}  // namespace
}  // namespace r7k::platform
