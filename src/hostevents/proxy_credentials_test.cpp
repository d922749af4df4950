/*
 * Exercises the proxy credentials path of UEventHandlerImpl: sets handed over by the owner,
 * requests answered from the remembered list or passed on to the dialog, and the dialog procedure
 * called directly. Each Request owns the texts and digest that its record points at. Hand stores a
 * set through mEventHandlerSetProxyCredentials. The UI and lock callbacks record or refuse the
 * calls the handler makes around the dialog and the cache. A request whose digest equals the
 * remembered set's fingerprint counts as a refusal of that set, while an all-zero digest receives
 * it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/crypted_string.h"
#include "base/recording_log.h"
#include "hostevents/event_handler_impl.h"
#include "platform/utf.h"
#include "platform/winuser.h"

namespace {

using vemto_platform::Utf16ToUtf8;

// Converts to UTF-8 so gtest can compare and print plain std::string values, and so log lines can
// be searched for the same texts.
std::string Str(const CString& text) { return Utf16ToUtf8(static_cast<LPCWSTR>(text)); }

// Adds only a count of remembered sets, which the tests use to see whether a call added, replaced
// or removed one.
class CredentialsHandler : public UEventHandlerImpl {
 public:
  int remembered() { return m_proxyCredentials.getCount(); }
};

// One request as the proxy channel makes it: its key texts, the digest of what it tried last
// and the three texts it reads back.
struct Request {
  CString user, domain, password;
  // All zero, so it can never equal a remembered fingerprint the first time and a matching request
  // receives the set.
  BYTE digest[16] = {};
  // Points at the members of this same object, so a Request must stay where it was built; a copy's
  // record would still point at the original's texts and digest.
  ProxyCredentialsRequest record;
  // The three arguments plus the fixed prompt form the key, so requests built with the same
  // arguments share one remembered set.
  explicit Request(LPCWSTR target = u"gw.example", LPCWSTR realm = u"Squid", LPCWSTR scheme = u"BASIC") {
    record.keyText = target;
    record.realm = realm;
    record.prompt = u"proxy.example";
    record.scheme = scheme;
    record.digest = digest;
    record.user = &user;
    record.domain = &domain;
    record.password = &password;
  }
};

// Hands over a set as the owner does; the password in protected form.
int Hand(UEventHandlerImpl& handler, Request& set, LPCWSTR user, LPCWSTR password) {
  set.user = user;
  set.domain = u"CORP";
  // The handler stores and returns this protected form unchanged; the first test compares against
  // it and searches the log for it.
  UCryptedString::EncryptString(set.password, password);
  return handler.mEventHandlerSetProxyCredentials(0, &set.record);
}

void Digest(const CString& user, const CString& domain, const CString& password, BYTE out[16]) {
  // The same fingerprint the handler copies into a request's digest when it answers from the list.
  UProxyCredentialsListItem::computeFingerprint(user, domain, password, out);
}

struct UICalls {
  // One entry per call, in order: 1 when the handler enters modal UI, 0 when it leaves it.
  std::vector<int> flags;
  int refusal = 0;
};
int RecordUI(int flag, void* context, int) {
  auto* calls = static_cast<UICalls*>(context);
  calls->flags.push_back(flag);
  // Only entering can be refused; leaving always gets 0.
  return flag ? calls->refusal : 0;
}

TEST(ProxyCredentials, RememberedSetsAnswerUntilTheProxyRefusesThem) {
  URecordingLog log(112);
  CredentialsHandler handler;
  UICalls ui;
  handler.mEventHandlerSetUICallback(RecordUI, &ui);

  // Nothing remembered: the dialog would ask, and no dialog can be shown here.
  Request first;
  // Empty list, so the dialog path runs and its -1 becomes the answer; a non-zero answer skips
  // remembering, hence the count stays 0.
  EXPECT_EQ(-1, handler.mEventHandlerRequestProxyCredentials(0, &first.record));
  EXPECT_EQ(0, handler.remembered());
  EXPECT_EQ((std::vector<int>{1, 0}), ui.flags) << "the dialog is bracketed by the UI callback";
  EXPECT_TRUE(log.contains("Failed to display dialog"));

  Request given;
  // Same default key as first: "gw.example" + "proxy.example" + "Squid" + "BASIC".
  EXPECT_EQ(0, Hand(handler, given, u"alice", u"s3cret"));
  EXPECT_EQ(1, handler.remembered());

  // An all-zero digest (nothing tried yet) receives the remembered set and its digest.
  Request second;
  // The zero digest differs from the set's fingerprint, so the handler copies the set and its
  // fingerprint into second.
  EXPECT_EQ(0, handler.mEventHandlerRequestProxyCredentials(0, &second.record));
  EXPECT_EQ("alice", Str(second.user));
  EXPECT_EQ("CORP", Str(second.domain));
  EXPECT_EQ(Str(given.password), Str(second.password));
  BYTE expected[16];
  Digest(u"alice", u"CORP", given.password, expected);
  EXPECT_EQ(0, std::memcmp(expected, second.digest, 16));
  EXPECT_TRUE(log.contains("credentials already cached"));

  // Another key has nothing of its own.
  Request otherRealm(u"gw.example", u"Other");
  // Differs only in realm ("Other" for "Squid"), so the key is new, findItem misses and the dialog
  // runs again.
  EXPECT_EQ(-1, handler.mEventHandlerRequestProxyCredentials(0, &otherRealm.record));
  EXPECT_EQ(1, handler.remembered());

  // The same digest comes back: these failed. They go, and the user would be asked again.
  ui.flags.clear();
  // second.digest now holds the fingerprint written at the earlier request, so it matches: the set
  // is removed before the dialog is tried.
  EXPECT_EQ(-1, handler.mEventHandlerRequestProxyCredentials(0, &second.record));
  EXPECT_EQ(0, handler.remembered());
  EXPECT_TRUE(log.contains("Current credentials are invalid. Request new"));
  EXPECT_EQ((std::vector<int>{1, 0}), ui.flags);

  // Neither the user name nor the password reached the log, even at its most verbose.
  for (const auto& line : log.lines) {
    // Each of the three forms is checked on every captured line: the user name, the typed password
    // and its protected form.
    EXPECT_EQ(std::string::npos, line.find("alice")) << line;
    EXPECT_EQ(std::string::npos, line.find("s3cret")) << line;
    EXPECT_EQ(std::string::npos, line.find(Str(given.password))) << line;
  }
}

TEST(ProxyCredentials, TheOwnersSetWithoutKeyAnswersEveryRequestUntilItFails) {
  CredentialsHandler handler;
  // Null key texts and, next, a null prompt give CredentialsKey an empty key; the test expects
  // that set to answer requests whose keys are not empty.
  Request owner(nullptr, nullptr, nullptr);
  owner.record.prompt = nullptr;
  EXPECT_EQ(0, Hand(handler, owner, u"tm-user", u"pw"));
  for (LPCWSTR target : {u"gw.example", u"other.example"}) {
    Request r(target, u"Realm", u"NTLM");
    EXPECT_EQ(0, handler.mEventHandlerRequestProxyCredentials(0, &r.record)) << Utf16ToUtf8(target);
    EXPECT_EQ("tm-user", Str(r.user));
  }
  // Handing over again replaces it rather than adding a second.
  EXPECT_EQ(0, Hand(handler, owner, u"tm-user2", u"pw2"));
  // The empty key is found and removed before the new set is appended, so the count stays 1.
  EXPECT_EQ(1, handler.remembered());
  Request r;
  EXPECT_EQ(0, handler.mEventHandlerRequestProxyCredentials(0, &r.record));
  EXPECT_EQ("tm-user2", Str(r.user));
  // Refused by the proxy: gone.
  handler.mEventHandlerSetWindowHandle(reinterpret_cast<HWND>(INVALID_HANDLE_VALUE));
  // r.digest holds tm-user2's fingerprint from the request above, so the set is dropped; the
  // invalid window handle puts the handler in silent mode, which answers kSilentModeError instead
  // of showing a dialog.
  EXPECT_EQ(UEventHandlerImpl::kSilentModeError, handler.mEventHandlerRequestProxyCredentials(0, &r.record));
  EXPECT_EQ(0, handler.remembered());
}

// In silent mode and when the UI callback refuses, the answer is a refusal and the request
// stays as it came: an answer of 0 would make the channel send the refused set again.
TEST(ProxyCredentials, NoUserToAskIsARefusalThatLeavesTheRequestAlone) {
  struct Case {
    const char* name;
    bool silent;
    int refusal;
    int answer;
    std::vector<int> uiCalls;
    const char* logged;
  } cases[] = {
      {"silent", true, 0, 1400, {}, "Cannot display user interface due to Silent mode"},
      {"refused", false, 1223, 1223, {1}, "Cannot display user interface because rejected by the handler (dwRet: 1223)"},
  };
  // A fresh log, handler and recorder per case, so remembered sets and UI calls never carry over
  // between cases.
  for (const auto& c : cases) {
    URecordingLog log(2);
    CredentialsHandler handler;
    UICalls ui;
    ui.refusal = c.refusal;
    handler.mEventHandlerSetUICallback(RecordUI, &ui);
    if (c.silent) handler.mEventHandlerSetWindowHandle(reinterpret_cast<HWND>(INVALID_HANDLE_VALUE));
    Request r;
    r.user = u"typed";
    r.domain = u"D";
    r.password = u"protected";
    // A digest that matches nothing remembered; byte 15 is checked afterwards to show that no
    // fingerprint was written back.
    std::memset(r.digest, 0x5A, 16);
    EXPECT_EQ(c.answer, handler.mEventHandlerRequestProxyCredentials(0, &r.record)) << c.name;
    // Silent mode makes no UI call at all; a refusal records only the entering call, with no
    // matching leave.
    EXPECT_EQ(c.uiCalls, ui.flags) << c.name;
    EXPECT_EQ("typed", Str(r.user)) << c.name;
    EXPECT_EQ("D", Str(r.domain)) << c.name;
    EXPECT_EQ("protected", Str(r.password)) << c.name;
    EXPECT_EQ(0x5A, r.digest[15]) << c.name;
    EXPECT_EQ(0, handler.remembered()) << c.name;
    EXPECT_TRUE(log.contains(c.logged)) << c.name;
    int modal = 1;
    // Starts at 1 so that a read of 0 really comes from the handler: modal UI must be left after
    // either refusal.
    handler.mEventHandlerModalUIStateGet(&modal);
    EXPECT_EQ(0, modal) << c.name;
  }
}

// Refuses taking the lock with 33 and lets releasing pass; both entry points return that code
// without touching the list.
int RefuseLock(int acquire, void*, int) { return acquire ? 33 : 0; }

TEST(ProxyCredentials, ARefusedLockOrAnIncompleteRequestChangesNothing) {
  URecordingLog log(1);
  CredentialsHandler handler;
  Request set;
  // Stored before the refusing callback is installed, so exactly one set exists when the refusals
  // are checked.
  Hand(handler, set, u"alice", u"pw");
  handler.mEventHandlerSetLockCallback(RefuseLock, nullptr);
  Request r;
  EXPECT_EQ(33, handler.mEventHandlerRequestProxyCredentials(0, &r.record));
  EXPECT_EQ(33, Hand(handler, set, u"bob", u"pw"));
  EXPECT_EQ("", Str(r.user));
  EXPECT_EQ(1, handler.remembered());
  EXPECT_TRUE(log.contains("mEventHandlerRequestProxyCredentials() - can not acquire database lock - 33"));
  EXPECT_TRUE(log.contains("mEventHandlerSetProxyCredentials() - can not acquire database lock - 33"));

  Request incomplete;
  // RequestComplete rejects this before any lock is tried, so the refusing callback still
  // installed plays no part in the answer.
  incomplete.record.digest = nullptr;
  EXPECT_EQ(ERROR_INVALID_PARAMETER, handler.mEventHandlerRequestProxyCredentials(0, &incomplete.record));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, handler.mEventHandlerRequestProxyCredentials(0, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, handler.mEventHandlerSetProxyCredentials(0, nullptr));
}

TEST(ProxyCredentials, TheDialogProcedureChecksItsRecordAndNeverInventsCredentials) {
  URecordingLog log(2);
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"VemtoProxyCredentialsDialog";
  ASSERT_NE(0, RegisterClassExW(&wc));
  // A message-only window with the default procedure gives a real HWND whose GWLP_USERDATA the
  // procedure can store and read without showing anything.
  HWND dialog =
      CreateWindowExW(0, u"VemtoProxyCredentialsDialog", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, dialog);

  // A null record still returns TRUE: the procedure logs and ends with -1 rather than leaving the
  // message unhandled.
  EXPECT_EQ(TRUE, EventHandlerProxyCredentialsDlgProc(dialog, WM_INITDIALOG, 0, 0));
  EXPECT_TRUE(log.contains("WM_INITDIALOG - Invalid argument: lParam"));
  // GWLP_USERDATA is still 0 because the failed initialisation stored nothing, so OK takes the
  // invalid-argument branch.
  EXPECT_EQ(TRUE, EventHandlerProxyCredentialsDlgProc(dialog, WM_COMMAND, IDOK, 0));
  EXPECT_TRUE(log.contains("WM_COMMAND: IDOK - Invalid argument: lpProxyCredInfo"));

  Request r;
  r.user = u"kept";
  EXPECT_EQ(TRUE, EventHandlerProxyCredentialsDlgProc(dialog, WM_INITDIALOG, 0, reinterpret_cast<LPARAM>(&r.record)));
  EXPECT_EQ(reinterpret_cast<LONG_PTR>(&r.record), GetWindowLongPtrW(dialog, GWLP_USERDATA));
  // With a record stored, OK still ends with -1 and writes nothing: the user text set before stays
  // and the password stays empty.
  EXPECT_EQ(TRUE, EventHandlerProxyCredentialsDlgProc(dialog, WM_COMMAND, IDOK, 0));
  EXPECT_EQ("kept", Str(r.user));
  EXPECT_EQ("", Str(r.password));
  EXPECT_EQ(TRUE, EventHandlerProxyCredentialsDlgProc(dialog, WM_COMMAND, IDCANCEL, 0));
  // 6005 is the user box; any command other than OK or Cancel returns FALSE.
  EXPECT_EQ(FALSE, EventHandlerProxyCredentialsDlgProc(dialog, WM_COMMAND, 6005, 0));
  DestroyWindow(dialog);
  UnregisterClassW(u"VemtoProxyCredentialsDialog", nullptr);
}

}  // namespace
