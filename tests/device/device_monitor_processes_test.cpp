// The device monitor across processes: one owner on the machine, a successor when it is killed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "vtoken/echo_engine.h"
#include "vtoken/vtoken_server.h"

using namespace r7k;
using vtoken::ServerOptions;
using vtoken::VTokenServer;
using Clock = std::chrono::steady_clock;

namespace {

std::unique_ptr<VTokenServer> MakeToken(const std::string& name, bool cdrom) {
  ServerOptions o;
  o.name = name;
  o.cdrom = cdrom;
  auto s = std::make_unique<VTokenServer>(std::make_unique<vtoken::EchoEngine>(), o);
  EXPECT_TRUE(s->Start());
  return s;
}

std::unique_ptr<test::Peer> StartMonitor() {
  auto p = std::make_unique<test::Peer>((test::BinaryDir() / "r7k_monitor_peer").string(), std::vector<std::string>{},
                                        std::vector<std::string>{"R7K_NO_REAL_DEVICES=1"});
  std::string line;
  EXPECT_TRUE(p->Expect("ready", line));
  return p;
}

// The index of the peer that reports "owner" first, or -1 at the deadline. The others are read
// meanwhile: none of them may report anything but nothing.
int WaitForOwner(std::vector<std::unique_ptr<test::Peer>>& peers, const std::vector<int>& alive,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline)
    for (int i : alive) {
      std::string line;
      if (peers[i]->ReadLine(line, std::chrono::milliseconds(20))) {
        if (line == "owner") return i;
        ADD_FAILURE() << "peer " << i << " without ownership said: " << line;
      }
    }
  return -1;
}

// Nothing from the peers that do not own the monitor.
void ExpectSilent(std::vector<std::unique_ptr<test::Peer>>& peers, const std::vector<int>& which) {
  for (int i : which) {
    std::string line;
    EXPECT_FALSE(peers[i]->ReadLine(line, std::chrono::milliseconds(150))) << "peer " << i << ": " << line;
  }
}

TEST(MonitorProcessesTest, OneOwnerAtATimeAndASuccessorWhenItIsKilled) {
  test::ScopedRoot root;
  test::ScopedEnv noReal("R7K_NO_REAL_DEVICES", "1");
  auto hid = MakeToken("h", false);
  auto cd = MakeToken("c", true);
  ASSERT_TRUE(hid->Plug());

  std::vector<std::unique_ptr<test::Peer>> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(StartMonitor());
  std::vector<int> all{0, 1, 2};
  const int owner = WaitForOwner(peers, all);
  ASSERT_GE(owner, 0);
  std::vector<int> others;
  for (int i : all)
    if (i != owner) others.push_back(i);
  ExpectSilent(peers, others);  // a second owner would have said so by now

  // The owner follows plugs and unplugs of both kinds; the others hear nothing.
  std::string line;
  ASSERT_TRUE(cd->Plug());
  ASSERT_TRUE(peers[owner]->Expect("arrival", line));
  EXPECT_EQ("arrival 2 13 QV2207 VCR 2|" + cd->DevicePath(), line);
  ASSERT_TRUE(cd->Unplug());
  ASSERT_TRUE(peers[owner]->Expect("removal", line));
  EXPECT_EQ("removal 2 13 QV2207 VCR 2|" + cd->DevicePath(), line);
  ExpectSilent(peers, others);

  peers[owner]->Kill(9);
  EXPECT_NE(-1, peers[owner]->Wait());
  const int next = WaitForOwner(peers, others);
  ASSERT_GE(next, 0);
  std::vector<int> rest;
  for (int i : others)
    if (i != next) rest.push_back(i);

  // The successor (holding the abandoned mutex) keeps reporting, with stable numbers across
  // re-plugs: the HID token it found at start keeps number 1.
  ASSERT_TRUE(hid->Unplug());
  ASSERT_TRUE(peers[next]->Expect("removal", line));
  EXPECT_EQ("removal 1 4 QV2207 VCR 1|" + hid->DevicePath(), line);
  ASSERT_TRUE(cd->Plug());
  ASSERT_TRUE(peers[next]->Expect("arrival", line));
  EXPECT_EQ("arrival 1 13 QV2207 VCR 1|" + cd->DevicePath(), line);  // the free kind-4 number
  ASSERT_TRUE(hid->Plug());
  ASSERT_TRUE(peers[next]->Expect("arrival", line));
  EXPECT_EQ("arrival 2 4 QV2207 VCR 2|" + hid->DevicePath(), line);
  ASSERT_TRUE(cd->Unplug());
  ASSERT_TRUE(peers[next]->Expect("removal", line));
  ASSERT_TRUE(cd->Plug());
  ASSERT_TRUE(peers[next]->Expect("arrival", line));
  EXPECT_EQ("arrival 1 13 QV2207 VCR 1|" + cd->DevicePath(), line);
  ExpectSilent(peers, rest);

  // An orderly exit hands over too. (Until a shared slot table joins the processes, each numbers
  // by what it saw itself: the last one found the HID token as number 1 at its start.) The
  // successor compares that with what is plugged now and reports the CD-ROM token that came while
  // another process followed the devices; its "owner" line and that report come in either order.
  ASSERT_TRUE(peers[next]->Send("exit"));
  ASSERT_TRUE(peers[next]->Expect("bye", line));
  EXPECT_EQ(0, peers[next]->Wait());
  std::set<std::string> due{"owner", "arrival 2 13 QV2207 VCR 2|" + cd->DevicePath()};
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!due.empty() && Clock::now() < deadline)
    if (peers[rest[0]]->ReadLine(line, std::chrono::milliseconds(100))) {
      EXPECT_EQ(1u, due.erase(line)) << "unexpected: " << line;
    }
  ASSERT_TRUE(due.empty()) << "missing: " << *due.begin();
  ASSERT_TRUE(hid->Unplug());
  ASSERT_TRUE(peers[rest[0]]->Expect("removal", line));
  EXPECT_EQ("removal 1 4 QV2207 VCR 1|" + hid->DevicePath(), line);
  ASSERT_TRUE(peers[rest[0]]->Send("exit"));
  EXPECT_EQ(0, peers[rest[0]]->Wait());
}

}  // namespace
