/*
 * Answers the same host questions on Windows: threads come from a Toolhelp snapshot filtered to
 * this process, and loaded libraries are looked up by module name. FIFOs, sockets and a null
 * device named as a file are reported as absent.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <string>

#include "tests/support/host_process.h"

namespace lanternway::testing {

int ProcessThreadCount() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  // -1 stands for a failed snapshot, a count no process can have.
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD process = GetCurrentProcessId();
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more != FALSE;
       more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == process) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

unsigned long ProcessId() {
  return GetCurrentProcessId();
}

bool LibraryIsLoaded(const std::filesystem::path& path) {
  HMODULE module = nullptr;
  // The flag finds the module without taking a reference, so nothing is freed afterwards.
  return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path.string().c_str(),
                            &module) != 0;
}

bool MakeFifo(const std::filesystem::path& /*path*/) {
  return false;
}

bool MakeSocket(const std::filesystem::path& /*path*/) {
  return false;
}

bool WaitedOnFifo(const std::filesystem::path& /*path*/, const std::function<void()>& load) {
  load();
  return false;
}

std::optional<std::string> NullDevice() {
  return std::nullopt;  // NUL and its kind are no files in any folder
}

std::int32_t FolderLoadError() {
  return ERROR_ACCESS_DENIED;
}

std::string ProgramPathTooLongToName(const std::filesystem::path& ancestor) {
  const std::string path = ancestor.string() + "\\";
  // The padding is 260 minus the length of the ancestor and its backslash. E.g. 41 characters get
  // 219 'd's, 260 in all before the file name. A prefix of 250 or more gets 10.
  return path + std::string(path.size() < 250 ? 260 - path.size() : 10, 'd') + "\\lanternway.exe";
}

}  // namespace lanternway::testing
