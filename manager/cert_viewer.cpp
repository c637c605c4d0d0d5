// Turns a DER certificate into named text fields and shows them in a dialog. CertificateFields
// parses the bytes with OpenSSL and renders each field through BioText, which runs a print
// callback into a memory BIO and returns its text; Hex and Fingerprint format raw bytes.
// CCertViewer keeps that field list and fills a general group from a second decode of the same
// bytes plus the "Valid from" and "Valid to" fields. It also fills a details list whose current
// row picks the text shown in the read-only value box, and General reads the general group's texts
// back by line name.
#define OPENSSL_API_COMPAT 30000
#include "cert_viewer.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <functional>
#include <memory>

#include "manager/model/cert_tree.h"
#include "pages/page_text.h"
#include "window_fit.h"
#include "platform/cert.h"

namespace r7k::manager {

namespace {

// The text is copied out before BIO_free, since the data pointer points into the BIO's own buffer;
// trailing newlines and spaces left by OpenSSL's printers are trimmed. A BIO that cannot be made
// gives an empty string.
std::string BioText(const std::function<void(BIO*)>& print) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  print(bio);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data ? data : "", n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(bio);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string TimeText(const ASN1_TIME* t) {
  return BioText([t](BIO* b) { ASN1_TIME_print(b, t); });
}

std::string NameText(const X509_NAME* name) {
  // XN_FLAG_ONELINE with ASN1_STRFLGS_ESC_MSB cleared leaves bytes above 0x7F unescaped, so
  // non-ASCII name characters are not printed as escapes.
  return BioText([name](BIO* b) { X509_NAME_print_ex(b, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB); });
}

// Upper-case hex, two digits per byte, with the separator only between bytes and none when it is
// zero: {0x0A, 0xFF} with ':' gives "0A:FF".
std::string Hex(const unsigned char* p, size_t n, char separator) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i && separator) out += separator;
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// An empty string when the digest fails; a SHA-1 digest of 20 bytes gives 59 characters.
std::string Fingerprint(X509* cert, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, md, digest, &n) != 1) return {};
  return Hex(digest, n, ':');
}

}  // namespace

std::vector<CertField> CertificateFields(const std::vector<uint8_t>& der) {
  std::vector<CertField> fields;
  const unsigned char* p = der.data();
  // d2i_X509 advances p; the unique_ptr frees the certificate on every return. Bytes that do not
  // parse give an empty list.
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) return fields;
  X509* x = cert.get();
  // X509_get_version counts from zero, so a stored 2 shows as "V3".
  fields.push_back({"Version", "V" + std::to_string(X509_get_version(x) + 1)});
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  // The serial's bytes as stored, space-separated.
  fields.push_back({"Serial number", Hex(serial->data, static_cast<size_t>(serial->length), ' ')});
  fields.push_back({"Signature algorithm", OBJ_nid2ln(X509_get_signature_nid(x))});
  fields.push_back({"Issuer", NameText(X509_get_issuer_name(x))});
  fields.push_back({"Valid from", TimeText(X509_get0_notBefore(x))});
  fields.push_back({"Valid to", TimeText(X509_get0_notAfter(x))});
  fields.push_back({"Subject", NameText(X509_get_subject_name(x))});
  // Only when the public key decodes, e.g. "rsaEncryption (2048 Bits)".
  if (EVP_PKEY* key = X509_get0_pubkey(x)) {
    fields.push_back({"Public key", std::string(OBJ_nid2ln(EVP_PKEY_get_base_id(key))) + " (" +
                                        std::to_string(EVP_PKEY_get_bits(key)) + " Bits)"});
  }
  // A Modulus field appears only when the platform decode succeeds and RsaModulus reports a
  // modulus.
  if (auto decoded = platform::Certificate::Decode(der.data(), der.size())) {
    std::vector<uint8_t> modulus;
    if (decoded->RsaModulus(modulus)) fields.push_back({"Modulus", Hex(modulus.data(), modulus.size(), ' ')});
  }
  for (int i = 0; i < X509_get_ext_count(x); ++i) {
    X509_EXTENSION* ext = X509_get_ext(x, i);
    const ASN1_OBJECT* obj = X509_EXTENSION_get_object(ext);
    const int nid = OBJ_obj2nid(obj);
    // An extension OpenSSL has no NID for is named by its OID text from i2a_ASN1_OBJECT.
    std::string name = nid != NID_undef ? OBJ_nid2ln(nid) : BioText([obj](BIO* b) { i2a_ASN1_OBJECT(b, obj); });
    std::string value = BioText([ext](BIO* b) {
      // When OpenSSL has no printer for the extension, its raw data is printed instead.
      if (X509V3_EXT_print(b, ext, 0, 0) != 1) ASN1_STRING_print(b, X509_EXTENSION_get_data(ext));
    });
    // The suffix goes on the name after the value is printed, so the list shows e.g. "X509v3 Basic
    // Constraints (critical)".
    if (X509_EXTENSION_get_critical(ext)) name += " (critical)";
    fields.push_back({name, value});
  }
  fields.push_back({"SHA-1 fingerprint", Fingerprint(x, EVP_sha1())});
  fields.push_back({"SHA-256 fingerprint", Fingerprint(x, EVP_sha256())});
  return fields;
}

