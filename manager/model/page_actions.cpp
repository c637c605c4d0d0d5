#include "manager/model/page_actions.h"

#include <functional>

#include "manager/model/slot_token.h"
#include "manager/model/text_ids.h"
#include "manager/model/token_ops.h"

namespace r7k::manager {
namespace {

constexpr CK_FLAGS kSessionFlags = CKF_SERIAL_SESSION | CKF_RW_SESSION;

PageMessage Error(int id, std::string_view fallback, int variant = 0) {
  return {MessageKind::Error, id, fallback, variant};
}
PageMessage Info(int id, std::string_view fallback) { return {MessageKind::Information, id, fallback, 0}; }

const PageMessage kBadInput =
    Error(text::kBadKeyboardInput, "Invalid keyboard input! Only english character is allow.");
const PageMessage kUserMismatch =
    Error(text::kUserPinMismatch, "New and Confirm New User PIN do not Match. Please check your input and try again!");
const PageMessage kSoMismatch =
    Error(text::kSoPinMismatch, "New and Confirm New SO PIN do not Match. Please check your input and try again!");
const PageMessage kUserBlocked =
    Error(text::kUserPinBlocked, "Your User PIN has been blocked! Please contact Technical Support.");
const PageMessage kSoBlocked = Error(text::kSoPinBlocked, "Your SO PIN has been blocked! Please contact token vendor!");
const PageMessage kSoWrong = Error(text::kSoPinInvalid, "Invalid SO PIN! Please check your input and try again!");
const PageMessage kRemoved = Error(text::kTokenIsRemoved, "Token is removed!");

bool AllPrintable(std::initializer_list<std::u16string_view> fields) {
  for (auto f : fields)
    if (!IsPrintableAscii(f)) return false;
  return true;
}

PageOutcome End(PageEnd end, std::vector<PageMessage> messages = {}) {
  PageOutcome out;
  out.end = end;
  out.messages = std::move(messages);
  return out;
}

// The tries left from AuxGetPinInfo; nullopt when the call fails.
std::optional<AuxPinInfo> PinInfo(const ActionContext& ctx) {
  if (!ctx.aux || !ctx.aux->GetPinInfo) return std::nullopt;
  AuxPinInfo info{};
  if (ctx.aux->GetPinInfo(ctx.slot, &info) != CKR_OK) return std::nullopt;
  return info;
}

// Closes all the slot's sessions: the manager's login ends with them.
void CloseAll(const ActionContext& ctx, PageOutcome& out) {
  ctx.p11->C_CloseAllSessions(ctx.slot);
  out.sessionsClosed = true;
  out.login = LoginState{};
}

// The checks of a page with a new PIN and its confirmation, before the token is touched: the two
// must match, and every field must hold only characters 32..126.
std::optional<PageOutcome> RefuseFields(std::u16string_view newPin, std::u16string_view confirm,
                                        const PageMessage& mismatch,
                                        std::initializer_list<std::u16string_view> fields) {
  if (newPin != confirm) return End(PageEnd::Stay, {mismatch});
  if (!AllPrintable(fields)) return End(PageEnd::Stay, {kBadInput});
  return std::nullopt;
}

// How the page's own session ends once the login was tried.
enum class SessionEnd {
  Close,           // closed as it is
  LogoutAndClose,  // logged out, then closed
  HeldAsLogin,     // kept as the manager's login session, logged in or not
};

// A step on the page's logged-in session: the library call the action is for.
using PinStep = std::function<CK_RV(CK_SESSION_HANDLE)>;

// The road every PIN action takes once its fields passed: open the page's own session, log the
// slot out, log in with the page's PIN, run the action's step on the session, end the session.
// Each action supplies what differs.
struct PinRoad {
  CK_USER_TYPE user = CKU_SO;
  PageMessage removed = kRemoved;  // any call failed because the token is gone: this message only
  PageMessage openFailed;  // the session did not open: this message and this end
  PageEnd openFailedEnd = PageEnd::Done;
  SessionEnd sessionEnd = SessionEnd::LogoutAndClose;
  bool alreadyLoggedInAccepted = false;
  // A refused login: its messages, given before the session ends; the page then asks again. Null:
  // the user or SO failure texts.
  std::function<void(CK_RV, PageOutcome&)> refused;
  // The step on the logged-in session (null: the login is the action), and what its result makes
  // of the outcome once the session ended.
  PinStep step;
  std::function<void(CK_RV, PageOutcome&)> finish;
};

void EndSession(const ActionContext& ctx, CK_SESSION_HANDLE h, SessionEnd how, bool loggedIn, PageOutcome& out) {
  switch (how) {
    case SessionEnd::LogoutAndClose: ctx.p11->C_Logout(h); [[fallthrough]];
    case SessionEnd::Close: ctx.p11->C_CloseSession(h); break;
    case SessionEnd::HeldAsLogin: out.login = LoginState{loggedIn, h}; break;
  }
}

// Returns the page's session handle; 0 when the session did not open.
CK_SESSION_HANDLE TakePinRoad(const ActionContext& ctx, const PinRoad& road, const SecretBytes& pin, PageOutcome& out) {
  CK_SESSION_HANDLE h = 0;
  if (const CK_RV opened = ctx.p11->C_OpenSession(ctx.slot, kSessionFlags, nullptr, nullptr, &h); opened != CKR_OK) {
    out.messages.push_back(TokenRemoved(ctx, opened) ? road.removed : road.openFailed);
    out.end = road.openFailedEnd;
    return 0;
  }
  ctx.p11->C_Logout(h);
  CK_RV rv = CTokenOps::Login(ctx.p11, h, road.user, pin.data(), pin.size());
  const bool accepted = rv == CKR_OK || (road.alreadyLoggedInAccepted && rv == CKR_USER_ALREADY_LOGGED_IN);
  if (!accepted && TokenRemoved(ctx, rv)) {
    // Gone before the PIN was checked: nothing to retry.
    out.messages.push_back(road.removed);
    out.end = PageEnd::Done;
  } else if (!accepted) {
    if (road.refused) road.refused(rv, out);
    else if (road.user == CKU_USER) AppendUserPinFailure(ctx, rv, out.messages);
    else AppendSoPinFailure(ctx, rv, out.messages);
    out.end = PageEnd::Retry;
  } else if (road.step) {
    rv = road.step(h);
  }
  EndSession(ctx, h, road.sessionEnd, accepted, out);
  if (accepted && rv != CKR_OK && TokenRemoved(ctx, rv)) {
    out.messages.push_back(road.removed);
    out.end = PageEnd::Done;
  } else if (accepted && road.finish) {
    road.finish(rv, out);
  }
  return h;
}

// The steps the actions share: change the logged-in PIN; set the user PIN as the SO.
PinStep SetPinStep(const ActionContext& ctx, const SecretBytes& oldPin, const SecretBytes& newPin) {
  return [&ctx, &oldPin, &newPin](CK_SESSION_HANDLE h) {
    return CTokenOps::SetPin(ctx.p11, h, oldPin.data(), oldPin.size(), newPin.data(), newPin.size());
  };
}
PinStep InitPinStep(const ActionContext& ctx, const SecretBytes& newPin) {
  return [&ctx, &newPin](CK_SESSION_HANDLE h) { return CTokenOps::InitPin(ctx.p11, h, newPin.data(), newPin.size()); };
}

}  // namespace

bool TokenRemoved(const ActionContext& ctx, CK_RV rv) {
  switch (rv) {
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_DEVICE_REMOVED: return true;
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_SLOT_ID_INVALID:
    case CKR_DEVICE_ERROR:
    case CKR_GENERAL_ERROR:
    case CKR_FUNCTION_FAILED: break;
    default: return false;
  }
  // These also have other causes: they name a removal only when the slot holds no token now.
  if (!ctx.p11) return false;
  CK_SLOT_INFO info{};
  const CK_RV slot = ctx.p11->C_GetSlotInfo(ctx.slot, &info);
  if (slot == CKR_SLOT_ID_INVALID) return true;
  return slot == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) == 0;
}

