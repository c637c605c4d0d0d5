// A token-store user for the multi-process tests: attaches a slot to a token device and drives its
// store, one command per stdin line, one answer line per command:
//   attach                     -> "attach rv=0x..."
//   login                      -> "login rv=0x..."          (user PIN 12345678; opens the private cache)
//   refresh                    -> "refresh rv=0x..."
//   data PRIVATE LEN FILL      -> "data rv=0x... id=ID"      (a token data object, LEN value bytes FILL)
//   cert NAME LEN FILL         -> "cert rv=0x... id=ID"      (a certificate in the container NAME)
//   grow ID LEN FILL           -> "grow rv=0x..."            (rewrites the object's value, flushed)
//   destroy ID                 -> "destroy rv=0x..."
//   pair NAME                  -> "pair rv=0x... pub=ID priv=ID key=N"  (a 1024-bit RSA pair generated on
//                                 the token, in the container NAME, "-" for the one named after the key)
//   keyfile                    -> "keyfile rv=0x... key=N"   (the key file the next RSA pair would take)
//   label TEXT                 -> "label rv=0x..."
//   info                       -> "info rv=0x... label=TEXT"
//   list                       -> "list N ID:CLASS:SUM ..."  (SUM: a checksum of every attribute)
//   hold ID                    -> "hold ok|none"             (keeps the object, as a search would)
//   held                       -> "held ID inmap=0|1 SUM"    (the kept object: still whole?)
//   quit                       -> "bye"
// Arguments: device path, reader type (4 HID, 13 CD-ROM), first-process flag (0 or 1).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "peer_verbs.h"
#include "pkcs11/certificate_object.h"
#include "pkcs11/data_object.h"
#include "pkcs11/key_slot.h"
#include "pkcs11/slot.h"
#include "platform/text.h"

using namespace r7k;

namespace {

class PeerSlot : public CSlot {
 public:
  explicit PeerSlot(bool first) : CSlot(1, u"Virtual reader", first) {}
  bool IsUserLoggedIn() const override { return loggedIn; }
  bool loggedIn = false;
};

// While a verb holds the slot's lock its answer waits here: it is printed once the lock is let go, so
// that a test that stops this process after an answer never stops a holder of the token.
std::string* g_held = nullptr;

void Say(const std::string& line) {
  if (g_held) {
    *g_held += line + "\n";
    return;
  }
  std::cout << line << std::endl;
}

std::string Hex(CK_RV rv) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(rv));
  return buf;
}

uint32_t Sum(const Obj_base& o) {
  uint32_t h = 2166136261u;
  for (const auto& [type, attr] : o.Attributes()) {
    h = (h ^ static_cast<uint32_t>(type)) * 16777619u;
    for (size_t i = 0; i < attr->Length(); ++i) h = (h ^ attr->Value()[i]) * 16777619u;
  }
  return h;
}

// The peer's state: the slot on the token device and the object "hold" keeps.
struct Peer {
  Peer(std::u16string devicePath, uint32_t type, bool first)
      : path(std::move(devicePath)), readerType(type), slot(first) {}
  std::u16string path;
  uint32_t readerType;
  PeerSlot slot;
  std::shared_ptr<Obj_base> held;
};

// The verbs that work on the token's store run with the slot locked and only while a store is attached.
using StoreHandler = void (*)(Peer& peer, CTokenStore& store, const std::string& verb, std::istringstream& in);

void Login(Peer& peer, CTokenStore& store, const std::string&, std::istringstream&) {
  CK_RV rv = peer.slot.GetTokenDevice()->VerifyPin(true, CKU_USER, reinterpret_cast<const uint8_t*>("12345678"), 8);
  if (rv == CKR_OK) {
    peer.slot.loggedIn = true;
    rv = store.OpenCache(false);
  }
  Say("login rv=" + Hex(rv));
}

void Refresh(Peer& peer, CTokenStore&, const std::string&, std::istringstream&) {
  Say("refresh rv=" + Hex(peer.slot.CheckTokenPresent()));
}

