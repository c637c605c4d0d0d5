// A PKCS#11 client process for the multi-process tests: loads the built module (platform::Module) and
// runs one command per stdin line, printing one line per result:
//   init                 -> "init rv=0x..."
//   finalize             -> "finalize rv=0x..."
//   slots [present]      -> "slots rv=0x... ID ID ..."
//   info ID              -> "info rv=0x... flags=0x... desc=READER"
//   wait                 -> "event rv=0x... slot=ID"   (blocking, on this thread)
//   waitnb               -> "event rv=0x... slot=ID"   (CKF_DONT_BLOCK)
//   waitbg N             -> "started N", then "bgevent rv=0x... slot=ID" from each of N threads
//   open ID [rw]         -> "open rv=0x... session=H"
//   login H user|so PIN  -> "login rv=0x..."
//   logout H             -> "logout rv=0x..."
//   state H              -> "state rv=0x... state=N"
//   setpin H OLD NEW     -> "setpin rv=0x..."
//   find H               -> "find rv=0x... count=N" (every object the session sees)
//   close H              -> "close rv=0x..."
//   tokeninfo ID         -> "tokeninfo rv=0x... label=LABEL"
//   auxinit ID LABEL SO USER -> "auxinit rv=0x..."  (the vendor token initialisation)
//   auxpin ID            -> "auxpin rv=0x... so=MAX/LEFT user=MAX/LEFT flags=0x..."
//   auxlabel ID TEXT     -> "auxlabel rv=0x..."
//   auxevent             -> "auxevent rv=0x... slot=ID code=N value=N" (detailed, not blocking)
//   auxlock ID / auxunlock ID -> "auxlock rv=0x..." / "auxunlock rv=0x..."
//   auxapdu ID HEX       -> "auxapdu rv=0x... reply=HEX"
//   auxidle ID MS        -> "auxidle rv=0x..."            (sets the idle time-out)
//   auxidleget ID        -> "auxidleget rv=0x... ms=N"
//   auxidlestate ID      -> "auxidlestate rv=0x... state=N" (0 running, 1 passed, 2 no timer)
//   auxdevinfo ID MODE   -> "auxdevinfo rv=0x... state=N serial=HEX store=0x..." (the device record)
//   auxwrite ID HEX      -> "auxwrite rv=0x..."           (erases the token with that data)
//   tokenflags ID        -> "tokenflags rv=0x... flags=0x..." (CK_TOKEN_INFO's flags)
//   initpin H PIN        -> "initpin rv=0x..."
//   genkey H IDHEX       -> "genkey rv=0x... public=O private=O" (RSA-2048 token key pair with that CKA_ID)
//   genpair H NAME exchange|signature -> "genpair rv=0x... public=O private=O" (RSA-1024 pair in container NAME)
//   findkey H public|private IDHEX -> "findkey rv=0x... handle=O" (0 when there is none)
//   pubkey H O           -> "pubkey rv=0x... n=HEX e=HEX"
//   signinit H O         -> "signinit rv=0x..."  (CKM_SHA256_RSA_PKCS)
//   sign H TEXT          -> "sign rv=0x... sig=HEX" (length query, then the signature of TEXT)
//   signmany H O N TAG   -> "signmany rv=0x... count=C sigs=HEX,HEX,..." (C_SignInit and C_Sign of
//                           "TAG-0" .. "TAG-(N-1)", stopping at the first error; C signatures made)
//   destroy H O          -> "destroy rv=0x..."
//   mkdata H LABEL       -> "mkdata rv=0x... handle=O" (a public token data object with that label)
//   labels H             -> "labels rv=0x... LABEL,LABEL,..." (the labels of the data objects, sorted)
//   inittoken ID SOPIN LABEL -> "inittoken rv=0x..."  (C_InitToken)
//   setattr H O label|app TEXT -> "setattr rv=0x..."  (C_SetAttributeValue of CKA_LABEL or CKA_APPLICATION)
//   attrs H O            -> "attrs rv=0x... label=TEXT app=TEXT"
//   churn ID MS THREADS PIN -> "churn rounds=N errors=CALL:RV:COUNT,..." (THREADS threads for MS ms, each
//                           round: open a session, log in, token information, find the private keys,
//                           sign with the first, create and destroy a token data object, close;
//                           a failed step ends its round; every failure counted by its code)
//   exit                 -> "bye"
// Prints "ready" once the module is loaded. Module path: first argument.
#include <p11-kit/pkcs11.h>

