// The key containers of a slot as the provider sees them: containers by name, the default
// container of the token, and creating and removing them.
#include <netdb.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <new>

#include "pkcs11/slot.h"
#include "platform/cert.h"
#include "runtime/strings.h"

namespace r7k {

namespace {

// Longest name CreateContainer accepts, in bytes, not counting the NUL that is stored after it.
constexpr size_t kMaxContainerName = 259;

// Guards g_domainKnown and g_domain; once g_domainKnown is set, ComputerDnsDomain returns g_domain
// without looking again, even when the lookup gave an empty string.
std::mutex g_domainLock;
bool g_domainKnown = false;
std::string g_domain;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The domain is the canonical host name after its first dot, upper-cased: "pc1.corp.example" gives
// "CORP.EXAMPLE". It is empty when gethostname fails, when there is no dot, or when the dot is the
// last character. When getaddrinfo fails or gives no canonical name, the plain host name is used.
std::string LookUpDomain() {
  char host[256] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so host stays NUL-terminated
  // even when the name is cut short.
  if (gethostname(host, sizeof host - 1) != 0) return {};
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* info = nullptr;
  std::string canonical = host;
  if (getaddrinfo(host, nullptr, &hints, &info) == 0 && info != nullptr) {
    if (info->ai_canonname != nullptr) canonical = info->ai_canonname;
    freeaddrinfo(info);
  }
  const size_t dot = canonical.find('.');
  if (dot == std::string::npos || dot + 1 >= canonical.size()) return {};
  return Upper(canonical.substr(dot + 1));
}

// The text of a container's name up to its NUL.
std::string NameOf(const CContainerObject& c) {
  const CAttribute* a = c.FindAttribute(CKA_CONTAINER_NAME);
  if (!HasContainerName(a)) return {};
  std::string s;
  for (size_t i = 0; i < a->Length() && a->Value()[i] != 0; ++i) s.push_back(static_cast<char>(a->Value()[i]));
  return s;
}

bool ParsesAsCertificate(const uint8_t* der, size_t length) {
  return platform::Certificate::Decode(der, length).has_value();
}

// Whether the certificate's principal name, upper-cased, is longer than the domain and ends with it.
bool PrincipalInDomain(const uint8_t* der, size_t length, const std::string& domain) {
  size_t upnChars = 0, emailChars = 0;
  // The first call, with null buffers, only asks for the lengths; a zero UPN length means there is
  // no principal name to match.
  if (!GetCertificateUpn(der, length, nullptr, upnChars, nullptr, emailChars) || upnChars == 0) return false;
  // One extra unit of room for the terminator; the second call takes u and e as buffer sizes, and
  // upn is then cut to the length left in u.
  std::u16string upn(upnChars + 1, u'\0');
  std::u16string email(emailChars + 1, u'\0');
  size_t u = upn.size(), e = email.size();
  if (!GetCertificateUpn(der, length, upn.data(), u, email.data(), e)) return false;
  upn.resize(u);
  if (upn.size() <= domain.size()) return false;
  const size_t start = upn.size() - domain.size();
  for (size_t i = 0; i < domain.size(); ++i) {
    const char16_t c = upn[start + i];
    // Only ASCII units are upper-cased; any unit of 0x100 or more can never equal a domain byte.
    const char16_t up = c < 0x80 ? static_cast<char16_t>(std::toupper(static_cast<int>(c))) : c;
    if (up != static_cast<unsigned char>(domain[i])) return false;
  }
  return true;
}

}  // namespace

std::string CSlot::ComputerDnsDomain() {
  std::lock_guard<std::mutex> guard(g_domainLock);
  if (!g_domainKnown) {
    g_domain = LookUpDomain();
    g_domainKnown = true;
  }
  return g_domain;
}

// Upper-cased like the looked-up domain, so PrincipalInDomain sees the same form either way.
void CSlot::SetComputerDnsDomainForTesting(const std::string& domain) {
  std::lock_guard<std::mutex> guard(g_domainLock);
  g_domain = Upper(domain);
  g_domainKnown = true;
}

// Checks run in order: length, backslash, token presence, store. out is reset first, so it is null
// on every failure.
CK_RV CSlot::CreateContainer(const std::string& name, std::shared_ptr<CContainerObject>& out) {
  out.reset();
  if (name.size() > kMaxContainerName) return CKR_DATA_LEN_RANGE;
  if (name.find('\\') != std::string::npos) return CKR_ARGUMENTS_BAD;
  if (!m_device || !IsTokenPresent()) return CKR_TOKEN_NOT_PRESENT;
  if (!m_store) return CKR_TOKEN_NOT_RECOGNIZED;
  std::shared_ptr<CContainerObject> container;
  try {
    container = std::make_shared<CContainerObject>(m_slotId);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  if (CK_RV rv = container->InitDefaultAttributes(); rv != CKR_OK) return rv;
  const uint8_t empty[kContainerValueLength] = {};
  // CKA_VALUE starts as kContainerValueLength zero bytes.
  if (CK_RV rv = container->SetInternal(CKA_VALUE, empty, sizeof empty); rv != CKR_OK) return rv;
  // size + 1 stores the NUL that NameOf stops at.
  if (CK_RV rv = container->SetInternal(CKA_CONTAINER_NAME, name.c_str(), name.size() + 1); rv != CKR_OK) return rv;
  if (!AddObject(container)) return CKR_GENERAL_ERROR;
  const CK_OBJECT_HANDLE id = container->GetId();
  // When the store rejects the record, the object is taken out of the slot again. This happens
  // only when the handle still maps to this container, so another object holding the id is left
  // alone.
  if (CK_RV rv = m_store->AddRecord(container); rv != CKR_OK) {
    if (FindObject(id) == container) RemoveObject(id);
    return rv;
  }
  out = container;
  return CKR_OK;
}

CK_RV CSlot::DeleteContainer(const std::shared_ptr<CContainerObject>& container) {
  if (!m_store) return CKR_GENERAL_ERROR;
  return m_store->RemoveContainer(container);
}

std::shared_ptr<CContainerObject> CSlot::FindContainerObject(CK_OBJECT_HANDLE handle) {
  return FindContainerHolding(handle);
}

// An empty name means the token's default container; both the store and the device must be
// present.
std::shared_ptr<CContainerObject> CSlot::FindContainer(const std::string& name) {
  if (!m_store || !m_device) return nullptr;
  if (name.empty()) return DefaultContainer();
  return FindContainerByName(name);
}

bool CSlot::ContainerExists(const std::string& name) {
  for (const auto& object : SnapshotObjects()) {
    auto c = std::dynamic_pointer_cast<CContainerObject>(object);
    // An empty name never matches, not even a container whose name is empty.
    if (c && !name.empty() && NameOf(*c) == name) return true;
  }
  return false;
}

void CSlot::EnumContainers(std::map<std::string, std::shared_ptr<CContainerObject>>& out) {
  out.clear();
  for (const auto& object : SnapshotObjects()) {
    auto c = std::dynamic_pointer_cast<CContainerObject>(object);
    if (!c) continue;
    std::string name = NameOf(*c);
    // emplace keeps the first container met for a repeated name; containers with no name are left
    // out.
    if (!name.empty()) out.emplace(std::move(name), c);
  }
}

// Choice order: the first container, by name, that holds a logon certificate whose UPN lies in the
// computer's domain is returned at once. Otherwise it is the container with the latest logon
// notBefore, then the one with the latest non-logon notBefore, then the first by name.
std::shared_ptr<CContainerObject> CSlot::DefaultContainer() {
  std::map<std::string, std::shared_ptr<CContainerObject>> all;
  EnumContainers(all);
  if (all.empty()) return nullptr;
  const std::string domain = ComputerDnsDomain();
  // The map orders names by bytes, so this is the lowest name.
  std::shared_ptr<CContainerObject> fallback = all.begin()->second;
  std::shared_ptr<CContainerObject> logon, other;
  FileTime logonTime = 0, otherTime = 0;
  for (const auto& [name, container] : all) {
    // For each container, the exchange certificate is checked before the signature one.
    for (int kind : {kKindExchangeCertificate, kKindSignatureCertificate}) {
      std::shared_ptr<Obj_base> cert = FindObject(container->GetHandle(kind));
      const CAttribute* value = cert ? cert->FindAttribute(CKA_VALUE) : nullptr;
      // Absent, empty or undecodable certificate values are skipped and count for neither kind.
      if (value == nullptr || value->Length() == 0 || !ParsesAsCertificate(value->Value(), value->Length())) continue;
      FileTime notBefore = 0;
      if (IsLogonCertificate(value->Value(), value->Length(), notBefore)) {
        if (!domain.empty() && PrincipalInDomain(value->Value(), value->Length(), domain)) return container;
        // The comparison is strict, so on equal notBefore times the container earlier in name
        // order is kept.
        if (!logon || notBefore > logonTime) {
          logon = container;
          logonTime = notBefore;
        }
      } else if (!other || notBefore > otherTime) {
        other = container;
        otherTime = notBefore;
      }
    }
  }
  if (logon) return logon;
  return other ? other : fallback;
}

}  // namespace r7k
