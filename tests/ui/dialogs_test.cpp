// The verify and change dialogs on both roads, driven offscreen.
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cstring>
#include <vector>

#include "ui/change_pin_dialog.h"
#include "ui/masked_pin_field.h"
#include "ui/secure_pin_edit.h"
#include "ui/soft_keyboard_widget.h"
#include "ui/strength_indicator.h"
#include "ui/ui_host.h"
#include "ui/verify_pin_dialog.h"

using namespace r7k::ui;

namespace {

// Every message request goes through the hook installed in init, which stores it here and answers
// 1; init clears the list before each test function.
std::vector<MessageRequest> g_messages;

void SetText(r7k_ui_text& t, const char16_t* s) {
  // The length comes from the terminator and is stored first; the copy takes 2 bytes per UTF-16
  // unit and writes no terminator.
  t.length = static_cast<uint32_t>(std::char_traits<char16_t>::length(s));
  std::memcpy(t.text, s, t.length * 2);
}

std::u16string PinOf(const r7k_ui_secret& s) {
  // The secret's text is read as UTF-16 for exactly its length field, so the result does not
  // depend on a terminator.
  return std::u16string(reinterpret_cast<const char16_t*>(s.text), s.length);
}

template <class T>
T* Get(QWidget* dialog, uint32_t id) {
  // FindControl locates a control by its numeric id; qobject_cast then yields null if that control
  // is not a T.
  return qobject_cast<T*>(FindControl(dialog, id));
}

// Texts of a language file: "L" and the id for a few ids.
size_t LangString(void*, uint32_t id, const r7k_ui_char* builtIn, size_t len, r7k_ui_char* out, size_t cap) {
  // For the six listed ids the text becomes "L" followed by the id, for example "L2000"; every
  // other id keeps its built-in text. At most cap units are copied, but the full length is
  // returned.
  std::u16string text;
  if (id == 20001 || id == 2000 || id == 1011 || id == 2003 || id == 1000 || id == 2002)
    text = u"L" + QString::number(id).toStdU16String();
  else text.assign(reinterpret_cast<const char16_t*>(builtIn), len);
  std::memcpy(out, text.data(), std::min(cap, text.size()) * 2);
  return text.size();
}

}  // namespace

class Dialogs : public QObject {
  Q_OBJECT
 private slots:
  void init() {
    g_messages.clear();
    // The hook answers 1 for every message, so no message box has to be dismissed during a test.
    SetMessageHook([](const MessageRequest& r) {
      g_messages.push_back(r);
      return 1;
    });
    // Clearing the host means built-in texts are used unless a test installs its own host.
    SetHost(nullptr);
  }

  void loginEnabledAsThePinIsTyped() {
    struct Case {
      Road road;
      const char* typed;
      bool enabled;
    } cases[] = {
        {Road::kPlain, "123", false},       {Road::kPlain, "1234", true},  {Road::kPlain, "12345678", true},
        {Road::kPlain, "123456789", false}, {Road::kSecure, "123", false}, {Road::kSecure, "123456789", true},
    };
    for (const Case& c : cases) {
      VerifyPinDialog d({c.road, 4, 8, false, true, 0}, {});
      d.show();
      auto* edit = Get<SecurePinEdit>(&d, 1000);
      QTest::keyClicks(edit, QString::fromLatin1(c.typed));
      QVERIFY2(Get<QPushButton>(&d, 2000)->isEnabled() == c.enabled, c.typed);
    }
  }