#include "peer_verbs.h"
#include "pkcs11/aux_interface.h"
#include "platform/module.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex g_out;
CK_FUNCTION_LIST_PTR g_p11 = nullptr;
r7k::AuxFunctionList* g_aux = nullptr;

std::string HexBytes(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}

void Say(const std::string& line) {
  std::lock_guard<std::mutex> guard(g_out);
  std::cout << line << std::endl;
}

std::string Hex(CK_RV rv) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(rv));
  return buf;
}

std::string Trim(const unsigned char* text, size_t n) {
  std::string s(reinterpret_cast<const char*>(text), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

CK_RV SignText(CK_SESSION_HANDLE h, const std::string& text, std::vector<uint8_t>& sig) {
  CK_ULONG length = 0;
  auto* data = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(text.data()));
  CK_RV rv = g_p11->C_Sign(h, data, text.size(), nullptr, &length);
  if (rv != CKR_OK) return rv;
  sig.assign(length, 0);
  rv = g_p11->C_Sign(h, data, text.size(), sig.data(), &length);
  sig.resize(rv == CKR_OK ? length : 0);
  return rv;
}

CK_RV SignInit(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) {
  CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
  return g_p11->C_SignInit(h, &mech, key);
}

// One thread's rounds of token operations until the deadline; failures counted by code.
void Churn(CK_SLOT_ID slot, std::chrono::steady_clock::time_point deadline, const std::string& pin,
           std::map<std::string, int>& errors, int& rounds) {
  auto ok = [&](const char* call, CK_RV rv) {
    if (rv != CKR_OK) ++errors[std::string(call) + ":" + Hex(rv)];
    return rv == CKR_OK;
  };
  while (std::chrono::steady_clock::now() < deadline) {
    ++rounds;
    CK_SESSION_HANDLE h = 0;
    if (!ok("C_OpenSession", g_p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    [&] {
      const CK_RV login =
          g_p11->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
      if (login != CKR_USER_ALREADY_LOGGED_IN && !ok("C_Login", login)) return;
      CK_TOKEN_INFO info;
      if (!ok("C_GetTokenInfo", g_p11->C_GetTokenInfo(slot, &info))) return;
      CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
      CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}};
      if (!ok("C_FindObjectsInit", g_p11->C_FindObjectsInit(h, find, 1))) return;
      CK_OBJECT_HANDLE keys[4];
      CK_ULONG found = 0;
      const CK_RV listed = g_p11->C_FindObjects(h, keys, 4, &found);
      if (!ok("C_FindObjectsFinal", g_p11->C_FindObjectsFinal(h)) || !ok("C_FindObjects", listed)) return;
      if (found > 0) {
        std::vector<uint8_t> sig;
        if (!ok("C_SignInit", SignInit(h, keys[0])) || !ok("C_Sign", SignText(h, "churn", sig))) return;
      }
      CK_OBJECT_CLASS data = CKO_DATA;
      CK_BBOOL yes = CK_TRUE;
      // This thread's objects left by rounds that a removal cut between the create and the destroy
      // go first, so that they never fill the token.
      std::string label = "churn " + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
      CK_ATTRIBUTE mine[] = {{CKA_CLASS, &data, sizeof data}, {CKA_LABEL, label.data(), label.size()}};
      if (!ok("C_FindObjectsInit", g_p11->C_FindObjectsInit(h, mine, 2))) return;
      CK_OBJECT_HANDLE left[8];
      CK_ULONG leftCount = 0;
      const CK_RV leftListed = g_p11->C_FindObjects(h, left, 8, &leftCount);
      if (!ok("C_FindObjectsFinal", g_p11->C_FindObjectsFinal(h)) || !ok("C_FindObjects", leftListed)) return;
      for (CK_ULONG i = 0; i < leftCount; ++i) {
        if (!ok("C_DestroyObject", g_p11->C_DestroyObject(h, left[i]))) return;
      }
      char value[64] = "churn";
      CK_ATTRIBUTE object[] = {{CKA_CLASS, &data, sizeof data},
                               {CKA_TOKEN, &yes, 1},
                               {CKA_LABEL, label.data(), label.size()},
                               {CKA_VALUE, value, sizeof value}};
      CK_OBJECT_HANDLE made = 0;
      if (!ok("C_CreateObject", g_p11->C_CreateObject(h, object, 4, &made))) return;
      ok("C_DestroyObject", g_p11->C_DestroyObject(h, made));
    }();
    const CK_RV closed = g_p11->C_CloseSession(h);
    if (closed != CKR_SESSION_HANDLE_INVALID) ok("C_CloseSession", closed);  // the removal closed it already
  }
}

std::string Wait(CK_FLAGS flags) {
  CK_SLOT_ID slot = 0;
  CK_RV rv = g_p11->C_WaitForSlotEvent(flags, &slot, nullptr);
  return "rv=" + Hex(rv) + " slot=" + std::to_string(rv == CKR_OK ? slot : 0);
}

std::vector<std::thread> g_waiters;

// Each verb's handler gets the first argument (a slot or session number for most) and the rest of the line.
using ArgHandler = void (*)(const std::string& arg, std::istringstream& in);

CK_UTF8CHAR_PTR Utf8(std::string& text) { return reinterpret_cast<CK_UTF8CHAR*>(text.data()); }

void Init(const std::string&, std::istringstream&) { Say("init rv=" + Hex(g_p11->C_Initialize(nullptr))); }

void Finalize(const std::string&, std::istringstream&) { Say("finalize rv=" + Hex(g_p11->C_Finalize(nullptr))); }

void Slots(const std::string& arg, std::istringstream&) {
  CK_SLOT_ID ids[64];
  CK_ULONG count = 64;
  CK_RV rv = g_p11->C_GetSlotList(arg == "present" ? CK_TRUE : CK_FALSE, ids, &count);
  std::string out = "slots rv=" + Hex(rv);
  if (rv == CKR_OK)
    for (CK_ULONG i = 0; i < count; ++i) out += " " + std::to_string(ids[i]);
  Say(out);
}

void Info(const std::string& arg, std::istringstream&) {
  CK_SLOT_INFO info{};
  CK_RV rv = g_p11->C_GetSlotInfo(std::stoul(arg.empty() ? "0" : arg), &info);
  Say("info rv=" + Hex(rv) + " flags=" + Hex(info.flags) +
      " desc=" + Trim(info.slotDescription, sizeof info.slotDescription));
}

void WaitBlocking(const std::string&, std::istringstream&) { Say("event " + Wait(0)); }

void WaitNonBlocking(const std::string&, std::istringstream&) { Say("event " + Wait(CKF_DONT_BLOCK)); }

void WaitBackground(const std::string& arg, std::istringstream&) {
  const int n = arg.empty() ? 1 : std::stoi(arg);
  for (int i = 0; i < n; ++i) g_waiters.emplace_back([] { Say("bgevent " + Wait(0)); });
  Say("started " + std::to_string(n));
}

void Open(const std::string& arg, std::istringstream& in) {
  std::string mode;
  in >> mode;
  CK_SESSION_HANDLE h = 0;
  const CK_FLAGS flags = CKF_SERIAL_SESSION | (mode == "rw" ? CKF_RW_SESSION : 0);
  const CK_RV rv = g_p11->C_OpenSession(std::stoul(arg.empty() ? "0" : arg), flags, nullptr, nullptr, &h);
  Say("open rv=" + Hex(rv) + " session=" + std::to_string(h));
}

void Login(const std::string& arg, std::istringstream& in) {
  std::string who, pin;
  in >> who >> pin;
  const CK_RV rv = g_p11->C_Login(std::stoul(arg), who == "so" ? CKU_SO : CKU_USER, Utf8(pin), pin.size());
  Say("login rv=" + Hex(rv));
}

void Logout(const std::string& arg, std::istringstream&) { Say("logout rv=" + Hex(g_p11->C_Logout(std::stoul(arg)))); }

void State(const std::string& arg, std::istringstream&) {
  CK_SESSION_INFO info{};
  const CK_RV rv = g_p11->C_GetSessionInfo(std::stoul(arg), &info);
  Say("state rv=" + Hex(rv) + " state=" + std::to_string(info.state));
}

void SetPin(const std::string& arg, std::istringstream& in) {
  std::string oldPin, newPin;
  in >> oldPin >> newPin;
  const CK_RV rv = g_p11->C_SetPIN(std::stoul(arg), Utf8(oldPin), oldPin.size(), Utf8(newPin), newPin.size());
  Say("setpin rv=" + Hex(rv));
}

void Find(const std::string& arg, std::istringstream&) {
  const CK_SESSION_HANDLE h = std::stoul(arg);
  CK_RV rv = g_p11->C_FindObjectsInit(h, nullptr, 0);
  CK_ULONG total = 0;
  while (rv == CKR_OK) {
    CK_OBJECT_HANDLE found[16];
    CK_ULONG n = 0;
    rv = g_p11->C_FindObjects(h, found, 16, &n);
    if (rv != CKR_OK || n == 0) break;
    total += n;
  }
  g_p11->C_FindObjectsFinal(h);
  Say("find rv=" + Hex(rv) + " count=" + std::to_string(total));
}

void Close(const std::string& arg, std::istringstream&) {
  Say("close rv=" + Hex(g_p11->C_CloseSession(std::stoul(arg))));
}

void TokenInfo(const std::string& arg, std::istringstream&) {
  CK_TOKEN_INFO info{};
  const CK_RV rv = g_p11->C_GetTokenInfo(std::stoul(arg), &info);
  Say("tokeninfo rv=" + Hex(rv) + " label=" + Trim(info.label, sizeof info.label));
}

void AuxInit(const std::string& arg, std::istringstream& in) {
  r7k::TokenInitRecord record;
  in >> record.label >> record.soPin >> record.userPin;
  std::vector<uint8_t> bytes(r7k::kInitRecordSize);
  r7k::PackInitRecord(record, bytes.data());
  Say("auxinit rv=" + Hex(g_aux->InitTokenEx(std::stoul(arg), bytes.data(), bytes.size())));
}

void InitToken(const std::string& arg, std::istringstream& in) {
  std::string soPin, label;
  in >> soPin >> label;
  CK_UTF8CHAR padded[32];
  std::memset(padded, ' ', sizeof padded);
  std::memcpy(padded, label.data(), std::min(label.size(), sizeof padded));
  Say("inittoken rv=" + Hex(g_p11->C_InitToken(std::stoul(arg), reinterpret_cast<CK_UTF8CHAR_PTR>(soPin.data()),
                                               soPin.size(), padded)));
}

void AuxPin(const std::string& arg, std::istringstream&) {
  r7k::AuxPinInfo info{};
  const CK_RV rv = g_aux->GetPinInfo(std::stoul(arg), &info);
  Say("auxpin rv=" + Hex(rv) + " so=" + std::to_string(info.soMaxTries) + "/" + std::to_string(info.soTriesLeft) +
      " user=" + std::to_string(info.userMaxTries) + "/" + std::to_string(info.userTriesLeft) +
      " flags=" + Hex(info.tokenFlags));
}

void AuxLabel(const std::string& arg, std::istringstream& in) {
  std::string text;
  std::getline(in >> std::ws, text);
  Say("auxlabel rv=" + Hex(g_aux->SetTokenLabel(std::stoul(arg), 1, nullptr, 0, text.c_str())));
}

void AuxEvent(const std::string&, std::istringstream&) {
  CK_SLOT_ID slot = 0;
  CK_ULONG code = 0, value = 0;
  const CK_RV rv = g_aux->WaitForSlotEventEx(CKF_DONT_BLOCK, &slot, &code, &value, nullptr);
  Say("auxevent rv=" + Hex(rv) + " slot=" + std::to_string(slot) + " code=" + std::to_string(code) +
      " value=" + std::to_string(value));
}

void AuxLock(const std::string& arg, std::istringstream&) {
  Say("auxlock rv=" + Hex(g_aux->LockToken(std::stoul(arg))));
}

void AuxUnlock(const std::string& arg, std::istringstream&) {
  Say("auxunlock rv=" + Hex(g_aux->UnlockToken(std::stoul(arg))));
}

void AuxApdu(const std::string& arg, std::istringstream& in) {
  std::string hex;
  in >> hex;
  std::vector<uint8_t> command = FromHex(hex);
  uint8_t reply[512];
  CK_ULONG length = sizeof reply;
  const CK_RV rv = g_aux->TransmitApdu(std::stoul(arg), command.data(), command.size(), reply, &length, 0, nullptr, 0);
  Say("auxapdu rv=" + Hex(rv) + " reply=" + HexBytes(reply, rv == CKR_OK ? length : 0));
}

void AuxIdle(const std::string& arg, std::istringstream& in) {
  std::string ms;
  in >> ms;
  Say("auxidle rv=" + Hex(g_aux->SetIdleTimeout(std::stoul(arg), std::stoul(ms))));
}

void AuxIdleGet(const std::string& arg, std::istringstream&) {
  CK_ULONG ms = 0;
  const CK_RV rv = g_aux->GetIdleTimeout(std::stoul(arg), &ms);
  Say("auxidleget rv=" + Hex(rv) + " ms=" + std::to_string(ms));
}

void AuxIdleState(const std::string& arg, std::istringstream&) {
  uint8_t state[4] = {};
  CK_ULONG length = sizeof state;
  const CK_RV rv = g_aux->GetIdleState(std::stoul(arg), 1, state, &length);
  uint32_t value = 0;
  std::memcpy(&value, state, sizeof value);
  Say("auxidlestate rv=" + Hex(rv) + " state=" + std::to_string(value));
}

void AuxDevInfo(const std::string& arg, std::istringstream& in) {
  std::string mode;
  in >> mode;
  uint8_t record[r7k::kAuxDeviceInfoSize] = {};
  record[0] = 1;
  record[1] = static_cast<uint8_t>(std::stoul(mode.empty() ? "0" : mode));
  const CK_RV rv = g_aux->GetDeviceInfo(std::stoul(arg), record);
  uint32_t store = 0;
  std::memcpy(&store, record + 72, sizeof store);
  Say("auxdevinfo rv=" + Hex(rv) + " state=" + std::to_string(record[2]) + " serial=" + HexBytes(record + 48, 8) +
      " store=" + Hex(store));
}

void AuxWrite(const std::string& arg, std::istringstream& in) {
  std::string hex;
  in >> hex;
  std::vector<uint8_t> data = FromHex(hex);
  Say("auxwrite rv=" + Hex(g_aux->WriteDeviceData(std::stoul(arg), data.data(), data.size())));
}

void TokenFlags(const std::string& arg, std::istringstream&) {
  CK_TOKEN_INFO info{};
  const CK_RV rv = g_p11->C_GetTokenInfo(std::stoul(arg), &info);
  Say("tokenflags rv=" + Hex(rv) + " flags=" + Hex(info.flags));
}

void InitPin(const std::string& arg, std::istringstream& in) {
  std::string pin;
  in >> pin;
  Say("initpin rv=" + Hex(g_p11->C_InitPIN(std::stoul(arg), Utf8(pin), pin.size())));
}

void GenerateRsaPair(const std::string& verb, const std::string& arg, CK_ATTRIBUTE* pub, CK_ULONG pubCount,
                     CK_ATTRIBUTE* priv, CK_ULONG privCount) {
  CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pubHandle = 0, privHandle = 0;
  const CK_RV rv =
      g_p11->C_GenerateKeyPair(std::stoul(arg), &mech, pub, pubCount, priv, privCount, &pubHandle, &privHandle);
  Say(verb + " rv=" + Hex(rv) + " public=" + std::to_string(pubHandle) + " private=" + std::to_string(privHandle));
}

void GenKey(const std::string& arg, std::istringstream& in) {
  std::string idHex;
  in >> idHex;
  std::vector<uint8_t> id = FromHex(idHex);
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG bits = 2048;
  CK_BYTE exponent[] = {1, 0, 1};
  CK_ATTRIBUTE pubTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                {CKA_VERIFY, &yes, sizeof yes},
                                {CKA_MODULUS_BITS, &bits, sizeof bits},
                                {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                {CKA_ID, id.data(), id.size()}};
  CK_ATTRIBUTE privTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                 {CKA_PRIVATE, &yes, sizeof yes},
                                 {CKA_SIGN, &yes, sizeof yes},
                                 {CKA_ID, id.data(), id.size()}};
  GenerateRsaPair("genkey", arg, pubTemplate, 5, privTemplate, 4);
}

