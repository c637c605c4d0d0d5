// The options page's stored address (machine hive, else the user's copy) and the rows of the
// diagnostic and slot information pages.
#include <gtest/gtest.h>

#include <fstream>

#include "fake_module_fixture.h"
#include "manager/model/options_store.h"
#include "manager/model/system_info.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/text.h"

namespace r7k::test {
namespace {
namespace fs = std::filesystem;
using manager::ReadWebsite;
using manager::WriteWebsite;
using platform::Hive;
using platform::RegistryKey;

// Reads the raw HTTP value of the product key in one hive, or nothing when the key or the value
// cannot be read; the writes below use SOFTWARE and http, so the names match regardless of case.
std::optional<platform::RegValue> Stored(Hive hive) {
  auto [rc, key] = RegistryKey::Open(hive, u"Software\\Halvorn\\Brisca R7K");
  platform::RegValue value;
  if (rc != platform::kOk || key.QueryValue(u"HTTP", value) != platform::kOk) return std::nullopt;
  return value;
}

// A file where the hive's first key folder must be: no key below it can be opened or created.
void Spoil(Hive hive) {
  // The folder is cleared first so an existing software folder is replaced by the plain file.
  auto roots = platform::CurrentRoots();
  fs::path dir = hive == Hive::LocalMachine ? roots.hklm : roots.hkcu;
  fs::create_directories(dir);
  fs::remove_all(dir / "software");
  std::ofstream(dir / "software") << "not a key";
}

TEST(OptionsStore, TheAddressGoesToTheMachineKeyElseToTheUsersCopy) {
  struct Case {
    const char* name;
    bool machineKey;  // the product key exists in the machine hive
    bool spoilMachine, spoilUser;
    bool written;
    std::optional<Hive> where;
  };
  // The address goes to the machine hive only when the product key already exists there; otherwise
  // to the user's hive, and with both hives spoiled the write fails and nothing can be read back.
  const Case cases[] = {
      {"machine key writable", true, false, false, true, Hive::LocalMachine},
      {"no machine key", false, false, false, true, Hive::CurrentUser},
      {"machine hive unusable", false, true, false, true, Hive::CurrentUser},
      {"both unusable", false, true, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root per case, so no key from an earlier case remains.
    ScopedRoot root;
    if (c.machineKey) {
      ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"SOFTWARE\\Halvorn\\Brisca R7K").first, platform::kOk);
    }
    if (c.spoilMachine) Spoil(Hive::LocalMachine);
    if (c.spoilUser) Spoil(Hive::CurrentUser);
    EXPECT_EQ(WriteWebsite(u"www.example.org"), c.written);
    if (c.where) {
      ASSERT_TRUE(Stored(*c.where).has_value());
      // The other hive holds no copy.
      EXPECT_FALSE(Stored(*c.where == Hive::LocalMachine ? Hive::CurrentUser : Hive::LocalMachine).has_value());
      EXPECT_EQ(ReadWebsite(), std::u16string(u"www.example.org"));
    } else {
      EXPECT_FALSE(ReadWebsite().has_value());
    }
  }
}

// Two bytes per unit, low byte first, in a fixed 100-byte string value: "ab" sets bytes 0 and 2
// and leaves the rest zero. 100 bytes hold 50 units, so at most 49 characters are kept and the
// last unit stays the terminating zero; 60 characters read back as 49.
TEST(OptionsStore, StoredFormIsOneHundredBytesOfUnitsThenZeros) {
  ScopedRoot root;
  ASSERT_TRUE(WriteWebsite(u"ab"));
  auto value = Stored(Hive::CurrentUser);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->type, platform::kRegString);
  std::vector<uint8_t> expect(100, 0);
  expect[0] = 'a';
  expect[2] = 'b';
  EXPECT_EQ(value->data, expect);
  // Past 49 characters nothing is kept, and the text stays terminated.
  ASSERT_TRUE(WriteWebsite(std::u16string(60, u'x')));
  EXPECT_EQ(ReadWebsite(), std::u16string(49, u'x'));
}

TEST(OptionsStore, ReadPrefersTheUsersCopyAndCountsOneCharacter) {
  ScopedRoot root;
  EXPECT_FALSE(ReadWebsite().has_value());
  auto [rc, machine] = RegistryKey::Create(Hive::LocalMachine, u"SOFTWARE\\Halvorn\\Brisca R7K");
  ASSERT_EQ(rc, platform::kOk);
  ASSERT_EQ(machine.SetString(u"http", u"m"), platform::kOk);
  EXPECT_EQ(ReadWebsite(), std::u16string(u"m"));
  ASSERT_EQ(machine.SetString(u"http", u""), platform::kOk);
  // An empty machine value reads as no address: a stored value needs at least one character.
  EXPECT_FALSE(ReadWebsite().has_value());
  auto [userRc, user] = RegistryKey::Create(Hive::CurrentUser, u"SOFTWARE\\Halvorn\\Brisca R7K");
  ASSERT_EQ(userRc, platform::kOk);
  ASSERT_EQ(user.SetString(u"http", u"user.example"), platform::kOk);
  EXPECT_EQ(ReadWebsite(), std::u16string(u"user.example"));
  // A successful machine write drops the user's copy, so the next read sees what was written.
  ASSERT_TRUE(WriteWebsite(u"machine.example"));
  EXPECT_EQ(ReadWebsite(), std::u16string(u"machine.example"));
  // Each unit is reduced to its low byte.
  ASSERT_EQ(machine.SetString(u"http", u"\u0141x"), platform::kOk);
  // U+0141 keeps only its low byte 0x41, which reads back as 'A'.
  EXPECT_EQ(ReadWebsite(), std::u16string(u"\u0041x"));
}

