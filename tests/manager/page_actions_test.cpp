// The PIN and token pages' actions against the scripted module: the library calls in their order,
// the messages, how the page ends and what happens to the manager's login; the failure texts; the
// token operations' label field, PIN arguments and conversions.
#include <cstring>
#include <functional>

#include "fake_module_fixture.h"
#include "manager/model/cert_import.h"
#include "manager/model/page_actions.h"
#include "manager/model/token_ops.h"
#include "manager/model/text_ids.h"

namespace r7k::test {
namespace {
using manager::ActionContext;
using manager::CTokenOps;
using manager::PageEnd;
using manager::PageOutcome;
using namespace manager::text;  // the message ids
using Log = std::vector<std::string>;

// A module function and the result the fake returns from it.
struct Scripted {
  const char* function;
  CK_RV rv;
};

// An expected message: its id, its variant and, when given, the fallback text the action passes
// with it.
struct Msg {
  int id;
  int variant = 0;
  const char* text = nullptr;  // the call site's default, when it matters
};

class PageActionsTest : public FakeModuleTest {
 protected:
  // Slot 1 with a token and a bound library; the mark is taken after binding so binding's own
  // calls are not compared.
  void SetUp() override {
    FakeModuleTest::SetUp();
    fake_->SetSlots({{1, true}});
    Bind();
    mark_ = fake_->Log().size();
  }
  // Builds the actions' context for slot 1; loginSession is the manager's login session handed to
  // the action, 0 in most cases.
  ActionContext Context(CK_SESSION_HANDLE loginSession = 0) const {
    return {manager::P11(), manager::g_auxList, 1, loginSession};
  }
  // The calls since SetUp (or the last Mark).
  Log Calls() const {
    Log all = fake_->Log();
    return Log(all.begin() + mark_, all.end());
  }
  void Mark() { mark_ = fake_->Log().size(); }
  // Counts must match; id and variant are compared for every message, the fallback only where the
  // expectation names one.
  static void ExpectMessages(const PageOutcome& out, const std::vector<Msg>& expect) {
    ASSERT_EQ(out.messages.size(), expect.size());
    for (size_t i = 0; i < expect.size(); ++i) {
      EXPECT_EQ(out.messages[i].id, expect[i].id) << "message " << i;
      EXPECT_EQ(out.messages[i].variant, expect[i].variant) << "message " << i;
      if (expect[i].text) {
        EXPECT_EQ(out.messages[i].fallback, expect[i].text) << "message " << i;
      }
    }
  }
  size_t mark_ = 0;
};

using Action = std::function<PageOutcome(const ActionContext&)>;
// Every PIN here has eight characters; the seven-character login case below does nothing at all,
// with no call and no message.
const std::u16string kPin = u"12345678", kNew = u"87654321", kSo = u"11223344";

Action Login(std::u16string pin = kPin) {
  return [pin](const ActionContext& c) { return manager::LoginAction(c, pin); };
}
// The change, initialise and unblock factories fix the old and new PINs and take only the
// confirmation, so a case gets a mismatch by passing another one.
Action ChangeUser(std::u16string confirm = kNew) {
  return [confirm](const ActionContext& c) { return manager::ChangeUserPinAction(c, kPin, kNew, confirm); };
}
Action ChangeSo(std::u16string confirm = kNew) {
  return [confirm](const ActionContext& c) { return manager::ChangeSoPinAction(c, kSo, kNew, confirm); };
}
Action InitToken(std::u16string confirm = kNew) {
  return [confirm](const ActionContext& c) { return manager::InitTokenAction(c, kSo, kNew, confirm, u"My token"); };
}
Action Unblock(std::u16string confirm = kNew) {
  return [confirm](const ActionContext& c) { return manager::UnblockPinAction(c, kSo, kNew, confirm); };
}

// How the outcome's login should look: no value at all, the default LoginState that ends the
// manager's login, a session kept without a login, or a session with a login.
enum class After { Unchanged, Ended, Held, LoggedIn };

TEST_F(PageActionsTest, FlowsCallTheLibraryInOrderAndEndAsTheirResultsSay) {
  struct Case {
    const char* name;
    Action action;
    std::vector<Scripted> scripts;
    uint8_t soTries, userTries;
    CK_SESSION_HANDLE loginSession;
    Log calls;
    std::vector<Msg> messages;
    PageEnd end;
    After login;
  };
  // The user flows begin by closing all the slot's sessions, then open one, log out and log in.
  const Log kLoginCalls{"C_CloseAllSessions", "C_OpenSession", "C_Logout", "C_Login"};
  auto plus = [](Log a, const Log& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The SO flows skip the close-all; given a manager login session (77) they close it as well,
  // after their own.
  const Log kSoLogin{"C_OpenSession", "C_Logout", "C_Login"};
  // A refused PIN at the user login, at the SO login of the SO and unblock pages, or at
  // C_InitToken makes the action ask GetPinInfo for the tries left; 1 SO try gives the last-try
  // text, 0 the blocked one. A failure that is no PIN result makes it read the slot info to see
  // whether the token is gone. CKR_USER_ALREADY_LOGGED_IN counts as a login. Once their session is
  // open, the SO flows log out and close it even after a failed change. A mismatch returns before
  // any call and leaves the login as it was.
  const Case cases[] = {
      // Login
      {"login", Login(), {}, 10, 10, 0, kLoginCalls, {}, PageEnd::LoggedIn, After::LoggedIn},
      {"login already logged in",
       Login(),
       {{"C_Login", CKR_USER_ALREADY_LOGGED_IN}},
       10,
       10,
       0,
       kLoginCalls,
       {},
       PageEnd::LoggedIn,
       After::LoggedIn},
      {"login wrong PIN",
       Login(),
       {{"C_Login", CKR_PIN_INCORRECT}},
       10,
       5,
       0,
       plus(kLoginCalls, {"GetPinInfo"}),
       {{kUserPinInvalid}},
       PageEnd::Retry,
       After::Held},
      {"login session cannot open",
       Login(),
       {{"C_OpenSession", CKR_DEVICE_REMOVED}},
       10,
       10,
       0,
       {"C_CloseAllSessions", "C_OpenSession"},
       {{kSessionFailed, 0, "Token has been removed"}},
       PageEnd::Stay,
       After::Ended},
      {"login 7 characters", Login(u"1234567"), {}, 10, 10, 0, {}, {}, PageEnd::Nothing, After::Unchanged},
      // Change User PIN
      {"user PIN changed",
       ChangeUser(),
       {},
       10,
       10,
       0,
       plus(kLoginCalls, {"C_SetPIN", "C_CloseSession"}),
       {{kUserPinChanged}},
       PageEnd::Done,
       After::Ended},
      {"user PIN mismatch",
       ChangeUser(u"87654322"),
       {},
       10,
       10,
       0,
       {},
       {{kUserPinMismatch}},
       PageEnd::Stay,
       After::Unchanged},
      {"user PIN old one blocked",
       ChangeUser(),
       {{"C_Login", CKR_PIN_LOCKED}},
       10,
       10,
       0,
       plus(kLoginCalls, {"C_CloseSession"}),
       {{kUserPinBlocked}},
       PageEnd::Retry,
       After::Ended},
      {"user PIN not set",
       ChangeUser(),
       {{"C_SetPIN", CKR_DEVICE_ERROR}},
       10,
       10,
       0,
       plus(kLoginCalls, {"C_SetPIN", "C_CloseSession", "C_GetSlotInfo"}),
       {{kChangeUserPinFailed}},
       PageEnd::StayEnabled,
       After::Ended},
      {"user PIN session cannot open",
       ChangeUser(),
       {{"C_OpenSession", CKR_DEVICE_ERROR}},
       10,
       10,
       0,
       {"C_CloseAllSessions", "C_OpenSession", "C_GetSlotInfo"},
       {{kSessionFailed, 0, "Establish session failed"}},
       PageEnd::Stay,
       After::Ended},
      // Change SO PIN: no close-all; the logout ends the manager's login and its session is closed.
      {"SO PIN changed",
       ChangeSo(),
       {},
       10,
       10,
       0,
       plus(kSoLogin, {"C_SetPIN", "C_Logout", "C_CloseSession"}),
       {{kSoPinChanged}},
       PageEnd::Done,
       After::Ended},
      {"SO PIN changed while logged in",
       ChangeSo(),
       {},
       10,
       10,
       77,
       plus(kSoLogin, {"C_SetPIN", "C_Logout", "C_CloseSession", "C_CloseSession"}),
       {{kSoPinChanged}},
       PageEnd::Done,
       After::Ended},
      {"SO PIN mismatch",
       ChangeSo(u"x7654321"),
       {},
       10,
       10,
       0,
       {},
       {{kSoPinMismatch}},
       PageEnd::Stay,
       After::Unchanged},
      {"SO PIN old one wrong, last chance",
       ChangeSo(),
       {{"C_Login", CKR_PIN_INCORRECT}},
       1,
       10,
       0,
       plus(kSoLogin, {"GetPinInfo", "C_Logout", "C_CloseSession"}),
       {{kSoPinLastTry}},
       PageEnd::Retry,
       After::Ended},
      {"SO PIN refused as incorrect",
       ChangeSo(),
       {{"C_SetPIN", CKR_PIN_INCORRECT}},
       10,
       10,
       0,
       plus(kSoLogin, {"C_SetPIN", "C_Logout", "C_CloseSession"}),
       {{kSoPinInvalid}, {kChangeSoPinFailed}},
       PageEnd::Done,
       After::Ended},
      {"SO PIN refused as locked",
       ChangeSo(),
       {{"C_SetPIN", CKR_PIN_LOCKED}},
       10,
       10,
       0,
       plus(kSoLogin, {"C_SetPIN", "C_Logout", "C_CloseSession"}),
       {{kSoPinBlocked}, {kChangeSoPinFailed}},
       PageEnd::Done,
       After::Ended},
      {"SO PIN device error",
       ChangeSo(),
       {{"C_SetPIN", CKR_DEVICE_ERROR}},
       10,
       10,
       0,
       plus(kSoLogin, {"C_SetPIN", "C_Logout", "C_CloseSession", "C_GetSlotInfo"}),
       {{kChangeSoPinFailed}},
       PageEnd::Done,
       After::Ended},
      {"SO PIN session cannot open",
       ChangeSo(),
       {{"C_OpenSession", CKR_DEVICE_ERROR}},
       10,
       10,
       77,
       {"C_OpenSession", "C_GetSlotInfo"},
       {{kChangeSoPinFailed}},
       PageEnd::Done,
       After::Unchanged},
      // Initialize Token
      {"token initialised",
       InitToken(),
       {},
       10,
       10,
       0,
       plus({"C_CloseAllSessions", "C_InitToken"}, plus(kSoLogin, {"C_InitPIN", "C_Logout", "C_CloseSession"})),
       {{kTokenInitialized}},
       PageEnd::Done,
       After::Ended},
      {"initialise mismatch",
       InitToken(u"87654320"),
       {},
       10,
       10,
       0,
       {},
       {{kUserPinMismatch}},
       PageEnd::Stay,
       After::Unchanged},
      {"initialise SO PIN last chance",
       InitToken(),
       {{"C_InitToken", CKR_PIN_INCORRECT}},
       1,
       10,
       0,
       {"C_CloseAllSessions", "C_InitToken", "GetPinInfo"},
       {{kSoPinLastTry, 3, nullptr}},
       PageEnd::Retry,
       After::Ended},
      {"initialise SO PIN blocked",
       InitToken(),
       {{"C_InitToken", CKR_PIN_LOCKED}},
       10,
       10,
       0,
       {"C_CloseAllSessions", "C_InitToken"},
       {{kSoPinBlocked}},
       PageEnd::Retry,
       After::Ended},
      {"initialise SO login wrong",
       InitToken(),
       {{"C_Login", CKR_PIN_INCORRECT}},
       10,
       10,
       0,
       plus({"C_CloseAllSessions", "C_InitToken"}, plus(kSoLogin, {"C_Logout", "C_CloseSession"})),
       {{kSoPinInvalid}},
       PageEnd::Retry,
       After::Ended},
      {"initialise SO login device error",
       InitToken(),
       {{"C_Login", CKR_DEVICE_ERROR}},
       10,
       10,
       0,
       plus({"C_CloseAllSessions", "C_InitToken"}, plus(kSoLogin, {"C_GetSlotInfo", "C_Logout", "C_CloseSession"})),
       {{kInitTokenFailed}},
       PageEnd::Retry,
       After::Ended},
      {"initialise user PIN refused",
       InitToken(),
       {{"C_InitPIN", CKR_DEVICE_ERROR}},
       10,
       10,
       0,
       plus({"C_CloseAllSessions", "C_InitToken"},
            plus(kSoLogin, {"C_InitPIN", "C_Logout", "C_CloseSession", "C_GetSlotInfo"})),
       {{kInitTokenFailed}},
       PageEnd::Done,
       After::Ended},
      // Unblock User PIN
      {"unblocked",
       Unblock(),
       {},
       10,
       10,
       0,
       plus({"C_CloseAllSessions"}, plus(kSoLogin, {"C_InitPIN", "C_Logout", "C_CloseSession"})),
       {{kUserPinUnblocked}},
       PageEnd::Done,
       After::Ended},
      {"unblock session cannot open: one message, no call on it",
       Unblock(),
       {{"C_OpenSession", CKR_DEVICE_ERROR}},
       10,
       10,
       0,
       {"C_CloseAllSessions", "C_OpenSession", "C_GetSlotInfo"},
       {{kUnblockFailed, 0, "Establish session failed"}},
       PageEnd::Done,
       After::Ended},
      {"unblock SO PIN blocked by its count",
       Unblock(),
       {{"C_Login", CKR_PIN_INCORRECT}},
       0,
       10,
       0,
       plus({"C_CloseAllSessions"}, plus(kSoLogin, {"GetPinInfo", "C_Logout", "C_CloseSession"})),
       {{kSoPinBlocked}},
       PageEnd::Retry,
       After::Ended},
      {"unblock refused as incorrect",
       Unblock(),
       {{"C_InitPIN", CKR_PIN_INCORRECT}},
       10,
       10,
       0,
       plus({"C_CloseAllSessions"}, plus(kSoLogin, {"C_InitPIN", "C_Logout", "C_CloseSession"})),
       {{kSoPinInvalid}},
       PageEnd::RetrySoPin,
       After::Ended},
      {"unblock device error",
       Unblock(),
       {{"C_InitPIN", CKR_DEVICE_ERROR}},
       10,
       10,
       0,
       plus({"C_CloseAllSessions"}, plus(kSoLogin, {"C_InitPIN", "C_Logout", "C_CloseSession", "C_GetSlotInfo"})),
       {{kUnblockFailed, 0, "Unblock User PIN failed"}},
       PageEnd::RetrySoPin,
       After::Ended},
  };
  // Each case reloads the module and its slot, so scripts, tries and the log start fresh, then
  // scripts its failures and the tries left before marking the log.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Use("");
    fake_->SetSlots({{1, true}});
    Bind();
    for (const auto& s : c.scripts) fake_->Script(s.function, s.rv);
    fake_->SetTriesLeft(c.soTries, c.userTries);
    Mark();
    PageOutcome out = c.action(Context(c.loginSession));
    // The whole call sequence since the mark is compared, order included, so an added or moved
    // library call fails the case.
    EXPECT_EQ(Calls(), c.calls);
    ExpectMessages(out, c.messages);
    EXPECT_EQ(out.end, c.end);
    // Flows that end their session leave the default LoginState; a wrong login PIN keeps the
    // opened session without a login.
    switch (c.login) {
      case After::Unchanged: EXPECT_FALSE(out.login.has_value()); break;
      case After::Ended: EXPECT_EQ(out.login, manager::LoginState{}); break;
      case After::Held:
        ASSERT_TRUE(out.login.has_value());
        EXPECT_FALSE(out.login->loggedIn);
        EXPECT_NE(out.login->session, 0u);
        break;
      case After::LoggedIn:
        ASSERT_TRUE(out.login.has_value());
        EXPECT_TRUE(out.login->loggedIn);
        EXPECT_NE(out.login->session, 0u);
        break;
    }
  }
}

// CKR_PIN_LOCKED gives the blocked text whatever the count. For CKR_PIN_INCORRECT the tries left
// choose: 1 gives the last-try text, 0 the blocked one, more the invalid one, and nothing is added
// when the count cannot be read. A user failure of another kind still gets the invalid text. The
// last-try variant is 1 for the user, 0 for the SO and 3 at initialisation.
TEST_F(PageActionsTest, FailureTextsFollowTheResultAndTheTriesLeft) {
  enum Who { User, So, SoInit };
  struct Case {
    Who who;
    CK_RV rv;
    uint8_t triesLeft;
    bool pinInfoFails;
    std::vector<Msg> expect;
  };
  // The initialisation's fallback, two lines joined by CRLF.
  const char* kInitWording =
      "Invalid SO PIN! Please check your input and try again.\r\nWARNING: This is your last chance! R7K Token will "
      "be blocked if invalid SO PIN enter!";
  const Case cases[] = {
      {User, CKR_PIN_LOCKED, 5, false, {{kUserPinBlocked}}},
      {User, CKR_PIN_INCORRECT, 5, true, {}},
      {User, CKR_PIN_INCORRECT, 1, false, {{kUserPinLastTry, 1}}},
      {User, CKR_PIN_INCORRECT, 0, false, {{kUserPinBlocked}}},
      {User, CKR_PIN_INCORRECT, 9, false, {{kUserPinInvalid}}},
      {User, CKR_DEVICE_ERROR, 9, false, {{kUserPinInvalid}}},
      {So, CKR_PIN_LOCKED, 5, false, {{kSoPinBlocked}}},
      {So, CKR_PIN_INCORRECT, 5, true, {}},
      {So, CKR_PIN_INCORRECT, 1, false, {{kSoPinLastTry, 0}}},
      {So, CKR_PIN_INCORRECT, 0, false, {{kSoPinBlocked}}},
      {So, CKR_PIN_INCORRECT, 2, false, {{kSoPinInvalid}}},
      {SoInit, CKR_PIN_INCORRECT, 1, false, {{kSoPinLastTry, 3, kInitWording}}},
      {SoInit, CKR_PIN_INCORRECT, 3, false, {{kSoPinInvalid}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "who " << c.who << " rv " << c.rv << " tries " << int(c.triesLeft)
                                    << (c.pinInfoFails ? " info fails" : ""));
    // Both counts get the same value, so one case serves the user and the SO alike.
    fake_->SetTriesLeft(c.triesLeft, c.triesLeft);
    // Whether the count can be read is scripted in every case, so it is set anew for each one.
    fake_->Script("GetPinInfo", c.pinInfoFails ? CKR_DEVICE_ERROR : CKR_OK);
    PageOutcome out;
    if (c.who == User) manager::AppendUserPinFailure(Context(), c.rv, out.messages);
    else manager::AppendSoPinFailure(Context(), c.rv, out.messages, c.who == SoInit);
    ExpectMessages(out, c.expect);
  }
}

// A token pulled out is said as such, whichever call found it gone: the codes that only mean a
// removal always, the session and device failures only when the slot has no token any more.
TEST_F(PageActionsTest, ARemovalIsNamedWhicheverCallMeetsIt) {
  Action changeName = [](const ActionContext& c) { return manager::ChangeTokenNameAction(c, u"New name", false); };
  // No leaves the token in and the slot readable; TokenOut has the slot report no token from the
  // start; ReaderOut makes C_GetSlotInfo fail as if the slot were gone.
  enum class Gone { No, TokenOut, ReaderOut };
  struct Case {
    const char* name;
    Action action;
    Scripted failing;
    Gone gone;
    Msg message;
    PageEnd end;
  };
  const Msg kRemovedText{kTokenIsRemoved, 0, "Token is removed!"};
  // A removal met before or while opening the session keeps the page with Stay; met after the
  // session is open it ends the page with Done. Device removed and token not present count on any
  // slot, a lost session only when the slot can no longer be read; with the token still there it
  // is an ordinary failure. Login names a removal through its session-failed text.
  const Case cases[] = {
      {"change user PIN, pulled before", ChangeUser(), {"", CKR_OK}, Gone::TokenOut, kRemovedText, PageEnd::Stay},
      {"change user PIN, open: device removed",
       ChangeUser(),
       {"C_OpenSession", CKR_DEVICE_REMOVED},
       Gone::No,
       kRemovedText,
       PageEnd::Stay},
      {"change user PIN, session lost at the login",
       ChangeUser(),
       {"C_Login", CKR_SESSION_HANDLE_INVALID},
       Gone::ReaderOut,
       kRemovedText,
       PageEnd::Done},
      {"change user PIN, session lost at the change",
       ChangeUser(),
       {"C_SetPIN", CKR_SESSION_HANDLE_INVALID},
       Gone::ReaderOut,
       kRemovedText,
       PageEnd::Done},
      {"change user PIN, session lost, token still there",
       ChangeUser(),
       {"C_SetPIN", CKR_SESSION_HANDLE_INVALID},
       Gone::No,
       {kChangeUserPinFailed},
       PageEnd::StayEnabled},
      {"change user PIN, wrong PIN is no removal",
       ChangeUser(),
       {"C_Login", CKR_PIN_INCORRECT},
       Gone::No,
       {kUserPinInvalid},
       PageEnd::Retry},
      {"login, pulled before",
       Login(),
       {"", CKR_OK},
       Gone::TokenOut,
       {kSessionFailed, 0, "Token has been removed"},
       PageEnd::Stay},
      {"login, session lost",
       Login(),
       {"C_Login", CKR_DEVICE_REMOVED},
       Gone::No,
       {kSessionFailed, 0, "Token has been removed"},
       PageEnd::Done},
      {"SO PIN, device removed at the change",
       ChangeSo(),
       {"C_SetPIN", CKR_DEVICE_REMOVED},
       Gone::No,
       kRemovedText,
       PageEnd::Done},
      {"unblock, session lost at the new PIN",
       Unblock(),
       {"C_InitPIN", CKR_SESSION_HANDLE_INVALID},
       Gone::ReaderOut,
       kRemovedText,
       PageEnd::Done},
      {"initialise, token not present",
       InitToken(),
       {"C_InitToken", CKR_TOKEN_NOT_PRESENT},
       Gone::No,
       kRemovedText,
       PageEnd::Done},
      {"token name, device removed",
       changeName,
       {"SetTokenLabel", CKR_DEVICE_REMOVED},
       Gone::No,
       kRemovedText,
       PageEnd::Done},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Reset();
    fake_->SetSlots({{1, c.gone != Gone::TokenOut}});
    // A case whose function name is empty scripts no failure.
    if (*c.failing.function) fake_->Script(c.failing.function, c.failing.rv);
    if (c.gone == Gone::ReaderOut) fake_->Script("C_GetSlotInfo", CKR_SLOT_ID_INVALID);
    const PageOutcome out = c.action(Context());
    ExpectMessages(out, {c.message});
    EXPECT_EQ(out.end, c.end);
  }
}

// Token-not-present and device-removed mean a removal even with the token in; a lost or closed
// session and a device error mean one only when the slot has no token; PIN and login results never
// do.
TEST_F(PageActionsTest, OnlyAnEmptySlotTurnsASessionFailureIntoARemoval) {
  struct Case {
    CK_RV rv;
    bool present;
    bool removed;
  };
  const Case cases[] = {
      {CKR_TOKEN_NOT_PRESENT, true, true},       {CKR_DEVICE_REMOVED, true, true},
      {CKR_SESSION_HANDLE_INVALID, true, false}, {CKR_SESSION_HANDLE_INVALID, false, true},
      {CKR_SESSION_CLOSED, false, true},         {CKR_DEVICE_ERROR, false, true},
      {CKR_DEVICE_ERROR, true, false},           {CKR_PIN_INCORRECT, false, false},
      {CKR_USER_NOT_LOGGED_IN, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "rv " << c.rv << (c.present ? " present" : " absent"));
    fake_->SetTokenPresent(1, c.present);
    EXPECT_EQ(manager::TokenRemoved(Context(), c.rv), c.removed);
  }
  // The import's results likewise.
  struct ImportCase {
    int result;
    bool present;
    int expect;
  };
  // The import results follow the same rule: session, token and not-logged-in failures become
  // token-removed only when the token is absent, while a wrong password and success pass through.
  const ImportCase imports[] = {
      {manager::kImportSessionInvalid, true, manager::kImportSessionInvalid},
      {manager::kImportSessionInvalid, false, manager::kImportTokenRemoved},
      {manager::kImportTokenError, false, manager::kImportTokenRemoved},
      {manager::kImportNotLoggedIn, false, manager::kImportTokenRemoved},
      {manager::kImportWrongPassword, false, manager::kImportWrongPassword},
      {manager::kImportOk, false, manager::kImportOk},
  };
  for (const auto& c : imports) {
    SCOPED_TRACE(testing::Message() << "import result " << c.result << (c.present ? " present" : " absent"));
    fake_->SetTokenPresent(1, c.present);
    EXPECT_EQ(manager::ImportResultWithPresence(manager::P11(), 1, c.result), c.expect);
  }
  EXPECT_EQ(manager::MapCreateObjectError(CKR_DEVICE_REMOVED), manager::kImportTokenRemoved);
}

// No field of any page reaches the token unless it holds only characters 32..126.
TEST_F(PageActionsTest, ABadCharacterInAnyFieldIsRefusedBeforeTheTokenIsTouched) {
  // Eight units, so only the character outside 32..126 can be what refuses it, not the length.
  const std::u16string bad = u"1234567\u00e9";
  struct Case {
    const char* name;
    Action action;
  };
  const Case cases[] = {
      {"login PIN", [&](const ActionContext& c) { return manager::LoginAction(c, bad); }},
      {"user old", [&](const ActionContext& c) { return manager::ChangeUserPinAction(c, bad, kNew, kNew); }},
      {"user new", [&](const ActionContext& c) { return manager::ChangeUserPinAction(c, kPin, bad, bad); }},
      {"SO old", [&](const ActionContext& c) { return manager::ChangeSoPinAction(c, bad, kNew, kNew); }},
      {"SO new", [&](const ActionContext& c) { return manager::ChangeSoPinAction(c, kSo, bad, bad); }},
      {"init SO", [&](const ActionContext& c) { return manager::InitTokenAction(c, bad, kNew, kNew, u"n"); }},
      {"init user", [&](const ActionContext& c) { return manager::InitTokenAction(c, kSo, bad, bad, u"n"); }},
      {"init name", [&](const ActionContext& c) { return manager::InitTokenAction(c, kSo, kNew, kNew, u"caf\u00e9"); }},
      {"unblock SO", [&](const ActionContext& c) { return manager::UnblockPinAction(c, bad, kNew, kNew); }},
      {"unblock user", [&](const ActionContext& c) { return manager::UnblockPinAction(c, kSo, bad, bad); }},
      {"token name", [&](const ActionContext& c) { return manager::ChangeTokenNameAction(c, u"caf\u00e9", false); }},
      {"control character", [&](const ActionContext& c) { return manager::LoginAction(c, u"1234567\t"); }},
  };
  // No call reaches the module, one bad-input message is shown, the page stays and the login is
  // untouched.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    PageOutcome out = c.action(Context());
    EXPECT_EQ(Calls(), Log{});
    ExpectMessages(out, {{kBadKeyboardInput}});
    EXPECT_EQ(out.end, PageEnd::Stay);
    EXPECT_FALSE(out.login.has_value());
  }
}

// A rename is a single SetTokenLabel call; the label is read back straight from the function list,
// outside the compared calls, and TrimField drops the padding of the fixed-size field. A failing
// call keeps the page enabled for another try; with the cancel flag set nothing is called and no
// message shown, even for a name the character check would refuse.
TEST_F(PageActionsTest, ChangeTokenNameSetsTheLabelOrActsAsCancel) {
  PageOutcome out = manager::ChangeTokenNameAction(Context(), u"New name", false);
  EXPECT_EQ(out.end, PageEnd::NameChanged);
  ExpectMessages(out, {{kTokenNameChanged}});
  EXPECT_EQ(out.newLabel, "New name");
  EXPECT_EQ(Calls(), Log{"SetTokenLabel"});
  CK_TOKEN_INFO info{};
  ASSERT_EQ(manager::P11()->C_GetTokenInfo(1, &info), CKR_OK);
  EXPECT_EQ(manager::TrimField(info.label, sizeof info.label), "New name");

  fake_->Script("SetTokenLabel", CKR_DEVICE_ERROR);
  out = manager::ChangeTokenNameAction(Context(), u"Other", false);
  EXPECT_EQ(out.end, PageEnd::StayEnabled);
  ExpectMessages(out, {{kChangeNameFailed}});

  Mark();
  out = manager::ChangeTokenNameAction(Context(), u"caf\u00e9", true);
  EXPECT_EQ(out.end, PageEnd::Cancel);
  EXPECT_TRUE(out.messages.empty());
  EXPECT_EQ(Calls(), Log{});
}

// A default context has no function list: every action returns Nothing except the SO page, which
// ends Done with its change-failed message.
TEST_F(PageActionsTest, WithoutAFunctionListOkDoesNothing) {
  ActionContext none{};
  EXPECT_EQ(manager::LoginAction(none, kPin).end, PageEnd::Nothing);
  EXPECT_EQ(manager::ChangeUserPinAction(none, kPin, kNew, kNew).end, PageEnd::Nothing);
  EXPECT_EQ(manager::InitTokenAction(none, kSo, kNew, kNew, u"n").end, PageEnd::Nothing);
  EXPECT_EQ(manager::UnblockPinAction(none, kSo, kNew, kNew).end, PageEnd::Nothing);
  EXPECT_EQ(manager::ChangeTokenNameAction(none, u"n", false).end, PageEnd::Nothing);
  // The SO page names its own failure for a missing list.
  PageOutcome so = manager::ChangeSoPinAction(none, kSo, kNew, kNew);
  EXPECT_EQ(so.end, PageEnd::Done);
  ASSERT_EQ(so.messages.size(), 1u);
  EXPECT_EQ(so.messages[0].id, kChangeSoPinFailed);
}

// The fake records each call's arguments as text, the user type first for C_Login; PINs reach the
// module exactly as typed, blanks, case and '~' included.
TEST_F(PageActionsTest, PinsReachTheTokenAsTyped) {
  manager::LoginAction(Context(), u"abcDEF12~");
  EXPECT_EQ(fake_->LastArguments("C_Login"), (Log{std::to_string(CKU_USER), "abcDEF12~"}));
  manager::ChangeSoPinAction(Context(), u"so pin 1", u"so pin 2", u"so pin 2");
  EXPECT_EQ(fake_->LastArguments("C_SetPIN"), (Log{"so pin 1", "so pin 2"}));
  // The SO page logs in as the security officer before changing the PIN.
  EXPECT_EQ(fake_->LastArguments("C_Login")[0], std::to_string(CKU_SO));
  manager::UnblockPinAction(Context(), kSo, u"new user", u"new user");
  EXPECT_EQ(fake_->LastArguments("C_InitPIN"), Log{"new user"});
}

// Names of 0, 1, 31, 32 and 33 letters: each label reaches C_InitToken as exactly 32 bytes, cut
// after 32 and blank-padded below, with no NUL; 33 letters lose the last, 0 letters give 32
// blanks.
TEST_F(PageActionsTest, InitTokenBuildsA32ByteBlankPaddedLabel) {
  for (size_t n : {0u, 1u, 31u, 32u, 33u}) {
    SCOPED_TRACE(n);
    std::string name;
    for (size_t i = 0; i < n; ++i) name += static_cast<char>('a' + i % 26);
    ASSERT_EQ(CTokenOps::InitToken(manager::P11(), 1, "11223344", 8, name), CKR_OK);
    auto args = fake_->LastArguments("C_InitToken");
    ASSERT_EQ(args.size(), 3u);
    std::string expect = name.substr(0, 32) + std::string(32 - std::min<size_t>(n, 32), ' ');
    EXPECT_EQ(args[2], expect);
    EXPECT_EQ(args[2].find('\0'), std::string::npos);
    EXPECT_EQ(args[1], "11223344");
  }
}

// A zero-length PIN is passed as a null pointer, which the fake records as "(null)", whether the
// caller gave an empty string or null.
TEST_F(PageActionsTest, AnEmptyPinGoesAsNull) {
  ASSERT_EQ(CTokenOps::Login(manager::P11(), 1, CKU_USER, "", 0), CKR_OK);
  EXPECT_EQ(fake_->LastArguments("C_Login")[1], "(null)");
  ASSERT_EQ(CTokenOps::InitToken(manager::P11(), 1, nullptr, 0, "x"), CKR_OK);
  EXPECT_EQ(fake_->LastArguments("C_InitToken")[1], "(null)");
  ASSERT_EQ(CTokenOps::SetPin(manager::P11(), 1, nullptr, 0, "12345678", 8), CKR_OK);
  EXPECT_EQ(fake_->LastArguments("C_SetPIN"), (Log{"(null)", "12345678"}));
}

// The GUI thread applies what an outcome changes beyond its page.
TEST_F(PageActionsTest, OutcomesChangeTheLoginAndTheSlotsCachedFacts) {
  ASSERT_TRUE(manager::CSlotTokenMap::Instance().Refresh());
  manager::CSlotToken* token = manager::CSlotTokenMap::Instance().Find(1);
  ASSERT_NE(token, nullptr);
  // An object session is opened so that its loss after the PIN change can be seen.
  CK_SESSION_HANDLE object = 0;
  ASSERT_EQ(token->OpenSession(&object), CKR_OK);
  manager::g_loggedIn = true;
  manager::g_loginSession = 9;

  PageOutcome nothing;
  manager::ApplyToManager(nothing, 1);
  EXPECT_TRUE(manager::g_loggedIn);
  EXPECT_EQ(manager::g_loginSession, 9u);
  EXPECT_EQ(token->objectSession, object);

  PageOutcome renamed = manager::ChangeTokenNameAction(Context(), u"After", false);
  manager::ApplyToManager(renamed, 1);
  EXPECT_EQ(token->label, "After");
  EXPECT_TRUE(manager::g_loggedIn);

  PageOutcome changed = manager::ChangeUserPinAction(Context(), kPin, kNew, kNew);
  manager::ApplyToManager(changed, 1);
  EXPECT_FALSE(manager::g_loggedIn);
  EXPECT_EQ(manager::g_loginSession, 0u);
  // The slot's sessions are gone: the object session is opened again when next needed.
  EXPECT_EQ(token->objectSession, 0u);

  PageOutcome login = manager::LoginAction(Context(), kPin);
  manager::ApplyToManager(login, 1);
  EXPECT_TRUE(manager::g_loggedIn);
  EXPECT_NE(manager::g_loginSession, 0u);
}

// With no output buffer both conversions return the size needed, or -1 for null input, zero
// length, a negative length other than -1, or bytes that are not well-formed UTF-8: a cut
// sequence, a stray continuation byte, an overlong form or a surrogate. A length of -1 means a
// terminated string and counts its NUL, so "abc" needs 4.
TEST(TokenOps, ConversionsKeepTheirContract) {
  struct Case {
    const char* name;
    const char* data;
    int length;
    int expect;
  };
  const Case cases[] = {
      {"null input", nullptr, 3, -1},
      {"zero length", "abc", 0, -1},
      {"negative length", "abc", -2, -1},
      {"counted", "abc", 3, 3},
      {"terminated: the NUL counts", "abc", -1, 4},
      {"UTF-8 letter", "caf\xC3\xA9", 5, 5},
      {"cut sequence", "caf\xC3", 4, -1},
      {"stray continuation", "\x80", 1, -1},
      {"overlong", "\xC0\xAF", 2, -1},
      {"surrogate", "\xED\xA0\x80", 3, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CTokenOps::Utf8ToAnsi(c.data, c.length, nullptr), c.expect);
    EXPECT_EQ(CTokenOps::AnsiToUtf8(c.data, c.length, nullptr), c.expect);
    // With a buffer the same count comes back and the bytes are copied unchanged.
    if (c.expect > 0) {
      std::string out(c.expect, 'x');
      EXPECT_EQ(CTokenOps::Utf8ToAnsi(c.data, c.length, out.data()), c.expect);
      EXPECT_EQ(std::memcmp(out.data(), c.data, c.expect), 0);
    }
  }
  // Trailing blanks are trimmed, an all-blank label gives an empty text, and a byte that is not
  // valid UTF-8 makes the whole label empty.
  EXPECT_EQ(CTokenOps::LabelToAnsi("My token   ", 11), "My token");
  EXPECT_EQ(CTokenOps::LabelToAnsi("        ", 8), "");
  EXPECT_EQ(CTokenOps::LabelToAnsi("bad \xFF  ", 7), "");
}

}  // namespace
}  // namespace r7k::test
