/*
 * Evaluates a boolean expression of name patterns against an item list and builds that list from
 * running processes. CheckExpression first checks bracket counts, then has the subclass rebuild
 * the list, then runs ExpressionParser with a context that wires in the lexer, the trace routine
 * and a silent error routine. It maps an accepted parse with a reduced value to 1 or 0 and every
 * other outcome to -1. The list is one malloc'ed buffer owned by the check: names one after
 * another, each NUL-ended, then one more NUL. CProcessCheck fills it from a Tool Help snapshot
 * whose functions it binds from Kernel32 at run time.
 */
#include "hostevents/process_check.h"

#include <cstdlib>
#include <cstring>

#include "base/error_log.h"
#include "base/message_format.h"
#include "platform/handles.h"
#include "platform/module.h"
#include "platform/tlhelp32.h"

namespace {

// Parser messages are dropped; a failure is reported once, through the log in CheckExpression.
void IgnoreParserMessage(const char*, ExpressionContext*) {}

// Looks up an export and casts it to the wanted function type through void*; the result is null
// when the export is absent, which GetItemsList checks.
template <typename F>
F Bind(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

CExpressionCheck::~CExpressionCheck() { freeItems(); }

// Length and capacity go back to 0 with the buffer, so the next AddItem allocates afresh.
void CExpressionCheck::freeItems() {
  free(m_items);
  m_items = nullptr;
  m_length = 0;
  m_capacity = 0;
}

bool CExpressionCheck::CheckSyntax(LPCWSTR expression) {
  if (!expression) {
    U_LOG(U_LOG_WARNING, u"CExpressionCheck::CheckSyntax()", u"Invalid argument");
    return false;
  }
  // Only the counts are compared: ")A(" passes here and is left for the parser to reject.
  int open = 0, close = 0;
  for (LPCWSTR p = expression; *p; ++p) {
    if (*p == u'(') ++open;
    if (*p == u')') ++close;
  }
  if (open != close) {
    U_LOG(U_LOG_WARNING, u"CExpressionCheck::CheckSyntax()", u"Brackets do not match");
    return false;
  }
  return true;
}

bool CExpressionCheck::AddItem(LPCWSTR name) {
  // An empty name is refused because its NUL would read as the NUL that ends the list.
  if (!name || !*name) return false;
  const DWORD len = static_cast<DWORD>(std::char_traits<WCHAR>::length(name));
  // First allocation of len + 129 characters, e.g. 137 for "calc.exe" (8).
  if (!m_items) {
    WCHAR* fresh = static_cast<WCHAR*>(malloc((len + 129) * sizeof(WCHAR)));
    if (!fresh) return false;
    m_items = fresh;
    m_capacity = len + 129;
    m_length = 0;
    m_items[0] = 0;
  }
  // The name, its NUL and the list-ending NUL need m_length + len + 2 characters, so it grows once
  // m_length + len + 1 reaches the capacity.
  if (m_length + len + 1 >= m_capacity) {
    // Grows in steps of at least 130 characters to keep reallocations few.
    WCHAR* grown = static_cast<WCHAR*>(realloc(m_items, (m_capacity + len + 130) * sizeof(WCHAR)));
    // On failure the old buffer and the list in it are kept unchanged.
    if (!grown) return false;
    m_items = grown;
    m_capacity += len + 130;
  }
  WCHAR* copy = m_items + m_length;
  memcpy(copy, name, (len + 1) * sizeof(WCHAR));
  for (DWORD i = 0; i < len; ++i)
    if (copy[i] >= u'a' && copy[i] <= u'z') copy[i] = static_cast<WCHAR>(copy[i] - u'a' + u'A');
  m_length += len + 1;
  // The list-ending NUL, which the next name overwrites.
  m_items[m_length] = 0;
  return true;
}

int CExpressionCheck::CheckExpression(LPCWSTR expression, LPWSTR* trace, int a, int b, int c) {
  static const WCHAR kFunction[] = u"CExpressionCheck::CheckExpression()";
  // CheckSyntax logs its own reason first; the item list is not built.
  if (!CheckSyntax(expression)) {
    U_LOG(U_LOG_WARNING, kFunction, u"Invalid syntax");
    return -1;
  }
  if (!GetItemsList()) {
    U_LOG(U_LOG_WARNING, kFunction, u"Failed to get process list");
    return -1;
  }
  ExpressionContext context;
  context.expression = expression;
  context.items = m_items;
  context.trace = trace;
  context.result = -1;
  context.lexer = &ExpressionLexer;
  context.error = &IgnoreParserMessage;
  context.traceProc = &ExpressionTrace;
  context.position = 0;
  context.a = a;
  context.b = b;
  context.c = c;
  const int parsed = ExpressionParser(&context);
  // An overflow is no answer either: the last rule reduced before it says nothing of the whole.
  if (parsed == EXPRESSION_ACCEPTED && context.result != -1) return context.result != 0 ? 1 : 0;
  // "N/A" when no trace was asked for, an empty text when the trace pointer is still null.
  LPCWSTR traced = !trace ? u"N/A" : (*trace ? *trace : u"");
  U_LOG(U_LOG_WARNING, kFunction,
        formatMessage(u"Failed to evaluate expression (%1, %2) - %3", parsed, context.result, traced));
  return -1;
}

bool CProcessCheck::GetItemsList() {
  static const WCHAR kFunction[] = u"CProcessCheck::GetItemsList()";
  // The old list is freed first, so a failure below leaves an empty list.
  freeItems();
  HMODULE kernel = LoadLibraryW(u"Kernel32.DLL");
  if (!kernel) {
    U_LOG(U_LOG_WARNING, kFunction, u"Failed to load library kernel32.dll");
    return false;
  }
  typedef HANDLE(WINAPI * SnapshotFn)(DWORD, DWORD);
  typedef BOOL(WINAPI * WalkFn)(HANDLE, LPPROCESSENTRY32W);
  auto snapshotFn = Bind<SnapshotFn>(kernel, "CreateToolhelp32Snapshot");
  auto firstFn = Bind<WalkFn>(kernel, "Process32FirstW");
  auto nextFn = Bind<WalkFn>(kernel, "Process32NextW");
  if (!snapshotFn || !firstFn || !nextFn) {
    FreeLibrary(kernel);
    U_LOG(U_LOG_WARNING, kFunction, u"Failed to get procedure address");
    return false;
  }
  HANDLE snapshot = snapshotFn(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    FreeLibrary(kernel);
    U_LOG(U_LOG_WARNING, kFunction, u"Failed to create process snapshot");
    return false;
  }
  PROCESSENTRY32W entry;
  memset(&entry, 0, sizeof entry);
  entry.dwSize = sizeof entry;
  // The walk ends when First or Next returns FALSE; a name AddItem refuses is skipped.
  for (BOOL ok = firstFn(snapshot, &entry); ok; ok = nextFn(snapshot, &entry)) AddItem(entry.szExeFile);
  CloseHandle(snapshot);
  FreeLibrary(kernel);
  return true;
}
