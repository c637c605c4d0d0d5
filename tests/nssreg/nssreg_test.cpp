// The NSS registration tool: its checks in-process, the NSS helper over stand-ins of NSS's libraries,
// and the program itself against scratch NSS profiles.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nssreg/plugin.h"
#include "support/test_support.h"

namespace r7k {
namespace {
namespace fs = std::filesystem;

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates or overwrites p with one byte, so the path exists as a regular file for the checks that
// reject folders, pipes and missing paths.
void Touch(const fs::path& p) { std::ofstream(p) << "x"; }

// Quotes a word for /bin/sh.
std::string Quote(const std::string& s) {
  std::string out = "'";
  // Each single quote becomes '\'' (close the quote, add an escaped quote, reopen it), so it's
  // turns into 'it'\''s' and the shell sees one word.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class PluginChecks : public ::testing::Test {
 protected:
  // Each test gets a profile folder, a plain folder, two regular files and a named pipe, so every
  // kind of path the checks must tell apart is at hand.
  void SetUp() override {
    dir_ = root_.path() / "work";
    fs::create_directories(dir_ / "profile");
    fs::create_directories(dir_ / "folder");
    Touch(dir_ / "lib.so");
    Touch(dir_ / "c.der");
    // mkfifo returns 0 on success; the assert ends SetUp early if the pipe cannot be made, because
    // the pipe cases depend on it.
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  }
  // Gives the full path of a name inside the work folder as a string, whether or not that name
  // exists.
  std::string P(const char* name) { return (dir_ / name).string(); }
  test::ScopedRoot root_;
  fs::path dir_;
};

// Every check stops the tool before NSS is reached; the helper points at a library that does not
// exist, so a run past the checks would log the load failure instead.
TEST_F(PluginChecks, FirstFailingCheckStopsBeforeNss) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* error;  // nullptr: every check passes
  };
  const std::string profile = P("profile"), lib = P("lib.so"), cert = P("c.der");
  // Each case breaks one rule, so the expected error also shows which check runs first when a
  // command line breaks more than one.
  const Case cases[] = {
      {"no arguments", {}, "Failed Parse"},
      {"only empty arguments", {"", ""}, "Failed Parse"},
      {"one argument", {"-profile"}, "Error :Invalid Argument. Argument cannot be less than 2"},
      {"empty arguments dropped", {"-profile", "", ""}, "Error :Invalid Argument. Argument cannot be less than 2"},
      {"unknown option", {"-profile", profile, "-verbose"}, "Error :Invalid Parameter"},
      // An option takes the following argument as its value, whatever it looks like.
      {"value taken for option", {"-profile", "-profile"}, "Error :Profile path not found or not a valid directory"},
      {"missing value", {"-profile", profile, "-TrustInfo"}, "Error :Invalid Parameter"},
      {"install missing path", {"-profile", profile, "-InstallPKCS11", "name"}, "Error :Invalid Parameter"},
      {"install and uninstall",
       {"-profile", profile, "-InstallPKCS11", "m", lib, "-UninstallPKCS11", "m"},
       "Error : Install and Uninstall cannot run in same time"},
      {"no profile", {"-UninstallPKCS11", "m"}, "Error :Invalid Parameter. profile cannot be empty"},
      {"certificate without trust", {"-profile", profile, "-AddCertificate", cert}, "trust Info Cannot be empty"},
      // An empty argument is dropped, so an empty name leaves the option short of its values.
      {"empty module name", {"-profile", profile, "-InstallPKCS11", "", lib}, "Error :Invalid Parameter"},
      {"library missing",
       {"-profile", profile, "-InstallPKCS11", "m", P("none.so")},
       "Error :Pkcs11 path not found or not a valid file"},
      {"library a folder",
       {"-profile", profile, "-InstallPKCS11", "m", P("folder")},
       "Error :Pkcs11 path not found or not a valid file"},
      {"uninstall empty name", {"-profile", profile, "-UninstallPKCS11", ""}, "Error :Invalid Parameter"},
      {"profile missing",
       {"-profile", P("none"), "-UninstallPKCS11", "m"},
       "Error :Profile path not found or not a valid directory"},
      {"profile a file",
       {"-PROFILE", lib, "-UninstallPKCS11", "m"},
       "Error :Profile path not found or not a valid directory"},
      {"certificate missing",
       {"-profile", profile, "-AddCertificate", cert, "-AddCertificate", P("none.der"), "-TrustInfo", "C,,"},
       "Error :Certificate path not found or not valid file"},
      {"certificate a folder",
       {"-profile", profile, "-addcertificate", P("folder"), "-trustinfo", "C,,"},
       "Error :Certificate path not found or not valid file"},
      // A pipe would leave the tool waiting for data.
      {"certificate a pipe",
       {"-profile", profile, "-AddCertificate", P("fifo"), "-TrustInfo", "C,,"},
       "Error :Certificate path not found or not valid file"},
      {"library a pipe",
       {"-profile", profile, "-InstallPKCS11", "m", P("fifo")},
       "Error :Pkcs11 path not found or not a valid file"},
      // NSS's database prefixes are not part of the folder.
      {"sql: prefix",
       {"-profile", "sql:" + profile, "-UninstallPKCS11", "m"},
       "Error :Profile path not found or not a valid directory"},
      {"only a profile", {"-PROFILE", profile}, nullptr},
  };
  // A fresh log and helper for each case keeps errors and load attempts from carrying over between
  // cases.
  for (const auto& c : cases) {
    nssreg::PluginLog log;
    // The NSS library path lies under a folder that does not exist, so any load attempt fails and
    // is counted.
    nssreg::CNssHelper helper(log, (root_.path() / "none" / "libnss3.so").string());
    nssreg::RunPlugin(c.args, helper, log);
    // The first line is always the "Argument :" header, which the tool writes before any check.
    ASSERT_GE(log.lines.size(), 2u) << c.what;
    EXPECT_EQ(log.lines[0], "Argument :") << c.what;
    if (c.error) {
      // Exactly one error, and it is also the last line, shows that the tool stopped at the first
      // failing check.
      ASSERT_EQ(log.errors.size(), 1u) << c.what;
      EXPECT_EQ(log.errors[0], c.error) << c.what;
      EXPECT_EQ(log.lines.back(), c.error) << c.what;
    } else {
      EXPECT_TRUE(log.errors.empty()) << c.what << ": " << (log.errors.empty() ? "" : log.errors[0]);
    }
    // Zero load attempts is the proof that each case stopped before NSS was reached.
    EXPECT_EQ(helper.loadAttempts(), 0) << c.what;
  }
}

