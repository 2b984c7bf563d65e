// Delivers a console control event to a running program the way the console
// does on Windows: a thread started in that process at the system's control
// routine, which calls the program's handlers. Then waits for that thread,
// which ends when the program's handler has returned (or with the process).
//
// Usage: console_event.exe PROGRAM.exe break|close|logoff|shutdown
// Exit status 0 once the thread has ended; 1 on a failure, said on stderr.
#include <windows.h>
//
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

DWORD ProcessNamed(const char* name) {
  DWORD found = 0;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    if (_stricmp(entry.szExeFile, name) == 0) found = entry.th32ProcessID;
  }
  CloseHandle(snapshot);
  return found;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "console_event: %s (error %lu)\n", what.c_str(), GetLastError());
  return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  struct Event {
    const char* name;
    DWORD code;
  };
  const Event events[] = {{"break", CTRL_BREAK_EVENT},
                          {"close", CTRL_CLOSE_EVENT},
                          {"logoff", CTRL_LOGOFF_EVENT},
                          {"shutdown", CTRL_SHUTDOWN_EVENT}};
  const Event* event = nullptr;
  for (const Event& known : events) {
    if (argc == 3 && std::strcmp(argv[2], known.name) == 0) event = &known;
  }
  if (event == nullptr) {
    std::fputs("usage: console_event.exe PROGRAM.exe break|close|logoff|shutdown\n", stderr);
    return 1;
  }
  const DWORD id = ProcessNamed(argv[1]);
  if (id == 0) return Fail(std::string("no process ") + argv[1]);
  const HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, id);
  if (process == nullptr) return Fail("cannot open the process");
  // The system's DLLs lie at the same address in every process of a session.
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernelbase.dll"), "CtrlRoutine")));
  if (routine == nullptr) return Fail("no CtrlRoutine");
  const HANDLE thread =
      CreateRemoteThread(process, nullptr, 0, routine,
                         reinterpret_cast<void*>(static_cast<ULONG_PTR>(event->code)), 0, nullptr);
  if (thread == nullptr) return Fail("cannot start the control routine");
  if (WaitForSingleObject(thread, 60'000) != WAIT_OBJECT_0)
    return Fail("the handler never returned");
  return 0;
}