void AppendUserPinFailure(const ActionContext& ctx, CK_RV rv, std::vector<PageMessage>& out) {
  if (rv == CKR_PIN_LOCKED) {
    out.push_back(kUserBlocked);
    return;
  }
  auto info = PinInfo(ctx);
  if (!info) return;
  if (info->userTriesLeft == 1)
    out.push_back(Error(text::kUserPinLastTry,
                        "Invalid User PIN! Please check your input and try again.\r\nWARNING: This is your last "
                        "chance! Token will be blocked if invalid User PIN enter!",
                        1));
  else if (info->userTriesLeft == 0) out.push_back(kUserBlocked);
  else out.push_back(Error(text::kUserPinInvalid, "Invalid User PIN!Please check your input and try again."));
}

void AppendSoPinFailure(const ActionContext& ctx, CK_RV rv, std::vector<PageMessage>& out, bool initTokenWording) {
  if (rv == CKR_PIN_LOCKED) {
    out.push_back(kSoBlocked);
    return;
  }
  auto info = PinInfo(ctx);
  if (!info) return;
  if (info->soTriesLeft == 1) {
    if (initTokenWording)
      out.push_back(Error(text::kSoPinLastTry,
                          "Invalid SO PIN! Please check your input and try again.\r\nWARNING: This is your last "
                          "chance! R7K Token will be blocked if invalid SO PIN enter!",
                          3));
    else
      out.push_back(Error(text::kSoPinLastTry,
                          "Invalid SO PIN! Please check your input and try again.\r\nWARNING: This is your last "
                          "chance! Token will be blocked if invalid SO PIN enter!"));
  } else if (info->soTriesLeft == 0) {
    out.push_back(kSoBlocked);
  } else {
    out.push_back(kSoWrong);
  }
}