  void loginAsksTheLibraryAndCarriesOutTheVerdict() {
    std::vector<std::u16string> pins;
    int answer = 0;
    // On the first call, the callback fills a wrong-PIN verdict with a message, a caption and
    // focus id 1000. The dialog shows the message through the hook, clears the edit, disables
    // Login and stays open. The second call sets verified and end = 1, which closes the dialog
    // with result 1.
    VerifyPinDialog d({Road::kPlain, 4, 8, false, true, 0}, [&](const r7k_ui_event& e, r7k_ui_verdict& v) {
      pins.push_back(PinOf(e.pin));
      if (answer++ == 0) {
        v.message_id = 20003;
        v.message_style = 0x40030;
        SetText(v.message, u"User Pin is Wrong! Retry times : 2");
        SetText(v.caption, u"Initial Password Verfication");
        v.focus_id = 1000;
      } else {
        v.verified = 1;
        v.end = 1;
      }
    });
    d.show();
    auto* edit = Get<SecurePinEdit>(&d, 1000);
    QTest::keyClicks(edit, QStringLiteral("1111"));
    QTest::mouseClick(Get<QPushButton>(&d, 2000), Qt::LeftButton);
    QVERIFY(d.isVisible());
    QVERIFY(edit->Pin().empty());
    QVERIFY(!Get<QPushButton>(&d, 2000)->isEnabled());
    QCOMPARE(g_messages.size(), size_t{1});
    QCOMPARE(g_messages[0].text, QStringLiteral("User Pin is Wrong! Retry times : 2"));
    QCOMPARE(g_messages[0].style, 0x40030u);
    QTest::keyClicks(edit, QStringLiteral("2468"));
    QTest::mouseClick(Get<QPushButton>(&d, 2000), Qt::LeftButton);
    QCOMPARE(d.result(), 1);
    QVERIFY(d.Verified());
    QCOMPARE(pins.size(), size_t{2});
    QVERIFY(pins[0] == u"1111" && pins[1] == u"2468");
  }

  void blockedOrRemovedEndsThePlainDialogCancelled() {
    // With end = 2 and no verified flag, the dialog shows the message once and closes with result
    // 2, not verified.
    VerifyPinDialog d({Road::kPlain, 4, 8, false, true, 0}, [](const r7k_ui_event&, r7k_ui_verdict& v) {
      v.message_id = 20002;
      SetText(v.message, u"USBKEY PIN has been blocked!");
      v.end = 2;
    });
    d.show();
    QTest::keyClicks(Get<SecurePinEdit>(&d, 1000), QStringLiteral("1111"));
    QTest::mouseClick(Get<QPushButton>(&d, 2000), Qt::LeftButton);
    QCOMPARE(d.result(), 2);
    QVERIFY(!d.Verified());
    QCOMPARE(g_messages.size(), size_t{1});
  }

  void keyboardToggleGrowsTheDialogAndClicksTypeIntoTheMaskedField() {
    std::u16string got;
    VerifyPinDialog d({Road::kPlain, 4, 8, false, true, 0}, [&](const r7k_ui_event& e, r7k_ui_verdict& v) {
      got = PinOf(e.pin);
      v.verified = 1;
    });
    d.show();
    const QSize before = d.size();
    QTest::keyClicks(Get<SecurePinEdit>(&d, 1000), QStringLiteral("12"));
    // Checking 2003 shows the keyboard and masked field 2002, hides edit 1000 and makes the dialog
    // taller; the "12" already typed moves into the masked field.
    Get<QCheckBox>(&d, 2003)->click();
    QVERIFY(d.KeyboardShown());
    QVERIFY(d.height() > before.height());
    QVERIFY(d.Keyboard()->isVisible());
    auto* masked = Get<MaskedPinField>(&d, 2002);
    QVERIFY(masked->isVisible());
    QVERIFY(!Get<SecurePinEdit>(&d, 1000)->isVisible());
    QVERIFY(masked->Pin().View() == u"12");  // the text moved with the toggle
    // A no-op sleeper removes the pressed-key delay, so the clicks return at once.
    d.Keyboard()->SetSleeper([](int) {});
    for (QChar c : QStringLiteral("34"))
      QTest::mouseClick(d.Keyboard(), Qt::LeftButton, {}, d.Keyboard()->KeyCentre(c.unicode()));
    // Login's enabled state is polled for up to 2000 ms after the keyboard clicks instead of being
    // checked once.
    QTRY_VERIFY_WITH_TIMEOUT(Get<QPushButton>(&d, 2000)->isEnabled(), 2000);
    QTest::mouseClick(Get<QPushButton>(&d, 2000), Qt::LeftButton);
    QVERIFY(got == u"1234");
    Get<QCheckBox>(&d, 2003)->click();  // and back
    // Unchecking the box returns the dialog to exactly its size before the keyboard was shown.
    QCOMPARE(d.size(), before);
  }

