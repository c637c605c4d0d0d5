#pragma once
// The certificate page's content without widgets: the records of the token's objects (with the
// values the page reads), the tree built from them, which buttons a selection enables, and the
// page's token operations (deletion, logout, export) as actions that may run on a worker thread.
#include <cstdint>
#include <string>
#include <vector>

#include "manager/model/page_actions.h"
#include "manager/model/slot_token.h"

namespace r7k::manager {

// Images of the page's image list.
namespace cert_image {
inline constexpr int kCertificate = 0;
inline constexpr int kPublicKey = 1;
inline constexpr int kPrivateKey = 2;
inline constexpr int kData = 3;
inline constexpr int kCertificateInvalid = 4;
inline constexpr int kGroup = 5;
}  // namespace cert_image

// Group markers of the tree's middle level.
inline constexpr int kUsageGroupMarker = 10;
inline constexpr int kPairGroupMarker = 11;

// One token object as the page knows it.
struct CertObjectRecord {
  CK_OBJECT_HANDLE handle = 0;
  CK_OBJECT_CLASS objectClass = 0;
  std::string label;
  std::vector<uint8_t> containerName;  // as read, its NUL included
  std::vector<uint8_t> value;          // CKA_VALUE of a certificate
  bool sign = false, decrypt = false;  // of a private key
  bool validNow = true;                // of a certificate: inside its validity period
};

enum class CertItemKind { kContainer, kGroup, kObject, kDataRoot };

struct CertTreeItem {
  CertItemKind kind = CertItemKind::kContainer;
  std::string text;  // UTF-8
  int textId = 0;    // 0: the text is a name (container, data label)
  int image = 0;
  int marker = 0;   // groups: kUsageGroupMarker or kPairGroupMarker
  int record = -1;  // objects: index into CertTree::records
  std::vector<CertTreeItem> children;
};

struct CertTree {
  std::vector<CertObjectRecord> records;
  std::vector<CertTreeItem> roots;
  // The DER of every certificate on the token, for the import's duplicate check.
  std::vector<std::vector<uint8_t>> certificates;
};

// Reads what the page shows of the listed objects: CKA_VALUE of certificates (in a session of their
// own), CKA_SIGN and CKA_DECRYPT of private keys (in the login session), and each certificate's
// validity now. Objects whose reads fail keep empty values.
std::vector<CertObjectRecord> ReadCertRecords(CK_FUNCTION_LIST* p11, CK_SLOT_ID slot, CK_SESSION_HANDLE loginSession,
                                              const std::vector<ObjectListEntry>& objects);
// CKA_VALUE of one object in a session of its own (opened and closed here); empty when a call fails.
std::vector<uint8_t> ReadObjectValue(CK_FUNCTION_LIST* p11, CK_SLOT_ID slot, CK_OBJECT_HANDLE handle,
                                     CK_RV* rv = nullptr);
// Whether a DER certificate is inside its validity period now (false when it does not decode).
bool CertificateValidNow(const std::vector<uint8_t>& der);

// The tree: one root per container in the order found, a group under it, its objects sorted by
// text below; the data objects under one last "Data" root.
CertTree BuildCertTree(std::vector<CertObjectRecord> records);

// What a selection enables: View and Export for a certificate only (a key or a data object has
// nothing to view), Delete whenever the tree holds anything.
struct CertButtons {
  bool view = false;
  bool exportCert = false;
  bool deleteObjects = false;
};
CertButtons ButtonsFor(const CertTree& tree, const CertTreeItem* item);

// The handles a deletion of `item` destroys: every object below a root or group, else the object.
std::vector<CK_OBJECT_HANDLE> HandlesToDelete(const CertTree& tree, const CertTreeItem& item);

// Destroys the handles in the login session. A group deletion goes on after a failure and ends with
// text::kDeleteFailed once when any failed, else text::kObjectsDeleted; a single object's failure sets `plainFailure`
// ("Delete Failed" in a box titled "Error") and stops.
struct DeleteOutcome {
  std::vector<PageMessage> messages;
  bool plainFailure = false;
};
DeleteOutcome DeleteObjectsAction(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session,
                                  const std::vector<CK_OBJECT_HANDLE>& handles, bool group);

// C_Logout, C_CloseSession of the login session, C_CloseAllSessions of the slot; the manager's login
// ends whatever they answer.
PageOutcome CertLogoutAction(const ActionContext& ctx);

}  // namespace r7k::manager