// A 1024-bit pair filed in a key container, as the provider's exchange or signature pair.
void GenPair(const std::string& arg, std::istringstream& in) {
  std::string container, kind;
  in >> container >> kind;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_BBOOL exchange = kind == "exchange" ? CK_TRUE : CK_FALSE;
  CK_ULONG bits = 1024;
  std::vector<char> name(container.begin(), container.end());
  name.push_back('\0');
  CK_ATTRIBUTE pubTemplate[] = {
      {CKA_TOKEN, &yes, 1},        {CKA_PRIVATE, &no, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits},
      {CKA_ENCRYPT, &exchange, 1}, {CKA_VERIFY, &yes, 1}, {0x80455053UL, name.data(), name.size()}};
  CK_ATTRIBUTE privTemplate[] = {{CKA_TOKEN, &yes, 1},
                                 {CKA_PRIVATE, &yes, 1},
                                 {CKA_DECRYPT, &exchange, 1},
                                 {CKA_SIGN, &yes, 1},
                                 {0x80455053UL, name.data(), name.size()}};
  GenerateRsaPair("genpair", arg, pubTemplate, 6, privTemplate, 5);
}

void FindKey(const std::string& arg, std::istringstream& in) {
  std::string kind, idHex;
  in >> kind >> idHex;
  std::vector<uint8_t> id = FromHex(idHex);
  CK_OBJECT_CLASS cls = kind == "private" ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
  CK_ATTRIBUTE match[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
  const CK_SESSION_HANDLE h = std::stoul(arg);
  CK_OBJECT_HANDLE found = 0;
  CK_ULONG n = 0;
  CK_RV rv = g_p11->C_FindObjectsInit(h, match, 2);
  if (rv == CKR_OK) rv = g_p11->C_FindObjects(h, &found, 1, &n);
  g_p11->C_FindObjectsFinal(h);
  Say("findkey rv=" + Hex(rv) + " handle=" + std::to_string(n ? found : 0));
}

void PubKey(const std::string& arg, std::istringstream& in) {
  std::string object;
  in >> object;
  uint8_t n[1024], e[16];
  CK_ATTRIBUTE values[] = {{CKA_MODULUS, n, sizeof n}, {CKA_PUBLIC_EXPONENT, e, sizeof e}};
  const CK_RV rv = g_p11->C_GetAttributeValue(std::stoul(arg), std::stoul(object), values, 2);
  Say("pubkey rv=" + Hex(rv) + " n=" + HexBytes(n, rv == CKR_OK ? values[0].ulValueLen : 0) +
      " e=" + HexBytes(e, rv == CKR_OK ? values[1].ulValueLen : 0));
}

void SignInitVerb(const std::string& arg, std::istringstream& in) {
  std::string object;
  in >> object;
  Say("signinit rv=" + Hex(SignInit(std::stoul(arg), std::stoul(object))));
}

void Sign(const std::string& arg, std::istringstream& in) {
  std::string text;
  std::getline(in >> std::ws, text);
  std::vector<uint8_t> sig;
  const CK_RV rv = SignText(std::stoul(arg), text, sig);
  Say("sign rv=" + Hex(rv) + " sig=" + HexBytes(sig.data(), sig.size()));
}

void SignMany(const std::string& arg, std::istringstream& in) {
  std::string object, tag;
  int count = 0;
  in >> object >> count >> tag;
  const CK_SESSION_HANDLE h = std::stoul(arg);
  CK_RV rv = CKR_OK;
  std::string sigs;
  int made = 0;
  for (; made < count; ++made) {
    std::vector<uint8_t> sig;
    rv = SignInit(h, std::stoul(object));
    if (rv == CKR_OK) rv = SignText(h, tag + "-" + std::to_string(made), sig);
    if (rv != CKR_OK) break;
    sigs += (made ? "," : "") + HexBytes(sig.data(), sig.size());
  }
  Say("signmany rv=" + Hex(rv) + " count=" + std::to_string(made) + " sigs=" + sigs);
}

void ChurnVerb(const std::string& arg, std::istringstream& in) {
  int ms = 0, threads = 1;
  std::string pin;
  in >> ms >> threads >> pin;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::vector<std::map<std::string, int>> errors(static_cast<size_t>(threads));
  std::vector<int> rounds(static_cast<size_t>(threads), 0);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < errors.size(); ++i) {
    workers.emplace_back(Churn, std::stoul(arg), deadline, pin, std::ref(errors[i]), std::ref(rounds[i]));
  }
  for (auto& t : workers) t.join();
  std::map<std::string, int> total;
  int sum = 0;
  for (size_t i = 0; i < errors.size(); ++i) {
    sum += rounds[i];
    for (const auto& [what, n] : errors[i]) total[what] += n;
  }
  std::string list;
  for (const auto& [what, n] : total) list += (list.empty() ? "" : ",") + what + ":" + std::to_string(n);
  Say("churn rounds=" + std::to_string(sum) + " errors=" + list);
}

