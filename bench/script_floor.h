// The floor a proxy-script run is measured against: starting a process that does nothing, plus
// evaluating the same script in a Duktape heap of the benchmark's own, with the built-in
// functions it calls as small C functions (dnsDomainIs, isPlainHostName; shExpMatch false).
#pragma once

#include <duktape.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

namespace script_floor {

// A proxy script of the usual shape, run by both sides.
inline constexpr char kScript[] =
    "function FindProxyForURL(url, host) {\n"
    "  if (isPlainHostName(host) || dnsDomainIs(host, '.corp.lan')) return 'DIRECT';\n"
    "  if (shExpMatch(url, 'https://*')) return 'PROXY p1.corp.lan:8080; PROXY p2.corp.lan:8080; DIRECT';\n"
    "  return 'PROXY p1.corp.lan:3128';\n"
    "}\n";

inline duk_ret_t DnsDomainIs(duk_context* ctx) {
  const char* host = duk_safe_to_string(ctx, 0);
  const char* domain = duk_safe_to_string(ctx, 1);
  const size_t h = strlen(host), d = strlen(domain);
  duk_push_boolean(ctx, h >= d && strcmp(host + h - d, domain) == 0);
  return 1;
}

inline duk_ret_t IsPlainHostName(duk_context* ctx) {
  duk_push_boolean(ctx, strchr(duk_safe_to_string(ctx, 0), '.') == nullptr);
  return 1;
}

inline duk_ret_t False(duk_context* ctx) {
  duk_push_false(ctx);
  return 1;
}

// One run: /bin/true started and reaped, then FindProxyForURL(url, host) of the script in a
// fresh heap. False when the process could not start or the script answered no text.
inline bool Run(const char* script, const char* url, const char* host) {
  char path[] = "/bin/true";
  char* argv[] = {path, nullptr};
  char* envp[] = {nullptr};
  pid_t pid;
  if (posix_spawn(&pid, path, nullptr, nullptr, argv, envp) != 0) return false;
  int status;
  waitpid(pid, &status, 0);
  duk_context* ctx = duk_create_heap_default();
  duk_push_global_object(ctx);
  duk_push_c_function(ctx, DnsDomainIs, 2);
  duk_put_prop_string(ctx, -2, "dnsDomainIs");
  duk_push_c_function(ctx, IsPlainHostName, 1);
  duk_put_prop_string(ctx, -2, "isPlainHostName");
  duk_push_c_function(ctx, False, DUK_VARARGS);
  duk_put_prop_string(ctx, -2, "shExpMatch");
  duk_pop(ctx);
  duk_peval_string_noresult(ctx, script);
  duk_push_global_object(ctx);
  duk_get_prop_string(ctx, -1, "FindProxyForURL");
  duk_push_string(ctx, url);
  duk_push_string(ctx, host);
  const bool answered = duk_pcall(ctx, 2) == DUK_EXEC_SUCCESS && duk_is_string(ctx, -1);
  duk_destroy_heap(ctx);
  return answered;
}

}  // namespace script_floor