TEST_F(PluginChecks, LogsItsArgumentsAndReachesNssOncePerOperation) {
  nssreg::PluginLog log;
  nssreg::CNssHelper helper(log, (root_.path() / "none" / "libnss3.so").string());
  Touch(dir_ / "d.pem");
  nssreg::RunPlugin(
      {"-profile", P("profile"), "-AddCertificate", P("c.der"), "-AddCertificate", P("d.pem"), "-TrustInfo", "CT,C,C"},
      helper, log);
  // The tool writes the header, the joined arguments, the trust string, the profile and the
  // certificates numbered from 1, then one load failure for each certificate.
  const std::vector<std::string> expected = {
      "Argument :",
      "-profile " + P("profile") + " -AddCertificate " + P("c.der") + " -AddCertificate " + P("d.pem") +
          " -TrustInfo CT,C,C",
      "Trust Info : CT,C,C",
      "profile : " + P("profile"),
      "Certificate Path :",
      "1. " + P("c.der"),
      "2. " + P("d.pem"),
      "Error :Failed Load NSS Library",
      "Error :Failed Load NSS Library",
  };
  EXPECT_EQ(log.lines, expected);
  // Two attempts for two certificates show that a failed load is not remembered; each operation
  // tries again.
  EXPECT_EQ(helper.loadAttempts(), 2);
}

// The NSS helper over a missing S/MIME library and over stand-ins that lack one function each.
TEST(NssHelper, MissingLibrariesAndFunctions) {
  test::ScopedRoot root;
  const fs::path standIn = test::BinaryDir() / "stand-in";
  {
    nssreg::PluginLog log;
    // The NSS library is given by bare name while the S/MIME path does not exist, so each
    // operation fails on the S/MIME library.
    nssreg::CNssHelper helper(log, "libnss3.so", (root.path() / "libsmime3.so").string());
    helper.SetProfile(root.path().string());
    EXPECT_EQ(helper.InstallModule("m", test::ModulePath().string()), nssreg::kNssNoSmimeLibrary);
    EXPECT_EQ(helper.UninstallModule("m"), nssreg::kNssNoSmimeLibrary);
    EXPECT_EQ(helper.AddCertificate("c.der", "C,,"), nssreg::kNssNoSmimeLibrary);
    // loaded() stays false, and each of the three calls logs its own error, as the three equal
    // entries below show.
    EXPECT_FALSE(helper.loaded());
    EXPECT_EQ(log.errors, std::vector<std::string>(3, "Error :Failed Load SMIME Library"));
    // No pkcs11.txt in the profile shows that NSS never opened it.
    EXPECT_FALSE(fs::exists(root.path() / "pkcs11.txt"));
  }
  struct Case {
    int exported;
    int result;
    const char* error;
  };
  const Case cases[] = {
      {0, nssreg::kNssNoFunction, "Error :Failed Get Function NSS_Initialize"},
      {5, nssreg::kNssNoFunction, "Error :Failed Get Function Cert_DestroyCertificate"},
      {8, nssreg::kNssNoFunction, "Error :Failed Get Function CERT_DecodeCertFromPackage"},
      {9, nssreg::kNssNoFunction, "Error :Failed Get Function CERTDecodeTrustString"},
      {12, nssreg::kNssNoFunction, "Error :Failed Get Function PK11_Authenticate"},
      {13, nssreg::kNssInitializeFailed, "Error :NSS Initialize Failed"},
  };
  for (const auto& c : cases) {
    const fs::path dir = standIn / ("nss-" + std::to_string(c.exported));
    nssreg::PluginLog log;
    nssreg::CNssHelper helper(log, (dir / "libnss3.so").string(), (dir / "libsmime3.so").string());
    EXPECT_EQ(helper.UninstallModule("m"), c.result) << c.exported;
    // In these cases loaded() is true only when every function was found, even though
    // initialisation then fails.
    EXPECT_EQ(helper.loaded(), c.result != nssreg::kNssNoFunction) << c.exported;
    EXPECT_EQ(log.errors, std::vector<std::string>{c.error}) << c.exported;
  }
}

