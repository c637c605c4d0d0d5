// `r7k-token init` beside a program that holds the token (the vendor list's lock): it says at once
// on standard error who holds the token and that it waits, then initialises once the hold ends; a
// Ctrl-C meanwhile ends it with the token untouched.
#include <signal.h>

#include <chrono>
#include <string>

#include "pkcs11/module_processes.h"

namespace r7k {
namespace {

using namespace std::chrono_literals;

using InitToolWait = test::ModuleProcesses;

TEST_F(InitToolWait, SaysWhoHoldsTheTokenAndWaitsForIt) {
  for (const bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "interrupted" : "the hold ends");
    test::Peer& holder = StartPeer();
    ASSERT_TRUE(AskUntil(holder, "slots present", "slots rv=0x0 1"));
    ASSERT_EQ(Ask(holder, "auxlock 1"), "auxlock rv=0x0");
    // Standard error joins standard output, where the test reads.
    const std::string label = interrupt ? "Never" : "Waited";
    test::Peer tool("/bin/sh",
                    {"-c", "exec \"$0\" \"$@\" 2>&1", (test::BinaryDir() / "r7k-token").string(), "--device", devicePath_,
                     "init", label, "87654321", "12345678"},
                    {"R7K_NO_REAL_DEVICES=1"});
    std::string line;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(tool.Expect("r7k-token: another program", line, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_NE(line.find("pid " + std::to_string(holder.pid()) + " (r7k_p11_peer)"), std::string::npos) << line;
    EXPECT_NE(line.find("waiting"), std::string::npos) << line;
    if (interrupt) {
      tool.Kill(SIGINT);
      EXPECT_EQ(tool.Wait(), 130);
      ASSERT_EQ(Ask(holder, "auxunlock 1"), "auxunlock rv=0x0");
      const std::string info = Ask(holder, "tokeninfo 1");
      EXPECT_EQ(info.find("label=Never"), std::string::npos) << info;
      EXPECT_EQ(info.rfind("tokeninfo rv=0x0 ", 0), 0u) << info;
    } else {
      ASSERT_EQ(Ask(holder, "auxunlock 1"), "auxunlock rv=0x0");
      EXPECT_TRUE(tool.Expect("init: ok", line, 60s));
      EXPECT_EQ(tool.Wait(60s), 0);
      EXPECT_TRUE(AskUntil(holder, "tokeninfo 1", "tokeninfo rv=0x0 label=Waited"));
    }
  }
}

}  // namespace
}  // namespace r7k
