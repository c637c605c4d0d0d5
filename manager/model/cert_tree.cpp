// Turns the token's object list into the certificate page's records and tree, and runs the page's
// delete and logout token calls. ReadCertRecords fills each record (certificate values through
// ReadObjectValue, private-key usage flags in the login session), then BuildCertTree groups the
// records by container name, with data objects under one last root. Tree items point at records by
// index, so ButtonsFor and HandlesToDelete need the same tree whose records the items were built
// from. CertificateValidNow keeps a process-wide cache of validity bounds, shared by all callers
// under a mutex.
#define OPENSSL_API_COMPAT 30000
#include "manager/model/cert_tree.h"

#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <map>
#include <mutex>
#include <cstring>

#include "manager/model/language_table.h"
#include "manager/model/text_ids.h"

namespace r7k::manager {

namespace {

std::string TextOf(int id) { return Text(id, DefaultText(id)); }

// A one-byte boolean attribute; false when absent or unreadable.
bool ReadBool(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
  CK_BBOOL value = CK_FALSE;
  CK_ATTRIBUTE a{type, &value, sizeof value};
  // Both a successful call and a length of exactly one byte are required; a token answering with
  // any other length gives false.
  return p11->C_GetAttributeValue(session, h, &a, 1) == CKR_OK && a.ulValueLen == 1 && value == CK_TRUE;
}

std::string ContainerText(const std::vector<uint8_t>& name) {
  // Names are read with their NUL terminator; trailing NULs are stripped so "abc\0" and "abc" fall
  // into the same container root.
  std::string text(name.begin(), name.end());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

CertTreeItem ObjectItem(const CertObjectRecord& r, int index) {
  CertTreeItem item;
  item.kind = CertItemKind::kObject;
  item.record = index;
  switch (r.objectClass) {
    case CKO_CERTIFICATE:
      item.textId = text::kCertificate;
      item.image = r.validNow ? cert_image::kCertificate : cert_image::kCertificateInvalid;
      break;
    case CKO_PUBLIC_KEY:
      item.textId = text::kPublicKey;
      item.image = cert_image::kPublicKey;
      break;
    // Only non-data records reach here, so this covers private keys and any class other than
    // certificate or public key.
    default:
      item.textId = text::kPrivateKey;
      item.image = cert_image::kPrivateKey;
      break;
  }
  item.text = TextOf(item.textId);
  return item;
}

void CollectHandles(const CertTree& tree, const CertTreeItem& item, std::vector<CK_OBJECT_HANDLE>& out) {
  // A record of -1 marks an item without an object (container, group, data root); the recursion
  // walks root, then group, then objects.
  if (item.kind == CertItemKind::kObject && item.record >= 0) out.push_back(tree.records[item.record].handle);
  for (const auto& child : item.children) CollectHandles(tree, child, out);
}

}  // namespace

bool CertificateValidNow(const std::vector<uint8_t>& der) {
  // Decoding a certificate decodes its public key too, which costs more than the rest of a tree
  // rebuild; the bounds of a certificate never change, so they are kept by its DER.
  struct Bounds {
    std::shared_ptr<ASN1_TIME> notBefore, notAfter;
  };
  static std::mutex lock;
  static std::map<std::vector<uint8_t>, Bounds> cache;
  Bounds bounds;
  {
    std::lock_guard guard(lock);
    auto it = cache.find(der);
    if (it != cache.end()) bounds = it->second;
  }
  // On a cache miss the certificate is decoded outside the lock, so other threads are not held
  // during d2i_X509.
  if (!bounds.notBefore) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return false;
    // The times are duplicated so they outlive X509_free; the shared_ptr deleters free them once
    // both the cache and the local copy drop them.
    bounds.notBefore.reset(ASN1_STRING_dup(X509_get0_notBefore(cert)), ASN1_STRING_free);
    bounds.notAfter.reset(ASN1_STRING_dup(X509_get0_notAfter(cert)), ASN1_STRING_free);
    X509_free(cert);
    if (!bounds.notBefore || !bounds.notAfter) return false;
    std::lock_guard guard(lock);
    // The cache stays bounded at 256 entries by clearing it all at once rather than evicting one
    // entry.
    if (cache.size() >= 256) cache.clear();
    cache.emplace(der, bounds);
  }
  // Both comparisons are strict, so a certificate whose bounds cannot be compared with the current
  // time counts as invalid.
  return X509_cmp_current_time(bounds.notBefore.get()) < 0 && X509_cmp_current_time(bounds.notAfter.get()) > 0;
}

std::vector<uint8_t> ReadObjectValue(CK_FUNCTION_LIST* p11, CK_SLOT_ID slot, CK_OBJECT_HANDLE handle, CK_RV* rvOut) {
  std::vector<uint8_t> value;
  CK_SESSION_HANDLE session = 0;
  // A session of its own, closed below whatever the reads answer.
  CK_RV rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
  if (rv == CKR_OK) {
    CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
    rv = p11->C_GetAttributeValue(session, handle, &a, 1);
    // First call with a null buffer only asks the length; an unavailable length leaves the value
    // empty while rv stays CKR_OK.
    if (rv == CKR_OK && a.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
      value.resize(a.ulValueLen);
      a.pValue = value.data();
      rv = p11->C_GetAttributeValue(session, handle, &a, 1);
      // The second call may report a shorter length than the first, so the buffer is cut to it.
      if (rv == CKR_OK) value.resize(a.ulValueLen);
      else value.clear();
    }
    p11->C_CloseSession(session);  // on every path
  }
  if (rvOut) *rvOut = rv;
  return value;
}

std::vector<CertObjectRecord> ReadCertRecords(CK_FUNCTION_LIST* p11, CK_SLOT_ID slot, CK_SESSION_HANDLE loginSession,
                                              const std::vector<ObjectListEntry>& objects) {
  std::vector<CertObjectRecord> records;
  for (const auto& o : objects) {
    CertObjectRecord r;
    r.handle = o.handle;
    r.objectClass = o.objectClass;
    r.label = o.label;
    r.containerName = o.containerName;
    if (o.objectClass == CKO_CERTIFICATE) {
      // Each certificate costs one session opened and closed.
      r.value = ReadObjectValue(p11, slot, o.handle);
      r.validNow = CertificateValidNow(r.value);
    } else if (o.objectClass == CKO_PRIVATE_KEY) {
      r.sign = ReadBool(p11, loginSession, o.handle, CKA_SIGN);
      r.decrypt = ReadBool(p11, loginSession, o.handle, CKA_DECRYPT);
    }
    records.push_back(std::move(r));
  }
  return records;
}

CertTree BuildCertTree(std::vector<CertObjectRecord> records) {
  CertTree tree;
  tree.records = std::move(records);
  std::vector<std::string> names;  // containers in the order found
  for (const auto& r : tree.records) {
    // Every readable certificate goes into the duplicate-check list, whatever its container.
    if (r.objectClass == CKO_CERTIFICATE && !r.value.empty()) tree.certificates.push_back(r.value);
    if (r.objectClass == CKO_DATA) continue;
    std::string name = ContainerText(r.containerName);
    // The linear search keeps containers in first-found order.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  for (const auto& name : names) {
    CertTreeItem root;
    root.kind = CertItemKind::kContainer;
    root.text = name;
    root.image = cert_image::kCertificate;
    CertTreeItem group;
    group.kind = CertItemKind::kGroup;
    group.image = cert_image::kGroup;
    group.marker = kPairGroupMarker;
    // This text and kPairGroupMarker stay when the container holds no private key.
    group.text = "Signing & Encryption";
    for (size_t i = 0; i < tree.records.size(); ++i) {
      const auto& r = tree.records[i];
      if (r.objectClass == CKO_DATA || ContainerText(r.containerName) != name) continue;
      // Only the first private key of the container sets the usage text; for example sign true and
      // decrypt false gives kSignatureOnly, both or neither gives kSignAndExchange.
      if (r.objectClass == CKO_PRIVATE_KEY && group.marker == kPairGroupMarker) {
        group.marker = kUsageGroupMarker;
        group.textId = r.sign && !r.decrypt   ? text::kSignatureOnly
                       : r.decrypt && !r.sign ? text::kKeyExchangeOnly
                                              : text::kSignAndExchange;
        group.text = TextOf(group.textId);
      }
      group.children.push_back(ObjectItem(r, static_cast<int>(i)));
    }
    // The stable sort keeps record order among items with equal text, such as two certificates.
    std::stable_sort(group.children.begin(), group.children.end(),
                     [](const CertTreeItem& a, const CertTreeItem& b) { return a.text < b.text; });
    root.children.push_back(std::move(group));
    tree.roots.push_back(std::move(root));
  }
  CertTreeItem data;
  data.kind = CertItemKind::kDataRoot;
  data.textId = text::kData;
  data.text = TextOf(text::kData);
  data.image = cert_image::kData;
  for (size_t i = 0; i < tree.records.size(); ++i) {
    const auto& r = tree.records[i];
    if (r.objectClass != CKO_DATA) continue;
    CertTreeItem item;
    item.kind = CertItemKind::kObject;
    item.record = static_cast<int>(i);
    item.image = cert_image::kData;
    // An unlabelled data object takes the data root's own text.
    item.text = r.label.empty() ? data.text : r.label;
    data.children.push_back(std::move(item));
  }
  if (!data.children.empty()) tree.roots.push_back(std::move(data));
  return tree;
}

CertButtons ButtonsFor(const CertTree& tree, const CertTreeItem* item) {
  CertButtons b;
  // Delete is enabled whenever the tree has a root, even with nothing selected.
  b.deleteObjects = !tree.roots.empty();
  if (!item || item->kind != CertItemKind::kObject || item->record < 0) return b;
  // Only a certificate has something to view.
  b.view = b.exportCert = tree.records[item->record].objectClass == CKO_CERTIFICATE;
  return b;
}

std::vector<CK_OBJECT_HANDLE> HandlesToDelete(const CertTree& tree, const CertTreeItem& item) {
  std::vector<CK_OBJECT_HANDLE> out;
  CollectHandles(tree, item, out);
  return out;
}

DeleteOutcome DeleteObjectsAction(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session,
                                  const std::vector<CK_OBJECT_HANDLE>& handles, bool group) {
  DeleteOutcome out;
  bool failed = false;
  for (CK_OBJECT_HANDLE h : handles) {
    // Objects destroyed before a single-object failure stay destroyed; that failure returns
    // without a message.
    if (p11->C_DestroyObject(session, h) == CKR_OK) continue;
    failed = true;
    if (!group) {
      out.plainFailure = true;
      return out;
    }
  }
  // One message for the whole group, however many destructions failed.
  if (failed) out.messages.push_back({MessageKind::Error, text::kDeleteFailed, DefaultText(text::kDeleteFailed)});
  else out.messages.push_back({MessageKind::Information, text::kObjectsDeleted, DefaultText(text::kObjectsDeleted)});
  return out;
}

PageOutcome CertLogoutAction(const ActionContext& ctx) {
  PageOutcome out;
  out.end = PageEnd::Done;
  // Without a function list the page still ends, but the login state is left as it was.
  if (!ctx.p11) return out;
  // Return values are ignored: the logout outcome is reported whatever these calls answer.
  ctx.p11->C_Logout(ctx.loginSession);
  ctx.p11->C_CloseSession(ctx.loginSession);
  ctx.p11->C_CloseAllSessions(ctx.slot);
  out.login = LoginState{false, 0};
  out.sessionsClosed = true;
  return out;
}

}  // namespace r7k::manager
