/*
 * Asks the user for a PIN through a UI plugin and passes each entry to a PIN authority for login
 * or PIN change, one prompt at a time under the UI's prompt mutex. Run returns at once when the
 * user is already logged in; otherwise the plain road lets the dialog call back into OnEvent for
 * each entry. The secure road loops over PinAttempt requests, pausing between failures. Both roads
 * feed Check, which turns login facts into the verified result, an error code and sticky
 * removed/blocked flags that stop further attempts. PIN text exists as UTF-8 only inside
 * Utf8Secret and is wiped with the request records.
 */
#include "csp/pin_prompt.h"

#include <string.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/text.h"

namespace r7k {

namespace {

// UTF-8 text of a PIN, wiped when it goes.
class Utf8Secret {
 public:
  explicit Utf8Secret(const r7k_ui_secret& s) {
    // The conversion is clamped to R7K_UI_TEXT_CAP code units, whatever s.length claims.
    const size_t n = std::min<size_t>(s.length, R7K_UI_TEXT_CAP);
    m_text = platform::Utf8(std::u16string_view(reinterpret_cast<const char16_t*>(s.text), n));
  }
  ~Utf8Secret() {
    // Resizing to the capacity lets the wipe cover the whole buffer, not just the current length.
    m_text.resize(m_text.capacity());
    explicit_bzero(m_text.data(), m_text.size());
  }
  std::string_view View() const { return m_text; }

