#include "pkcs11/pkcs11_state.h"

namespace r7k {

// The lock is an ordinary member built with the state; nothing can fail here.
int CPkcs11State::CreateLock() { return 0; }

}  // namespace r7k
