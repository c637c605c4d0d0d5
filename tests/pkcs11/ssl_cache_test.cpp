// Clearing the SSL session cache on token removal touches only an NSS the host loaded itself.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "pkcs11/slot.h"
#include "support/test_support.h"

namespace r7k {
namespace {

TEST(SslCache, ClearedOnlyInAnSslLibraryTheHostLoaded) {
  // Nothing loaded: nothing is loaded by the clearing either.
  CSlot::ClearSslCaches();
  EXPECT_EQ(dlopen("libssl3.so", RTLD_NOW | RTLD_NOLOAD), nullptr);

  const std::string path = (test::BinaryDir() / "stand-in" / "libssl3.so").string();
  void* ssl = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(ssl, nullptr) << dlerror();
  auto count = reinterpret_cast<int (*)()>(dlsym(ssl, "StandInClearCount"));
  ASSERT_NE(count, nullptr);
  CSlot::ClearSslCaches();
  CSlot::ClearSslCaches();
  EXPECT_EQ(count(), 2);
  dlclose(ssl);
}

}  // namespace
}  // namespace r7k
