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

void Say(const std::string& line) { std::cout << line << std::endl; }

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    Say("error usage");
    return 2;
  }
  const std::u16string path = platform::Utf16(argv[1]);
  const uint32_t readerType = static_cast<uint32_t>(std::atoi(argv[2]));
  PeerSlot slot(std::atoi(argv[3]) != 0);
  SetObjectSourceResolver([&slot](uint32_t) -> IObjectSource* { return &slot; });
  SetKeySlotResolver([&slot](uint32_t) -> IKeySlot* { return &slot; });
  std::shared_ptr<Obj_base> held;
  Say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "quit") break;
    if (verb == "attach") {
      Say("attach rv=" + Hex(slot.Attach(path, readerType)));
      continue;
    }
    CSlotLockGuard guard(slot);
    CTokenStore* store = slot.GetTokenStore();
    if (verb == "hold" || verb == "held") {
      if (verb == "hold") {
        CK_OBJECT_HANDLE id = 0;
        in >> id;
        held = slot.FindObject(id);
        Say(held ? "hold ok" : "hold none");
      } else if (held) {
        Say("held " + std::to_string(held->GetId()) + " inmap=" + (slot.FindObject(held->GetId()) == held ? "1" : "0") +
            " " + std::to_string(Sum(*held)));
      } else {
        Say("held none");
      }
      continue;
    }
    if (!store) {
      Say(verb + " rv=" + Hex(CKR_TOKEN_NOT_RECOGNIZED));
      continue;
    }
    if (verb == "login") {
      CK_RV rv = slot.GetTokenDevice()->VerifyPin(true, CKU_USER, reinterpret_cast<const uint8_t*>("12345678"), 8);
      if (rv == CKR_OK) {
        slot.loggedIn = true;
        rv = store->OpenCache(false);
      }
      Say("login rv=" + Hex(rv));
    } else if (verb == "refresh") {
      Say("refresh rv=" + Hex(slot.CheckTokenPresent()));
    } else if (verb == "data" || verb == "cert") {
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
      if (rv == CKR_OK) rv = slot.AddObject(o, *store) ? CKR_OK : CKR_GENERAL_ERROR;
      if (rv == CKR_OK) {
        rv = store->CreateObject(o);
        if (rv != CKR_OK) slot.RemoveObject(o->GetId());
      }
      Say(verb + " rv=" + Hex(rv) + " id=" + std::to_string(rv == CKR_OK ? o->GetId() : 0));
    } else if (verb == "grow") {
      CK_OBJECT_HANDLE id = 0;
      size_t length = 0;
      int fill = 0;
      in >> id >> length >> fill;
      std::shared_ptr<Obj_base> o = slot.FindObject(id);
      CK_RV rv = CKR_OBJECT_HANDLE_INVALID;
      if (o) {
        std::vector<uint8_t> value(length, static_cast<uint8_t>(fill));
        rv = o->SetInternal(CKA_VALUE, value.data(), value.size());
        if (rv == CKR_OK) rv = store->WriteObject(*o);
        if (rv == CKR_OK) rv = store->FlushDirectories();
      }
      Say("grow rv=" + Hex(rv));
    } else if (verb == "destroy") {
      CK_OBJECT_HANDLE id = 0;
      in >> id;
      std::shared_ptr<Obj_base> o = slot.FindObject(id);
      CK_RV rv = o ? store->DestroyObject(o) : CKR_OBJECT_HANDLE_INVALID;
      if (rv == CKR_OK) slot.RemoveObject(id);
      Say("destroy rv=" + Hex(rv));
    } else if (verb == "pair") {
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
      const CK_RV rv = slot.GenerateKeyPair(&mech, pub.Data(), pub.Count(), priv.Data(), priv.Count(), &pubId, &privId, 1, true);
      int key = -1;
      if (std::shared_ptr<Obj_base> o = rv == CKR_OK ? slot.FindObject(pubId) : nullptr) {
        const CAttribute* index = o->FindAttribute(CKA_REAL_KEY_INDEX);
        if (index != nullptr && index->GetByte()) key = *index->GetByte();
      }
      Say("pair rv=" + Hex(rv) + " pub=" + std::to_string(pubId) + " priv=" + std::to_string(privId) +
          " key=" + std::to_string(key));
    } else if (verb == "keyfile") {
      uint8_t index = kNoKeyIndex;
      const CK_RV rv = slot.AllocateKeyIndex(kKeyFileRsa, &index);
      Say("keyfile rv=" + Hex(rv) + " key=" + std::to_string(rv == CKR_OK ? index : -1));
    } else if (verb == "label") {
      std::string text;
      std::getline(in >> std::ws, text);
      Say("label rv=" + Hex(store->SetLabel(text.c_str())));
    } else if (verb == "info") {
      CK_TOKEN_INFO info{};
      CK_RV rv = slot.CheckTokenPresent();
      if (rv == CKR_OK) rv = store->GetTokenInfo(info);
      std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
      while (!label.empty() && label.back() == ' ') label.pop_back();
      Say("info rv=" + Hex(rv) + " label=" + label);
    } else if (verb == "list") {
      std::string out;
      const auto objects = slot.SnapshotObjects();
      for (const auto& o : objects) {
        out += " " + std::to_string(o->GetId()) + ":" + std::to_string(o->GetClass()) + ":" + std::to_string(Sum(*o));
      }
      Say("list " + std::to_string(objects.size()) + out);
    } else {
      Say("error unknown command");
    }
  }
  slot.Detach(true);
  SetObjectSourceResolver({});
  SetKeySlotResolver({});
  Say("bye");
  return 0;
}
