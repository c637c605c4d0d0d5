#pragma once
// The certificate stores the provider hands to its callers (PP_USER_CERTSTORE): a store's handle
// is its address; the caller reads it and frees it through the module's store exports.
#include <cstddef>
#include <memory>

#include "platform/capi.h"
#include "platform/cert_store.h"

namespace r7k {

// The caller owns the store from here on and gives it back with R7K_CertStoreClose.
capi::HCERTSTORE AdoptCspCertStore(std::unique_ptr<platform::CertStore> store);
// How many stores are open in this process (tests).
size_t LiveCspCertStoreCountForTesting();

}  // namespace r7k
