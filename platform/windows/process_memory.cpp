// The game's process on Windows: a Toolhelp snapshot to find it (first in
// snapshot order), OpenProcess with read access only, ReadProcessMemory.
#include "platform/windows/win.h"
// tlhelp32.h needs <windows.h> first.
#include <tlhelp32.h>

#include <cwchar>

#include "platform/process_memory.h"

namespace mv {
namespace {

// Owns at most one process handle, which attach() opens, read() uses and detach() or the
// destructor closes.
class WindowsProcessMemory final : public ProcessMemory {
public:
    ~WindowsProcessMemory() override { detach(); }

    // Returns 0 both when the snapshot fails and when no name matches; Windows gives id 0 to its
    // idle process, so it can't be a match.
    uint32_t findGameProcess() override {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE) {
            return 0;
        }
        PROCESSENTRY32W entry{};
        // Process32FirstW fails unless the structure's size is set beforehand.
        entry.dwSize = sizeof(entry);
        uint32_t found = 0;
        for (BOOL more = Process32FirstW(snapshot, &entry); more != FALSE;
             more = Process32NextW(snapshot, &entry)) {
            // Exact and case-sensitive: a name differing in case is another program.
            if (std::wcscmp(entry.szExeFile, L"iw5mp.exe") == 0) {
                found = entry.th32ProcessID;
                break;
            }
        }
        CloseHandle(snapshot);
        return found;
    }

    // Drops the previous handle first, so a failed attach leaves the object detached.
    AttachResult attach(uint32_t processId) override {
        detach();
        process_ = OpenProcess(PROCESS_VM_READ, FALSE, processId);
        if (process_ != nullptr) {
            return AttachResult::Attached;
        }
        // The error is read before another call can overwrite it; access denied is the case
        // refusalAdvice() speaks to.
        return GetLastError() == ERROR_ACCESS_DENIED ? AttachResult::Refused : AttachResult::Failed;
    }

    std::string refusalAdvice() override {
        return "Run Morvellan as the same user as the game, or as administrator";
    }

    // All or nothing: after false, the buffer's contents must not be used.
    bool read(GameAddress address, void* buffer, size_t size) override {
        if (process_ == nullptr) {
            return false;
        }
        SIZE_T copied = 0;
        // The braces make the compiler reject a GameAddress type that could lose bits in a
        // pointer.
        const BOOL ok = ReadProcessMemory(process_, reinterpret_cast<LPCVOID>(uintptr_t{address}),
                                          buffer, size, &copied);
        return ok != FALSE && copied == size;
    }

    void detach() override {
        if (process_ != nullptr) {
            CloseHandle(process_);
            process_ = nullptr;
        }
    }

private:
    HANDLE process_ = nullptr;
};

}  // namespace

std::unique_ptr<ProcessMemory> makeSystemProcessMemory() {
    return std::make_unique<WindowsProcessMemory>();
}

}  // namespace mv