// "data" and "cert": a new token object, placed in the slot and written to the store.
void AddObject(Peer& peer, CTokenStore& store, const std::string& verb, std::istringstream& in) {
  std::string first;
  size_t length = 0;
  int fill = 0;
  in >> first >> length >> fill;
  std::vector<uint8_t> value(length, static_cast<uint8_t>(fill));
  std::shared_ptr<Obj_base> o;
  CTemplate t;
  t.Bool(CKA_TOKEN, true).Bytes(CKA_VALUE, value.data(), value.size());
  if (verb == "data") {
    o = std::make_shared<CDataObject>(1);
    t.Bool(CKA_PRIVATE, first == "1");
  } else {
    o = std::make_shared<CCertificateObject>(1);
    first.push_back('\0');
    t.Bytes(CKA_CONTAINER_NAME, first.data(), first.size());
  }
  CK_RV rv = o->InitDefaultAttributes();
  if (rv == CKR_OK) rv = o->SetAttributeValue(t.Data(), t.Count());
  if (rv == CKR_OK) rv = peer.slot.AddObject(o, store) ? CKR_OK : CKR_GENERAL_ERROR;
  if (rv == CKR_OK) {
    rv = store.CreateObject(o);
    if (rv != CKR_OK) peer.slot.RemoveObject(o->GetId());
  }
  Say(verb + " rv=" + Hex(rv) + " id=" + std::to_string(rv == CKR_OK ? o->GetId() : 0));
}

void Grow(Peer& peer, CTokenStore& store, const std::string&, std::istringstream& in) {
  CK_OBJECT_HANDLE id = 0;
  size_t length = 0;
  int fill = 0;
  in >> id >> length >> fill;
  std::shared_ptr<Obj_base> o = peer.slot.FindObject(id);
  CK_RV rv = CKR_OBJECT_HANDLE_INVALID;
  if (o) {
    std::vector<uint8_t> value(length, static_cast<uint8_t>(fill));
    rv = o->SetInternal(CKA_VALUE, value.data(), value.size());
    if (rv == CKR_OK) rv = store.WriteObject(*o);
    if (rv == CKR_OK) rv = store.FlushDirectories();
  }
  Say("grow rv=" + Hex(rv));
}

void Destroy(Peer& peer, CTokenStore& store, const std::string&, std::istringstream& in) {
  CK_OBJECT_HANDLE id = 0;
  in >> id;
  std::shared_ptr<Obj_base> o = peer.slot.FindObject(id);
  CK_RV rv = o ? store.DestroyObject(o) : CKR_OBJECT_HANDLE_INVALID;
  if (rv == CKR_OK) peer.slot.RemoveObject(id);
  Say("destroy rv=" + Hex(rv));
}

void Pair(Peer& peer, CTokenStore&, const std::string&, std::istringstream& in) {
  std::string name;
  in >> name;
  CTemplate pub, priv;
  pub.Bool(CKA_TOKEN, true).Ulong(CKA_MODULUS_BITS, 1024).Bool(CKA_VERIFY, true);
  priv.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true);
  if (name != "-") {
    name.push_back('\0');
    pub.Bytes(CKA_CONTAINER_NAME, name.data(), name.size());
    priv.Bytes(CKA_CONTAINER_NAME, name.data(), name.size());
  }
  CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pubId = 0, privId = 0;
  const CK_RV rv =
      peer.slot.GenerateKeyPair(&mech, pub.Data(), pub.Count(), priv.Data(), priv.Count(), &pubId, &privId, 1, true);
  int key = -1;
  if (std::shared_ptr<Obj_base> o = rv == CKR_OK ? peer.slot.FindObject(pubId) : nullptr) {
    const CAttribute* index = o->FindAttribute(CKA_REAL_KEY_INDEX);
    if (index != nullptr && index->GetByte()) key = *index->GetByte();
  }
  Say("pair rv=" + Hex(rv) + " pub=" + std::to_string(pubId) + " priv=" + std::to_string(privId) +
      " key=" + std::to_string(key));
}

void KeyFile(Peer& peer, CTokenStore&, const std::string&, std::istringstream&) {
  uint8_t index = kNoKeyIndex;
  const CK_RV rv = peer.slot.AllocateKeyIndex(kKeyFileRsa, &index);
  Say("keyfile rv=" + Hex(rv) + " key=" + std::to_string(rv == CKR_OK ? index : -1));
}