 private:
  std::string m_text;
};

void WipeSecret(r7k_ui_secret& s) { explicit_bzero(&s, sizeof s); }

}  // namespace

CPinPrompt::CPinPrompt(IPinAuthority& authority, CUiPlugin& ui, PinPromptOptions options)
    : m_authority(authority), m_ui(ui), m_options(std::move(options)) {
  // An empty sleeper is replaced with a real sleep; RunSecure calls it between failed attempts.
  if (!m_options.sleeper)
    m_options.sleeper = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

PinPromptResult CPinPrompt::Run() {
  std::lock_guard<std::recursive_mutex> prompt(m_ui.PromptMutex());
  // Another thread's prompt may have logged the user in while this one waited.
  if (m_authority.UserLoggedIn()) return {R7K_UI_OK, true, 0};
  return m_options.road.secure ? RunSecure() : RunPlain();
}

bool CPinPrompt::Check(const PinLoginFacts& facts, const LoginFailure** failure) {
  *failure = nullptr;
  switch (facts.kind) {
    // No error code is set here, so m_error keeps its earlier value.
    case PinLoginFacts::kNoSlot: return false;
    case PinLoginFacts::kSoLoggedIn: m_error = capi::SCARD_W_SECURITY_VIOLATION; return false;
    case PinLoginFacts::kAnswered: break;
  }
  if (facts.rv == CKR_OK) {
    // A successful login followed by a failed token check still counts as a failure, with
    // NTE_FAIL.
    if (facts.tokenCheckFailed) {
      m_error = capi::NTE_FAIL;
      return false;
    }
    return true;
  }
  m_failure = ClassifyLoginFailure(facts.rv, facts.triesLeft, facts.pinInfoRemoved, facts.hasDevice);
  m_triesLeft = facts.triesLeft;
  m_error = m_failure.error;
  // Once set, removed and blocked stay set for this prompt and end RunSecure's loop.
  m_removed = m_removed || m_failure.removed;
  m_blocked = m_blocked || m_failure.blocked;
  if (m_failure.slotEvent) m_authority.RaiseSlotEvent(m_failure.slotEvent);
  *failure = &m_failure;
  return false;
}

void CPinPrompt::OnEvent(const r7k_ui_event& event, r7k_ui_verdict& verdict) {
  PinLoginFacts facts;
  if (event.kind == R7K_UI_EVENT_CHANGE) {
    const Utf8Secret oldPin(event.pin), newPin(event.new_pin);
    facts = m_authority.ChangePin(oldPin.View(), newPin.View());
  } else {
    const Utf8Secret pin(event.pin);
    facts = m_authority.Login(pin.View());
  }
  const LoginFailure* failure = nullptr;
  const bool verified = Check(facts, &failure);
  verdict = MakeVerdict(event.kind, verified, failure, m_triesLeft);
}

PinPromptResult CPinPrompt::RunPlain() {
  // Without a slot the answer is a cancel carrying the current m_error.
  if (!m_authority.SlotExists()) return {R7K_UI_CANCEL, false, m_error};
  uint32_t minLen = 0, maxLen = 0;
  m_authority.TokenBounds(minLen, maxLen);
  const r7k_ui_pin_prompt prompt{sizeof(r7k_ui_pin_prompt),
                                 R7K_UI_ROAD_PLAIN,
                                 minLen,
                                 maxLen,
                                 m_options.road.softKeyboard ? 1u : 0u,
                                 m_options.road.keyboardAllowed ? 1u : 0u,
                                 m_options.langId};
  bool verified = false;
  struct Context {
    CPinPrompt* self;
    bool* verified;
  } context{this, &verified};
  const int result = m_ui.VerifyPin(
      prompt,
      [](void* c, const r7k_ui_event* event, r7k_ui_verdict* verdict) {
        auto* ctx = static_cast<Context*>(c);
        ctx->self->OnEvent(*event, *verdict);
        *ctx->verified = verdict->verified != 0;
      },
      &context);
  // A dialog that ended itself on a removed token or a blocked PIN was not cancelled by the user:
  // the caller answers the failure's own code.
  if (result != R7K_UI_OK && !m_removed && !m_blocked) return {R7K_UI_CANCEL, false, m_error};
  return {R7K_UI_OK, verified, verified ? 0 : m_error};
}

PinPromptResult CPinPrompt::RunSecure() {
  // Each prompt has its own request record, wiped on every way out.
  struct Request {
    r7k_ui_attempt attempt{};
    ~Request() { explicit_bzero(&attempt, sizeof attempt); }
  } request;
  int result = R7K_UI_CANCEL;
  bool verified = false;
  while (!verified && !m_removed && !m_blocked) {
    WipeSecret(request.attempt.pin);
    WipeSecret(request.attempt.new_pin);
    uint32_t minLen = 8, maxLen = 12;
    if (!m_authority.TokenBounds(minLen, maxLen)) {
      // The slot is gone or its token not read: removed, at once and without a login.
      const LoginFailure removed = ClassifyLoginFailure(CKR_DEVICE_REMOVED, 0, false, false);
      m_removed = true;
      m_error = removed.error;
      m_ui.MessageBox(LoginFailureText(removed, 0), LoginFailureCaption(), kLoginFailureStyle);
      // Reported as OK, so the caller gets verified false with the removal's error rather than a
      // cancel.
      result = R7K_UI_OK;
      break;
    }
    request.attempt.size = sizeof(r7k_ui_attempt);
    request.attempt.prompt = {sizeof(r7k_ui_pin_prompt),
                              R7K_UI_ROAD_SECURE,
                              minLen,
                              maxLen,
                              m_options.road.softKeyboard ? 1u : 0u,
                              m_options.road.keyboardAllowed ? 1u : 0u,
                              m_options.langId};
    // The UI sets `change` when the entry is a PIN change instead of a login.
    request.attempt.change = 0;
    result = m_ui.PinAttempt(request.attempt);
    // A cancel or any other non-OK result ends the loop and is returned as the result.
    if (result != R7K_UI_OK) break;
    PinLoginFacts facts;
    if (request.attempt.change) {
      const Utf8Secret oldPin(request.attempt.pin), newPin(request.attempt.new_pin);
      facts = m_authority.ChangePin(oldPin.View(), newPin.View());
    } else {
      const Utf8Secret pin(request.attempt.pin);
      facts = m_authority.Login(pin.View());
    }
    WipeSecret(request.attempt.pin);
    WipeSecret(request.attempt.new_pin);
    const LoginFailure* failure = nullptr;
    verified = Check(facts, &failure);
    // The message comes after the backdrop is gone.
    if (failure && failure->messageId)
      m_ui.MessageBox(LoginFailureText(*failure, m_triesLeft), LoginFailureCaption(), kLoginFailureStyle);
    if (verified) return {R7K_UI_OK, true, 0};
    if (m_removed || m_blocked) break;
    // An 800 ms pause follows each failed attempt that leaves the token present and unblocked.
    m_options.sleeper(800);
  }
  return {result, verified, verified ? 0 : m_error};
}

}  // namespace r7k