// fields_ is filled in the initialiser list, before the body's field lambda and details list read
// it.
CCertViewer::CCertViewer(QWidget* parent, const std::vector<uint8_t>& der)
    : QDialog(parent), fields_(CertificateFields(der)) {
  setObjectName(QStringLiteral("CertViewer"));
  setWindowTitle(QStringLiteral("View certificate"));
  auto decoded = platform::Certificate::Decode(der.data(), der.size());
  // The first field with exactly that name, else an empty string (every lookup is empty when the
  // certificate did not parse).
  auto field = [this](const char* name) {
    for (const auto& f : fields_)
      if (f.name == name) return QString::fromStdString(f.value);
    return QString();
  };
  auto* general = new QGroupBox(QStringLiteral("Certificate Information"), this);
  auto* form = new QFormLayout(general);
  const bool valid = CertificateValidNow(der);
  // Status reads "cannot be read" when the platform decode fails, whatever the validity check
  // gave.
  const std::pair<QString, QString> lines[] = {
      {QStringLiteral("Issued to"), decoded ? QString::fromStdString(decoded->SimpleDisplayName()) : QString()},
      {QStringLiteral("Issued by"), decoded ? QString::fromStdString(decoded->IssuerDisplayName()) : QString()},
      {QStringLiteral("Valid from"), field("Valid from")},
      {QStringLiteral("Valid to"), field("Valid to")},
      {QStringLiteral("Status"), !decoded ? QStringLiteral("This certificate cannot be read.")
                                 : valid  ? QStringLiteral("This certificate is valid now.")
                                          : QStringLiteral("This certificate is outside its validity period.")},
  };
  for (const auto& [name, text] : lines) {
    auto* label = new QLabel(text, general);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Each label is named by its line, so it can be found by that name.
    label->setObjectName(name);
    form->addRow(name + QLatin1Char(':'), label);
    // The labels belong to the group box; general_ only keeps pointers for General.
    general_.emplace_back(name, label);
  }
  details_ = new QListWidget(this);
  details_->setObjectName(QStringLiteral("Details"));
  for (const auto& f : fields_) details_->addItem(QString::fromStdString(f.name));
  value_ = new QPlainTextEdit(this);
  value_->setObjectName(QStringLiteral("Value"));
  value_->setReadOnly(true);
  value_->setFont(ValueFont());
  // Row -1 (no current row) or one past the list clears the value box.
  connect(details_, &QListWidget::currentRowChanged, this, [this](int row) {
    value_->setPlainText(row >= 0 && row < static_cast<int>(fields_.size())
                             ? QString::fromStdString(fields_[static_cast<size_t>(row)].value)
                             : QString());
  });
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  auto* outer = new QVBoxLayout(this);
  outer->addWidget(general);
  outer->addWidget(new QLabel(QStringLiteral("Details:"), this));
  outer->addWidget(details_, 1);
  outer->addWidget(value_, 1);
  outer->addWidget(buttons);
  // The connection above already exists, so selecting the first row fills the value box at once.
  if (!fields_.empty()) details_->setCurrentRow(0);
  FitToScreen(this, QSize(520, 560));
}

// An unknown name gives an empty string.
QString CCertViewer::General(const QString& name) const {
  for (const auto& [n, label] : general_)
    if (n == name) return label->text();
  return {};
}

}  // namespace r7k::manager
