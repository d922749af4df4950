// The certificate-selection record of the certificate dialogs. Only the record is provided: no
// certificate-selection dialog exists here (a program that offers one brings its own procedure
// and template), so callers fill it and hand it to their own code.
#pragma once

#include "platform/types.h"
#include "platform/wincrypt.h"
#include "platform/winuser.h"

typedef UINT (*PFNCMHOOKPROC)(HWND hwndDialog, UINT message, WPARAM wParam, LPARAM lParam);
typedef BOOL (*PFNCMFILTERPROC)(PCCERT_CONTEXT pCertContext, LPARAM lCustData, DWORD dwFlags, DWORD dwDisplayWell);

typedef struct tagCSSW {
  DWORD dwSize;
  HWND hwndParent;
  HINSTANCE hInstance;
  LPCWSTR pTemplateName;
  DWORD dwFlags;
  LPCWSTR szTitle;
  DWORD cCertStore;
  HCERTSTORE* arrayCertStore;
  LPCSTR szPurposeOid;
  DWORD cCertContext;
  PCCERT_CONTEXT* arrayCertContext;
  LPARAM lCustData;
  PFNCMHOOKPROC pfnHook;
  PFNCMFILTERPROC pfnFilter;
  LPCWSTR szHelpFileName;
  DWORD dwHelpId;
  HCRYPTPROV hprov;
} CERT_SELECT_STRUCT_W, *PCERT_SELECT_STRUCT_W;
