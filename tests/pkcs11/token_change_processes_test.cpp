// Whether the token changed, as every process learns it: processes that share no caches (another
// area of the user, a build of another layout, another computer while the token was away) write to
// one token in turn, and each call of the others works on what the token holds, not on what they
// read before. A process of another layout is played by a peer whose named objects live in another
// layout folder (R7K_TEST_LAYOUT_FOLDER) of the same root, beside the same virtual device folder.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "pkcs11/module_processes.h"
#include "platform/root.h"
#include "support/test_support.h"

namespace r7k {
namespace {

class TokenChangeProcesses : public test::ModuleProcesses {
 protected:
  // A process of another area: its own named objects and caches, the same device folder.
  test::Peer& StartElsewhere(const std::string& folder) {
    return StartPeerWith({"R7K_NO_REAL_DEVICES=1", "R7K_TEST_LAYOUT_FOLDER=" + folder});
  }
  std::string Session(test::Peer& p, bool login = true) {
    const std::string h = Open(p, "rw");
    if (login) {
      EXPECT_EQ(Ask(p, "login " + h + " user 12345678"), "login rv=0x0");
    }
    return h;
  }
  static std::string Field(const std::string& line, const std::string& name) {
    return test::AnswerField(line, name);
  }
  std::string TokenSays(const std::string& command) {
    std::string line;
    if (!token_->Send(command) || !token_->Expect("ok", line, std::chrono::seconds(20))) return "(no answer)";
    return line;
  }
};

// A key pair found by one process is replaced in another area with the same template (the token's
// index comes back byte for byte): the first process shows the new public key and signs with it,
// or refuses; it never shows one key and signs with another.
TEST_F(TokenChangeProcesses, AKeyPairReplacedElsewhereIsTheKeyShownAndUsed) {
  test::Peer& a = StartPeer();
  const std::string ha = Session(a);
  const std::string first = Ask(a, "genkey " + ha + " 0A0B");
  ASSERT_EQ(first.rfind("genkey rv=0x0 ", 0), 0u) << first;

  test::Peer& b = StartElsewhere("layout-other");
  const std::string hb = Session(b);
  const std::string pubB = Field(Ask(b, "findkey " + hb + " public 0A0B"), "handle");
  const std::string privB = Field(Ask(b, "findkey " + hb + " private 0A0B"), "handle");
  ASSERT_NE(pubB, "0");
  ASSERT_NE(privB, "0");
  const std::string oldKey = Ask(b, "pubkey " + hb + " " + pubB);
  ASSERT_EQ(oldKey.rfind("pubkey rv=0x0 ", 0), 0u) << oldKey;

  EXPECT_EQ(Ask(a, "destroy " + ha + " " + Field(first, "public")), "destroy rv=0x0");
  EXPECT_EQ(Ask(a, "destroy " + ha + " " + Field(first, "private")), "destroy rv=0x0");
  const std::string second = Ask(a, "genkey " + ha + " 0A0B");
  ASSERT_EQ(second.rfind("genkey rv=0x0 ", 0), 0u) << second;
  const std::string newKey = Ask(a, "pubkey " + ha + " " + Field(second, "public"));
  ASSERT_NE(newKey, oldKey);
  ASSERT_EQ(Ask(a, "signinit " + ha + " " + Field(second, "private")), "signinit rv=0x0");
  const std::string signedByA = Ask(a, "sign " + ha + " text");

  // B's handles: the key as the token holds it now, or no key at all.
  const std::string shown = Ask(b, "pubkey " + hb + " " + pubB);
  if (shown.rfind("pubkey rv=0x0 ", 0) == 0) {
    EXPECT_EQ(shown, newKey);
  }
  if (Ask(b, "signinit " + hb + " " + privB) == "signinit rv=0x0") {
    const std::string signedByB = Ask(b, "sign " + hb + " text");
    if (signedByB.rfind("sign rv=0x0 ", 0) == 0) {
      EXPECT_EQ(signedByB, signedByA);  // PKCS #1 v1.5 signatures of one key and text are equal
      EXPECT_EQ(shown, newKey) << "B signs with a key it does not show";
    }
  }
}

// Two same-length rewrites of an object in one area (the index comes back as it was), then a write
// of another attribute of it in another area: both writes stay.
TEST_F(TokenChangeProcesses, RewritesInOneAreaSurviveAWriteInAnother) {
  test::Peer& a = StartPeer();
  const std::string ha = Session(a, false);
  const std::string made = Ask(a, "mkdata " + ha + " aaaa");
  ASSERT_EQ(made.rfind("mkdata rv=0x0 ", 0), 0u) << made;
  const std::string object = Field(made, "handle");

  test::Peer& b = StartElsewhere("layout-other");
  const std::string hb = Session(b, false);
  ASSERT_EQ(Ask(b, "attrs " + hb + " " + object), "attrs rv=0x0 label=aaaa app=");

  EXPECT_EQ(Ask(a, "setattr " + ha + " " + object + " label bbbb"), "setattr rv=0x0");
  EXPECT_EQ(Ask(a, "setattr " + ha + " " + object + " label cccc"), "setattr rv=0x0");
  EXPECT_EQ(Ask(b, "setattr " + hb + " " + object + " app zzzz"), "setattr rv=0x0");
  EXPECT_EQ(Ask(b, "attrs " + hb + " " + object), "attrs rv=0x0 label=cccc app=zzzz");
  EXPECT_EQ(Ask(a, "attrs " + ha + " " + object), "attrs rv=0x0 label=cccc app=zzzz");

  test::Peer& fresh = StartElsewhere("layout-fresh");
  const std::string hf = Session(fresh, false);
  EXPECT_EQ(Ask(fresh, "attrs " + hf + " " + object), "attrs rv=0x0 label=cccc app=zzzz");
}

// The token is used on another computer while the one process that read it here is stopped (an
// object's record rewritten in place twice, so that the token's index reads as before), and comes
// back: a new process reads the token, not the caches the stopped one left, and so does the
// stopped one once it runs again.
TEST_F(TokenChangeProcesses, ATokenUsedElsewhereIsReadAfreshWhenItComesBack) {
  test::Peer& a = StartPeer();
  const std::string ha = Session(a, false);
  ASSERT_EQ(Ask(a, "mkdata " + ha + " aaaa").rfind("mkdata rv=0x0 ", 0), 0u);
  ASSERT_TRUE(a.Stop());
  ASSERT_EQ(TokenSays("unplug"), "ok unplugged");
  // Elsewhere: the application, the public area, and each "aaaa" in it (label and value) rewritten.
  EXPECT_EQ(TokenSays("apdu 00A404000E51554F5256414E54452D5156504B"), "ok apdu 9000");
  const std::string selected = TokenSays("apdu 00A4000002A002");
  ASSERT_EQ(selected.substr(selected.size() - 4), "9000") << selected;
  const std::string area = TokenSays("apdu 80B0000080");
  ASSERT_EQ(area.substr(area.size() - 4), "9000") << area;
  const std::string bytes = area.substr(std::string("ok apdu ").size());
  int rewrites = 0;
  for (size_t at = bytes.find("61616161"); at != std::string::npos; at = bytes.find("61616161", at + 8)) {
    if (at % 2 != 0) continue;
    char offset[20];
    std::snprintf(offset, sizeof offset, "%04zX", at / 2);
    EXPECT_EQ(TokenSays(std::string("apdu 80D6") + offset + "047A7A7A7A"), "ok apdu 9000");
    ++rewrites;
  }
  ASSERT_EQ(rewrites, 2) << bytes;
  ASSERT_EQ(TokenSays("plug").rfind("ok plugged", 0), 0u);

  test::Peer& b = StartPeer();
  EXPECT_EQ(Ask(b, "labels " + Session(b, false)), "labels rv=0x0 zzzz");
  a.Kill(SIGCONT);
  // A finds its token gone (the node it had open went) and takes it up again; a session it opens
  // meanwhile may go with the removal it is still telling itself of.
  std::string labels;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string opened = Ask(a, "open 1 ro");
    labels = opened.rfind("open rv=0x0 ", 0) == 0 ? Ask(a, "labels " + Field(opened, "session")) : opened;
    if (labels.rfind("labels rv=0x0 ", 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(labels, "labels rv=0x0 zzzz");
}

// A program of a build whose named objects lie where earlier builds kept them (the area itself, no
// layout folder) runs beside one of this layout: both start, log in and write, and each sees the
// other's objects.
TEST_F(TokenChangeProcesses, ProgramsOfTwoLayoutsWorkSideBySide) {
  test::Peer& older = StartElsewhere("-");
  const std::string ho = Session(older);
  ASSERT_EQ(Ask(older, "mkdata " + ho + " older1").rfind("mkdata rv=0x0 ", 0), 0u);
  test::Peer& newer = StartPeer();
  const std::string hn = Session(newer);
  ASSERT_EQ(Ask(newer, "mkdata " + hn + " newer1").rfind("mkdata rv=0x0 ", 0), 0u);
  ASSERT_EQ(Ask(older, "mkdata " + ho + " older2").rfind("mkdata rv=0x0 ", 0), 0u);
  EXPECT_EQ(Ask(newer, "labels " + hn), "labels rv=0x0 newer1,older1,older2");
  EXPECT_EQ(Ask(older, "labels " + ho), "labels rv=0x0 newer1,older1,older2");
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "kobj" / platform::LayoutFolderName()));
}

// Another program initialises the token: a program that waits for slot events hears of it, its
// sessions of the token before are gone, and it sees the new token.
// Another program initialises the token (the vendor initialisation, as r7k-token init runs it, or
// C_InitToken): a program that waits for slot events hears of it, its sessions of the token before
// are gone, and it sees the new token.
TEST_F(TokenChangeProcesses, AnInitialisationByAnotherProgramIsASlotEvent) {
  const std::string ways[] = {"auxinit 1 Fresh 87654321 11223344", "inittoken 1 87654321 Fresh"};
  for (const std::string& way : ways) {
    SCOPED_TRACE(way);
    test::Peer& a = StartPeer();
    const std::string ha = Session(a);
    ASSERT_EQ(Ask(a, "mkdata " + ha + " before").rfind("mkdata rv=0x0 ", 0), 0u);
    std::string line;
    ASSERT_TRUE(a.Send("waitbg 1") && a.Expect("started", line));
    test::Peer& b = StartPeer();
    ASSERT_EQ(Ask(b, way), way.substr(0, way.find(' ')) + " rv=0x0");
    ASSERT_TRUE(a.Expect("bgevent", line, std::chrono::seconds(10)));
    EXPECT_EQ(line, "bgevent rv=0x0 slot=1");
    EXPECT_EQ(Ask(a, "state " + ha).rfind("state rv=0xb3", 0), 0u);  // CKR_SESSION_HANDLE_INVALID
    EXPECT_EQ(Ask(a, "tokeninfo 1"), "tokeninfo rv=0x0 label=Fresh");
    const std::string again = Open(a, "rw");
    EXPECT_EQ(Ask(a, "labels " + again), "labels rv=0x0 ");
    // The next way starts from a personalised token again.
    for (auto& p : peers_) p->Kill(9);
    peers_.clear();
    ASSERT_TRUE(token_->Send("quit"));
    ASSERT_EQ(token_->Wait(), 0);
    SetUp();
  }
}

// A process stopped on one token resumes after another token came under the same device name and
// a second process started on it: the second process's sessions stay.
TEST_F(TokenChangeProcesses, AResumedProcessLeavesTheSessionsOnTheNewToken) {
  test::Peer& a = StartPeer();
  const std::string ha = Session(a);
  ASSERT_TRUE(a.Stop());
  ASSERT_TRUE(token_->Send("quit"));
  ASSERT_EQ(token_->Wait(), 0);
  token_ = std::make_unique<test::Peer>("r7k-vtoken", std::vector<std::string>{"--preset", "personalised", "--name", "t"});
  std::string line;
  ASSERT_TRUE(token_->Expect("ready", line));

  test::Peer& b = StartPeer();
  const std::string hb = Session(b);
  a.Kill(SIGCONT);
  // A finds its token gone and the new one there.
  Ask(a, "state " + ha);
  EXPECT_TRUE(AskUntil(a, "tokeninfo 1", "tokeninfo rv=0x0 label=Virtual token"));
  EXPECT_EQ(Ask(b, "state " + hb), "state rv=0x0 state=3");
  EXPECT_EQ(Ask(b, "mkdata " + hb + " one").rfind("mkdata rv=0x0 ", 0), 0u);
  EXPECT_EQ(Ask(b, "labels " + hb), "labels rv=0x0 one");
}

}  // namespace
}  // namespace r7k
