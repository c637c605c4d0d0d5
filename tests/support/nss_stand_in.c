/* Stands in for NSS's two libraries in tests of the registration tool. Built in variants: the NSS
 * library exports only the first NSS_STAND_IN_COUNT functions of the tool's binding order that live
 * in it, the S/MIME library its one function when it is among them. NSS_Initialize always fails. */
#ifndef NSS_STAND_IN_COUNT
#define NSS_STAND_IN_COUNT 13
#endif

#define STAND_IN(index, name) \
  int name(void) { return -1; }

#if NSS_STAND_IN_SMIME
#if NSS_STAND_IN_COUNT > 8
STAND_IN(8, CERT_DecodeCertFromPackage)
#endif
int StandInSmime(void) { return 1; }
#else
#if NSS_STAND_IN_COUNT > 0
STAND_IN(0, NSS_Initialize)
#endif
#if NSS_STAND_IN_COUNT > 1
STAND_IN(1, PK11_GetInternalKeySlot)
#endif
#if NSS_STAND_IN_COUNT > 2
STAND_IN(2, PK11_ImportCert)
#endif
#if NSS_STAND_IN_COUNT > 3
STAND_IN(3, PK11_FreeSlot)
#endif
#if NSS_STAND_IN_COUNT > 4
STAND_IN(4, NSS_Shutdown)
#endif
#if NSS_STAND_IN_COUNT > 5
STAND_IN(5, CERT_DestroyCertificate)
#endif
#if NSS_STAND_IN_COUNT > 6
STAND_IN(6, SECMOD_AddNewModuleEx)
#endif
#if NSS_STAND_IN_COUNT > 7
STAND_IN(7, SECMOD_DeleteModule)
#endif
#if NSS_STAND_IN_COUNT > 9
STAND_IN(9, CERT_DecodeTrustString)
#endif
#if NSS_STAND_IN_COUNT > 10
STAND_IN(10, CERT_GetDefaultCertDB)
#endif
#if NSS_STAND_IN_COUNT > 11
STAND_IN(11, CERT_ChangeCertTrust)
#endif
#if NSS_STAND_IN_COUNT > 12
STAND_IN(12, PK11_Authenticate)
#endif
int StandInNss(void) { return 1; }
#endif