PageOutcome LoginAction(const ActionContext& ctx, std::u16string_view pin) {
  if (!ctx.p11 || pin.size() < kMinPinLength) return {};
  if (!IsPrintableAscii(pin)) return End(PageEnd::Stay, {kBadInput});
  PageOutcome out;
  CloseAll(ctx, out);
  SecretBytes bytes(pin);
  PinRoad road;
  road.user = CKU_USER;
  road.openFailed = Error(text::kSessionFailed, "Token has been removed");
  road.removed = road.openFailed;
  road.openFailedEnd = PageEnd::Stay;
  // The login session stays open, after a refused PIN for the next try.
  road.sessionEnd = SessionEnd::HeldAsLogin;
  road.alreadyLoggedInAccepted = true;
  road.finish = [](CK_RV, PageOutcome& o) { o.end = PageEnd::LoggedIn; };
  TakePinRoad(ctx, road, bytes, out);
  return out;
}

PageOutcome ChangeUserPinAction(const ActionContext& ctx, std::u16string_view oldPin, std::u16string_view newPin,
                                std::u16string_view confirm) {
  if (!ctx.p11) return {};
  if (auto refused = RefuseFields(newPin, confirm, kUserMismatch, {newPin, confirm, oldPin})) return *refused;
  PageOutcome out;
  CloseAll(ctx, out);
  SecretBytes oldBytes(oldPin), newBytes(newPin);
  PinRoad road;
  road.user = CKU_USER;
  road.openFailed = Error(text::kSessionFailed, "Establish session failed");
  road.openFailedEnd = PageEnd::Stay;
  road.sessionEnd = SessionEnd::Close;
  road.step = SetPinStep(ctx, oldBytes, newBytes);
  road.finish = [](CK_RV rv, PageOutcome& o) {
    if (rv == CKR_OK) {
      o.messages.push_back(Info(text::kUserPinChanged, "User PIN has been saved! "));
      o.end = PageEnd::Done;
    } else {
      o.messages.push_back(Error(text::kChangeUserPinFailed, "Change user PIN failed"));
      o.end = PageEnd::StayEnabled;
    }
  };
  TakePinRoad(ctx, road, oldBytes, out);
  return out;
}

PageOutcome ChangeSoPinAction(const ActionContext& ctx, std::u16string_view oldPin, std::u16string_view newPin,
                              std::u16string_view confirm) {
  const PageMessage failed = Error(text::kChangeSoPinFailed, "Change SO PIN failed");
  if (auto refused = RefuseFields(newPin, confirm, kSoMismatch, {newPin, confirm, oldPin})) return *refused;
  if (!ctx.p11) return End(PageEnd::Done, {failed});
  // No close-all: the slot's other sessions stay until the logout.
  PageOutcome out;
  SecretBytes oldBytes(oldPin), newBytes(newPin);
  PinRoad road;
  road.openFailed = failed;
  road.step = SetPinStep(ctx, oldBytes, newBytes);
  road.finish = [&failed](CK_RV rv, PageOutcome& o) {
    if (rv == CKR_PIN_INCORRECT) o.messages.push_back(kSoWrong);
    if (rv == CKR_PIN_LOCKED) o.messages.push_back(kSoBlocked);
    o.messages.push_back(rv == CKR_OK ? Info(text::kSoPinChanged, "Changed SO PIN sucessfully!") : failed);
    o.end = PageEnd::Done;
  };
  CK_SESSION_HANDLE h = TakePinRoad(ctx, road, oldBytes, out);
  if (h == 0) return out;
  // The logout logged the whole slot out: the manager's login session is of no use any more.
  if (ctx.loginSession != 0 && ctx.loginSession != h) ctx.p11->C_CloseSession(ctx.loginSession);
  out.login = LoginState{};
  return out;
}