// The program itself, against profiles that NSS creates in empty folders.
class PluginProgram : public ::testing::Test {
 protected:
  // The profile folder starts empty; NSS creates its database files there on the first run.
  void SetUp() override {
    profile_ = root_.path() / "profile";
    fs::create_directories(profile_);
  }
  // Builds one shell line, with an optional cd so that relative arguments resolve against cwd,
  // quotes every word and allows 60 seconds; callers compare the result with 0.
  int Run(const std::vector<std::string>& args, std::string& out, const fs::path& cwd = {}) {
    std::string cmd;
    if (!cwd.empty()) cmd = "cd " + Quote(cwd.string()) + " && ";
    cmd += Quote((test::BinaryDir() / "HVMozillaPlugin").string());
    for (const auto& a : args) cmd += " " + Quote(a);
    return test::RunCommand(cmd, out, std::chrono::seconds(60));
  }
  // The module entries of the profile's module list: "name|library" for each.
  std::vector<std::string> Modules() {
    std::vector<std::string> out;
    std::istringstream in(ReadText(profile_ / "pkcs11.txt"));
    std::string line, library;
    // A library= line is kept and paired with the next name= line, so library=/x/libr7k.so then
    // name=R7K gives "R7K|/x/libr7k.so"; a name= line seen before any library= line is skipped.
    while (std::getline(in, line)) {
      if (line.rfind("library=", 0) == 0) library = line.substr(8);
      if (line.rfind("name=", 0) == 0 && !library.empty()) out.push_back(line.substr(5) + "|" + library);
    }
    return out;
  }
  test::ScopedRoot root_;
  // Set for the lifetime of each test, so every run of the program inherits it.
  test::ScopedEnv noDevices_{"R7K_NO_REAL_DEVICES", "1"};
  fs::path profile_;
};

