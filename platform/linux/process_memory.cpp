// Linux game access. Under Wine/Proton the game is an ordinary process whose
// comm is "iw5mp.exe", so finding it is a walk over /proc and reading it is
// process_vm_readv, which needs the same permission as ptrace attaching:
// CAP_SYS_PTRACE, or the same user under a permissive Yama policy.
#include <dirent.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/process_memory.h"

namespace mv {
namespace {

constexpr const char* kGameImageName = "iw5mp.exe";
// A start address that every attached game has mapped; only the error code
// of the probe read matters.
constexpr GameAddress kProbeAddress = 0x400000;

bool readFirstLine(const std::string& path, std::string& line) {
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        return false;
    }
    char buffer[64] = {};
    const bool ok = std::fgets(buffer, sizeof buffer, file) != nullptr;
    std::fclose(file);
    if (!ok) {
        return false;
    }
    line = buffer;
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return true;
}

void reportAccessRefused() {
    std::string scope;
    if (readFirstLine("/proc/sys/kernel/yama/ptrace_scope", scope) && scope != "0") {
        report(
            "Cannot read the game's memory: permission denied (needs CAP_SYS_PTRACE; "
            "kernel.yama.ptrace_scope is %s)..\n",
            scope.c_str());
    } else {
        report(
            "Cannot read the game's memory: permission denied (needs CAP_SYS_PTRACE or "
            "the game's user)..\n");
    }
}

class ProcfsProcessMemory final : public ProcessMemory {
public:
    uint32_t findGameProcess() override {
        DIR* proc = opendir("/proc");
        if (proc == nullptr) {
            return 0;
        }
        unsigned long lowest = 0;
        while (const dirent* entry = readdir(proc)) {
            char* end = nullptr;
            const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
            if (pid == 0 || *end != '\0' || pid > UINT32_MAX) {
                continue;
            }
            if (lowest != 0 && pid >= lowest) {
                continue;
            }
            std::string comm;
            if (readFirstLine(std::string("/proc/") + entry->d_name + "/comm", comm) &&
                comm == kGameImageName) {
                lowest = pid;
            }
        }
        closedir(proc);
        return static_cast<uint32_t>(lowest);
    }

    bool attach(uint32_t processId) override {
        pid_ = 0;
        uint8_t byte = 0;
        if (readFrom(static_cast<pid_t>(processId), kProbeAddress, &byte, 1)) {
            pid_ = static_cast<pid_t>(processId);
            return true;
        }
        switch (errno) {
            case EPERM:
            case EACCES:
                reportAccessRefused();
                return false;
            case EFAULT:  // attached; the probe address just is not mapped
                pid_ = static_cast<pid_t>(processId);
                return true;
            default:  // ESRCH: the process is gone
                return false;
        }
    }

    bool read(GameAddress address, void* buffer, size_t size) override {
        return pid_ != 0 && readFrom(pid_, address, buffer, size);
    }

    void detach() override { pid_ = 0; }

private:
    static bool readFrom(pid_t pid, GameAddress address, void* buffer, size_t size) {
        if (size == 0) {
            return true;
        }
        iovec local{buffer, size};
        // The game's addresses are 32-bit; widen before making a pointer.
        iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size};
        const ssize_t copied = process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (copied == static_cast<ssize_t>(size)) {
            return true;
        }
        if (copied >= 0) {
            errno = EFAULT;  // a partial copy: the block ends in unmapped memory
        }
        return false;
    }

    pid_t pid_ = 0;
};

}  // namespace

std::unique_ptr<ProcessMemory> makeSystemProcessMemory() {
    return std::make_unique<ProcfsProcessMemory>();
}

}  // namespace mv
