// The JScript engine of the layer (platform/activscp.h): COM objects in the service whose
// scripts run in the script host process, and the class registration that makes them.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/activscp.h"
#include "platform/scoped_fd.h"
#include "platform/utf.h"
#include "platform/script/script_wire.h"

namespace wire = vemto_platform::script_wire;

// Interface identifiers that the QueryInterface methods below compare riid against; IID_NULL is
// the riid that ScriptGlobal's GetIDsOfNames and Invoke demand, and that AnswerLookup and
// AnswerCall pass to the items.
const IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDispatchEx = {0xA6EF9860, 0xC720, 0x11D0, {0x93, 0x37, 0x00, 0xA0, 0xC9, 0x0D, 0xCA, 0xA9}};
const IID IID_IActiveScript = {0xBB1A2AE1, 0xA4F9, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
const IID IID_IActiveScriptParse32 = {0xBB1A2AE2, 0xA4F9, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
const IID IID_IActiveScriptSite = {0xDB01A1E3, 0xA42B, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
const IID IID_IActiveScriptError = {0xEAE1BA61, 0xA4ED, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};

namespace {

// The one class this layer registers: CLSIDFromProgID hands it out for "JScript" and
// CoCreateInstance builds a JScriptEngine only for it.
const CLSID kClsidJScript = {0xF414C260, 0x6AC0, 0x11CF, {0xB6, 0xD1, 0x00, 0xAA, 0x00, 0xBB, 0xBB, 0x58}};

// Guards limits, which SetScriptLimits may change from any thread while engines read them in
// EnsureProcess (the address-space cap) and in Request (the deadline).
std::mutex limitsMutex;
vemto_platform::ScriptLimits limits;

// What ReadFrame gives when a request's deadline passes; the host is killed on the way out, so the
// engine is dead from then on.
const HRESULT kTimedOut = HRESULT_FROM_WIN32(ERROR_TIMEOUT);

// The account scripts run as when the service is root, looked up once.
bool NobodyAccount(uid_t* uid, gid_t* gid) {
  // A function-local static, so the lookup runs once per process and later calls reuse it; a
  // failed lookup is cached as (0, 0) and is never retried.
  static const std::pair<uid_t, gid_t> ids = [] {
    struct passwd entry;
    struct passwd* found = nullptr;
    char buf[1024];
    // An entry that does not fit in buf makes getpwnam_r fail with ERANGE, which counts as no
    // account here.
    if (getpwnam_r("nobody", &entry, buf, sizeof buf, &found) != 0 || !found) return std::make_pair(uid_t(0), gid_t(0));
    return std::make_pair(found->pw_uid, found->pw_gid);
  }();
  *uid = ids.first;
  *gid = ids.second;
  // A zero uid or gid counts as failure because the host quits with status 3 rather than run as 0;
  // EnsureProcess then marks the engine dead with E_ACCESSDENIED.
  return ids.first != 0 && ids.second != 0;
}

// The length is passed explicitly, so embedded zero units survive; null comes back when allocation
// fails.
BSTR AllocBstr(const std::u16string& text) { return SysAllocStringLen(text.data(), static_cast<UINT>(text.size())); }

// Takes a result variant over from the wire; false when its string cannot be allocated.
bool ToVariant(const wire::Value& v, VARIANT* out) {
  // Starting from VT_EMPTY means kEmpty and any unknown kind fall through the default case as an
  // empty variant.
  VariantInit(out);
  switch (v.kind) {
    case wire::Value::kNull: out->vt = VT_NULL; break;
    case wire::Value::kBool:
      out->vt = VT_BOOL;
      out->boolVal = v.b ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case wire::Value::kInt:
      out->vt = VT_I4;
      out->lVal = v.i;
      break;
    case wire::Value::kDouble:
      out->vt = VT_R8;
      out->dblVal = v.d;
      break;
    case wire::Value::kString:
      out->bstrVal = AllocBstr(v.s);
      // vt is set only after the string exists, so on failure out stays VT_EMPTY and a
      // VariantClear of it frees nothing.
      if (!out->bstrVal) return false;
      out->vt = VT_BSTR;
      break;
    default: break;
  }
  return true;
}

// A variant as the script sees it; false for a type that has no script form here.
bool FromVariant(const VARIANT& v, wire::Value* out) {
  *out = wire::Value();
  switch (v.vt) {
    case VT_EMPTY: return true;
    case VT_NULL: out->kind = wire::Value::kNull; return true;
    case VT_BOOL:
      out->kind = wire::Value::kBool;
      out->b = v.boolVal != VARIANT_FALSE;
      return true;
    case VT_I1: out->kind = wire::Value::kInt; out->i = v.cVal; return true;
    case VT_UI1: out->kind = wire::Value::kInt; out->i = v.bVal; return true;
    case VT_I2: out->kind = wire::Value::kInt; out->i = v.iVal; return true;
    case VT_UI2: out->kind = wire::Value::kInt; out->i = v.uiVal; return true;
    case VT_I4:
    case VT_INT: out->kind = wire::Value::kInt; out->i = v.lVal; return true;
    case VT_UI4:
    case VT_UINT:
      // Values that fit a signed 32-bit int stay ints; above that they become doubles, e.g.
      // 3000000000 arrives in the script as the number 3000000000 rather than wrapping negative.
      if (v.ulVal <= 0x7FFFFFFFu) {
        out->kind = wire::Value::kInt;
        out->i = static_cast<int32_t>(v.ulVal);
      } else {
        out->kind = wire::Value::kDouble;
        out->d = v.ulVal;
      }
      return true;
    case VT_R4: out->kind = wire::Value::kDouble; out->d = v.fltVal; return true;
    case VT_R8: out->kind = wire::Value::kDouble; out->d = v.dblVal; return true;
    case VT_BSTR:
      out->kind = wire::Value::kString;
      // A null BSTR leaves s empty, matching COM's reading of a null BSTR as the empty string.
      if (v.bstrVal) out->s.assign(v.bstrVal, SysStringLen(v.bstrVal));
      return true;
    // Every other vt, such as VT_DISPATCH or a VT_BYREF type, is refused; InvokeGlobal and
    // AnswerCall turn that into DISP_E_BADVARTYPE.
    default: return false;
  }
}

// A COM object of one interface I (answering for the identifiers Derived::Interfaces lists):
// counted references, deleted at the last Release.
template <class Derived, class I>
class SingleInterfaceObject : public I {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    for (const IID* id : static_cast<Derived*>(this)->Interfaces()) {
      if (IsEqualGUID(riid, *id)) {
        *ppv = static_cast<I*>(this);
        this->AddRef();
        return S_OK;
      }
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The count starts at 1, so whoever calls new owns the first reference and must Release it
  // rather than delete.
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    // Deleting through Derived reaches its private destructor, which each Derived opens to this
    // base as a friend.
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// An error of the script, as the site's OnScriptError gets it.
class ScriptError final : public SingleInterfaceObject<ScriptError, IActiveScriptError> {
 public:
  ScriptError(std::u16string description, bool hasLine, ULONG line, DWORD context)
      : description_(std::move(description)), hasLine_(hasLine), line_(line), context_(context) {}

  // IUnknown is listed so QueryInterface for it succeeds on the same pointer.
  std::array<const IID*, 2> Interfaces() const { return {&IID_IUnknown, &IID_IActiveScriptError}; }
  HRESULT GetExceptionInfo(EXCEPINFO* info) override {
    if (!info) return E_POINTER;
    *info = EXCEPINFO();
    // SCRIPT_E_REPORTED marks the error as one already handed to the site, the same code RunText's
    // callers see.
    info->scode = SCRIPT_E_REPORTED;
    info->bstrSource = SysAllocString(u"JScript runtime error");
    info->bstrDescription = AllocBstr(description_);
    return info->bstrDescription ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetSourcePosition(DWORD* context, ULONG* line, LONG* position) override {
    if (context) *context = context_;
    if (line) *line = line_;
    if (position) *position = 0;
    // The out values are written even without a line; only the result tells the site whether line
    // means anything, and position is always 0 since the host reports lines only.
    return hasLine_ ? S_OK : E_FAIL;
  }
  HRESULT GetSourceLineText(BSTR* text) override {
    if (!text) return E_POINTER;
    *text = nullptr;
    return E_FAIL;  // the host does not keep the texts' lines
  }

 private:
  // With the destructor private, a ScriptError can only end through its last Release.
  friend class SingleInterfaceObject<ScriptError, IActiveScriptError>;
  ~ScriptError() = default;
  std::u16string description_;
  bool hasLine_;
  ULONG line_;
  DWORD context_;
};

// Both interfaces share one reference count; QueryInterface answers IUnknown with the
// IActiveScript base so every IUnknown request yields the same pointer.
class JScriptEngine final : public IActiveScript, public IActiveScriptParse32 {
 public:
  JScriptEngine() = default;

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IActiveScript)) {
      *ppv = static_cast<IActiveScript*>(this);
    } else if (IsEqualGUID(riid, IID_IActiveScriptParse32)) {
      *ppv = static_cast<IActiveScriptParse32*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) {
      // The last Release closes first, which kills the host and drops the item and site references
      // before the object goes.
      Close();
      delete this;
    }
    return left;
  }

  // IActiveScript
  HRESULT SetScriptSite(IActiveScriptSite* site) override {
    if (!site) return E_POINTER;
    if (state_ == SCRIPTSTATE_CLOSED) return E_UNEXPECTED;
    // A second site is refused even if it is the same one; Close clears site_, but a closed engine
    // refuses SetScriptSite anyway.
    if (site_) return E_UNEXPECTED;  // a site is set once
    site_ = site;
    site_->AddRef();
    // The engine reaches INITIALIZED once both InitNew and a site are present, in either order:
    // InitNew then SetScriptSite changes state in SetScriptSite, the reverse order changes it in
    // InitNew.
    if (state_ == SCRIPTSTATE_UNINITIALIZED && initNew_) ChangeState(SCRIPTSTATE_INITIALIZED);
    return S_OK;
  }
  HRESULT GetScriptSite(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Without a site the answer is S_FALSE with *ppv null.
    return site_ ? site_->QueryInterface(riid, ppv) : S_FALSE;
  }
  HRESULT SetScriptState(SCRIPTSTATE ss) override;
  HRESULT GetScriptState(SCRIPTSTATE* ss) override {
    if (!ss) return E_POINTER;
    *ss = state_;
    return S_OK;
  }
  HRESULT Close() override;
  HRESULT AddNamedItem(LPCOLESTR name, DWORD flags) override;
  HRESULT GetScriptDispatch(LPCOLESTR itemName, IDispatch** ppdisp) override;

  // IActiveScriptParse32
  HRESULT InitNew() override {
    if (state_ == SCRIPTSTATE_CLOSED) return E_UNEXPECTED;
    if (initNew_) return E_UNEXPECTED;
    initNew_ = true;
    if (site_) ChangeState(SCRIPTSTATE_INITIALIZED);
    return S_OK;
  }
  HRESULT ParseScriptText(LPCOLESTR code, LPCOLESTR itemName, IUnknown* context, LPCOLESTR delimiter, DWORD cookie,
                          ULONG firstLine, DWORD flags, VARIANT* result, EXCEPINFO* excepinfo) override;

  // For the global object.
  HRESULT GetId(const std::u16string& name, DISPID* id);
  HRESULT InvokeGlobal(DISPID id, WORD flags, const DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepinfo);
  HRESULT DeleteGlobal(const std::u16string& name, DWORD flags);

 private:
  // An item's index in items_ is the number the host knows it by (sent with kAddItem and returned
  // in kLookup and kCall), so entries are only appended, and all are dropped together in Close.
  struct Item {
    std::u16string name;
    DWORD flags;
    IDispatch* dispatch = nullptr;  // asked of the site at the first call of a member
  };
  // A text parsed before the engine started waits here with its cookie, which is later attached to
  // any error it raises.
  struct Text {
    std::u16string code;
    ULONG firstLine;
    DWORD cookie;
  };

  ~JScriptEngine() = default;
  bool Started() const { return state_ == SCRIPTSTATE_STARTED || state_ == SCRIPTSTATE_CONNECTED; }
  // Every state change except the one Close makes goes through here so the site hears of it.
  void ChangeState(SCRIPTSTATE ss) {
    state_ = ss;
    if (site_) site_->OnStateChange(ss);
  }
  HRESULT RunText(const Text& text, EXCEPINFO* excepinfo);
  HRESULT EnsureProcess();
  void EndProcess();
  bool SendFrame(const std::string& frame);
  // Reads one frame before the deadline; kTimedOut when the time ran out, E_ABORT when the
  // process ended or sent a malformed frame.
  HRESULT ReadFrame(std::chrono::steady_clock::time_point deadline, wire::Message* m);
  // Sends a request and serves the host's member calls until its answer comes.
  HRESULT Request(const std::string& frame, wire::Message* answer, EXCEPINFO* excepinfo);
  HRESULT Report(const wire::Message& error, EXCEPINFO* excepinfo);
  IDispatch* ItemDispatch(uint32_t index);
  std::string AnswerLookup(const wire::Message& m);
  std::string AnswerCall(const wire::Message& m);

  std::atomic<ULONG> refs_{1};
  SCRIPTSTATE state_ = SCRIPTSTATE_UNINITIALIZED;
  bool initNew_ = false;
  IActiveScriptSite* site_ = nullptr;
  std::vector<Item> items_;
  // Texts parsed before SCRIPTSTATE_STARTED or CONNECTED, run in order by SetScriptState.
  std::vector<Text> pending_;
  // The cookie of the text most recently sent to the host, which Report puts into ScriptError as
  // its source context.
  DWORD lastCookie_ = 0;
  pid_t pid_ = -1;
  vemto_platform::ScopedFd socket_;
  bool dead_ = false;  // the process was killed or ended: every later call fails
};

// The script's global object.
class ScriptGlobal final : public SingleInterfaceObject<ScriptGlobal, IDispatchEx> {
 public:
  // The global object keeps the engine alive while it exists; the cast picks one base because both
  // interfaces declare AddRef.
  explicit ScriptGlobal(JScriptEngine* engine) : engine_(engine) { static_cast<IActiveScript*>(engine_)->AddRef(); }

  std::array<const IID*, 3> Interfaces() const { return {&IID_IUnknown, &IID_IDispatch, &IID_IDispatchEx}; }
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  // Only the first name is looked up, because named arguments are not taken; e.g. names {"f", "x"}
  // gives ids[0] from GetId, ids[1] DISPID_UNKNOWN, and returns DISP_E_UNKNOWNNAME.
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (!IsEqualGUID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (!names || !ids) return E_POINTER;
    HRESULT hr = S_OK;
    for (UINT k = 0; k < count; ++k) {
      ids[k] = DISPID_UNKNOWN;
      if (!names[k]) return E_POINTER;
      const HRESULT one = k == 0 ? engine_->GetId(names[k], &ids[k]) : DISP_E_UNKNOWNNAME;  // no named arguments
      if (FAILED(one)) hr = one;
    }
    return hr;
  }
  HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepinfo,
                 UINT* argErr) override {
    if (!IsEqualGUID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (argErr) *argErr = 0;
    return engine_->InvokeGlobal(id, flags, params, result, excepinfo);
  }
  HRESULT GetDispID(BSTR name, DWORD, DISPID* id) override {
    if (!name || !id) return E_POINTER;
    return engine_->GetId(std::u16string(name, SysStringLen(name)), id);
  }
  HRESULT InvokeEx(DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepinfo,
                   IServiceProvider*) override {
    return engine_->InvokeGlobal(id, flags, params, result, excepinfo);
  }
  HRESULT DeleteMemberByName(BSTR name, DWORD flags) override {
    if (!name) return E_POINTER;
    return engine_->DeleteGlobal(std::u16string(name, SysStringLen(name)), flags);
  }
  // Deletion goes by name only.
  HRESULT DeleteMemberByDispID(DISPID) override { return E_NOTIMPL; }

 private:
  friend class SingleInterfaceObject<ScriptGlobal, IDispatchEx>;
  ~ScriptGlobal() { static_cast<IActiveScript*>(engine_)->Release(); }
  JScriptEngine* engine_;
};

// Any state request on a closed engine fails before the switch, so a closed engine never reopens.
HRESULT JScriptEngine::SetScriptState(SCRIPTSTATE ss) {
  if (state_ == SCRIPTSTATE_CLOSED) return E_UNEXPECTED;
  switch (ss) {
    case SCRIPTSTATE_STARTED:
    case SCRIPTSTATE_CONNECTED: {
      if (state_ == SCRIPTSTATE_UNINITIALIZED) return E_UNEXPECTED;
      // The state changes before the pending texts run, so Started() is already true and
      // ParseScriptText calls made meanwhile run at once instead of queueing.
      ChangeState(ss);
      std::vector<Text> texts;
      // Swapping empties pending_ first, so each pending text runs once even if a later call
      // starts the engine again.
      texts.swap(pending_);
      HRESULT hr = S_OK;
      for (const Text& t : texts) {
        const HRESULT one = RunText(t, nullptr);
        // hr keeps only the first failure; e.g. texts A fine, B with a script error, C fine gives
        // SCRIPT_E_REPORTED, which the return below turns into S_OK.
        if (FAILED(one) && SUCCEEDED(hr)) hr = one;
        // After the host dies every further request would fail with E_ABORT, so the rest are not
        // tried.
        if (dead_) break;
      }
      // A script error has been reported to the site; the state change itself holds.
      return hr == SCRIPT_E_REPORTED ? S_OK : hr;
    }
    case SCRIPTSTATE_INITIALIZED:
    case SCRIPTSTATE_DISCONNECTED:
      if (state_ == SCRIPTSTATE_UNINITIALIZED) return E_UNEXPECTED;
      ChangeState(ss);
      return S_OK;
    case SCRIPTSTATE_CLOSED: return Close();
    default: return E_INVALIDARG;
  }
}

// The host is killed before the items are released, so no member call from it can reach a released
// item; a second Close does nothing.
HRESULT JScriptEngine::Close() {
  if (state_ == SCRIPTSTATE_CLOSED) return S_OK;
  EndProcess();
  pending_.clear();
  for (Item& item : items_)
    if (item.dispatch) item.dispatch->Release();
  items_.clear();
  state_ = SCRIPTSTATE_CLOSED;
  if (site_) {
    // The site hears CLOSED before the engine lets go of it.
    site_->OnStateChange(SCRIPTSTATE_CLOSED);
    site_->Release();
    site_ = nullptr;
  }
  return S_OK;
}

// Names are compared exactly, so "Foo" and "foo" may both be added; the host is started here if it
// is not yet running.
HRESULT JScriptEngine::AddNamedItem(LPCOLESTR name, DWORD flags) {
  if (!name) return E_POINTER;
  if (state_ == SCRIPTSTATE_CLOSED || state_ == SCRIPTSTATE_UNINITIALIZED) return E_UNEXPECTED;
  const std::u16string text(name);
  if (text.empty()) return E_INVALIDARG;
  for (const Item& item : items_)
    if (item.name == text) return E_INVALIDARG;
  const HRESULT hr = EnsureProcess();
  if (FAILED(hr)) return hr;
  wire::Writer w(wire::kAddItem);
  // The item's number is its index-to-be, and the item is appended only after the frame is sent,
  // so the host's numbering and items_ stay the same.
  w.U32(static_cast<uint32_t>(items_.size()));
  w.U32(flags);
  w.Text(text);
  const std::string frame = w.Finish();
  // An empty frame from Finish means the message passed the frame limit.
  if (frame.empty()) return E_INVALIDARG;
  if (!SendFrame(frame)) return E_ABORT;
  items_.push_back(Item{text, flags});
  return S_OK;
}

HRESULT JScriptEngine::GetScriptDispatch(LPCOLESTR itemName, IDispatch** ppdisp) {
  if (!ppdisp) return E_POINTER;
  *ppdisp = nullptr;
  if (itemName) return E_INVALIDARG;  // the global object only; the items' own code is not kept apart
  if (state_ == SCRIPTSTATE_CLOSED || state_ == SCRIPTSTATE_UNINITIALIZED) return E_UNEXPECTED;
  *ppdisp = new ScriptGlobal(this);
  return S_OK;
}

// The item name, context and delimiter are not used; every text runs in the one global scope.
HRESULT JScriptEngine::ParseScriptText(LPCOLESTR code, LPCOLESTR, IUnknown*, LPCOLESTR, DWORD cookie, ULONG firstLine,
                                       DWORD flags, VARIANT* result, EXCEPINFO* excepinfo) {
  if (result) VariantInit(result);
  if (excepinfo) *excepinfo = EXCEPINFO();
  if (state_ == SCRIPTSTATE_CLOSED || state_ == SCRIPTSTATE_UNINITIALIZED) return E_UNEXPECTED;
  if (flags & SCRIPTTEXT_ISEXPRESSION) return E_NOTIMPL;  // only statement texts are run here
  Text text{code ? std::u16string(code) : std::u16string(), firstLine, cookie};
  // A queued text is accepted without being compiled; its syntax and run errors only reach the
  // site when SetScriptState starts the engine.
  if (!Started()) {
    pending_.push_back(std::move(text));
    return S_OK;
  }
  return RunText(text, excepinfo);
}

HRESULT JScriptEngine::RunText(const Text& text, EXCEPINFO* excepinfo) {
  wire::Writer w(wire::kParse);
  w.U32(text.firstLine);
  w.Text(text.code);
  const std::string frame = w.Finish();
  if (frame.empty()) return E_OUTOFMEMORY;  // above the host's frame limit
  // Set before the request, so an error reported during it carries this text's cookie.
  lastCookie_ = text.cookie;
  wire::Message answer;
  const HRESULT hr = Request(frame, &answer, excepinfo);
  if (FAILED(hr)) return hr;
  // The host answers a finished parse with kDone, whose hr is 0 on success.
  return answer.type == wire::kDone ? answer.hr : E_UNEXPECTED;
}

// The host gives ids from 1 upward in the order names are first asked for and keeps them, so
// asking twice for the same name yields the same id.
HRESULT JScriptEngine::GetId(const std::u16string& name, DISPID* id) {
  if (!id) return E_POINTER;
  *id = DISPID_UNKNOWN;
  if (state_ == SCRIPTSTATE_CLOSED) return E_UNEXPECTED;
  wire::Writer w(wire::kGetId);
  w.Text(name);
  const std::string frame = w.Finish();
  if (frame.empty()) return DISP_E_UNKNOWNNAME;
  wire::Message answer;
  const HRESULT hr = Request(frame, &answer, nullptr);
  if (FAILED(hr)) return hr;
  if (answer.type != wire::kId) return E_UNEXPECTED;
  // On failure *id stays DISPID_UNKNOWN and the host's hr, e.g. DISP_E_UNKNOWNNAME, is returned.
  if (SUCCEEDED(answer.hr)) *id = answer.id;
  return answer.hr;
}

HRESULT JScriptEngine::InvokeGlobal(DISPID id, WORD flags, const DISPPARAMS* params, VARIANT* result,
                                    EXCEPINFO* excepinfo) {
  if (result) VariantInit(result);
  if (excepinfo) *excepinfo = EXCEPINFO();
  if (state_ == SCRIPTSTATE_CLOSED) return E_UNEXPECTED;
  if (params && params->cNamedArgs > 0) return DISP_E_NONAMEDARGS;
  const UINT count = params ? params->cArgs : 0;
  if (count > wire::kMaxArgs) return DISP_E_BADPARAMCOUNT;
  if (count > 0 && !params->rgvarg) return E_POINTER;
  wire::Writer w(wire::kInvoke);
  w.I32(id);
  w.U16(flags);
  w.U32(count);
  for (UINT k = 0; k < count; ++k) {
    wire::Value v;
    // rgvarg holds the last argument first: for f(a, b) it is {b, a}, so k = 0 reads rgvarg[1] = a
    // and the host receives a, b in script order.
    if (!FromVariant(params->rgvarg[count - 1 - k], &v)) return DISP_E_BADVARTYPE;  // rgvarg runs backwards
    w.Put(v);
  }
  const std::string frame = w.Finish();
  if (frame.empty()) return E_INVALIDARG;
  wire::Message answer;
  const HRESULT hr = Request(frame, &answer, excepinfo);
  if (FAILED(hr)) return hr;
  // The host answers with kDone only to report a failure such as DISP_E_MEMBERNOTFOUND or
  // DISP_E_TYPEMISMATCH; a script exception comes as kError and has been reported inside Request.
  if (answer.type == wire::kDone) return FAILED(answer.hr) ? answer.hr : E_UNEXPECTED;
  if (answer.type != wire::kResult) return E_UNEXPECTED;
  // A caller without a result slot still gets S_OK, and the value is dropped.
  if (!result) return S_OK;
  return ToVariant(answer.value, result) ? S_OK : E_OUTOFMEMORY;
}

HRESULT JScriptEngine::DeleteGlobal(const std::u16string& name, DWORD flags) {
  if (state_ == SCRIPTSTATE_CLOSED) return E_UNEXPECTED;
  wire::Writer w(wire::kDelete);
  w.Text(name);
  w.U32(flags);
  const std::string frame = w.Finish();
  if (frame.empty()) return E_INVALIDARG;
  wire::Message answer;
  const HRESULT hr = Request(frame, &answer, nullptr);
  if (FAILED(hr)) return hr;
  // The host answers 0, or 1 (S_FALSE) when a matched member could not be deleted.
  return answer.type == wire::kDone ? answer.hr : E_UNEXPECTED;
}

HRESULT JScriptEngine::EnsureProcess() {
  // dead_ never goes back to false, so one failure to start or a killed host ends the engine for
  // good.
  if (dead_) return E_ABORT;
  if (pid_ > 0) return S_OK;
  int pair[2];
  // SOCK_CLOEXEC keeps both ends out of every other process the service starts; the dup2 below
  // gives the host a copy of its end without that flag.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return E_OUTOFMEMORY;
  // Both ends are owned at once, so every early return closes them.
  vemto_platform::ScopedFd mine(pair[0]), theirs(pair[1]);
  const vemto_platform::ScriptLimits lim = vemto_platform::GetScriptLimits();
  uid_t uid = 0;
  gid_t gid = 0;
  // When the service is not root, uid and gid go out as 0, which the host ignores because it only
  // drops privileges when started by root.
  if (geteuid() == 0 && !NobodyAccount(&uid, &gid)) {
    dead_ = true;
    return E_ACCESSDENIED;  // root never runs a script as itself
  }
  std::string path = VEMTO_SCRIPT_HOST;
  std::string cap = std::to_string(lim.addressSpaceBytes);
  std::string uidText = std::to_string(uid), gidText = std::to_string(gid);
  char* argv[] = {&path[0], &cap[0], &uidText[0], &gidText[0], nullptr};
  // The host starts with an empty environment.
  char* envp[] = {nullptr};
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return E_OUTOFMEMORY;
  // Standard input, output and error point at /dev/null, so the host never writes into the
  // service's own streams.
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The host checks that descriptor 3 is a socket and quits otherwise.
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3);
  // Every other descriptor of the service stays behind (the host closes them again itself).
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  pid_t pid = -1;
  // posix_spawn takes path as it stands, with no search of PATH.
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    dead_ = true;
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  pid_ = pid;
  // theirs is closed when this function returns, leaving the child the only holder of that end, so
  // a read here sees end of file once the host has gone.
  socket_ = std::move(mine);
  return S_OK;
}

// The socket is closed, then the host is killed and reaped so no zombie is left; waitpid is
// repeated only while a signal interrupts it.
void JScriptEngine::EndProcess() {
  socket_.reset();
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

bool JScriptEngine::SendFrame(const std::string& frame) {
  const char* p = frame.data();
  size_t left = frame.size();
  while (left > 0) {
    // MSG_NOSIGNAL makes a vanished host give an error instead of SIGPIPE; any failed or empty
    // send kills the host and marks the engine dead.
    const ssize_t n = vemto_platform::RetryOnEintr([&] { return send(socket_.get(), p, left, MSG_NOSIGNAL); });
    if (n <= 0) {
      EndProcess();
      dead_ = true;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

HRESULT JScriptEngine::ReadFrame(std::chrono::steady_clock::time_point deadline, wire::Message* m) {
  // Every failure of a read ends the host, because a half-read frame would leave the stream out of
  // step.
  auto fail = [this](HRESULT hr) {
    EndProcess();
    dead_ = true;
    return hr;
  };
  auto readAll = [&](uint8_t* buf, size_t size) -> HRESULT {
    while (size > 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return kTimedOut;
      // Rounded up, so that a wait never ends a little early and spins.
      const int64_t leftMs = (std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count() + 999) / 1000;
      pollfd pfd = {socket_.get(), POLLIN, 0};
      // Waits are capped at 60 seconds; a longer deadline just goes round the loop, which checks
      // the time again each turn.
      const int ready = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(leftMs, 60000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return E_ABORT;
      // A timed-out poll loops back to the deadline check at the top.
      if (ready == 0) continue;
      const ssize_t n = vemto_platform::RetryOnEintr([&] { return recv(socket_.get(), buf, size, 0); });
      if (n <= 0) return E_ABORT;
      buf += n;
      size -= static_cast<size_t>(n);
    }
    return S_OK;
  };
  uint8_t header[4];
  uint32_t length;
  HRESULT hr = readAll(header, sizeof header);
  if (FAILED(hr)) return fail(hr);
  // FrameLength rejects a header whose length the wire format does not allow, before any buffer of
  // that size is made.
  if (!wire::FrameLength(header, &length)) return fail(E_ABORT);
  std::vector<uint8_t> payload(length);
  hr = readAll(payload.data(), length);
  if (FAILED(hr)) return fail(hr);
  if (!wire::DecodeFromHost(payload.data(), payload.size(), m)) return fail(E_ABORT);
  return S_OK;
}

// Starts the host if needed; a member call answered here may reach the global object again, whose
// nested request the host handles while it waits for the member's result.
HRESULT JScriptEngine::Request(const std::string& frame, wire::Message* answer, EXCEPINFO* excepinfo) {
  HRESULT hr = EnsureProcess();
  if (FAILED(hr)) return hr;
  if (!SendFrame(frame)) return E_ABORT;
  // One deadline for the whole request: the script's own time and the time its calls back into
  // this process take both count, so a script looping over quick built-ins still ends on time.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(vemto_platform::GetScriptLimits().deadlineMs);
  for (;;) {
    hr = ReadFrame(deadline, answer);
    if (FAILED(hr)) return hr;
    switch (answer->type) {
      case wire::kLookup:
        if (!SendFrame(AnswerLookup(*answer))) return E_ABORT;
        break;
      case wire::kCall:
        if (!SendFrame(AnswerCall(*answer))) return E_ABORT;
        break;
      case wire::kError: return Report(*answer, excepinfo);
      // Any other type is the answer to the request, and the caller checks which type it expected.
      default: return S_OK;
    }
  }
}

// The error goes to both the caller's EXCEPINFO, if any, and the site; the result is
// SCRIPT_E_REPORTED either way.
HRESULT JScriptEngine::Report(const wire::Message& error, EXCEPINFO* excepinfo) {
  if (excepinfo) {
    excepinfo->scode = SCRIPT_E_REPORTED;
    excepinfo->bstrDescription = AllocBstr(error.text);
  }
  if (site_) {
    // The ScriptError starts with one reference, which is dropped after the call; a site that
    // keeps the error takes its own.
    auto* report = new ScriptError(error.text, error.hasLine, error.line, lastCookie_);
    site_->OnScriptError(report);
    report->Release();
  }
  return SCRIPT_E_REPORTED;
}

// The item's IDispatch is asked of the site at its first use and kept until Close; a failure is
// not kept, so the next call asks again.
IDispatch* JScriptEngine::ItemDispatch(uint32_t index) {
  if (index >= items_.size() || !site_) return nullptr;
  Item& item = items_[index];
  if (!item.dispatch) {
    IUnknown* unknown = nullptr;
    if (FAILED(site_->GetItemInfo(item.name.c_str(), SCRIPTINFO_IUNKNOWN, &unknown, nullptr)) || !unknown)
      return nullptr;
    void* dispatch = nullptr;
    if (SUCCEEDED(unknown->QueryInterface(IID_IDispatch, &dispatch))) item.dispatch = static_cast<IDispatch*>(dispatch);
    unknown->Release();
  }
  return item.dispatch;
}

// One (hr, id) pair per name in the host's order; the host quits if the count differs from what it
// asked.
std::string JScriptEngine::AnswerLookup(const wire::Message& m) {
  IDispatch* dispatch = ItemDispatch(m.item);
  wire::Writer w(wire::kMemberIds);
  w.U32(static_cast<uint32_t>(m.names.size()));
  for (const std::u16string& name : m.names) {
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = DISP_E_UNKNOWNNAME;
    if (dispatch) {
      std::u16string copy = name;  // the item may write to the name it is given
      LPOLESTR names[1] = {&copy[0]};
      hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id);
    }
    w.I32(hr);
    w.I32(id);
  }
  return w.Finish();
}

// Arguments are stored last first, as rgvarg requires, and each member is called with
// DISPATCH_METHOD; with no dispatch the answer is E_UNEXPECTED.
std::string JScriptEngine::AnswerCall(const wire::Message& m) {
  IDispatch* dispatch = ItemDispatch(m.item);
  HRESULT hr = E_UNEXPECTED;
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO info = EXCEPINFO();
  std::vector<VARIANT> args(m.args.size());
  for (VARIANT& v : args) VariantInit(&v);
  bool built = true;
  // Building stops at the first string that cannot be allocated; the variants built so far are
  // still cleared below.
  for (size_t k = 0; k < m.args.size() && built; ++k) built = ToVariant(m.args[k], &args[m.args.size() - 1 - k]);
  if (!built) {
    hr = E_OUTOFMEMORY;
  } else if (dispatch) {
    DISPPARAMS params = {args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
    UINT argErr = 0;
    hr = dispatch->Invoke(m.id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &params, &result, &info, &argErr);
  }
  for (VARIANT& v : args) VariantClear(&v);
  wire::Value value;
  std::u16string description;
  if (info.bstrDescription) description.assign(info.bstrDescription, SysStringLen(info.bstrDescription));
  // The EXCEPINFO strings are freed whether or not the member filled them; only the description
  // goes back to the host.
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
  SysFreeString(info.bstrHelpFile);
  if (SUCCEEDED(hr) && !FromVariant(result, &value)) {
    hr = DISP_E_BADVARTYPE;
    description = u"result has no script form";
  }
  VariantClear(&result);
  wire::Writer w(wire::kMemberResult);
  w.I32(hr);
  w.Put(value);
  // The description is cut to 1024 units to keep the answer short.
  w.Text(description.size() > 1024 ? description.substr(0, 1024) : description);
  std::string frame = w.Finish();
  // When the full answer will not fit in a frame, a small fixed answer is sent instead, so the
  // host, which is waiting, always gets a kMemberResult.
  if (frame.empty()) {
    wire::Writer small(wire::kMemberResult);
    small.I32(E_OUTOFMEMORY);
    small.Put(wire::Value());
    small.Text(u"result too long");
    frame = small.Finish();
  }
  return frame;
}

}  // namespace

namespace vemto_platform {

void SetScriptLimits(const ScriptLimits& l) {
  std::lock_guard<std::mutex> lock(limitsMutex);
  limits = l;
}

// Returns a copy, so a caller keeps a consistent set of limits even if they change during a
// request.
ScriptLimits GetScriptLimits() {
  std::lock_guard<std::mutex> lock(limitsMutex);
  return limits;
}

}  // namespace vemto_platform

HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) {
  if (!progId || !clsid) return E_INVALIDARG;
  // Program identifiers are compared ignoring case, as the class registrations are.
  if (vemto_platform::FoldCase(std::u16string(progId)) != vemto_platform::FoldCase(std::u16string(u"JScript")))
    return CO_E_CLASSSTRING;
  *clsid = kClsidJScript;
  return S_OK;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN outer, DWORD context, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (vemto_platform::ComInitializeCount() == 0) return CO_E_NOTINITIALIZED;
  // Only the in-process context is served; any other class is reported as not registered.
  if (!IsEqualGUID(rclsid, kClsidJScript) || !(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* engine = new JScriptEngine();
  // The new engine holds one reference; QueryInterface adds the caller's and the Release drops the
  // creator's, so when the interface is not supported the count reaches 0 and the engine closes
  // and deletes itself.
  const HRESULT hr = static_cast<IActiveScript*>(engine)->QueryInterface(riid, ppv);
  static_cast<IActiveScript*>(engine)->Release();
  return hr;
}
