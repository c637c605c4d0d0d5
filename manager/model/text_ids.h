#pragma once
// The manager's texts: decimal ids looked up in the language table, each with its English default.
// Ids with two call-site defaults (5038, 1723, 9101) are listed with both; every call site passes its own.
#include <string_view>

namespace r7k::manager {

struct TextDefault {
  int id;
  std::string_view text;
};

namespace text {
inline constexpr int kTitle = 1010;
inline constexpr int kConfiguration = 2500;
inline constexpr int kCertificates = 2501;
inline constexpr int kAbout = 2505;
inline constexpr int kChangeTokenName = 2506;
inline constexpr int kChangeUserPin = 2507;
inline constexpr int kChangeSoPin = 2508;
inline constexpr int kUnblockUserPin = 2509;
inline constexpr int kInitializeToken = 2510;
inline constexpr int kOptions = 2511;
inline constexpr int kYes = 3534;
inline constexpr int kNo = 3535;
inline constexpr int kLibraryFailed = 5000;
inline constexpr int kTokenFailed = 5001;
inline constexpr int kLastChance = 5039;
inline constexpr int kTokenNotFound = 9107;
}  // namespace text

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