  void oldSystemsHideTheKeyboardCheckBox() {
    // With the fifth prompt field false, the check box is hidden and the keyboard stays off, even
    // though the fourth field is true.
    VerifyPinDialog d({Road::kPlain, 4, 8, true, false, 0}, {});
    d.show();
    QVERIFY(!d.KeyboardShown());
    QVERIFY(!Get<QCheckBox>(&d, 2003)->isVisible());
  }

  void languageFileReplacesCaptionLabelsAndButtonsOnly() {
    // The host gives its own size first and LangString as the text callback; every other entry is
    // null.
    const r7k_ui_host host{sizeof(r7k_ui_host), nullptr, LangString, nullptr, nullptr};
    SetHost(&host);
    VerifyPinDialog d({Road::kPlain, 4, 8, false, true, 0}, {});
    QCOMPARE(d.windowTitle(), QStringLiteral("L20001"));
    QCOMPARE(Get<QPushButton>(&d, 2000)->text(), QStringLiteral("L2000"));
    QCOMPARE(Get<QLabel>(&d, 1011)->text(), QStringLiteral("L1011"));
    QCOMPARE(Get<QCheckBox>(&d, 2003)->text(), QStringLiteral("L2003"));
    // Cancel (2001) is not among LangString's ids, so it keeps its built-in text; edits stay empty
    // and the masked field keeps its accessible name.
    QCOMPARE(Get<QPushButton>(&d, 2001)->text(), QStringLiteral("Cancel"));
    QVERIFY(Get<SecurePinEdit>(&d, 1000)->text().isEmpty());  // edits keep theirs
    QCOMPARE(Get<MaskedPinField>(&d, 2002)->accessibleName(), QStringLiteral("soft keyboard"));
    SetHost(nullptr);
  }

  void secureRoadEndsWithThePinOrTheChange() {
    VerifyPinDialog d({Road::kSecure, 4, 12, false, true, 0}, {});
    // Fourteen characters are offered, but the edit keeps only 12, the prompt's maximum. The edit
    // is cleared again before "2468" is typed.
    d.SetInitialPin(u"12345678901234");  // cut to the maximum
    QCOMPARE(Get<SecurePinEdit>(&d, 1000)->Pin().size(), size_t{12});
    Get<SecurePinEdit>(&d, 1000)->ClearPin();
    d.show();
    QTest::keyClicks(Get<SecurePinEdit>(&d, 1000), QStringLiteral("2468"));
    QTest::mouseClick(Get<QPushButton>(&d, 2000), Qt::LeftButton);
    // The secure road has no callback, so Login ends with result 1 and hands the typed PIN back
    // through ResultPin, with Changed false.
    QCOMPARE(d.result(), 1);
    QVERIFY(d.ResultPin().View() == u"2468");
    QVERIFY(!d.Changed());

    VerifyPinDialog c({Road::kSecure, 4, 12, false, true, 0}, {});
    // The callback receives the change dialog before it runs. A zero-delay timer owned by the
    // child defers the typing until the child's modal loop is running: old PIN in 1017, new PIN in
    // 1029, confirmation in 1030, then OK (1). Clicking 2008 opens this child.
    c.onChildDialog = [](QDialog* child) {
      QTimer::singleShot(0, child, [child] {
        QTest::keyClicks(Get<SecurePinEdit>(child, 1017), QStringLiteral("2468"));
        QTest::keyClicks(Get<SecurePinEdit>(child, 1029), QStringLiteral("13579"));
        QTest::keyClicks(Get<SecurePinEdit>(child, 1030), QStringLiteral("13579"));
        QTest::mouseClick(Get<QPushButton>(child, 1), Qt::LeftButton);
      });
    };
    c.show();
    QTest::mouseClick(Get<QPushButton>(&c, 2008), Qt::LeftButton);
    QCOMPARE(c.result(), 1);
    QVERIFY(c.Changed());
    // After a change on the secure road, ResultPin holds the old PIN and ResultNewPin holds the
    // new one.
    QVERIFY(c.ResultPin().View() == u"2468");
    QVERIFY(c.ResultNewPin().View() == u"13579");
  }

