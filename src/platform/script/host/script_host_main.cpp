// The script host: runs the scripts of one engine of the service in a Duktape heap, with the
// socket on descriptor 3 as its only tie to the service. It caps its address space and, when
// started by root, becomes the account nobody before it reads any message.
#include <duktape.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/script/script_wire.h"

namespace wire = vemto_platform::script_wire;

namespace {

const int kSocket = 3;
// Answers the service's HRESULTs take.
const int32_t kOk = 0;
const int32_t kUnknownName = static_cast<int32_t>(0x80020006u);
const int32_t kMemberNotFound = static_cast<int32_t>(0x80020003u);
const int32_t kTypeMismatch = static_cast<int32_t>(0x80020005u);
const uint32_t kItemVisible = 0x2;
const uint32_t kItemGlobalMembers = 0x8;
const uint32_t kNameCaseInsensitive = 0x8;
const uint16_t kMethod = 0x1;
const uint16_t kPropertyGet = 0x2;

[[noreturn]] void Quit(int code) { _exit(code); }

void FatalHandler(void*, const char*) { Quit(4); }

bool ReadAll(void* buf, size_t size) {
  auto* p = static_cast<uint8_t*>(buf);
  while (size > 0) {
    ssize_t n = read(kSocket, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void Send(const std::string& frame) {
  if (frame.empty()) Quit(5);
  const char* p = frame.data();
  size_t left = frame.size();
  while (left > 0) {
    ssize_t n = send(kSocket, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Quit(1);
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The next message; the process ends when the service is gone or sends a malformed frame.
wire::Message Receive() {
  uint8_t header[4];
  uint32_t length;
  if (!ReadAll(header, sizeof header)) Quit(0);
  if (!wire::FrameLength(header, &length)) Quit(6);
  std::vector<uint8_t> payload(length);
  if (!ReadAll(payload.data(), length)) Quit(0);
  wire::Message m;
  if (!wire::DecodeFromService(payload.data(), payload.size(), &m)) Quit(6);
  return m;
}

struct Item {
  std::u16string name;
  uint32_t flags = 0;
};

struct Host {
  duk_context* ctx = nullptr;
  std::map<uint32_t, Item> items;
  std::vector<std::string> idNames;  // the script's members the service asked for; id = index + 1
  std::map<std::string, int32_t> ids;
  std::vector<uint32_t> firstLines;  // of each parsed text, by its file name's number
  std::set<std::pair<uint32_t, std::string>> asked;  // (item, name) already put to an item
};

Host host;

std::string Utf8(std::u16string_view text) {
  std::string out;
  wire::AppendUtf8Units(text, &out);
  return out;
}

void PushText(const std::u16string& text) {
  const std::string bytes = Utf8(text);
  duk_push_lstring(host.ctx, bytes.data(), bytes.size());
}

std::u16string TextAt(duk_idx_t idx) {
  duk_size_t n = 0;
  const char* p = duk_get_lstring(host.ctx, idx, &n);
  return wire::Utf16Units(std::string_view(p ? p : "", p ? n : 0));
}

void PushValue(const wire::Value& v) {
  switch (v.kind) {
    case wire::Value::kNull: duk_push_null(host.ctx); break;
    case wire::Value::kBool: duk_push_boolean(host.ctx, v.b); break;
    case wire::Value::kInt: duk_push_int(host.ctx, v.i); break;
    case wire::Value::kDouble: duk_push_number(host.ctx, v.d); break;
    case wire::Value::kString: PushText(v.s); break;
    default: duk_push_undefined(host.ctx); break;
  }
}

// False for a value that has no variant form here (objects, functions, buffers).
bool ToValue(duk_idx_t idx, wire::Value* v) {
  *v = wire::Value();
  switch (duk_get_type(host.ctx, idx)) {
    case DUK_TYPE_UNDEFINED: v->kind = wire::Value::kEmpty; return true;
    case DUK_TYPE_NULL: v->kind = wire::Value::kNull; return true;
    case DUK_TYPE_BOOLEAN:
      v->kind = wire::Value::kBool;
      v->b = duk_get_boolean(host.ctx, idx) != 0;
      return true;
    case DUK_TYPE_NUMBER: {
      const double d = duk_get_number(host.ctx, idx);
      if (std::isfinite(d) && d == std::floor(d) && d >= -2147483648.0 && d <= 2147483647.0 &&
          !(d == 0 && std::signbit(d))) {
        v->kind = wire::Value::kInt;
        v->i = static_cast<int32_t>(d);
      } else {
        v->kind = wire::Value::kDouble;
        v->d = d;
      }
      return true;
    }
    case DUK_TYPE_STRING:
      v->kind = wire::Value::kString;
      v->s = TextAt(idx);
      return true;
    default: return false;
  }
}

// Answers the service's request m; requests may also come while the host waits for the answer
// of a member call (the service calling the script from inside that call).
void Handle(const wire::Message& m);

wire::Message AwaitAnswer(uint8_t type) {
  for (;;) {
    wire::Message m = Receive();
    if (m.type == type) return m;
    if (m.type == wire::kMemberIds || m.type == wire::kMemberResult) Quit(6);
    Handle(m);
  }
}

// The work of CallMember; false with the error's text. No C++ object outlives it, since the
// engine's errors unwind by longjmp.
bool CallMemberWork(duk_context* ctx, char* error, size_t errorSize, duk_errcode_t* kind) {
  const duk_idx_t argc = duk_get_top(ctx);
  if (static_cast<uint32_t>(argc) > wire::kMaxArgs) {
    snprintf(error, errorSize, "too many arguments");
    *kind = DUK_ERR_RANGE_ERROR;
    return false;
  }
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("item"));
  duk_get_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("id"));
  const uint32_t item = duk_get_uint(ctx, -2);
  const int32_t id = duk_get_int(ctx, -1);
  duk_pop_3(ctx);
  wire::Writer w(wire::kCall);
  w.U32(item);
  w.I32(id);
  w.U32(static_cast<uint32_t>(argc));
  for (duk_idx_t k = 0; k < argc; ++k) {
    wire::Value v;
    if (!ToValue(k, &v)) {
      snprintf(error, errorSize, "argument %d has no variant form", static_cast<int>(k + 1));
      *kind = DUK_ERR_TYPE_ERROR;
      return false;
    }
    w.Put(v);
  }
  const std::string frame = w.Finish();
  if (frame.empty()) {
    snprintf(error, errorSize, "arguments too long");
    return false;
  }
  Send(frame);
  const wire::Message answer = AwaitAnswer(wire::kMemberResult);
  if (answer.hr < 0) {
    const std::string text = Utf8(answer.text);
    snprintf(error, errorSize, "%s (0x%08X)", text.empty() ? "member call failed" : text.c_str(),
             static_cast<unsigned>(answer.hr));
    return false;
  }
  PushValue(answer.value);
  return true;
}

// A member of a named item, called by the script: item and id are the function's own properties.
duk_ret_t CallMember(duk_context* ctx) {
  char error[512];
  duk_errcode_t kind = DUK_ERR_ERROR;
  if (!CallMemberWork(ctx, error, sizeof error, &kind)) return duk_error(ctx, kind, "%s", error);
  return 1;
}

void PushMember(uint32_t item, int32_t id) {
  duk_push_c_function(host.ctx, CallMember, DUK_VARARGS);
  duk_push_uint(host.ctx, item);
  duk_put_prop_string(host.ctx, -2, DUK_HIDDEN_SYMBOL("item"));
  duk_push_int(host.ctx, id);
  duk_put_prop_string(host.ctx, -2, DUK_HIDDEN_SYMBOL("id"));
}

// Asks the service for the ids of names in one item; (hr, id) per name.
std::vector<std::pair<int32_t, int32_t>> Lookup(uint32_t item, const std::vector<std::u16string>& names) {
  wire::Writer w(wire::kLookup);
  w.U32(item);
  w.U32(static_cast<uint32_t>(names.size()));
  for (const auto& n : names) w.Text(n);
  const std::string frame = w.Finish();
  if (frame.empty()) return {};
  Send(frame);
  wire::Message answer = AwaitAnswer(wire::kMemberIds);
  if (answer.ids.size() != names.size()) Quit(6);
  return answer.ids;
}

// The get trap of a visible item's object: its members by name.
duk_ret_t ItemGet(duk_context* ctx) {
  // target, key, receiver
  if (!duk_is_string(ctx, 1)) return 0;
  duk_get_prop_string(ctx, 0, DUK_HIDDEN_SYMBOL("item"));
  const uint32_t item = duk_get_uint(ctx, -1);
  duk_pop(ctx);
  duk_dup(ctx, 1);
  if (duk_get_prop(ctx, 0)) return 1;  // a member met before
  duk_pop(ctx);
  const auto ids = Lookup(item, {TextAt(1)});
  if (ids.empty() || ids[0].first < 0) return 0;
  PushMember(item, ids[0].second);
  duk_dup(ctx, 1);
  duk_dup(ctx, -2);
  duk_put_prop(ctx, 0);
  return 1;
}

void AddItem(const wire::Message& m) {
  host.items[m.item] = Item{m.text, m.flags};
  if (!(m.flags & kItemVisible)) return;
  duk_push_global_object(host.ctx);
  PushText(m.text);
  duk_push_object(host.ctx);  // target
  duk_push_uint(host.ctx, m.item);
  duk_put_prop_string(host.ctx, -2, DUK_HIDDEN_SYMBOL("item"));
  duk_push_object(host.ctx);  // handler
  duk_push_c_function(host.ctx, ItemGet, 3);
  duk_put_prop_string(host.ctx, -2, "get");
  duk_push_proxy(host.ctx, 0);
  duk_def_prop(host.ctx, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_SET_CONFIGURABLE);
  duk_pop(host.ctx);
}

bool IsIdStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$'; }
bool IsIdPart(char c) { return IsIdStart(c) || (c >= '0' && c <= '9'); }

// Names of the text that the global object lacks go to the global-members items before the text
// runs; what they know becomes a global function, which the script's own declarations replace.
void BindGlobalMembers(const std::string& src) {
  std::vector<std::u16string> names;
  std::vector<std::string> keys;
  std::set<std::string> seen;
  duk_push_global_object(host.ctx);
  for (size_t k = 0; k < src.size();) {
    if (!IsIdStart(src[k]) || (k > 0 && (IsIdPart(src[k - 1]) || src[k - 1] == '.'))) {
      ++k;
      continue;
    }
    size_t e = k;
    while (e < src.size() && IsIdPart(src[e])) ++e;
    std::string name = src.substr(k, e - k);
    k = e;
    if (keys.size() >= wire::kMaxNames || !seen.insert(name).second) continue;
    if (duk_has_prop_lstring(host.ctx, -1, name.data(), name.size())) continue;
    keys.push_back(std::move(name));
  }
  for (const auto& entry : host.items) {
    if (!(entry.second.flags & kItemGlobalMembers)) continue;
    // Each item is asked once for a name; what it did not know then it does not know later.
    std::vector<std::string> ask;
    for (const auto& key : keys)
      if (host.asked.emplace(entry.first, key).second) ask.push_back(key);
    if (ask.empty()) continue;
    names.clear();
    for (const auto& key : ask) names.push_back(wire::Utf16Units(key));
    const auto ids = Lookup(entry.first, names);
    std::set<std::string> bound;
    for (size_t k = 0; k < ids.size(); ++k) {
      if (ids[k].first < 0) continue;
      duk_push_lstring(host.ctx, ask[k].data(), ask[k].size());
      PushMember(entry.first, ids[k].second);
      duk_def_prop(host.ctx, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_SET_CONFIGURABLE);
      bound.insert(ask[k]);
    }
    std::vector<std::string> rest;
    for (auto& key : keys)
      if (!bound.count(key)) rest.push_back(std::move(key));
    keys.swap(rest);
  }
  duk_pop(host.ctx);
}

// The error at the top of the stack, as the service reports it.
void SendError() {
  duk_context* ctx = host.ctx;
  wire::Writer w(wire::kError);
  std::u16string text;
  bool hasLine = false;
  uint32_t line = 0;
  if (duk_is_error(ctx, -1)) {
    duk_get_prop_string(ctx, -1, "name");
    duk_get_prop_string(ctx, -2, "message");
    const char* name = duk_safe_to_string(ctx, -2);
    const char* message = duk_safe_to_string(ctx, -1);
    text = wire::Utf16Units(std::string(name) + ": " + message);
    duk_pop_2(ctx);
    duk_get_prop_string(ctx, -1, "lineNumber");
    duk_get_prop_string(ctx, -2, "fileName");
    const char* file = duk_get_string(ctx, -1);
    unsigned text_no = 0;
    if (duk_is_number(ctx, -2) && duk_get_uint(ctx, -2) > 0 && file && sscanf(file, "text%u", &text_no) == 1 &&
        text_no < host.firstLines.size()) {
      hasLine = true;
      line = host.firstLines[text_no] + duk_get_uint(ctx, -2) - 1;
    }
    duk_pop_2(ctx);
  } else {
    text = wire::Utf16Units(duk_safe_to_string(ctx, -1));
  }
  w.Text(text.size() > 4096 ? text.substr(0, 4096) : text);
  w.U8(hasLine ? 1 : 0);
  w.U32(line);
  Send(w.Finish());
}

void SendDone(int32_t hr) {
  wire::Writer w(wire::kDone);
  w.I32(hr);
  Send(w.Finish());
}

duk_ret_t CompileAndRun(duk_context* ctx, void* udata) {
  const auto* src = static_cast<const std::string*>(udata);
  duk_push_sprintf(ctx, "text%u", static_cast<unsigned>(host.firstLines.size() - 1));
  duk_compile_lstring_filename(ctx, 0, src->data(), src->size());
  duk_call(ctx, 0);
  return 1;
}

void Parse(const wire::Message& m) {
  const std::string src = Utf8(m.text);
  host.firstLines.push_back(m.line);
  BindGlobalMembers(src);
  if (duk_safe_call(host.ctx, CompileAndRun, const_cast<std::string*>(&src), 0, 1) != DUK_EXEC_SUCCESS) {
    SendError();
  } else {
    SendDone(kOk);
  }
  duk_pop(host.ctx);
}

void GetId(const wire::Message& m) {
  const std::string name = Utf8(m.text);
  wire::Writer w(wire::kId);
  duk_push_global_object(host.ctx);
  const bool known = duk_has_prop_lstring(host.ctx, -1, name.data(), name.size());
  duk_pop(host.ctx);
  if (!known) {
    w.I32(kUnknownName);
    w.I32(-1);
  } else {
    auto it = host.ids.find(name);
    if (it == host.ids.end()) {
      host.idNames.push_back(name);
      it = host.ids.emplace(name, static_cast<int32_t>(host.idNames.size())).first;
    }
    w.I32(kOk);
    w.I32(it->second);
  }
  Send(w.Finish());
}

struct InvokeCall {
  const wire::Message* m;
  int32_t hr;
};

duk_ret_t RunInvoke(duk_context* ctx, void* udata) {
  auto* call = static_cast<InvokeCall*>(udata);
  const wire::Message& m = *call->m;
  const std::string name = host.idNames[static_cast<size_t>(m.id - 1)];  // the table may grow meanwhile
  duk_push_global_object(ctx);
  duk_get_prop_lstring(ctx, -1, name.data(), name.size());
  if ((m.flags & kMethod) && duk_is_callable(ctx, -1)) {
    duk_dup(ctx, -2);  // this: the global object
    for (const auto& a : m.args) PushValue(a);
    duk_call_method(ctx, static_cast<duk_idx_t>(m.args.size()));
  } else if (!(m.flags & kPropertyGet)) {
    call->hr = kMemberNotFound;
  }
  return 1;
}

void Invoke(const wire::Message& m) {
  if (m.id < 1 || static_cast<size_t>(m.id) > host.idNames.size()) {
    SendDone(kMemberNotFound);
    return;
  }
  InvokeCall call{&m, kOk};
  if (duk_safe_call(host.ctx, RunInvoke, &call, 0, 1) != DUK_EXEC_SUCCESS) {
    SendError();
  } else if (call.hr != kOk) {
    SendDone(call.hr);
  } else {
    wire::Value v;
    if (!ToValue(-1, &v)) {
      SendDone(kTypeMismatch);
    } else {
      wire::Writer w(wire::kResult);
      w.Put(v);
      const std::string frame = w.Finish();
      if (frame.empty())
        SendDone(kTypeMismatch);
      else
        Send(frame);
    }
  }
  duk_pop(host.ctx);
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

duk_ret_t RunDelete(duk_context* ctx, void* udata) {
  const auto* m = static_cast<const wire::Message*>(udata);
  const std::string name = Utf8(m->text);
  std::vector<std::string> victims;
  duk_push_global_object(ctx);
  if (m->flags & kNameCaseInsensitive) {
    duk_enum(ctx, -1, DUK_ENUM_OWN_PROPERTIES_ONLY | DUK_ENUM_INCLUDE_NONENUMERABLE);
    while (duk_next(ctx, -1, 0)) {
      duk_size_t n = 0;
      const char* key = duk_get_lstring(ctx, -1, &n);
      if (key && SameIgnoringCase(std::string(key, n), name)) victims.emplace_back(key, n);
      duk_pop(ctx);
    }
    duk_pop(ctx);
  } else {
    victims.push_back(name);
  }
  // A member the script declared is not configurable and stays (the API's delete would throw).
  bool ok = true;
  for (const auto& v : victims) {
    duk_push_lstring(ctx, v.data(), v.size());
    duk_get_prop_desc(ctx, -2, 0);
    const bool exists = duk_is_object(ctx, -1);
    const bool configurable = exists && duk_get_prop_string(ctx, -1, "configurable") && duk_to_boolean(ctx, -1);
    if (exists) duk_pop(ctx);
    duk_pop(ctx);
    if (!exists) continue;
    if (!configurable) {
      ok = false;
      continue;
    }
    duk_push_lstring(ctx, v.data(), v.size());
    duk_del_prop(ctx, -2);
  }
  duk_push_boolean(ctx, ok);
  return 1;
}

void Delete(const wire::Message& m) {
  if (duk_safe_call(host.ctx, RunDelete, const_cast<wire::Message*>(&m), 0, 1) != DUK_EXEC_SUCCESS) {
    SendError();
  } else {
    // A member the engine may not delete (a built-in that is not configurable) answers S_FALSE.
    SendDone(duk_get_boolean(host.ctx, -1) ? kOk : 1);
  }
  duk_pop(host.ctx);
}

void Handle(const wire::Message& m) {
  switch (m.type) {
    case wire::kParse: Parse(m); break;
    case wire::kAddItem: AddItem(m); break;
    case wire::kGetId: GetId(m); break;
    case wire::kInvoke: Invoke(m); break;
    case wire::kDelete: Delete(m); break;
    default: Quit(6);
  }
}

// uid and gid come from the service, which looks the account up once (not in every run).
void DropPrivileges(uid_t uid, gid_t gid) {
  if (geteuid() != 0 && getuid() != 0) return;
  if (uid == 0 || gid == 0) Quit(3);
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) Quit(3);
  if (geteuid() == 0 || getuid() == 0 || setuid(0) == 0) Quit(3);
}

bool ParseNumber(const char* text, unsigned long long* value) {
  char* end = nullptr;
  errno = 0;
  *value = strtoull(text, &end, 10);
  return errno == 0 && end && end != text && *end == 0;
}

}  // namespace

// Arguments: the address-space cap in bytes, then the uid and gid to run as when started by root.
int main(int argc, char** argv) {
  struct stat st;
  if (argc != 4 || fstat(kSocket, &st) != 0 || !S_ISSOCK(st.st_mode)) return 2;
  close_range(kSocket + 1, ~0u, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 1;
  signal(SIGPIPE, SIG_IGN);
  unsigned long long cap, uid, gid;
  if (!ParseNumber(argv[1], &cap) || cap == 0 || !ParseNumber(argv[2], &uid) || !ParseNumber(argv[3], &gid) ||
      uid > 0xFFFFFFFEull || gid > 0xFFFFFFFEull)
    return 2;
  DropPrivileges(static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  const struct rlimit limit = {static_cast<rlim_t>(cap), static_cast<rlim_t>(cap)};
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 2;
  const struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  host.ctx = duk_create_heap(nullptr, nullptr, nullptr, nullptr, FatalHandler);
  if (!host.ctx) return 4;
  for (;;) Handle(Receive());
}