void Label(Peer&, CTokenStore& store, const std::string&, std::istringstream& in) {
  std::string text;
  std::getline(in >> std::ws, text);
  Say("label rv=" + Hex(store.SetLabel(text.c_str())));
}

void Info(Peer& peer, CTokenStore& store, const std::string&, std::istringstream&) {
  CK_TOKEN_INFO info{};
  CK_RV rv = peer.slot.CheckTokenPresent();
  if (rv == CKR_OK) rv = store.GetTokenInfo(info);
  std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
  while (!label.empty() && label.back() == ' ') label.pop_back();
  Say("info rv=" + Hex(rv) + " label=" + label);
}

void List(Peer& peer, CTokenStore&, const std::string&, std::istringstream&) {
  std::string out;
  const auto objects = peer.slot.SnapshotObjects();
  for (const auto& o : objects) {
    out += " " + std::to_string(o->GetId()) + ":" + std::to_string(o->GetClass()) + ":" + std::to_string(Sum(*o));
  }
  Say("list " + std::to_string(objects.size()) + out);
}

void Hold(Peer& peer, std::istringstream& in) {
  CSlotLockGuard guard(peer.slot);
  CK_OBJECT_HANDLE id = 0;
  in >> id;
  peer.held = peer.slot.FindObject(id);
  Say(peer.held ? "hold ok" : "hold none");
}

void Held(Peer& peer) {
  CSlotLockGuard guard(peer.slot);
  if (peer.held) {
    Say("held " + std::to_string(peer.held->GetId()) + " inmap=" +
        (peer.slot.FindObject(peer.held->GetId()) == peer.held ? "1" : "0") + " " + std::to_string(Sum(*peer.held)));
  } else {
    Say("held none");
  }
}

// Runs a store verb under the slot's lock; without a store attached, the verb (an unknown one as
// well) answers that the token is not recognised.
void WithStore(Peer& peer, const std::string& verb, std::istringstream& in, StoreHandler handler) {
  std::string answer;
  {
    g_held = &answer;
    CSlotLockGuard guard(peer.slot);
    CTokenStore* store = peer.slot.GetTokenStore();
    if (!store) {
      Say(verb + " rv=" + Hex(CKR_TOKEN_NOT_RECOGNIZED));
    } else if (handler) {
      handler(peer, *store, verb, in);
    } else {
      Say("error unknown command");
    }
  }
  g_held = nullptr;
  std::cout << answer << std::flush;
}

r7k_peers::VerbTable Verbs(Peer& peer) {
  static const std::pair<const char*, StoreHandler> kStoreVerbs[] = {
      {"login", Login}, {"refresh", Refresh}, {"data", AddObject}, {"cert", AddObject},
      {"grow", Grow},   {"destroy", Destroy}, {"pair", Pair},      {"keyfile", KeyFile},
      {"label", Label}, {"info", Info},       {"list", List},
  };
  r7k_peers::VerbTable table{
      {"attach",
       [&peer](std::istringstream&) { Say("attach rv=" + Hex(peer.slot.Attach(peer.path, peer.readerType))); }},
      {"hold", [&peer](std::istringstream& in) { Hold(peer, in); }},
      {"held", [&peer](std::istringstream&) { Held(peer); }},
  };
  for (const auto& [verb, handler] : kStoreVerbs) {
    table.emplace(verb, [&peer, verb = std::string(verb), handler = handler](std::istringstream& in) {
      WithStore(peer, verb, in, handler);
    });
  }
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    Say("error usage");
    return 2;
  }
  Peer peer(platform::Utf16(argv[1]), static_cast<uint32_t>(std::atoi(argv[2])), std::atoi(argv[3]) != 0);
  SetObjectSourceResolver([&peer](uint32_t) -> IObjectSource* { return &peer.slot; });
  SetKeySlotResolver([&peer](uint32_t) -> IKeySlot* { return &peer.slot; });
  Say("ready");
  std::istringstream noArguments;
  r7k_peers::RunVerbs(Verbs(peer), "quit",
                      [&peer, &noArguments](const std::string& verb) { WithStore(peer, verb, noArguments, nullptr); });
  peer.slot.Detach(true);
  SetObjectSourceResolver({});
  SetKeySlotResolver({});
  Say("bye");
  return 0;
}
