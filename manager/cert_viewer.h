#pragma once
// The certificate viewer: a general part (issued to, issued by, validity and whether the certificate
// is valid now) and a details list whose selected field shows in a fixed-pitch value box.
#include <QDialog>

#include <string>
#include <utility>
#include <vector>

class QLabel;
class QListWidget;
class QPlainTextEdit;

namespace r7k::manager {

struct CertField {
  std::string name;
  std::string value;
};

// The fields of the details list for a DER certificate; empty when it does not decode.
std::vector<CertField> CertificateFields(const std::vector<uint8_t>& der);

class CCertViewer : public QDialog {
  Q_OBJECT
 public:
  CCertViewer(QWidget* parent, const std::vector<uint8_t>& der);

  QListWidget* details() const { return details_; }
  QPlainTextEdit* valueBox() const { return value_; }
  // The text of the general part's line `name` ("Issued to", "Issued by", "Valid from", "Valid to",
  // "Status").
  QString General(const QString& name) const;

 private:
  std::vector<CertField> fields_;
  std::vector<std::pair<QString, QLabel*>> general_;
  QListWidget* details_ = nullptr;
  QPlainTextEdit* value_ = nullptr;
};

}  // namespace r7k::manager
