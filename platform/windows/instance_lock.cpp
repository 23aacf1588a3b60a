// The lock is a named mutex in the global namespace, so copies in two
// sessions of one machine see each other. The system frees it when the
// process ends, however it ends. Creating a global object needs a privilege
// that administrators have; without it the name is looked up instead, and
// only an existing object counts as another copy.
#include "platform/instance_lock.h"

#include <string>

#include "platform/windows/win.h"

namespace mv {

bool takeInstanceLock(std::string_view name) {
    const std::string global = "Global\\" + std::string(name);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, global.c_str());
    const DWORD error = GetLastError();
    if (mutex != nullptr) {
        if (error == ERROR_ALREADY_EXISTS) {
            CloseHandle(mutex);
            return false;
        }
        return true;  // held, by the open handle, until the process ends
    }
    if (error != ERROR_ACCESS_DENIED) {
        return true;
    }
    HANDLE existing = OpenMutexA(SYNCHRONIZE, FALSE, global.c_str());
    const DWORD openError = GetLastError();
    if (existing != nullptr) {
        CloseHandle(existing);
        return false;
    }
    return openError != ERROR_ACCESS_DENIED;
}

}  // namespace mv
