#pragma once
// The manager's texts and controls: text ids, decimal and looked up in the language table, each with
// its English default; and the control ids that name the windows, pages and widgets.
// Ids with two call-site defaults (5038, 1723, 9101) are listed with both; every call site passes its own.
#include <string_view>

namespace r7k::manager {

struct TextDefault {
  int id;
  std::string_view text;
};

// Text ids.
namespace text {
inline constexpr int kTitle = 1010;
inline constexpr int kInitTokenTitle = 1401;
inline constexpr int kInitTokenSoPin = 1403;
inline constexpr int kInitTokenNewUserPin = 1405;
inline constexpr int kInitTokenConfirmUserPin = 1406;
inline constexpr int kInitTokenName = 1407;
inline constexpr int kInitTokenFailed = 1409;
inline constexpr int kTokenInitialized = 1410;
inline constexpr int kInitTokenCancel = 1421;
inline constexpr int kInitTokenOk = 1422;
inline constexpr int kChangeUserPinTitle = 1501;
inline constexpr int kChangeUserPinOld = 1502;
inline constexpr int kChangeUserPinNew = 1503;
inline constexpr int kChangeUserPinConfirm = 1504;
inline constexpr int kUserPinChanged = 1522;
inline constexpr int kChangeUserPinFailed = 1523;
inline constexpr int kChangeSoPinTitle = 1601;
inline constexpr int kChangeSoPinOld = 1602;
inline constexpr int kChangeSoPinNew = 1603;
inline constexpr int kChangeSoPinConfirm = 1604;
inline constexpr int kOk = 1620;
inline constexpr int kCancel = 1621;
inline constexpr int kSoPinChanged = 1622;
inline constexpr int kChangeSoPinFailed = 1623;
inline constexpr int kUnblockTitle = 1701;
inline constexpr int kUnblockSoPin = 1702;
inline constexpr int kUnblockNewUserPin = 1704;
inline constexpr int kUnblockConfirmUserPin = 1705;
inline constexpr int kPinPageOk = 1720;
inline constexpr int kPinPageCancel = 1721;
inline constexpr int kUserPinUnblocked = 1722;
inline constexpr int kUnblockFailed = 1723;
inline constexpr int kChangeNameTitle = 1801;
inline constexpr int kCurrentTokenName = 1802;
inline constexpr int kNewTokenName = 1803;
inline constexpr int kChangeNameOk = 1820;
inline constexpr int kChangeNameCancel = 1821;
inline constexpr int kTokenNameChanged = 1822;
inline constexpr int kChangeNameFailed = 1823;
inline constexpr int kCertificatePath = 2102;
inline constexpr int kCertificatePassword = 2103;
inline constexpr int kCheckPathAndPassword = 2104;
inline constexpr int kWrongPassword = 2106;
inline constexpr int kNotEnoughSpace = 2107;
inline constexpr int kFileNotFound = 2108;
inline constexpr int kUnsupportedCertificate = 2109;
inline constexpr int kImportTokenRemoved = 2110;
inline constexpr int kTokenIsRemoved = kImportTokenRemoved;  // every page's text for a removal
inline constexpr int kUnsupportedKeyPair = 2111;
inline constexpr int kUnsupportedKeyType = 2112;
inline constexpr int kSessionInvalid = 2113;
inline constexpr int kUserNotLoggedIn = 2114;
inline constexpr int kUnknownError = 2115;
inline constexpr int kCertificateExists = 2116;
inline constexpr int kImportOk = 2121;
inline constexpr int kImportCancel = 2122;
inline constexpr int kSlotInfoTitle = 2301;
inline constexpr int kSlotDetails = 2302;
inline constexpr int kTokenDetails = 2303;
inline constexpr int kLoginTitle = 2400;
inline constexpr int kLoginUserPin = 2401;
inline constexpr int kLoginOk = 2421;
inline constexpr int kLoginCancel = 2422;
inline constexpr int kConfiguration = 2500;
inline constexpr int kCertificates = 2501;
inline constexpr int kAbout = 2505;
inline constexpr int kChangeTokenName = 2506;
inline constexpr int kChangeUserPin = 2507;
inline constexpr int kChangeSoPin = 2508;
inline constexpr int kUnblockUserPin = 2509;
inline constexpr int kInitializeToken = 2510;
inline constexpr int kOptions = 2511;
inline constexpr int kDiagnostic = 2600;
inline constexpr int kDefaultTokenOption = 2900;
inline constexpr int kWebsiteVisit = 2901;
inline constexpr int kVisitWhenInserted = 2902;
inline constexpr int kDetailType = 3005;
inline constexpr int kDetailValue = 3006;
inline constexpr int kCertificateManager = 3500;
inline constexpr int kView = 3501;
inline constexpr int kDelete = 3502;
inline constexpr int kLogout = 3503;
inline constexpr int kRegister = 3504;
inline constexpr int kUnregister = 3505;
inline constexpr int kClose = 3506;
inline constexpr int kImport = 3507;
inline constexpr int kExport = 3508;
inline constexpr int kCertificate = 3509;
inline constexpr int kPublicKey = 3510;
inline constexpr int kPrivateKey = 3511;
inline constexpr int kSignAndExchange = 3512;
inline constexpr int kSignatureOnly = 3513;
inline constexpr int kKeyExchangeOnly = 3514;
inline constexpr int kData = 3515;
inline constexpr int kYes = 3534;
inline constexpr int kNo = 3535;
inline constexpr int kLibraryFailed = 5000;
inline constexpr int kTokenFailed = 5001;
inline constexpr int kUserPinBlocked = 5023;
inline constexpr int kUserPinLastTry = 5034;
inline constexpr int kUserPinInvalid = 5035;
inline constexpr int kUserPinMismatch = 5036;
inline constexpr int kSessionFailed = 5038;
inline constexpr int kLastChance = 5039;
inline constexpr int kSoPinBlocked = 8016;
inline constexpr int kSoPinInvalid = 8017;
inline constexpr int kSoPinLastTry = 8034;
inline constexpr int kSoPinMismatch = 8036;
inline constexpr int kConfirmDelete = 9001;
inline constexpr int kDeleteFailed = 9002;
inline constexpr int kObjectsDeleted = 9003;
inline constexpr int kSelectBeforeDelete = 9004;
inline constexpr int kCertificateExported = 9100;
inline constexpr int kEnterPath = 9101;
inline constexpr int kNoSuchDirectory = 9102;
inline constexpr int kEnterFileName = 9103;
inline constexpr int kBadKeyboardInput = 9106;
inline constexpr int kTokenNotFound = 9107;
}  // namespace text

// Control ids: the object names of the pages and their widgets, as decimal text.
namespace control {
inline constexpr int kCertTree = 1000;            // the certificate page's object tree
inline constexpr int kImport = 1001;              // Import
inline constexpr int kExport = 1003;              // Export
inline constexpr int kView = 1004;                // View
inline constexpr int kTitle = 1016;               // a page's title
inline constexpr int kImportPath = 1017;          // the import dialog's path
inline constexpr int kBrowse = 1018;              // the file dialogs' Browse
inline constexpr int kCurrentTokenName = 1019;    // the current token name
inline constexpr int kImportPassword = 1021;      // the import dialog's password
inline constexpr int kOk = 1022;                  // OK (also Yes)
inline constexpr int kCancel = 1023;              // Cancel (also No)
inline constexpr int kDetailList = 1024;          // the object detail list
inline constexpr int kDetailValue = 1025;         // the object detail value
inline constexpr int kDetailInfo = 1027;          // the object detail information button
inline constexpr int kMainTree = 1028;            // the main window's tree
inline constexpr int kNewTokenName = 1041;        // the new token name
inline constexpr int kUserPin = 1051;             // the login page's user PIN
inline constexpr int kDelete = 1052;              // Delete
inline constexpr int kRegister = 1053;            // Register
inline constexpr int kClose = 1054;               // Close
inline constexpr int kUnregister = 1055;          // Un-Register
inline constexpr int kDiagnosticTree = 1057;      // the diagnostic tree
inline constexpr int kDiagnosticList = 1059;      // the diagnostic list
inline constexpr int kLogin = 1065;               // the login page's Login
inline constexpr int kExportLabel = 1067;         // the export dialog's prompt
inline constexpr int kExportPath = 1068;          // the export dialog's path
inline constexpr int kMessageText = 1069;         // a message box's text
inline constexpr int kMessageIcon = 1071;         // a message box's icon
inline constexpr int kLogout = 1072;              // Logout
inline constexpr int kVisitCheck = 1075;          // the website-visit check box
inline constexpr int kVisitAddress = 1076;        // the website-visit address
inline constexpr int kMessageBox = 106;           // a message box
inline constexpr int kCertManagerPage = 129;      // the certificate page
inline constexpr int kObjectDetailDialog = 138;   // the object detail dialog
inline constexpr int kMainWindow = 141;           // the main window
inline constexpr int kInitTokenPage = 144;        // the Initialize Token page
inline constexpr int kChangeTokenNamePage = 145;  // the Change Token Name page
inline constexpr int kChangeUserPinPage = 146;    // the Change User PIN page
inline constexpr int kChangeSoPinPage = 147;      // the Change SO PIN page
inline constexpr int kUnblockPinPage = 148;       // the Unblock User PIN page
inline constexpr int kLoginPage = 149;            // the login page
inline constexpr int kImportDialog = 150;         // the certificate import dialog
inline constexpr int kSlotInfoPage = 155;         // the slot information page
inline constexpr int kDiagnosticPage = 156;       // the diagnostic page
inline constexpr int kExportDialog = 179;         // the export dialog
inline constexpr int kOptionsPage = 194;          // the options page
}  // namespace control

// Every text of the start-up, the window, the message boxes and the PIN and token pages.
inline constexpr TextDefault kTextDefaults[] = {
    {1010, "Brisca R7K Manager"},
    {1401, "Configuration - Initialize Token:"},
    {1403, "Enter SO PIN:"},
    {1405, "New User PIN : "},
    {1406, "Confirm New User PIN : "},
    {1407, "Set Token name (Max to 32 characters):"},
    {1409, "Token initialization failed!"},
    {1410, "Initialize token successfully."},
    {1501, "Configuration - Change User PIN"},
    {1502, "Current User PIN"},
    {1503, "New User PIN"},
    {1504, "Confirm New User PIN"},
    {1522, "User PIN has been saved! "},
    {1523, "Change user PIN failed"},
    {1601, "Configuration - Change SO PIN"},
    {1602, "Old SO Pin:"},
    {1603, "New SO PIN:  "},
    {1604, "Confirmed New SO PIN:  "},
    {1622, "Changed SO PIN sucessfully!"},
    {1623, "Change SO PIN failed"},
    {1701, "Configuration - Unblock User PIN"},
    {1702, "Current SO PIN"},
    {1704, "New User PIN"},
    {1705, "Confirm New User PIN"},
    {1722, "Unblock User PIN successfully"},
    {1723, "Establish session failed"},
    {1723, "Unblock User PIN failed"},
    {1801, "Configuration - Change Token Name"},
    {1802, "Current Token Name"},
    {1803, "New Token Name:"},
    {1822, "Changed token name success!"},
    {1823, "Change token failed"},
    {2400, "Login Token"},
    {2401, "User PIN:"},
    {2421, "Login"},
    {2422, "Cancel"},
    {2500, "Configuration"},
    {2501, "Certificates"},
    {2505, "About"},
    {2506, "Change Token Name"},
    {2507, "Change User PIN"},
    {2508, "Change SO PIN"},
    {2509, "Unblock User PIN"},
    {2510, "Initialize Token"},
    {2511, "Options"},
    {3005, "Type:"},
    {3006, "Value:"},
    {3534, "Yes"},
    {3535, "No"},
    {5000, "Initialize PKCS#11 library failed!"},
    {5001, "Initialize Brisca R7K failed!"},
    {5023, "Your User PIN has been blocked! Please contact Technical Support."},
    {5035, "Invalid User PIN!Please check your input and try again."},
    {5036, "New and Confirm New User PIN do not Match. Please check your input and try again!"},
    {5038, "Establish session failed"},
    {5038, "Token has been removed"},
    {5039, "\nWARNING: This is your last chance. Brisca R7K will be blocked if invalid User PIN is entered."},
    {8016, "Your SO PIN has been blocked! Please contact token vendor!"},
    {8017, "Invalid SO PIN! Please check your input and try again!"},
    {8036, "New and Confirm New SO PIN do not Match. Please check your input and try again!"},
    {9100, "Export Certificate successfully."},
    {9101, "Please enter path of certificate export"},
    {9101, "Please enter path of diagnostic report."},
    {9102, "Directory doest not exist!"},
    {9103, "Please enter a file name"},
    {9106, "Invalid keyboard input! Only english character is allow."},
    {9107, "Token not found"},
    // Button texts of the pages.
    {1421, "Cancel"},
    {1621, "Cancel"},
    {1721, "Cancel"},
    {1821, "Cancel"},
    {1422, "OK"},
    {1620, "OK"},
    {1720, "OK"},
    {1820, "OK"},
    // The slot information, diagnostic and options pages.
    {2301, "Slot and Token Information"},
    {2302, "Slot Details"},
    {2303, "Token Details"},
    {2600, "Diagnostic"},
    {2900, "Default Token Option"},
    {2901, "Website Visit"},
    {2902, "Visit the following website when Token inserted"},
    // The certificate page and its import dialog.
    {2102, "Certificate Path:"},
    {2103, "Certificate password:"},
    {2104, "Please check your certificate path and password whether are valid or not."},
    {2106, "Wrong password!"},
    {2107, "Not enough space!"},
    {2108, "File not found!"},
    {2109, "Not supported certificate!"},
    {2110, "Token is removed!"},
    {2111, "Not supported 2048-bit RSA key pair!"},
    {2112, "Not supported certificate!"},
    {2113, "Invalid session handle due to other operation."},
    {2114, "User not Login."},
    {2115, "Unkown error!"},
    {2116, "Certificate exist."},
    {2121, "OK"},
    {2122, "Cancel"},
    {3500, "Certificate Manager"},
    {3501, "View"},
    {3502, "Delete"},
    {3503, "Logout"},
    {3504, "Register"},
    {3505, "Un-Register"},
    {3506, "Close"},
    {3507, "Import"},
    {3508, "Export"},
    {3509, "Certificate"},
    {3510, "PublicKey"},
    {3511, "Private Key"},
    {3512, "Signature and Key Exchange usage"},
    {3513, "Signature(for signature and verification only)"},
    {3514, "Key Exchange(for encryption and decryption)"},
    {3515, "Data"},
    {9001, "Are you sure to delete"},
    {9002, "Delete Object Failed."},
    {9003, "Delete Object sucessfully."},
    {9004, "Please select an Object before perform deletion"},
};

// The first default of an id; empty when the id is not in the table.
constexpr std::string_view DefaultText(int id) {
  for (const auto& t : kTextDefaults)
    if (t.id == id) return t.text;
  return {};
}

}  // namespace r7k::manager
