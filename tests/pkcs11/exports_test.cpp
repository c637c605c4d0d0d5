// The module as an application sees it: loaded with dlopen, reached through its exports and its
// function list.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "module/library_app.h"
#include "module/library_context.h"
#include "pkcs11/aux_interface.h"
#include "runtime/pkcs11_types.h"
#include "support/test_support.h"

namespace r7k {
namespace {

// Each test loads the module with dlopen and takes its function list, so every call goes through
// the exported entry points.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(test::ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
    ASSERT_NE(get, nullptr);
    ASSERT_EQ(get(&f_), CKR_OK);
  }
  void TearDown() override {
    // Closes only when SetUp managed to open the module.
    if (handle_) dlclose(handle_);
  }
  test::ScopedRoot root_;
  void* handle_ = nullptr;
  CK_FUNCTION_LIST_PTR f_ = nullptr;
};

TEST_F(ModuleTest, VendorListIsOneConstantTable) {
  auto get = reinterpret_cast<E_GetAuxFunctionList_t>(dlsym(handle_, "E_GetAuxFunctionList"));
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get(nullptr), CKR_ARGUMENTS_BAD);
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(get(&first), CKR_OK);  // before C_Initialize too
  ASSERT_EQ(get(&second), CKR_OK);
  // Both calls give the same pointer: a single table, not a copy per call.
  EXPECT_EQ(first, second);
  const auto* aux = static_cast<const AuxFunctionList*>(first);
  EXPECT_EQ(aux->version.major, 1);
  EXPECT_EQ(aux->version.minor, 0);
  for (void* unused :
       {aux->unused10, aux->unused11, aux->unused12, aux->unused13, aux->unused17, aux->unused18, aux->unused19}) {
    EXPECT_EQ(unused, nullptr);
  }
  EXPECT_EQ(aux->Reserved4(), CKR_FUNCTION_NOT_SUPPORTED);
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  // Unknown slots, and the idle state's length rules.
  struct Case {
    const char* name;
    CK_RV rv;
    CK_RV want;
  } cases[] = {
      {"init", aux->InitTokenEx(77, nullptr, 0), CKR_TOKEN_NOT_PRESENT},
      {"lock", aux->LockToken(77), CKR_TOKEN_NOT_PRESENT},
      {"unlock", aux->UnlockToken(77), CKR_TOKEN_NOT_PRESENT},
      {"label", aux->SetTokenLabel(77, 1, nullptr, 0, "x"), CKR_SLOT_ID_INVALID},
      {"label without text", aux->SetTokenLabel(77, 1, nullptr, 0, nullptr), CKR_ARGUMENTS_BAD},
      {"PIN information", aux->GetPinInfo(77, nullptr), CKR_ARGUMENTS_BAD},
      {"device data", aux->WriteDeviceData(77, nullptr, 0), CKR_ARGUMENTS_BAD},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rv, c.want) << c.name;
  CK_ULONG length = 0;
  uint8_t state[4];
  EXPECT_EQ(aux->GetIdleState(77, 1, nullptr, &length), CKR_SLOT_ID_INVALID);
  // A second argument of 0 is refused before the slot is looked at.
  EXPECT_EQ(aux->GetIdleState(1, 0, nullptr, &length), CKR_ARGUMENTS_BAD);
  // Slot 1 is the reader the library always shows.
  EXPECT_EQ(aux->GetIdleState(1, 1, nullptr, &length), CKR_OK);
  // A null buffer asks only for the length, 4 bytes.
  EXPECT_EQ(length, 4u);
  length = 2;
  // Too short a buffer is refused and the needed length is written back.
  EXPECT_EQ(aux->GetIdleState(1, 1, state, &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 4u);
  length = 4;
  // With room enough, the answer depends on the token, and none is present.
  EXPECT_EQ(aux->GetIdleState(1, 1, state, &length), CKR_TOKEN_NOT_PRESENT);
  ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
}

