#pragma once
// What the PIN and token pages do when OK is pressed, without widgets: each action takes the
// function list, the auxiliary list, the slot and the page's fields, runs the page's fixed sequence
// of library calls and returns an outcome (the messages to show, how the page ends, the changes to
// the manager's login). The page applies the outcome on the GUI thread; the actions touch no
// process-wide value, so they may run on a worker thread.
//
// Every field is checked to hold only characters 32..126 before the token is touched, so the one
// byte per character that reaches the token is exactly what the user typed. Every action that closes
// the slot's sessions or logs the slot out ends the manager's login.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/model/message_box.h"
#include "pkcs11/aux_interface.h"

namespace r7k::manager {

// The shortest PIN the pages accept; the PIN edits take at most kMaxPinLength characters.
inline constexpr int kMinPinLength = 8;
inline constexpr int kMaxPinLength = 12;
inline constexpr int kMaxNameLength = 32;

struct ActionContext {
  CK_FUNCTION_LIST* p11 = nullptr;
  AuxFunctionList* aux = nullptr;
  CK_SLOT_ID slot = 0;
  // The manager's login session (0: none); an action that logs the slot out closes it.
  CK_SESSION_HANDLE loginSession = 0;
};

struct PageMessage {
  MessageKind kind = MessageKind::Error;
  int id = 0;
  std::string_view fallback;
  int variant = 0;  // set before the box: 1 shows the last-chance warning instead
  bool operator==(const PageMessage&) const = default;
};

enum class PageEnd {
  Nothing,      // the action did not run (no function list, or the page is not ready)
  Stay,         // the page stays as it is
  StayEnabled,  // the page stays with OK and Cancel enabled
  Retry,        // PIN fields cleared, OK and Cancel enabled, the first field focused
  RetrySoPin,   // the SO PIN field cleared and focused, the page stays
  NameChanged,  // the shown name becomes the new one, the edit is cleared, OK disabled
  Done,         // the page closes and the picture page shows
  Cancel,       // the page acts as if Cancel was pressed (the same as Done)
  LoggedIn,     // the certificate page shows
};

struct LoginState {
  bool loggedIn = false;
  CK_SESSION_HANDLE session = 0;
  bool operator==(const LoginState&) const = default;
};

struct PageOutcome {
  std::vector<PageMessage> messages;
  PageEnd end = PageEnd::Nothing;
  // The manager's login after the action, when the action changed it.
  std::optional<LoginState> login;
  // C_CloseAllSessions ran: every session handle of the slot is gone.
  bool sessionsClosed = false;
  // The token's label and flags changed: its cached facts are read again.
  bool tokenChanged = false;
  std::string newLabel;  // NameChanged: the label now on the token
};

// Whether a call that answered `rv` failed because the slot's token is gone: always for
// CKR_TOKEN_NOT_PRESENT and CKR_DEVICE_REMOVED; for an invalid or closed session, an unknown slot or
// a device or general failure only when the slot holds no token now (asked with C_GetSlotInfo). A
// removal is then said as such ("Token is removed!", the login page's "Token has been removed")
// instead of the call's own failure text.
bool TokenRemoved(const ActionContext& ctx, CK_RV rv);

// The failure texts after a failed user or SO login (AuxGetPinInfo decides between the tries-left
// texts; when it fails nothing is shown). `initTokenWording`: the Initialize Token page's own
// last-chance text, with variant 3.
void AppendUserPinFailure(const ActionContext& ctx, CK_RV rv, std::vector<PageMessage>& out);
void AppendSoPinFailure(const ActionContext& ctx, CK_RV rv, std::vector<PageMessage>& out,
                        bool initTokenWording = false);

PageOutcome LoginAction(const ActionContext& ctx, std::u16string_view pin);
PageOutcome ChangeUserPinAction(const ActionContext& ctx, std::u16string_view oldPin, std::u16string_view newPin,
                                std::u16string_view confirm);
PageOutcome ChangeSoPinAction(const ActionContext& ctx, std::u16string_view oldPin, std::u16string_view newPin,
                              std::u16string_view confirm);
PageOutcome InitTokenAction(const ActionContext& ctx, std::u16string_view soPin, std::u16string_view newPin,
                            std::u16string_view confirm, std::u16string_view name);
PageOutcome UnblockPinAction(const ActionContext& ctx, std::u16string_view soPin, std::u16string_view newPin,
                             std::u16string_view confirm);
// `cancelFocused`: the Cancel button has the focus (a refused name then acts as Cancel).
PageOutcome ChangeTokenNameAction(const ActionContext& ctx, std::u16string_view name, bool cancelFocused);

// Applies what an outcome changes beyond its page, on the GUI thread: the logged-in flag and the
// login session; a closed slot's object session is forgotten; a changed token's facts are read again.
void ApplyToManager(const PageOutcome& outcome, CK_SLOT_ID slot);

}  // namespace r7k::manager
