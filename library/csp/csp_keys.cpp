// The provider's key calls. Keys and encryption are not offered yet: every call fails with
// E_NOTIMPL through the entry frame.
#include "csp/csp_context.h"

namespace r7k {

using namespace capi;

BOOL CCspContext::GenKey(ALG_ID, DWORD, HCRYPTKEY*) { return Fail(E_NOTIMPL); }
BOOL CCspContext::DeriveKey(ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*) { return Fail(E_NOTIMPL); }
BOOL CCspContext::DestroyKey(HCRYPTKEY) { return Fail(E_NOTIMPL); }
BOOL CCspContext::GetUserKey(DWORD, HCRYPTKEY*) { return Fail(E_NOTIMPL); }
BOOL CCspContext::ImportKey(const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*) { return Fail(E_NOTIMPL); }
BOOL CCspContext::ExportKey(HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*) { return Fail(E_NOTIMPL); }
BOOL CCspContext::GetKeyParam(HCRYPTKEY, DWORD, BYTE*, DWORD*, DWORD) { return Fail(E_NOTIMPL); }
BOOL CCspContext::SetKeyParam(HCRYPTKEY, DWORD, const BYTE*, DWORD) { return Fail(E_NOTIMPL); }
BOOL CCspContext::Encrypt(HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*, DWORD) { return Fail(E_NOTIMPL); }
BOOL CCspContext::Decrypt(HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*) { return Fail(E_NOTIMPL); }

}  // namespace r7k
