// The vendor function list through the built module in real processes around a virtual token
// process: a blank token initialised while another process watches, PIN information, the label,
// the slot lock held across calls and given up by a holder that dies.
#include <gtest/gtest.h>

#include <string>

#include "module_processes.h"

namespace r7k {
namespace {

class BlankTokenProcesses : public test::ModuleProcesses {
 protected:
  const char* Preset() const override { return "blank"; }
};

TEST_F(BlankTokenProcesses, InitialisationThroughTheVendorListWhileAnotherProcessWatches) {
  test::Peer& a = StartPeer();
  test::Peer& b = StartPeer();
  ASSERT_TRUE(AskUntil(a, "slots present", "slots rv=0x0 1"));
  ASSERT_TRUE(AskUntil(b, "slots present", "slots rv=0x0 1"));
  EXPECT_EQ(Ask(b, "tokeninfo 1"), "tokeninfo rv=0xe1 label=");
  EXPECT_EQ(Ask(b, "open 1 ro"), "open rv=0xe1 session=0");
  // Start B's detailed event queue, then drain it.
  while (Ask(b, "auxevent").rfind("auxevent rv=0x0 ", 0) == 0) {
  }
  // A token without its application has no store to read or write: not recognised, nothing sent.
  EXPECT_EQ(Ask(b, "auxpin 1"), "auxpin rv=0xe1 so=0/0 user=0/0 flags=0x0");
  EXPECT_EQ(Ask(b, "auxlabel 1 Early"), "auxlabel rv=0xe1");
  EXPECT_EQ(Ask(a, "auxinit 9 Label 87654321 12345678"), "auxinit rv=0xe0");  // no such slot
  EXPECT_EQ(Ask(a, "auxinit 1 Label 87654321 1234567"), "auxinit rv=0xa2");
  ASSERT_EQ(Ask(a, "auxinit 1 Fresh 87654321 12345678"), "auxinit rv=0x0");
  // B heard the beginning and the success and took the token up again.
  EXPECT_TRUE(AskUntil(b, "auxevent", "auxevent rv=0x0 slot=1 code=265 value=0"));
  EXPECT_TRUE(AskUntil(b, "auxevent", "auxevent rv=0x0 slot=1 code=266 value=0"));
  EXPECT_TRUE(AskUntil(b, "tokeninfo 1", "tokeninfo rv=0x0 label=Fresh"));
  const std::string session = Open(b, "ro");
  EXPECT_EQ(Ask(b, "login " + session + " user 12345678"), "login rv=0x0");
  EXPECT_EQ(Ask(a, "tokeninfo 1"), "tokeninfo rv=0x0 label=Fresh");
}

using AuxProcesses = test::ModuleProcesses;

TEST_F(AuxProcesses, PinInformationAndLabel) {
  test::Peer& p = StartPeer();
  ASSERT_TRUE(AskUntil(p, "slots present", "slots rv=0x0 1"));
  const std::string s = Open(p, "ro");
  for (int i = 0; i < 8; ++i) ASSERT_EQ(Ask(p, "login " + s + " user 11111111"), "login rv=0xa0");
  const std::string pin = Ask(p, "auxpin 1");
  EXPECT_EQ(pin.rfind("auxpin rv=0x0 so=10/10 user=10/2 flags=", 0), 0u) << pin;
  ASSERT_EQ(Ask(p, "login " + s + " user 12345678"), "login rv=0x0");
  EXPECT_EQ(Ask(p, "auxpin 7"), "auxpin rv=0x3 so=0/0 user=0/0 flags=0x0");
  EXPECT_EQ(Ask(p, "auxlabel 1 Renamed token"), "auxlabel rv=0x0");
  EXPECT_EQ(Ask(p, "tokeninfo 1"), "tokeninfo rv=0x0 label=Renamed token");
  EXPECT_EQ(Ask(p, "auxlabel 7 Other"), "auxlabel rv=0x3");
}

TEST_F(AuxProcesses, ALockedTokenWaitsForItsHolderEvenOneThatDies) {
  test::Peer& holder = StartPeer();
  test::Peer& other = StartPeer();
  ASSERT_TRUE(AskUntil(holder, "slots present", "slots rv=0x0 1"));
  ASSERT_TRUE(AskUntil(other, "slots present", "slots rv=0x0 1"));
  ASSERT_EQ(Ask(holder, "auxlock 1"), "auxlock rv=0x0");
  // The holder's own calls go through: the token store's application selected by name, sent raw.
  const std::string select = "00A404000E51554F5256414E54452D5156504B";
  const std::string reply = Ask(holder, "auxapdu 1 " + select);
  EXPECT_EQ(reply.rfind("auxapdu rv=0x0 reply=", 0), 0u) << reply;
  EXPECT_EQ(Ask(holder, "auxapdu 9 " + select), "auxapdu rv=0xe0 reply=");
  // Another process waits for the lock...
  ASSERT_TRUE(other.Send("tokeninfo 1"));
  std::string line;
  EXPECT_FALSE(other.Expect("tokeninfo", line, std::chrono::milliseconds(500)));
  // ...until its holder is gone.
  holder.Kill(9);
  ASSERT_TRUE(other.Expect("tokeninfo", line, std::chrono::seconds(10)));
  EXPECT_EQ(line, "tokeninfo rv=0x0 label=Virtual token");
}

}  // namespace
}  // namespace r7k