void Destroy(const std::string& arg, std::istringstream& in) {
  std::string object;
  in >> object;
  Say("destroy rv=" + Hex(g_p11->C_DestroyObject(std::stoul(arg), std::stoul(object))));
}

void MakeData(const std::string& arg, std::istringstream& in) {
  std::string label;
  in >> label;
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_TOKEN, &yes, sizeof yes},
                          {CKA_LABEL, label.data(), label.size()},
                          {CKA_VALUE, label.data(), label.size()}};
  CK_OBJECT_HANDLE handle = 0;
  const CK_RV rv = g_p11->C_CreateObject(std::stoul(arg), templ, 4, &handle);
  Say("mkdata rv=" + Hex(rv) + " handle=" + std::to_string(handle));
}

void Labels(const std::string& arg, std::istringstream&) {
  const CK_SESSION_HANDLE h = std::stoul(arg);
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE match[] = {{CKA_CLASS, &cls, sizeof cls}};
  std::vector<std::string> labels;
  CK_RV rv = g_p11->C_FindObjectsInit(h, match, 1);
  while (rv == CKR_OK) {
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG n = 0;
    rv = g_p11->C_FindObjects(h, &found, 1, &n);
    if (rv != CKR_OK || n == 0) break;
    char text[256] = {};
    CK_ATTRIBUTE label{CKA_LABEL, text, sizeof text - 1};
    if (g_p11->C_GetAttributeValue(h, found, &label, 1) == CKR_OK) labels.emplace_back(text, label.ulValueLen);
  }
  g_p11->C_FindObjectsFinal(h);
  std::sort(labels.begin(), labels.end());
  std::string list;
  for (const auto& l : labels) list += (list.empty() ? "" : ",") + l;
  Say("labels rv=" + Hex(rv) + " " + list);
}

