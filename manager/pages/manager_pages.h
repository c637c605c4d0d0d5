#pragma once
// Registers the pages of the tree's items with the window's page table: the PIN and token pages,
// the options page and the two information pages. Page 5 is the login page until the user logs in,
// then the certificate page (registered by SetCertificatePageFactory).
#include "pages/page_registry.h"

namespace r7k::manager {

// Idempotent.
void RegisterManagerPages();
// The page that page 5 shows while the user is logged in; null shows nothing.
void SetCertificatePageFactory(PageFactory factory);

}  // namespace r7k::manager
