// Linux game access. Under Wine/Proton the game is an ordinary process whose
// comm is "iw5mp.exe", so finding it is a walk over /proc and reading it is
// process_vm_readv, which needs the same permission as ptrace attaching:
// CAP_SYS_PTRACE, or the same user under a permissive Yama policy.
//
// Whose game: see game_process_choice.h. A process's owner is the real user
// id in /proc/<pid>/status. The walk runs once a second while no game is
// attached; a skipped game of another user is mentioned once per process,
// not on every walk.
#include <dirent.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/linux/game_process_choice.h"
#include "platform/process_memory.h"

namespace mv {
namespace {

constexpr const char* kGameImageName = "iw5mp.exe";
// A start address that every attached game has mapped; only the error code
// of the probe read matters.
constexpr GameAddress kProbeAddress = 0x400000;
// Skipped processes remembered so that each is mentioned once; far more
// than the games anyone runs at once.
constexpr size_t kSkippedRemembered = 64;
constexpr const char* kPtraceScopePath = "/proc/sys/kernel/yama/ptrace_scope";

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

// The real user id of a process, from the "Uid:" line of its status.
std::optional<uint32_t> processOwner(const char* processId) {
    FILE* file = std::fopen((std::string("/proc/") + processId + "/status").c_str(), "re");
    if (file == nullptr) {
        return std::nullopt;
    }
    std::optional<uint32_t> owner;
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        unsigned long uid = 0;
        if (std::sscanf(line, "Uid: %lu", &uid) == 1) {
            owner = static_cast<uint32_t>(uid);
            break;
        }
    }
    std::fclose(file);
    return owner;
}

std::optional<uint32_t> sudoUser() {
    const char* text = std::getenv("SUDO_UID");
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long uid = std::strtoul(text, &end, 10);
    if (*end != '\0' || uid > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(uid);
}

}  // namespace

GameChoice chooseGameProcess(std::span<const GameCandidate> games, uint32_t selfUid,
                             std::optional<uint32_t> sudoUid) {
    GameChoice choice;
    auto lowestOwnedBy = [&](std::optional<uint32_t> owner) {
        uint32_t lowest = 0;
        for (const GameCandidate& game : games) {
            if ((!owner || game.ownerUid == *owner) && (lowest == 0 || game.processId < lowest)) {
                lowest = game.processId;
            }
        }
        return lowest;
    };
    if (selfUid != 0) {
        choice.processId = lowestOwnedBy(selfUid);
        for (const GameCandidate& game : games) {
            if (game.ownerUid != selfUid) {
                choice.skipped.push_back(game.processId);
            }
        }
        std::sort(choice.skipped.begin(), choice.skipped.end());
        return choice;
    }
    if (sudoUid) {
        choice.processId = lowestOwnedBy(sudoUid);
    }
    if (choice.processId == 0) {
        choice.processId = lowestOwnedBy(std::nullopt);
    }
    return choice;
}

namespace {

class ProcfsProcessMemory final : public ProcessMemory {
public:
    uint32_t findGameProcess() override {
        DIR* proc = opendir("/proc");
        if (proc == nullptr) {
            return 0;
        }
        std::vector<GameCandidate> games;
        while (const dirent* entry = readdir(proc)) {
            char* end = nullptr;
            const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
            if (pid == 0 || *end != '\0' || pid > UINT32_MAX) {
                continue;
            }
            std::string comm;
            if (!readFirstLine(std::string("/proc/") + entry->d_name + "/comm", comm) ||
                comm != kGameImageName) {
                continue;
            }
            if (const std::optional<uint32_t> owner = processOwner(entry->d_name)) {
                games.push_back({static_cast<uint32_t>(pid), *owner});
            }
        }
        closedir(proc);
        const uint32_t self = static_cast<uint32_t>(getuid());
        const GameChoice choice =
            chooseGameProcess(games, self, self == 0 ? sudoUser() : std::nullopt);
        for (const uint32_t skipped : choice.skipped) {
            if (told_.count(skipped) != 0) {
                continue;
            }
            if (told_.size() >= kSkippedRemembered) {
                told_.clear();
            }
            told_.insert(skipped);
            report("Leaving iw5mp.exe (process %u) alone: it belongs to another user..\n", skipped);
        }
        return choice.processId;
    }

    AttachResult attach(uint32_t processId) override {
        pid_ = 0;
        uint8_t byte = 0;
        if (readFrom(static_cast<pid_t>(processId), kProbeAddress, &byte, 1)) {
            pid_ = static_cast<pid_t>(processId);
            return AttachResult::Attached;
        }
        switch (errno) {
            case EPERM:
            case EACCES:
                return AttachResult::Refused;
            case EFAULT:  // attached; the probe address just is not mapped
                pid_ = static_cast<pid_t>(processId);
                return AttachResult::Attached;
            default:  // ESRCH: the process is gone
                return AttachResult::Failed;
        }
    }

    std::string refusalAdvice() override {
        std::string advice =
            "Give the tool the capability cap_sys_ptrace (sudo setcap "
            "cap_net_admin,cap_sys_ptrace+ep on its binary)";
        std::string scope;
        if (readFirstLine(kPtraceScopePath, scope)) {
            advice += std::string(", or let the ptrace policy allow it (") + kPtraceScopePath +
                      " is " + scope + "; 0 lets a user's programs read each other)";
        } else {
            advice += ", or run it as the game's user";
        }
        return advice;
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
    std::set<uint32_t> told_;
};

}  // namespace

std::unique_ptr<ProcessMemory> makeSystemProcessMemory() {
    return std::make_unique<ProcfsProcessMemory>();
}

}  // namespace mv