  void plainChangeLoopsUntilTheLibrarySaysDone() {
    int changes = 0;
    // On the plain road, each change is sent to the callback as a CHANGE event carrying the new
    // PIN. The first call leaves verified at 0, so the child dialog opens again and onChildDialog
    // fills it once more; the second call verifies, which closes the dialog with result 1.
    VerifyPinDialog d({Road::kPlain, 4, 8, false, true, 0}, [&](const r7k_ui_event& e, r7k_ui_verdict& v) {
      QCOMPARE(e.kind, R7K_UI_EVENT_CHANGE);
      QVERIFY(PinOf(e.new_pin) == u"13579");
      if (++changes == 2) v.verified = 1;  // the first change fails, the dialog comes again
    });
    d.onChildDialog = [](QDialog* child) {
      QTimer::singleShot(0, child, [child] {
        QTest::keyClicks(Get<SecurePinEdit>(child, 1017), QStringLiteral("2468"));
        QTest::keyClicks(Get<SecurePinEdit>(child, 1029), QStringLiteral("13579"));
        QTest::keyClicks(Get<SecurePinEdit>(child, 1030), QStringLiteral("13579"));
        QTest::mouseClick(Get<QPushButton>(child, 1), Qt::LeftButton);
      });
    };
    d.show();
    QTest::mouseClick(Get<QPushButton>(&d, 2008), Qt::LeftButton);
    QCOMPARE(changes, 2);
    QCOMPARE(d.result(), 1);
    QVERIFY(d.Verified());
  }

  void changeDialogOkAndMessagesOnEachRoad() {
    struct Case {
      Road road;
      const char* o;
      const char* n;
      const char* c;
      bool okEnabled;
      const char* message;  // null: accepted
      const char* caption;
    } cases[] = {
        {Road::kPlain, "2468", "13579", "13579", true, nullptr, ""},
        {Road::kPlain, "2468", "13579", "97531", true, "The new PINs are not identical. Please check", ""},
        {Road::kPlain, "2468", "13579", "1357", false, nullptr, ""},
        {Road::kSecure, "2468", "13579", "97531", true, "The new PINs are not identical. Please check.",
         "Change User PIN"},
        {Road::kSecure, "2468", "13579", "975", false, nullptr, ""},
    };
    for (const Case& c : cases) {
      g_messages.clear();
      ChangePinDialog d(c.road, 4, 8, false, true, 0);
      d.show();
      QTest::keyClicks(Get<SecurePinEdit>(&d, 1017), QString::fromLatin1(c.o));
      QTest::keyClicks(Get<SecurePinEdit>(&d, 1029), QString::fromLatin1(c.n));
      QTest::keyClicks(Get<SecurePinEdit>(&d, 1030), QString::fromLatin1(c.c));
      auto* ok = Get<QPushButton>(&d, 1);
      QVERIFY2(ok->isEnabled() == c.okEnabled, c.c);
      // When OK is off, there is nothing to click, and the case ends here.
      if (!c.okEnabled) continue;
      QTest::mouseClick(ok, Qt::LeftButton);
      if (!c.message) {
        QCOMPARE(d.result(), 1);
        QVERIFY(d.NewPin().View() == u"13579");
        continue;
      }
      QCOMPARE(g_messages.size(), size_t{1});
      QCOMPARE(g_messages[0].text, QString::fromLatin1(c.message));
      QCOMPARE(g_messages[0].caption, QString::fromLatin1(c.caption));
      // Each mismatch message uses the information icon style on both roads.
      QCOMPARE(g_messages[0].style, uint32_t{R7K_UI_MB_ICONINFORMATION});
      // Only on the plain road are both new-PIN fields checked as cleared after a mismatch.
      if (c.road == Road::kPlain) {
        QVERIFY(Get<SecurePinEdit>(&d, 1029)->Pin().empty());
        QVERIFY(Get<SecurePinEdit>(&d, 1030)->Pin().empty());
      }
    }
  }

