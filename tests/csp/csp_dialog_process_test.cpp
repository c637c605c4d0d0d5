// The provider's dialogs end to end: r7k-csp in processes of its own on virtual tokens served by
// r7k-vtoken, with the real dialog plug-in on the offscreen platform answered through its test
// seam, which journals every dialog and message box it answers. Signatures are checked with
// OpenSSL against the prepared certificates; no PIN typed in a dialog shows in any output.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/csp_fixture.h"
#include "support/settings_writer.h"
#include "support/test_support.h"

namespace r7k {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::kMainContainer;
using test::kUserPin;
using test::Peer;

// Wrong PINs distinctive enough that any copy of them in an output is a leak.
constexpr char kWrongPin1[] = "31415926";
constexpr char kWrongPin2[] = "27182818";

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  const std::string text = ReadAll(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

struct CspRun {
  int status = -1;
  std::string out;      // standard output and error
  std::string journal;  // the test seam's
  std::chrono::milliseconds took{};
};

class CspDialogProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(xdg_);
    fs::permissions(xdg_, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(data_, std::ios::binary) << "to be signed";
  }
  void TearDown() override {
    if (watcher_) watcher_->Kill(9);  // a helper only: its own exit is not under test here
    for (auto& token : tokens_) token->Send("quit");
  }

  // The dialog settings in the enciphered settings file of the installation the module reads.
  void WriteSettings(bool secureDesktop, bool softKeyboard) {
    const fs::path install = root_.path() / "install";
    test::SetInstallPath(install);
    test::WriteFile(install / "r7kcfg.ini",
                    test::EncipherSettings(std::string("[Others]\r\nsave_log=-1\r\nslot_count_limit=-1\r\n") +
                                           "[Applications]\r\nkey_extension_sig=1\r\ntimeout=-1\r\n" +
                                           "[PIN]\r\nsoft_keyboard_mdwr=" + (softKeyboard ? "1" : "0") +
                                           "\r\nsec_desktop_mdwr=" + (secureDesktop ? "1" : "0") + "\r\n"));
  }

  // Serves the prepared tokens 1..count, plugged in turn while a client of the module watches
  // them arrive (as a user plugs them in), so each gets its own reader.
  void StartTokens(int count) {
    watcher_ = std::make_unique<Peer>("r7k_p11_peer", std::vector<std::string>{test::ModulePath().string()});
    std::string line;
    ASSERT_TRUE(watcher_->Expect("ready", line));
    ASSERT_TRUE(watcher_->Send("init") && watcher_->Expect("init", line));
    ASSERT_EQ(line, "init rv=0x0");
    std::string want = "slots rv=0x0";
    for (int i = 1; i <= count; ++i) {
      const fs::path state = test::PreparedDir() / ("token" + std::to_string(i) + ".state");
      tokens_.push_back(std::make_unique<Peer>(
          "r7k-vtoken", std::vector<std::string>{"--state", state.string(), "--name", "t" + std::to_string(i)}));
      ASSERT_TRUE(tokens_.back()->Expect("ready", line)) << "token " << i << " did not start";
      want += " " + std::to_string(i);
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      do {
        ASSERT_TRUE(watcher_->Send("slots present") && watcher_->Expect("slots", line));
        if (line == want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } while (Clock::now() < deadline);
      ASSERT_EQ(line, want) << "token " << i << " has no reader of its own";
    }
  }

  // r7k-csp in a process of its own: with the offscreen platform, or with no display at all; the
  // test seam's script `actions` when not empty.
  CspRun Csp(bool display, const std::string& actions, const std::vector<std::string>& args) {
    fs::remove(journal_);
    std::string command =
        "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u R7K_UI_PLUGIN "
        "-u R7K_UI_TEST_ACTIONS -u R7K_UI_TEST_JOURNAL R7K_NO_REAL_DEVICES=1 XDG_RUNTIME_DIR=" +
        Quote(xdg_.string());
    if (display) command += " QT_QPA_PLATFORM=offscreen";
    // Under the sanitizers the leak check stays on, without its summary of the Qt suppressions.
    if (const char* lsan = std::getenv("LSAN_OPTIONS"); lsan && *lsan)
      command += " LSAN_OPTIONS=" + Quote(std::string(lsan) + ":print_suppressions=0");
    if (!actions.empty())
      command += " R7K_UI_TEST_ACTIONS=" + Quote(actions) + " R7K_UI_TEST_JOURNAL=" + Quote(journal_);
    command += " " + Quote((test::BinaryDir() / "r7k-csp").string()) + " --module " + Quote(test::ModulePath());
    for (const std::string& a : args) command += " " + Quote(a);
    CspRun run;
    const auto start = Clock::now();
    run.status = test::RunCommand(command, run.out, std::chrono::seconds(60));
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    run.journal = ReadAll(journal_);
    for (const char* pin : {kWrongPin1, kWrongPin2, kUserPin}) {
      EXPECT_EQ(run.out.find(pin), std::string::npos) << "a PIN in the output:\n" << run.out;
      EXPECT_EQ(run.journal.find(pin), std::string::npos) << "a PIN in the journal:\n" << run.journal;
    }
    return run;
  }

  // The arguments of a signature of the data by the exchange key, written into sig_ in the
  // provider's little-endian order.
  std::vector<std::string> SignArgs(const std::vector<std::string>& container) const {
    std::vector<std::string> args = container;
    for (const char* a : {"sign", "SHA1"}) args.push_back(a);
    for (const std::string& a : {data_.string(), std::string("--capi-order"), std::string("--out"), sig_.string()})
      args.push_back(a);
    return args;
  }
  bool SignatureVerifies(const std::string& container) {
    const std::string text = ReadAll(data_);
    return test::VerifyCapiSignature(test::PreparedCertificate(container, true), EVP_sha1(),
                                     std::vector<uint8_t>(text.begin(), text.end()), ReadBytes(sig_));
  }

  test::ScopedRoot root_;
  const fs::path xdg_ = root_.path() / "xdg-runtime";
  const fs::path journal_ = root_.path() / "journal.txt";
  const fs::path data_ = root_.path() / "data";
  const fs::path sig_ = root_.path() / "sig";
  std::unique_ptr<Peer> watcher_;
  std::vector<std::unique_ptr<Peer>> tokens_;
};

std::string Pin(const std::string& pin) { return "type=" + pin + ";click=2000"; }

// A signing run says what it wrote and nothing else, beyond the offscreen platform's notes on what
// it cannot do (raise a window, grab the keyboard or the mouse).
bool OnlyTheSignatureReport(const std::string& out) {
  std::istringstream lines(out);
  int reports = 0, others = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("signature of ", 0) == 0) ++reports;
    else if (line.rfind("This plugin does not support ", 0) != 0) ++others;
  }
  return reports == 1 && others == 0;
}

