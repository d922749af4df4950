// The platform's certificate viewer, bound at run time from "Cryptui.dll" for the handler's
// certificate dialogs.
#pragma once

#include "platform/wincrypt.h"
#include "platform/windows.h"

// Shows the certificate with the purpose and the extra stores, the dialog as parent; false after
// logging "CryptUIDlgViewCertificate function not available" (level 2, as `function`) when the
// library or the function is missing.
bool ViewCertificateWithCryptUI(LPCWSTR function, HWND dialog, PCCERT_CONTEXT certificate, LPCSTR purpose,
                                DWORD storeCount, HCERTSTORE* stores);