PageOutcome InitTokenAction(const ActionContext& ctx, std::u16string_view soPin, std::u16string_view newPin,
                            std::u16string_view confirm, std::u16string_view name) {
  const PageMessage failed = Error(text::kInitTokenFailed, "Token initialization failed!");
  if (!ctx.p11) return {};
  if (auto refused = RefuseFields(newPin, confirm, kUserMismatch, {soPin, newPin, confirm, name})) return *refused;
  PageOutcome out;
  CloseAll(ctx, out);
  SecretBytes soBytes(soPin), newBytes(newPin), nameBytes(name);
  CK_RV rv = CTokenOps::InitToken(ctx.p11, ctx.slot, soBytes.data(), soBytes.size(), nameBytes.str());
  if (rv != CKR_OK && TokenRemoved(ctx, rv)) return End(PageEnd::Done, {kRemoved});
  if (rv != CKR_OK) {
    AppendSoPinFailure(ctx, rv, out.messages, true);
    out.end = PageEnd::Retry;
    return out;
  }
  out.tokenChanged = true;
  // The token is new: the SO logs in with the PIN it was initialised with and sets the user PIN.
  PinRoad road;
  road.openFailed = failed;
  road.refused = [&failed](CK_RV refusal, PageOutcome& o) {
    o.messages.push_back(refusal == CKR_PIN_INCORRECT ? kSoWrong : refusal == CKR_PIN_LOCKED ? kSoBlocked : failed);
  };
  road.step = InitPinStep(ctx, newBytes);
  road.finish = [&failed](CK_RV result, PageOutcome& o) {
    o.messages.push_back(result == CKR_OK ? Info(text::kTokenInitialized, "Initialize token successfully.") : failed);
    o.end = PageEnd::Done;
  };
  TakePinRoad(ctx, road, soBytes, out);
  return out;
}

PageOutcome UnblockPinAction(const ActionContext& ctx, std::u16string_view soPin, std::u16string_view newPin,
                             std::u16string_view confirm) {
  if (!ctx.p11) return {};
  if (auto refused = RefuseFields(newPin, confirm, kUserMismatch, {soPin, newPin, confirm})) return *refused;
  PageOutcome out;
  CloseAll(ctx, out);
  SecretBytes soBytes(soPin), newBytes(newPin);
  PinRoad road;
  road.openFailed = Error(text::kUnblockFailed, "Establish session failed");
  road.step = InitPinStep(ctx, newBytes);
  road.finish = [](CK_RV rv, PageOutcome& o) {
    if (rv == CKR_OK) {
      o.tokenChanged = true;
      o.messages.push_back(Info(text::kUserPinUnblocked, "Unblock User PIN successfully"));
      o.end = PageEnd::Done;
      return;
    }
    o.messages.push_back(rv == CKR_PIN_INCORRECT ? kSoWrong
                         : rv == CKR_PIN_LOCKED  ? kSoBlocked
                                                 : Error(text::kUnblockFailed, "Unblock User PIN failed"));
    o.end = PageEnd::RetrySoPin;
  };
  TakePinRoad(ctx, road, soBytes, out);
  return out;
}

PageOutcome ChangeTokenNameAction(const ActionContext& ctx, std::u16string_view name, bool cancelFocused) {
  if (!ctx.p11 || name.empty()) return {};
  if (!IsPrintableAscii(name)) return cancelFocused ? End(PageEnd::Cancel) : End(PageEnd::Stay, {kBadInput});
  const PageMessage failed = Error(text::kChangeNameFailed, "Change token failed");
  if (!ctx.aux || !ctx.aux->SetTokenLabel) return End(PageEnd::StayEnabled, {failed});
  SecretBytes bytes(name);  // narrowed; std::string keeps the terminating NUL
  CK_RV rv = ctx.aux->SetTokenLabel(ctx.slot, 1, nullptr, 0, bytes.str().c_str());
  if (rv != CKR_OK && TokenRemoved(ctx, rv)) return End(PageEnd::Done, {kRemoved});
  if (rv != CKR_OK) return End(PageEnd::StayEnabled, {failed});
  PageOutcome out = End(PageEnd::NameChanged, {Info(text::kTokenNameChanged, "Changed token name success!")});
  out.newLabel = bytes.str();
  out.tokenChanged = true;
  return out;
}

void ApplyToManager(const PageOutcome& outcome, CK_SLOT_ID slot) {
  if (outcome.login) {
    g_loggedIn = outcome.login->loggedIn;
    g_loginSession = outcome.login->session;
  }
  CSlotToken* token = CSlotTokenMap::Instance().Find(slot);
  if (!token) return;
  if (outcome.sessionsClosed) token->objectSession = 0;
  if (outcome.tokenChanged) token->RefreshTokenInfo();
}

}  // namespace r7k::manager