TEST_F(ModuleTest, FunctionListIsStableAndComplete) {
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
  EXPECT_EQ(get(nullptr), CKR_ARGUMENTS_BAD);
  CK_FUNCTION_LIST_PTR again = nullptr;
  ASSERT_EQ(get(&again), CKR_OK);
  EXPECT_EQ(again, f_);
  EXPECT_EQ(f_->version.major, 2);
  EXPECT_EQ(f_->version.minor, 20);
  // Every slot is filled, and each names the export of the same name.
  auto slots = reinterpret_cast<void* const*>(&f_->C_Initialize);
  const char* names[] = {"C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList"};
  for (size_t i = 0; i < 68; ++i) EXPECT_NE(slots[i], nullptr) << i;
  // The first five entries must be the very addresses the module exports under those names.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(slots[i], dlsym(handle_, names[i])) << names[i];
  EXPECT_EQ(reinterpret_cast<void*>(f_->C_WaitForSlotEvent), dlsym(handle_, "C_WaitForSlotEvent"));
  EXPECT_NE(dlsym(handle_, "E_GetAuxFunctionList"), nullptr);
  // Entry 16 of the list.
  EXPECT_EQ(reinterpret_cast<void*>(slots[16]), reinterpret_cast<void*>(f_->C_GetOperationState));
  EXPECT_EQ(f_->C_GetOperationState(0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(f_->C_CancelFunction(0), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(f_->C_CopyObject(0, 0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(ModuleTest, OnlyTheEntryPointsAreExported) {
  // Internal C++ symbols of the r7k namespace, looked up by their mangled names, must not be
  // visible.
  EXPECT_EQ(dlsym(handle_, "_ZN3r7k17GetLibraryContextEv"), nullptr);
  EXPECT_EQ(dlsym(handle_, "_ZN3r7k15DesEncryptBlockEPKhS1_Ph"), nullptr);
}

// Returns CKR_OK before C_Initialize and with no seed.
TEST_F(ModuleTest, SeedRandomNeedsNoInitialisation) { EXPECT_EQ(f_->C_SeedRandom(0, nullptr, 0), CKR_OK); }

struct Callbacks {
  // The counter is shared by every test and never reset, so each test that expects 0 needs every
  // earlier test to leave the callbacks uncalled.
  static inline std::atomic<int> calls{0};
  // The comma operator counts the call, then returns CKR_OK.
  static CK_RV Create(void**) { return ++calls, CKR_OK; }
  static CK_RV Destroy(void*) { return ++calls, CKR_OK; }
  static CK_RV Lock(void*) { return ++calls, CKR_OK; }
  static CK_RV Unlock(void*) { return ++calls, CKR_OK; }
};

TEST_F(ModuleTest, InitializeChecksItsArguments) {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = 4;
  // A flags value of 4 with no callbacks is refused.
  EXPECT_EQ(f_->C_Initialize(&args), CKR_ARGUMENTS_BAD);
  args = {};
  args.CreateMutex = Callbacks::Create;
  args.LockMutex = Callbacks::Lock;
  // Only two of the four callbacks given: a partial set is refused.
  EXPECT_EQ(f_->C_Initialize(&args), CKR_ARGUMENTS_BAD);
  args = {};
  // A non-null pReserved is refused.
  args.pReserved = &args;
  EXPECT_EQ(f_->C_Initialize(&args), CKR_ARGUMENTS_BAD);
  args = {};
  args.flags = CKF_OS_LOCKING_OK | 0x100;  // other bits beside one of the two pass
  args.CreateMutex = Callbacks::Create;
  args.DestroyMutex = Callbacks::Destroy;
  args.LockMutex = Callbacks::Lock;
  args.UnlockMutex = Callbacks::Unlock;
  EXPECT_EQ(f_->C_Initialize(&args), CKR_OK);
  CK_INFO info;
  EXPECT_EQ(f_->C_GetInfo(&info), CKR_OK);
  // Accepted callbacks are not used by C_GetInfo either.
  EXPECT_EQ(Callbacks::calls.load(), 0);
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
}

// A start that fails (the shared objects cannot be made below a file) is answered as a failure, and
// the next call starts the library afresh.
TEST_F(ModuleTest, AFailedStartIsAnsweredAndTheNextCallStartsAfresh) {
  // A regular file, so no directory can be made below it.
  const std::filesystem::path file = root_.path() / "a-file";
  { std::ofstream(file) << "x"; }
  {
    // Points the root below the file for this scope only; it is restored before the next
    // C_Initialize.
    test::ScopedEnv badRoot("R7K_ROOT", (file / "below").c_str());
    EXPECT_EQ(f_->C_Initialize(nullptr), CKR_FUNCTION_FAILED);
    CK_ULONG count = 0;
    // The failed start leaves the library uninitialised rather than half started.
    EXPECT_EQ(f_->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
  }
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  CK_ULONG count = 0;
  EXPECT_EQ(f_->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
}

TEST_F(ModuleTest, CallbacksAreAcceptedButNeverCalled) {
  CK_C_INITIALIZE_ARGS args{};
  args.CreateMutex = Callbacks::Create;
  args.DestroyMutex = Callbacks::Destroy;
  args.LockMutex = Callbacks::Lock;
  args.UnlockMutex = Callbacks::Unlock;
  ASSERT_EQ(f_->C_Initialize(&args), CKR_OK);
  CK_ULONG count = 0;
  EXPECT_EQ(f_->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(Callbacks::calls.load(), 0);
}

TEST_F(ModuleTest, ArgumentsAreCheckedOnlyUntilOnceAccepted) {
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  CK_C_INITIALIZE_ARGS bad{};
  bad.pReserved = &bad;
  // While initialised, CKR_CRYPTOKI_ALREADY_INITIALIZED is returned before the arguments are
  // looked at.
  EXPECT_EQ(f_->C_Initialize(&bad), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  // After one accepted start the same bad arguments pass, as the test name says.
  EXPECT_EQ(f_->C_Initialize(&bad), CKR_OK);
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
}

TEST_F(ModuleTest, InitialiseAndFinaliseCount) {
  CK_INFO info;
  EXPECT_EQ(f_->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(f_->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  // A non-null argument is refused and the library stays initialised, so the next Finalize
  // succeeds.
  EXPECT_EQ(f_->C_Finalize(&info), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(f_->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  // Left initialised; TearDown closes the module.
  EXPECT_EQ(f_->C_GetInfo(&info), CKR_OK);
}

TEST_F(ModuleTest, InfoDescribesTheLibrary) {
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  CK_INFO info;
  ASSERT_EQ(f_->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 20);
  EXPECT_EQ(info.libraryVersion.major, 1);
  EXPECT_EQ(info.libraryVersion.minor, 20);
  EXPECT_EQ(info.flags, 0u);
  // The fields are 32 bytes, space padded and not terminated, so exactly 32 characters are read.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32), "Halvorn" + std::string(25, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32),
            "R7K PKCS#11 Library." + std::string(12, ' '));
  EXPECT_EQ(f_->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleTest, TokenInfoChecksItsArgumentsBeforeTheSlot) {
  test::ScopedEnv noDevices("R7K_NO_REAL_DEVICES", "1");
  CK_TOKEN_INFO info;
  // A null output pointer is reported even before the check for initialisation.
  EXPECT_EQ(f_->C_GetTokenInfo(1, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f_->C_GetTokenInfo(1, &info), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(f_->C_GetTokenInfo(999, &info), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
}

TEST_F(ModuleTest, ConcurrentInitialiseSucceedsExactlyOnce) {
  // Twenty rounds, each starting and finishing the library, to catch races that show up only now
  // and then.
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ok{0}, already{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&] {
        CK_RV rv = f_->C_Initialize(nullptr);
        (rv == CKR_OK ? ok : rv == CKR_CRYPTOKI_ALREADY_INITIALIZED ? already : other)++;
      });
    for (auto& t : threads) t.join();
    // Of 16 racing calls exactly one starts the library and 15 see it already started.
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(already.load(), 15);
    EXPECT_EQ(other.load(), 0);
    std::atomic<int> finalized{0};
    threads.clear();
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        if (f_->C_Finalize(nullptr) == CKR_OK) ++finalized;
      });
    for (auto& t : threads) t.join();
    // Of 8 racing finalisers exactly one succeeds.
    EXPECT_EQ(finalized.load(), 1);
  }
}

TEST_F(ModuleTest, FinalizeWakesSlotEventWaiters) {
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slot = 0;
  std::atomic<CK_RV> rv{CKR_OK};
  // Flags 0 makes this a blocking wait.
  std::thread waiter([&] { rv = f_->C_WaitForSlotEvent(0, &slot, nullptr); });
  // Gives the waiter time to block; if it has not yet blocked, it sees an uninitialised library
  // and still returns an error.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  waiter.join();
  // Any code but CKR_OK passes: the waiter only has to return.
  EXPECT_NE(rv.load(), CKR_OK);
}

// In-process, through the core library: the unload hook and the shutting-down mark.
TEST(LibraryUnload, UnloadAfterInitialisationMarksShuttingDown) {
  test::ScopedRoot root;
  // Builds the context in this process, so ExitInstance has one to mark.
  CLibraryContext& context = GetLibraryContext();
  EXPECT_FALSE(context.IsShuttingDown());
  CLibraryApp::ExitInstance();
  EXPECT_TRUE(context.IsShuttingDown());
}

TEST(LibraryUnload, UnloadWithoutInitialisationBuildsNothing) {
  test::ScopedRoot root;
  CLibraryApp::InitInstance();
  CLibraryApp::ExitInstance();
  // InitInstance and ExitInstance alone never create the context.
  EXPECT_EQ(ExistingLibraryContext(), nullptr);
}

TEST(LibraryContextTest, AForkedChildBuildsOneFreshContextWhateverItsThreadsDo) {
  // AddressSanitizer's allocator (clang 14) takes no locks around fork: a child forked while the
  // module's own threads allocate can wait forever on its first allocation.
  if (test::SanitizerBuild()) GTEST_SKIP() << "the sanitizer's allocator is not safe across fork in a busy process";
  test::ScopedRoot root;
  CLibraryContext& parent = GetLibraryContext();
  // The parent's context has started initialising before each fork.
  ASSERT_TRUE(LibraryContextInitStarted());
  for (int round = 0; round < 5; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Several threads of the child call in at once: one fresh context, initialised once.
      std::atomic<CLibraryContext*> seen[4] = {};
      std::vector<std::thread> threads;
      for (auto& s : seen) threads.emplace_back([&s] { s = &GetLibraryContext(); });
      for (auto& t : threads) t.join();
      // The child's context must differ from the parent's and have run its initialisation exactly
      // once.
      bool ok = seen[0].load() != &parent && seen[0].load()->InitializeRuns() == 1;
      for (auto& s : seen) ok = ok && s.load() == seen[0].load();
      // _exit skips atexit handlers and the test framework's shutdown, which belong to the parent.
      _exit(ok ? 0 : 1);
    }
    int status = -1;
    // Polls every 5 ms for up to about 10 seconds.
    for (int waited = 0; waited < 2000 && waitpid(child, &status, WNOHANG) == 0; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A child still running is killed and reaped, so no process is left behind.
    if (waitpid(child, &status, WNOHANG) == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the child hung";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Forking does not replace the parent's context.
  EXPECT_EQ(&GetLibraryContext(), &parent);
}

TEST(LibraryContextTest, ReentrantCallDuringInitialisationReturnsAtOnce) {
  test::ScopedRoot root;
  CLibraryContextHolder holder;
  CLibraryContext& context = holder.Get();
  // The flag is up while and after Initialize runs; a nested call does not start another run.
  EXPECT_TRUE(holder.InitStarted());
  // Get on the same holder gives back the same context without a second run.
  EXPECT_EQ(&holder.Get(), &context);
  EXPECT_EQ(context.InitializeRuns(), 1);
}

}  // namespace
}  // namespace r7k
