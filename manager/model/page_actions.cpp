#include "manager/model/page_actions.h"

#include "manager/model/slot_token.h"
#include "manager/model/token_ops.h"

namespace r7k::manager {
namespace {

constexpr CK_FLAGS kSessionFlags = CKF_SERIAL_SESSION | CKF_RW_SESSION;

PageMessage Error(int id, std::string_view fallback, int variant = 0) {
  return {MessageKind::Error, id, fallback, variant};
}
PageMessage Info(int id, std::string_view fallback) { return {MessageKind::Information, id, fallback, 0}; }

const PageMessage kBadInput = Error(9106, "Invalid keyboard input! Only english character is allow.");
const PageMessage kUserMismatch =
    Error(5036, "New and Confirm New User PIN do not Match. Please check your input and try again!");
const PageMessage kSoMismatch =
    Error(8036, "New and Confirm New SO PIN do not Match. Please check your input and try again!");
const PageMessage kUserBlocked = Error(5023, "Your User PIN has been blocked! Please contact Technical Support.");
const PageMessage kSoBlocked = Error(8016, "Your SO PIN has been blocked! Please contact token vendor!");
const PageMessage kSoWrong = Error(8017, "Invalid SO PIN! Please check your input and try again!");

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

// The page's own session: logout, then close.
void LogoutAndClose(const ActionContext& ctx, CK_SESSION_HANDLE h) {
  ctx.p11->C_Logout(h);
  ctx.p11->C_CloseSession(h);
}

}  // namespace

void AppendUserPinFailure(const ActionContext& ctx, CK_RV rv, std::vector<PageMessage>& out) {
  if (rv == CKR_PIN_LOCKED) {
    out.push_back(kUserBlocked);
    return;
  }
  auto info = PinInfo(ctx);
  if (!info) return;
  if (info->userTriesLeft == 1)
    out.push_back(Error(5034,
                        "Invalid User PIN! Please check your input and try again.\r\nWARNING: This is your last "
                        "chance! Token will be blocked if invalid User PIN enter!",
                        1));
  else if (info->userTriesLeft == 0)
    out.push_back(kUserBlocked);
  else
    out.push_back(Error(5035, "Invalid User PIN!Please check your input and try again."));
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
      out.push_back(Error(8034,
                          "Invalid SO PIN! Please check your input and try again.\r\nWARNING: This is your last "
                          "chance! R7K Token will be blocked if invalid SO PIN enter!",
                          3));
    else
      out.push_back(Error(8034,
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
  CK_SESSION_HANDLE h = 0;
  if (ctx.p11->C_OpenSession(ctx.slot, kSessionFlags, nullptr, nullptr, &h) != CKR_OK) {
    out.end = PageEnd::Stay;
    out.messages.push_back(Error(5038, "Token has been removed"));
    return out;
  }
  ctx.p11->C_Logout(h);
  SecretBytes bytes(pin);
  CK_RV rv = CTokenOps::Login(ctx.p11, h, CKU_USER, bytes.data(), bytes.size());
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
    out.end = PageEnd::LoggedIn;
    out.login = LoginState{true, h};
    return out;
  }
  // The login session stays open for the next try.
  out.login = LoginState{false, h};
  AppendUserPinFailure(ctx, rv, out.messages);
  out.end = PageEnd::Retry;
  return out;
}

PageOutcome ChangeUserPinAction(const ActionContext& ctx, std::u16string_view oldPin, std::u16string_view newPin,
                                std::u16string_view confirm) {
  if (!ctx.p11) return {};
  if (newPin != confirm) return End(PageEnd::Stay, {kUserMismatch});
  if (!AllPrintable({newPin, confirm, oldPin})) return End(PageEnd::Stay, {kBadInput});
  PageOutcome out;
  CloseAll(ctx, out);
  CK_SESSION_HANDLE h = 0;
  if (ctx.p11->C_OpenSession(ctx.slot, kSessionFlags, nullptr, nullptr, &h) != CKR_OK) {
    out.end = PageEnd::Stay;
    out.messages.push_back(Error(5038, "Establish session failed"));
    return out;
  }
  ctx.p11->C_Logout(h);
  SecretBytes oldBytes(oldPin), newBytes(newPin);
  CK_RV rv = CTokenOps::Login(ctx.p11, h, CKU_USER, oldBytes.data(), oldBytes.size());
  if (rv != CKR_OK) {
    AppendUserPinFailure(ctx, rv, out.messages);
    ctx.p11->C_CloseSession(h);
    out.end = PageEnd::Retry;
    return out;
  }
  rv = CTokenOps::SetPin(ctx.p11, h, oldBytes.data(), oldBytes.size(), newBytes.data(), newBytes.size());
  ctx.p11->C_CloseSession(h);
  if (rv != CKR_OK) {
    out.messages.push_back(Error(1523, "Change user PIN failed"));
    out.end = PageEnd::StayEnabled;
    return out;
  }
  out.messages.push_back(Info(1522, "User PIN has been saved! "));
  out.end = PageEnd::Done;
  return out;
}

PageOutcome ChangeSoPinAction(const ActionContext& ctx, std::u16string_view oldPin, std::u16string_view newPin,
                              std::u16string_view confirm) {
  const PageMessage failed = Error(1623, "Change SO PIN failed");
  if (newPin != confirm) return End(PageEnd::Stay, {kSoMismatch});
  if (!AllPrintable({newPin, confirm, oldPin})) return End(PageEnd::Stay, {kBadInput});
  if (!ctx.p11) return End(PageEnd::Done, {failed});
  CK_SESSION_HANDLE h = 0;
  if (ctx.p11->C_OpenSession(ctx.slot, kSessionFlags, nullptr, nullptr, &h) != CKR_OK)
    return End(PageEnd::Done, {failed});
  PageOutcome out;
  ctx.p11->C_Logout(h);
  SecretBytes oldBytes(oldPin), newBytes(newPin);
  CK_RV rv = CTokenOps::Login(ctx.p11, h, CKU_SO, oldBytes.data(), oldBytes.size());
  if (rv != CKR_OK) {
    AppendSoPinFailure(ctx, rv, out.messages);
    LogoutAndClose(ctx, h);
    out.end = PageEnd::Retry;
  } else {
    rv = CTokenOps::SetPin(ctx.p11, h, oldBytes.data(), oldBytes.size(), newBytes.data(), newBytes.size());
    LogoutAndClose(ctx, h);
    if (rv != CKR_OK) {
      if (rv == CKR_PIN_INCORRECT) out.messages.push_back(kSoWrong);
      if (rv == CKR_PIN_LOCKED) out.messages.push_back(kSoBlocked);
      out.messages.push_back(failed);
    } else {
      out.messages.push_back(Info(1622, "Changed SO PIN sucessfully!"));
    }
    out.end = PageEnd::Done;
  }
  // The logout logged the whole slot out: the manager's login session is of no use any more.
  if (ctx.loginSession != 0 && ctx.loginSession != h) ctx.p11->C_CloseSession(ctx.loginSession);
  out.login = LoginState{};
  return out;
}

PageOutcome InitTokenAction(const ActionContext& ctx, std::u16string_view soPin, std::u16string_view newPin,
                            std::u16string_view confirm, std::u16string_view name) {
  const PageMessage failed = Error(1409, "Token initialization failed!");
  if (!ctx.p11) return {};
  if (newPin != confirm) return End(PageEnd::Stay, {kUserMismatch});
  if (!AllPrintable({soPin, newPin, confirm, name})) return End(PageEnd::Stay, {kBadInput});
  PageOutcome out;
  CloseAll(ctx, out);
  SecretBytes soBytes(soPin), newBytes(newPin), nameBytes(name);
  CK_RV rv = CTokenOps::InitToken(ctx.p11, ctx.slot, soBytes.data(), soBytes.size(), nameBytes.str());
  if (rv != CKR_OK) {
    AppendSoPinFailure(ctx, rv, out.messages, true);
    out.end = PageEnd::Retry;
    return out;
  }
  out.tokenChanged = true;
  CK_SESSION_HANDLE h = 0;
  if (ctx.p11->C_OpenSession(ctx.slot, kSessionFlags, nullptr, nullptr, &h) != CKR_OK) {
    out.messages.push_back(failed);
    out.end = PageEnd::Done;
    return out;
  }
  ctx.p11->C_Logout(h);
  rv = CTokenOps::Login(ctx.p11, h, CKU_SO, soBytes.data(), soBytes.size());
  if (rv != CKR_OK) {
    out.messages.push_back(rv == CKR_PIN_INCORRECT ? kSoWrong : rv == CKR_PIN_LOCKED ? kSoBlocked : failed);
    LogoutAndClose(ctx, h);
    out.end = PageEnd::Retry;
    return out;
  }
  rv = CTokenOps::InitPin(ctx.p11, h, newBytes.data(), newBytes.size());
  LogoutAndClose(ctx, h);
  out.messages.push_back(rv == CKR_OK ? Info(1410, "Initialize token successfully.") : failed);
  out.end = PageEnd::Done;
  return out;
}

PageOutcome UnblockPinAction(const ActionContext& ctx, std::u16string_view soPin, std::u16string_view newPin,
                             std::u16string_view confirm) {
  if (!ctx.p11) return {};
  if (newPin != confirm) return End(PageEnd::Stay, {kUserMismatch});
  if (!AllPrintable({soPin, newPin, confirm})) return End(PageEnd::Stay, {kBadInput});
  PageOutcome out;
  CloseAll(ctx, out);
  CK_SESSION_HANDLE h = 0;
  if (ctx.p11->C_OpenSession(ctx.slot, kSessionFlags, nullptr, nullptr, &h) != CKR_OK) {
    out.messages.push_back(Error(1723, "Establish session failed"));
    out.end = PageEnd::Done;
    return out;
  }
  ctx.p11->C_Logout(h);
  SecretBytes soBytes(soPin), newBytes(newPin);
  CK_RV rv = CTokenOps::Login(ctx.p11, h, CKU_SO, soBytes.data(), soBytes.size());
  if (rv != CKR_OK) {
    AppendSoPinFailure(ctx, rv, out.messages);
    LogoutAndClose(ctx, h);
    out.end = PageEnd::Retry;
    return out;
  }
  rv = CTokenOps::InitPin(ctx.p11, h, newBytes.data(), newBytes.size());
  LogoutAndClose(ctx, h);
  if (rv != CKR_OK) {
    out.messages.push_back(rv == CKR_PIN_INCORRECT ? kSoWrong
                           : rv == CKR_PIN_LOCKED  ? kSoBlocked
                                                   : Error(1723, "Unblock User PIN failed"));
    out.end = PageEnd::RetrySoPin;
    return out;
  }
  out.tokenChanged = true;
  out.messages.push_back(Info(1722, "Unblock User PIN successfully"));
  out.end = PageEnd::Done;
  return out;
}

PageOutcome ChangeTokenNameAction(const ActionContext& ctx, std::u16string_view name, bool cancelFocused) {
  if (!ctx.p11 || name.empty()) return {};
  if (!IsPrintableAscii(name)) return cancelFocused ? End(PageEnd::Cancel) : End(PageEnd::Stay, {kBadInput});
  const PageMessage failed = Error(1823, "Change token failed");
  if (!ctx.aux || !ctx.aux->SetTokenLabel) return End(PageEnd::StayEnabled, {failed});
  SecretBytes bytes(name);  // narrowed; std::string keeps the terminating NUL
  CK_RV rv = ctx.aux->SetTokenLabel(ctx.slot, 1, nullptr, 0, bytes.str().c_str());
  if (rv != CKR_OK) return End(PageEnd::StayEnabled, {failed});
  PageOutcome out = End(PageEnd::NameChanged, {Info(1822, "Changed token name success!")});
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