// Gives SystemName a fixed version record and fixed other facts, so the name depends on the record
// alone.
class FixedVersion : public platform::OsFactsSource {
 public:
  explicit FixedVersion(platform::OsVersionRecord r) : r_(r) {}
  std::optional<platform::OsVersionRecord> Version() override { return r_; }
  bool Native64() override { return true; }
  bool Remote() override { return false; }
  std::optional<std::u16string> ProductTypeValue() override { return std::nullopt; }

 private:
  platform::OsVersionRecord r_;
};

TEST(SystemInfo, OldVersionRecordsKeepTheirNamesAndCurrentSystemsUseOsRelease) {
  ScopedRoot root;
  fs::path osRelease = root.path() / "os-release";
  std::ofstream(osRelease) << "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n";
  struct Case {
    uint32_t major, minor, platformId;
    const char* name;
  };
  // The six old records listed keep their release names; 10.0, 10.1 and 6.1 fall back to
  // PRETTY_NAME from the os-release file, its quotes removed.
  const Case cases[] = {
      {5, 1, platform::kPlatformNt, "Windows XP"},
      {6, 0, platform::kPlatformNt, "Windows Vista"},
      {4, 0, platform::kPlatformWindows, "Windows 95"},
      {4, 10, platform::kPlatformWindows, "Windows 98"},
      {5, 0, platform::kPlatformNt, "Windows 2000"},
      {5, 2, platform::kPlatformNt, "Windows 2003"},
      {10, 0, platform::kPlatformNt, "Debian GNU/Linux 12 (bookworm)"},  // a current system
      {10, 1, platform::kPlatformNt, "Debian GNU/Linux 12 (bookworm)"},
      {6, 1, platform::kPlatformNt, "Debian GNU/Linux 12 (bookworm)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::OsVersionRecord r;
    r.major = c.major;
    r.minor = c.minor;
    r.platformId = c.platformId;
    FixedVersion source(r);
    // The source is installed for one case and removed again, so nothing later sees this stack
    // object.
    platform::UseOsFacts(&source);
    EXPECT_EQ(manager::SystemName(osRelease), c.name);
    platform::UseOsFacts(nullptr);
  }
  EXPECT_EQ(manager::OsReleaseName(root.path() / "missing"), "");
}

// The library goes in the folder named by the machine key's Path value, the manager's language
// file in the program files language folder. FileRows gives three rows for a found file, presence,
// full path and size, where the five bytes written show as "5 bytes", and one row saying "no" for
// a missing one.
TEST(SystemInfo, FilesAreFoundInTheInstallAndProgramFilesFolders) {
  ScopedRoot root;
  fs::path install = root.path() / "install";
  fs::create_directories(install / "lang");
  std::ofstream(install / "libr7kcsp11.so") << "12345";
  auto [rc, key] = RegistryKey::Create(Hive::LocalMachine, u"SOFTWARE\\Halvorn\\Brisca R7K");
  ASSERT_EQ(rc, platform::kOk);
  ASSERT_EQ(key.SetString(u"Path", platform::Utf16(install.string())), platform::kOk);
  fs::path lang = platform::CurrentRoots().programFiles / "Halvorn" / "Brisca_R7K" / "lang";
  fs::create_directories(lang);
  std::ofstream(lang / "r7kmgr_1033.lng") << "x";

  EXPECT_EQ(manager::InstalledFileNames(),
            (std::vector<std::string>{"R7KManager", "HVMozillaPlugin", "r7k-token", "r7k-rundll", "libr7kcsp11.so",
                                      "libr7kcsp11-ui.so", "r7kcsp_1033.lng", "r7kmgr_1033.lng"}));
  auto rows = manager::FileRows("libr7kcsp11.so");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].value, "yes");
  EXPECT_EQ(rows[1].value, (install / "libr7kcsp11.so").string());
  EXPECT_EQ(rows[2].value, "5 bytes");
  EXPECT_EQ(manager::FileRows("r7kmgr_1033.lng")[1].value, (lang / "r7kmgr_1033.lng").string());
  EXPECT_EQ(manager::FileRows("R7KManager"), (std::vector<manager::InfoRow>{{"R7KManager", "Present", "no"}}));
}

TEST_F(FakeModuleTest, SlotAndTokenRowsShowTheSlotsFacts) {
  // Slot 3's label field is 12 bytes: the nine of "Row token", one control byte and two NULs; slot
  // 4 has no token.
  fake_->SetSlots({{3, true, std::string("Row token\x01\0\0", 12)}, {4, false}});
  Bind();
  // Refresh reads the slots into the map that Find then searches.
  ASSERT_TRUE(manager::CSlotTokenMap::Instance().Refresh());
  auto* withToken = manager::CSlotTokenMap::Instance().Find(3);
  auto* empty = manager::CSlotTokenMap::Instance().Find(4);
  ASSERT_TRUE(withToken && empty);
  auto slot = manager::SlotRows(*withToken);
  EXPECT_EQ(slot[1], (manager::InfoRow{"", "Description", "Fake reader 3"}));
  EXPECT_EQ(slot.back().value, "yes");
  auto token = manager::TokenRows(*withToken);
  ASSERT_FALSE(token.empty());
  // Stray control bytes of a token's text show as '?'; trailing NULs and blanks go.
  EXPECT_EQ(token[0], (manager::InfoRow{"", "Label", "Row token?"}));
  // A slot without a token still has slot rows, the last saying "no", but no token rows.
  EXPECT_EQ(manager::SlotRows(*empty).back().value, "no");
  EXPECT_TRUE(manager::TokenRows(*empty).empty());
}

}  // namespace
}  // namespace r7k::test
