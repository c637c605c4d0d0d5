// Start-up inside this process: a library that cannot be bound or a slot list that cannot be read
// ends start-up with its error box, the library unbound and finalised once if it was initialised.
#include <QApplication>
#include <QTest>
#include <QTimer>

#include "fake_binding.h"
#include "manager/model/message_box.h"
#include "manager/model/text_ids.h"
#include "manager_app.h"

using namespace r7k;
using namespace r7k::manager;

namespace {
class RecordingSink : public MessageSink {
 public:
  int Show(const MessageRequest& request) override {
    shown.push_back(request);
    return 1;
  }
  std::vector<MessageRequest> shown;
};
}  // namespace

class Startup : public QObject {
  Q_OBJECT

 private slots:
  void failuresShowTheirBox_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("textId");
    QTest::addColumn<int>("finalised");
    QTest::newRow("library missing") << "missing" << text::kLibraryFailed << 0;
    QTest::newRow("C_Initialize already initialised") << "C_Initialize" << text::kLibraryFailed << 0;
    QTest::newRow("auxiliary list fails") << "E_GetAuxFunctionList" << text::kLibraryFailed << 1;
    QTest::newRow("slot list fails") << "C_GetSlotList" << text::kTokenFailed << 1;
  }
  void failuresShowTheirBox() {
    QFETCH(QString, failure);
    QFETCH(int, textId);
    QFETCH(int, finalised);
    test::ScopedRoot root;  // a fresh single-instance lock
    test::FakeBinding binding;
    QVERIFY(binding.fake);
    binding.fake->SetSlots({{1, true}});
    if (failure == "missing") CPkcs11Library::Instance().setFileName((root.path() / "libnothing.so").string());
    else
      binding.fake->Script(failure.toStdString(),
                           failure == "C_Initialize" ? CKR_CRYPTOKI_ALREADY_INITIALIZED : CKR_FUNCTION_FAILED);
    RecordingSink sink;
    MessageSink* previous = SetMessageSink(&sink);
    QCOMPARE(RunManager({"R7KManager"}), kStartFailedExitCode);
    SetMessageSink(previous);
    QCOMPARE(int(sink.shown.size()), 1);
    QCOMPARE(sink.shown[0].kind, MessageKind::Error);
    QCOMPARE(sink.shown[0].id, textId);
    // A start from the menu shows no standard error: the box says what failed under its text.
    const QString detail = QString::fromStdString(sink.shown[0].detail);
    if (failure == "missing") {
      QVERIFY2(detail.contains(QString::fromStdString((root.path() / "libnothing.so").string())), qPrintable(detail));
      QVERIFY2(detail.contains(QStringLiteral("cannot open shared object file")), qPrintable(detail));
    } else if (textId == text::kLibraryFailed) {
      QVERIFY2(detail.contains(QString::fromLatin1(failure.toLatin1())), qPrintable(detail));
    }
    QCOMPARE(CPkcs11Library::Instance().FunctionList(), nullptr);
    QCOMPARE(binding.fake->Calls("C_Finalize"), finalised);
  }

  // The window runs modally; closing it finalises the library once, and nothing is called after.
  void aNormalRunEndsWithOneFinalisation() {
    test::ScopedRoot root;
    test::FakeBinding binding;
    binding.fake->SetSlots({{1, true}});
    QTimer::singleShot(1500, [] {
      if (QWidget* window = QApplication::activeModalWidget()) window->close();
    });
    QCOMPARE(RunManager({"R7K_Manager_ADMIN"}), 0);
    QCOMPARE(binding.fake->Calls("C_Finalize"), 1);
    QCOMPARE(QString::fromStdString(binding.fake->Log().back()), QStringLiteral("C_Finalize"));
  }
};

QTEST_MAIN(Startup)
#include "startup_test.moc"