  void changeDialogLengthMessageWithTheKeyboard() {
    ChangePinDialog d(Road::kPlain, 0, 64, true, true, 0);
    // Requested bounds of 0 and 64 come back as 2 and 32 with the keyboard on, and the keyboard
    // first feeds field 1089.
    QCOMPARE(d.Bounds().min, 2);
    QCOMPARE(d.Bounds().max, 32);
    d.show();
    QVERIFY(d.KeyboardShown());
    QCOMPARE(d.FedField(), 1089u);
    d.Keyboard()->SetSleeper([](int) {});
    auto* field = Get<MaskedPinField>(&d, 1089);
    field->SetPin(u"1", 1);
    Get<MaskedPinField>(&d, 1090)->SetPin(u"123", 3);
    Get<MaskedPinField>(&d, 1091)->SetPin(u"123", 3);
    // OK stays off while the old PIN is short; OnOK's own check reports the bounds.
    QTRY_VERIFY_WITH_TIMEOUT(!Get<QPushButton>(&d, 1)->isEnabled(), 2000);
    field->SetPin(u"12", 2);
    QTRY_VERIFY_WITH_TIMEOUT(Get<QPushButton>(&d, 1)->isEnabled(), 2000);
    Get<MaskedPinField>(&d, 1091)->SetPin(u"124", 3);
    QTest::mouseClick(Get<QPushButton>(&d, 1), Qt::LeftButton);
    QCOMPARE(g_messages.size(), size_t{1});
    QCOMPARE(g_messages[0].text, QStringLiteral("The new PINs are not identical. Please check"));
    QVERIFY(Get<MaskedPinField>(&d, 1090)->Pin().empty());
    QCOMPARE(d.FedField(), 1090u);

    // Three equal PINs within the bounds, typed on the keyboard: accepted.
    ChangePinDialog k(Road::kPlain, 6, 8, true, true, 0);
    k.show();
    // Messages are cleared after show, so only messages from this second dialog, with bounds 6 to
    // 8, would be counted; three equal six-character PINs close it with result 1.
    g_messages.clear();
    Get<MaskedPinField>(&k, 1089)->SetPin(u"123456", 6);
    Get<MaskedPinField>(&k, 1090)->SetPin(u"123456", 6);
    Get<MaskedPinField>(&k, 1091)->SetPin(u"123456", 6);
    QTRY_VERIFY_WITH_TIMEOUT(Get<QPushButton>(&k, 1)->isEnabled(), 2000);
    QTest::mouseClick(Get<QPushButton>(&k, 1), Qt::LeftButton);
    QCOMPARE(k.result(), 1);
  }

  void strengthIndicatorsFollowTheNewPin() {
    ChangePinDialog d(Road::kPlain, 4, 32, false, true, 0);
    d.show();
    auto* edit = Get<SecurePinEdit>(&d, 1029);
    // Checking 1096 turns the indicators on, but with an empty new PIN none is shown.
    Get<QCheckBox>(&d, 1096)->setChecked(true);
    QCOMPARE(d.ShownIndicator(), 0u);  // empty: all hidden
    struct Case {
      const char* pin;
      uint32_t shown;
      QColor colour;
    } cases[] = {
        {"abcdefgh", 1092, QColor(255, 0, 0)},
        {"abc12def34", 1093, QColor(192, 192, 0)},
        {"aB3$", 1094, QColor(0, 255, 0)},
    };
    for (const Case& c : cases) {
      edit->ClearPin();
      QTest::keyClicks(edit, QString::fromLatin1(c.pin));
      QCOMPARE(d.ShownIndicator(), c.shown);
      auto* indicator = Get<StrengthIndicator>(&d, c.shown);
      const QImage img = indicator->grab().toImage();
      // The colour is sampled one third of the indicator's height above its centre.
      QCOMPARE(img.pixelColor(img.width() / 2, img.height() / 2 - img.height() / 3).rgb(), c.colour.rgb());
    }
    // Unchecking 1096 hides every indicator again.
    Get<QCheckBox>(&d, 1096)->setChecked(false);
    QCOMPARE(d.ShownIndicator(), 0u);
  }
};

QTEST_MAIN(Dialogs)
#include "dialogs_test.moc"