TEST_F(PluginProgram, InstallsAndRemovesTheModule) {
  const std::string module = test::ModulePath().string();
  std::string out;
  // The first install succeeds with no output and leaves exactly one entry with the full library
  // path.
  ASSERT_EQ(Run({"-profile", profile_.string(), "-InstallPKCS11", "Brisca R7K", module}, out), 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(Modules(), std::vector<std::string>{"Brisca R7K|" + module});
  // The same name again fails inside NSS; the tool says so and still exits with 0.
  ASSERT_EQ(Run({"-profile", profile_.string(), "-installpkcs11", "Brisca R7K", module}, out), 0) << out;
  // The lower-case option name was accepted, since the run reached NSS and failed there.
  EXPECT_EQ(out, "Error :NSS Add New PKCS Module Failed\n");
  EXPECT_EQ(Modules(), std::vector<std::string>{"Brisca R7K|" + module});
  ASSERT_EQ(Run({"-profile", profile_.string(), "-UninstallPKCS11", "Brisca R7K"}, out), 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_TRUE(Modules().empty());
  // Removing a module that is no longer registered fails inside NSS, yet the exit status is still
  // 0.
  ASSERT_EQ(Run({"-profile", profile_.string(), "-UninstallPKCS11", "Brisca R7K"}, out), 0) << out;
  EXPECT_EQ(out, "Error :NSS Delete PKCS Module Failed\n");
}

// "--help" alone prints the usage and does nothing else; a real short command line keeps its error.
TEST_F(PluginProgram, HelpPrintsTheUsage) {
  // The upper-case spelling shows that help is matched regardless of case.
  for (const char* option : {"--help", "-h", "--HELP"}) {
    std::string out;
    ASSERT_EQ(Run({option}, out), 0) << out;
    // rfind with position 0 returns 0 only when the output begins with the usage line.
    EXPECT_EQ(out.rfind("Usage: HVMozillaPlugin -profile DIR -InstallPKCS11 NAME LIBRARY\n", 0), 0u) << option << out;
    for (const char* named : {"-UninstallPKCS11 NAME", "-AddCertificate FILE", "-TrustInfo TRUST"})
      EXPECT_NE(out.find(named), std::string::npos) << option << out;
    EXPECT_EQ(out.find("Error"), std::string::npos) << option << out;
  }
  std::string out;
  // "-profile" alone counts as a real command line, so it gets the short-argument error and not
  // the usage.
  ASSERT_EQ(Run({"-profile"}, out), 0) << out;
  EXPECT_EQ(out, "Error :Invalid Argument. Argument cannot be less than 2\n");
  // The profile stays empty, which shows the tool wrote nothing before failing.
  EXPECT_TRUE(fs::is_empty(profile_));
}

TEST_F(PluginProgram, RegistersARelativeLibraryPathAsAbsolute) {
  fs::create_directories(root_.path() / "lib");
  const fs::path link = root_.path() / "lib" / "libr7k.so";
  fs::create_symlink(test::ModulePath(), link);
  std::string out;
  // Run from the root, "profile" resolves to profile_ and "lib/./libr7k.so" to the link.
  ASSERT_EQ(Run({"-profile", "profile", "-InstallPKCS11", "R7K", "lib/./libr7k.so"}, out, root_.path()), 0) << out;
  EXPECT_EQ(out, "");
  // The link is registered, not the file it points at.
  EXPECT_EQ(Modules(), std::vector<std::string>{"R7K|" + link.string()});
}

TEST_F(PluginProgram, PassesNoParametersToTheModule) {
  const fs::path logFile = root_.path() / "p11.log";
  test::ScopedEnv log("R7K_P11_LOG", logFile.c_str());
  const std::string module = (test::BinaryDir() / "stand-in" / "libp11logger.so").string();
  std::string out;
  ASSERT_EQ(Run({"-profile", profile_.string(), "-InstallPKCS11", "Logger", module}, out), 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(Modules(), std::vector<std::string>{"Logger|" + module});
  const std::string calls = ReadText(logFile);
  // This exact line must appear among the logged calls.
  EXPECT_NE(calls.find("C_Initialize flags=3 reserved=null callbacks=4\n"), std::string::npos) << calls;
  // No logged call may carry a reserved value, so the tool passed no module parameters at any
  // point.
  EXPECT_EQ(calls.find("reserved=set"), std::string::npos) << calls;
}

TEST_F(PluginProgram, ReportsCertificateFailuresOnStandardError) {
  std::ofstream(root_.path() / "bad.der") << "not a certificate";
  std::string out;
  ASSERT_EQ(Run({"-profile", profile_.string(), "-AddCertificate", (root_.path() / "bad.der").string(), "-TrustInfo",
                 "CT,C,C"},
                out),
            0)
      << out;
  // Text that is not a certificate passes the file checks and fails only when NSS decodes it.
  EXPECT_EQ(out, "Error :Certificate Decode Failed\n");
  ASSERT_EQ(
      Run({"-profile", profile_.string(), "-AddCertificate", (root_.path() / "bad.der").string(), "-TrustInfo", "XYZ"},
          out),
      0)
      << out;
  // With a bad trust string only the trust error appears, without the "Error :" prefix, so the
  // trust string is decoded before the certificate and its failure ends the run.
  EXPECT_EQ(out, "Failed Decode Trust String\n");
}

// A file whose read fails (here the tool's own memory, which answers every read at its start with an
// error, as a failing medium would) is reported as a missing one, and the next file is still tried.
TEST_F(PluginProgram, ReportsAFailingReadAsAMissingCertificate) {
  std::ofstream(root_.path() / "bad.der") << "not a certificate";
  std::string out;
  ASSERT_EQ(Run({"-profile", profile_.string(), "-AddCertificate", "/proc/self/mem", "-AddCertificate",
                 (root_.path() / "bad.der").string(), "-TrustInfo", "CT,C,C"},
                out),
            0)
      << out;
  // The read failure is reported in the words used for a missing file, and the second file still
  // reaches decoding, so one failed file does not stop the rest.
  EXPECT_EQ(out, "Error :Cannot Found Certificate\nError :Certificate Decode Failed\n");
}

}  // namespace
}  // namespace r7k