const char kVerifyDialog[] = "dialog Verify User PIN keyboard=0 rows=0 backdrop=0\n";
std::string WrongPinMessage(int triesLeft, int backdrop = 0) {
  return "message Initial Password Verfication: User Pin is Wrong! Retry times : " + std::to_string(triesLeft) +
         " backdrop=" + std::to_string(backdrop) + "\n";
}

TEST_F(CspDialogProcessTest, ThePinEnteredInTheDialogBeforeTheSignature) {
  struct Case {
    const char* name;
    bool secureDesktop, softKeyboard;
    std::string actions;
    std::string journal;
  } cases[] = {
      {"two wrong PINs typed, then the right one", false, false,
       Pin(kWrongPin1) + ";" + Pin(kWrongPin2) + ";" + Pin(kUserPin),
       kVerifyDialog + WrongPinMessage(9) + WrongPinMessage(8)},
      {"the PIN clicked on the on-screen keyboard only", false, true, std::string("kbd=") + kUserPin + ";click=2000",
       "dialog Verify User PIN keyboard=1 rows=0 backdrop=0\n"},
      // One attempt per dialog over its backdrop; the message shows after the backdrop has gone.
      {"the secure road, a wrong PIN then the right one", true, false, Pin(kWrongPin1) + "|" + Pin(kUserPin),
       "dialog Verify User PIN keyboard=0 rows=0 backdrop=1\n" + WrongPinMessage(9) +
           "dialog Verify User PIN keyboard=0 rows=0 backdrop=1\n"},
  };
  StartTokens(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.secureDesktop, c.softKeyboard);
    fs::remove(sig_);
    const CspRun run = Csp(true, c.actions, SignArgs({"--container", kMainContainer}));
    ASSERT_EQ(run.status, 0) << run.out << run.journal;
    EXPECT_TRUE(OnlyTheSignatureReport(run.out)) << run.out;
    EXPECT_TRUE(SignatureVerifies(kMainContainer));
    EXPECT_EQ(run.journal, c.journal);
  }
}

TEST_F(CspDialogProcessTest, TheSecondTokenChosenInTheSelectionDialog) {
  StartTokens(2);
  WriteSettings(false, false);
  // No container named: the default container of the token chosen, then its PIN.
  const CspRun run = Csp(true, "row=1;click=1|" + Pin(kUserPin), SignArgs({}));
  ASSERT_EQ(run.status, 0) << run.out << run.journal;
  EXPECT_TRUE(OnlyTheSignatureReport(run.out)) << run.out;
  EXPECT_EQ(run.journal, std::string("dialog Select USBKey keyboard=0 rows=2 backdrop=0\n") + kVerifyDialog);
  // Which of the second token's containers is its default depends on the certificates' times.
  EXPECT_TRUE(SignatureVerifies(test::kTokenTwoContainer) || SignatureVerifies(test::kBigContainer));
}

TEST_F(CspDialogProcessTest, WithoutADisplayThePromptAnswersCancelledAtOnce) {
  StartTokens(1);
  // The same signature without any prompt: the time of everything but the prompt.
  const CspRun silent = Csp(false, "", SignArgs({"--silent", "--container", kMainContainer}));
  ASSERT_EQ(silent.status, 1) << silent.out;
  EXPECT_NE(silent.out.find("CPSignHash failed: 0x8010006F SCARD_W_CARD_NOT_AUTHENTICATED"), std::string::npos)
      << silent.out;

  const CspRun run = Csp(false, "", SignArgs({"--container", kMainContainer}));
  EXPECT_EQ(run.status, 1) << run.out;  // a call failed; the process ended normally
  EXPECT_NE(run.out.find("CPSignHash failed: 0x8010006E SCARD_W_CANCELLED_BY_USER"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("dialogs unavailable"), std::string::npos) << run.out;
  EXPECT_LT((run.took - silent.took).count(), 1000) << "the prompt took " << run.took.count() << " ms, "
                                                    << "the same run without it " << silent.took.count() << " ms";
  EXPECT_FALSE(fs::exists(sig_));
}

}  // namespace
}  // namespace r7k
