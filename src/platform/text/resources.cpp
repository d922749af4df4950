/*
 * Serves string and version resources from a ProgramResources table that the program may define;
 * otherwise a weak, empty default applies. LoadStringW finds strings by id for the main program
 * alone. The version functions accept only the running executable, matched by device and inode
 * against /proc/self/exe, and only when the table sets hasVersion. GetFileVersionInfoSizeW reports
 * the size of the block. GetFileVersionInfoW fills a VS_VERSIONINFO-style header, the key and a
 * VS_FIXEDFILEINFO taken from the table. VerQueryValueW checks that block and answers only the
 * root query "\\".
 */
#include "platform/resources.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/paths.h"

namespace vemto_platform {

// The default for a program that defines no table of its own.
__attribute__((weak)) extern const ProgramResources kProgramResources = {nullptr, 0, false, 0, 0, 0, 0};

}  // namespace vemto_platform

namespace {

// The version block has the Windows VS_VERSIONINFO layout: a header, the key
// "VS_VERSION_INFO" padded to a 32-bit boundary, then VS_FIXEDFILEINFO as the value.
const char16_t kVersionKey[] = u"VS_VERSION_INFO";
const size_t kHeaderBytes = 3 * sizeof(WORD);
// The 6 header bytes plus 32 key bytes (15 characters and a terminator) make 38, which rounds up
// to 40. Adding the 52-byte VS_FIXEDFILEINFO gives kBlockBytes 92.
const size_t kValueOffset = (kHeaderBytes + sizeof(kVersionKey) + 3) & ~size_t(3);
const size_t kBlockBytes = kValueOffset + sizeof(VS_FIXEDFILEINFO);

// Whether the Windows path names this program's own file; sets the error when it does not.
bool IsOwnFile(LPCWSTR fileName) {
  std::string path;
  DWORD error = 0;
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!vemto_platform::LinuxPathFromWindows(fileName, &path, &error)) {
    SetLastError(error);
    return false;
  }
  struct stat file, self;
  if (stat(path.c_str(), &file) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  // Matching device and inode lets any path that reaches the executable count. A table without
  // version data gives the same error as a foreign file.
  if (stat("/proc/self/exe", &self) != 0 || file.st_dev != self.st_dev || file.st_ino != self.st_ino ||
      !vemto_platform::kProgramResources.hasVersion) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
  }
  return true;
}

}  // namespace

int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  // A null buffer is refused even with a size of zero, because that form writes a pointer through
  // it.
  if (!lpBuffer || cchBufferMax < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (hInstance) {  // the layer's libraries carry no string tables
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return 0;
  }
  const auto& table = vemto_platform::kProgramResources;
  // The first entry whose id matches decides, even when its text is empty.
  for (size_t i = 0; i < table.stringCount; ++i) {
    if (table.strings[i].id != uID) continue;
    const WCHAR* text = table.strings[i].text;
    const size_t length = std::char_traits<char16_t>::length(text);
    if (length == 0) break;  // an empty string is no resource
    if (cchBufferMax == 0) {  // a read-only pointer to the resource itself
      *reinterpret_cast<const WCHAR**>(lpBuffer) = text;
      return static_cast<int>(length);
    }
    // The copy is cut to leave room for the terminator: 12 characters into 5 copies 4 ("Disp"),
    // and 19 into 64 copies 19.
    const size_t copied = length < static_cast<size_t>(cchBufferMax) ? length : static_cast<size_t>(cchBufferMax) - 1;
    memcpy(lpBuffer, text, copied * sizeof(WCHAR));
    lpBuffer[copied] = 0;
    return static_cast<int>(copied);
  }
  // A miss still leaves an empty string whenever the buffer has room.
  if (cchBufferMax > 0) lpBuffer[0] = 0;
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return 0;
}

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
  // When a handle pointer is given, it is set to zero before any check.
  if (lpdwHandle) *lpdwHandle = 0;
  if (!IsOwnFile(lptstrFilename)) return 0;
  return static_cast<DWORD>(kBlockBytes);
}

BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
  if (!lpData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!IsOwnFile(lptstrFilename)) return FALSE;
  if (dwLen < kBlockBytes) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  const auto& table = vemto_platform::kProgramResources;
  auto* block = static_cast<BYTE*>(lpData);
  // Zeroing first fills the padding between the key and the value.
  memset(block, 0, kBlockBytes);
  // The words are the total length, the value length and 0.
  const WORD header[3] = {static_cast<WORD>(kBlockBytes), static_cast<WORD>(sizeof(VS_FIXEDFILEINFO)), 0};
  memcpy(block, header, sizeof(header));
  memcpy(block + kHeaderBytes, kVersionKey, sizeof(kVersionKey));
  VS_FIXEDFILEINFO info = {};
  info.dwSignature = VS_FFI_SIGNATURE;
  info.dwStrucVersion = VS_FFI_STRUCVERSION;
  info.dwFileVersionMS = table.fileVersionMS;
  info.dwFileVersionLS = table.fileVersionLS;
  info.dwProductVersionMS = table.productVersionMS;
  info.dwProductVersionLS = table.productVersionLS;
  info.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
  info.dwFileOS = VOS_NT_WINDOWS32;
  info.dwFileType = VFT_APP;
  memcpy(block + kValueOffset, &info, sizeof(info));
  return TRUE;
}

BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
  if (!pBlock || !lpSubBlock || !lplpBuffer || !puLen) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* block = static_cast<const BYTE*>(pBlock);
  WORD header[3];
  memcpy(header, block, sizeof(header));
  VS_FIXEDFILEINFO info;
  // The checks stop at the first mismatch. The fixed part is copied out and its signature tested
  // only after the header and key have matched, and the copy avoids reading an unaligned struct in
  // place.
  if (header[0] < kBlockBytes || header[1] != sizeof(VS_FIXEDFILEINFO) ||
      memcmp(block + kHeaderBytes, kVersionKey, sizeof(kVersionKey)) != 0 ||
      (memcpy(&info, block + kValueOffset, sizeof(info)), info.dwSignature != VS_FFI_SIGNATURE)) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  // The block holds the fixed information only; string and translation tables are not kept.
  if (std::u16string(lpSubBlock) != u"\\") {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  *lplpBuffer = const_cast<BYTE*>(block + kValueOffset);
  *puLen = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}