// CKA_LABEL or CKA_APPLICATION by name.
CK_ATTRIBUTE_TYPE TextAttribute(const std::string& name) { return name == "app" ? CKA_APPLICATION : CKA_LABEL; }

void SetAttr(const std::string& arg, std::istringstream& in) {
  std::string object, name, text;
  in >> object >> name >> text;
  CK_ATTRIBUTE attr{TextAttribute(name), text.data(), text.size()};
  Say("setattr rv=" + Hex(g_p11->C_SetAttributeValue(std::stoul(arg), std::stoul(object), &attr, 1)));
}

void Attrs(const std::string& arg, std::istringstream& in) {
  std::string object;
  in >> object;
  char label[256] = {}, app[256] = {};
  CK_ATTRIBUTE attrs[] = {{CKA_LABEL, label, sizeof label - 1}, {CKA_APPLICATION, app, sizeof app - 1}};
  const CK_RV rv = g_p11->C_GetAttributeValue(std::stoul(arg), std::stoul(object), attrs, 2);
  Say("attrs rv=" + Hex(rv) + " label=" + std::string(label, rv == CKR_OK ? attrs[0].ulValueLen : 0) +
      " app=" + std::string(app, rv == CKR_OK ? attrs[1].ulValueLen : 0));
}

r7k_peers::VerbTable Verbs() {
  static const std::pair<const char*, ArgHandler> kVerbs[] = {
      {"init", Init},
      {"finalize", Finalize},
      {"slots", Slots},
      {"info", Info},
      {"wait", WaitBlocking},
      {"waitnb", WaitNonBlocking},
      {"waitbg", WaitBackground},
      {"open", Open},
      {"login", Login},
      {"logout", Logout},
      {"state", State},
      {"setpin", SetPin},
      {"find", Find},
      {"close", Close},
      {"tokeninfo", TokenInfo},
      {"auxinit", AuxInit},
      {"auxpin", AuxPin},
      {"auxlabel", AuxLabel},
      {"auxevent", AuxEvent},
      {"auxlock", AuxLock},
      {"auxunlock", AuxUnlock},
      {"auxapdu", AuxApdu},
      {"auxidle", AuxIdle},
      {"auxidleget", AuxIdleGet},
      {"auxidlestate", AuxIdleState},
      {"auxdevinfo", AuxDevInfo},
      {"auxwrite", AuxWrite},
      {"tokenflags", TokenFlags},
      {"initpin", InitPin},
      {"genkey", GenKey},
      {"genpair", GenPair},
      {"findkey", FindKey},
      {"pubkey", PubKey},
      {"signinit", SignInitVerb},
      {"sign", Sign},
      {"signmany", SignMany},
      {"churn", ChurnVerb},
      {"destroy", Destroy},
      {"mkdata", MakeData},
      {"labels", Labels},
      {"setattr", SetAttr},
      {"inittoken", InitToken},
      {"attrs", Attrs},
  };
  r7k_peers::VerbTable table;
  for (const auto& [verb, handler] : kVerbs) {
    table.emplace(verb, [handler = handler](std::istringstream& in) {
      std::string arg;
      in >> arg;
      handler(arg, in);
    });
  }
  return table;
}

// Loads the module and its two function lists; false (after saying why) when one is missing.
bool LoadModule(const char* path) {
  // Never closed: the module's threads run until the process ends, as in any client.
  static const r7k::platform::Module& module = *new r7k::platform::Module(path);
  if (!module.loaded()) {
    Say("error dlopen " + module.error());
    return false;
  }
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(module.Symbol("C_GetFunctionList"));
  if (!getList || getList(&g_p11) != CKR_OK) {
    Say("error function list");
    return false;
  }
  auto getAux = reinterpret_cast<r7k::E_GetAuxFunctionList_t>(module.Symbol("E_GetAuxFunctionList"));
  void* aux = nullptr;
  if (!getAux || getAux(&aux) != CKR_OK) {
    Say("error aux list");
    return false;
  }
  g_aux = static_cast<r7k::AuxFunctionList*>(aux);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Say("error usage");
    return 2;
  }
  if (!LoadModule(argv[1])) return 1;
  Say("ready");
  r7k_peers::RunVerbs(Verbs(), "exit", [](const std::string&) { Say("error unknown command"); });
  for (std::thread& t : g_waiters) t.join();
  Say("bye");
  return 0;
}
