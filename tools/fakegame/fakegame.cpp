// The simulated game: a real process named "iw5mp.exe" whose memory looks,
// to the tool, like the game's: a program image at 0x400000..0x7F0000 full
// of pseudo-random "code" that holds the five instruction sequences the
// tool searches for, their operands pointing at this process's own data
// blocks, and the kill feed at its fixed address. Commands on standard
// input change the match; every command is answered by one line, "ok" or
// "error ...". See README.md for the commands.
//
// The layout facts are written down here a second time, on purpose, and
// not taken from the tool's sources: a mistake in the tool's tables then
// shows as a failing test instead of being copied into its own fixture.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uintptr_t kImageStart = 0x400000;
constexpr size_t kImageSize = 0x3F0000;
constexpr uintptr_t kDataStart = 0x01000000;
constexpr size_t kDataSize = 0x10000;
constexpr uintptr_t kKillPageStart = 0xB80000;
constexpr size_t kKillPageSize = 0x2000;
constexpr uintptr_t kKillFeed = 0xB80B80;

// The data blocks, inside the data mapping.
constexpr uintptr_t kLocalId = kDataStart + 0x0;
constexpr uintptr_t kChat = kDataStart + 0x100;
constexpr uintptr_t kServerInfo = kDataStart + 0x800;
constexpr uintptr_t kPlayerTable = kDataStart + 0x1000;
constexpr size_t kTableRows = 128;  // more than any maximum the tool accepts
constexpr uintptr_t kHostEndpoint = kDataStart + 0xC000;

constexpr size_t kRowSize = 320;
constexpr size_t kChatLineBytes = 160;

struct Signature {
    const char* text;        // "??" where the game's code varies
    uint32_t operandOffset;  // where the data's address goes
    uint32_t operandValue;   // the data's address less the tool's adjustment
    uint32_t imageOffset;    // where in the image it is placed
};

// Spread over the image, the last ones near its end; the third one runs
// over a 64 KiB boundary and the fourth over a page boundary.
Signature signatures[] = {
    {"B9 ?? ?? ?? ?? 57 8D 64 24 00", 1, kLocalId, 0x0C1F37},
    {"8D 89 ?? ?? ?? ?? 8D 04 92 C1 E0 05", 2, kChat, 0x21A0C4},
    {"68 ?? ?? ?? ?? 6A 00 68 ?? ?? ?? ?? E8 ?? ?? ?? ?? 68 ?? ?? ?? ?? "
     "C7 05 ?? ?? ?? ?? ?? ?? ?? ?? C7 05 ?? ?? ?? ?? ?? ?? ?? ?? "
     "C7 05 ?? ?? ?? ?? ?? ?? ?? ?? C7 05 ?? ?? ?? ?? ?? ?? ?? ?? "
     "C7 05 ?? ?? ?? ?? ?? ?? ?? ?? E8 ?? ?? ?? ?? 83 C4 10 C3",
     64, kPlayerTable - 48, 0x2FFFE0},
    {"53 68 ?? ?? ?? ?? E8 ?? ?? ?? ?? 68 ?? ?? ?? ?? 53 68 ?? ?? ?? ??", 2, kServerInfo, 0x3A0FF8},
    {"68 ?? ?? ?? ?? E8 ?? ?? ?? ?? 8B F8 57", 1, kHostEndpoint - 7814, 0x3EF7F0},
};

uint64_t rngState = 0x9E3779B97F4A7C15ull;
uint8_t nextRandomByte() {
    rngState ^= rngState << 13;
    rngState ^= rngState >> 7;
    rngState ^= rngState << 17;
    return static_cast<uint8_t>(rngState >> 24);
}

uint8_t* at(uintptr_t address) {
    return reinterpret_cast<uint8_t*>(address);
}

void store32(uintptr_t address, uint32_t value) {
    std::memcpy(at(address), &value, 4);
}
void store64(uintptr_t address, uint64_t value) {
    std::memcpy(at(address), &value, 8);
}
void store16(uintptr_t address, uint16_t value) {
    std::memcpy(at(address), &value, 2);
}
int32_t load32(uintptr_t address) {
    int32_t value = 0;
    std::memcpy(&value, at(address), 4);
    return value;
}

void writeSignature(const Signature& s) {
    uint8_t* p = at(kImageStart + s.imageOffset);
    size_t i = 0;
    for (const char* t = s.text; *t != '\0';) {
        if (*t == ' ') {
            ++t;
            continue;
        }
        if (t[0] == '?') {
            p[i] = nextRandomByte();  // open bytes hold whatever the code has
        } else {
            p[i] = static_cast<uint8_t>(std::strtoul(std::string(t, 2).c_str(), nullptr, 16));
        }
        ++i;
        t += 2;
    }
    store32(kImageStart + s.imageOffset + s.operandOffset, s.operandValue);
}

// Breaks a signature by changing its first byte, which the mask always
// fixes; restoring changes it back.
bool omitted[5] = {};
void setOmitted(size_t index, bool omit) {
    if (omitted[index] != omit) {
        at(kImageStart + signatures[index].imageOffset)[0] ^= 0xFF;
        omitted[index] = omit;
    }
}

bool mapFixed(uintptr_t start, size_t size) {
    void* p = mmap(reinterpret_cast<void*>(start), size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED || reinterpret_cast<uintptr_t>(p) != start) {
        std::fprintf(stderr, "fakegame: cannot map 0x%lx: %s\n", static_cast<unsigned long>(start),
                     std::strerror(errno));
        return false;
    }
    return true;
}

bool parseAddress(const std::string& text, uint8_t out[4]) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
        return false;
    }
    std::memcpy(out, &a.s_addr, 4);  // network order, first octet first
    return true;
}

std::string restOfLine(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest.front() == ' ') {
        rest.erase(0, 1);
    }
    return rest;
}

uintptr_t row(unsigned long slot) {
    return kPlayerTable + slot * kRowSize;
}

void setName(unsigned long slot, const std::string& name) {
    std::memset(at(row(slot)), 0, 174);
    std::memcpy(at(row(slot)), name.data(), std::min<size_t>(name.size(), 173));
}

// One command; an empty result means success.
std::string run(const std::string& line, bool& exitNow) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command.empty() || command[0] == '#') {
        return "";
    }
    if (command == "exit") {
        exitNow = true;
        return "";
    }
    if (command == "localid") {
        uint64_t id = 0;
        if (!(in >> id))
            return "usage: localid ID";
        store64(kLocalId, id);
        return "";
    }
    if (command == "join") {
        unsigned long slot = 0;
        uint64_t id = 0;
        std::string address;
        unsigned port = 0;
        if (!(in >> slot >> id >> address >> port) || slot >= kTableRows || port > 0xFFFF)
            return "usage: join SLOT ID ADDRESS PORT NAME";
        uint8_t bytes[4];
        if (!parseAddress(address, bytes))
            return "bad address";
        std::memset(at(row(slot)), 0, kRowSize);
        setName(slot, restOfLine(in));
        std::memcpy(at(row(slot) + 174), bytes, 4);
        store16(row(slot) + 178, static_cast<uint16_t>(port));
        store64(row(slot) + 220, id);
        return "";
    }
    if (command == "rename") {
        unsigned long slot = 0;
        if (!(in >> slot) || slot >= kTableRows)
            return "usage: rename SLOT NAME";
        setName(slot, restOfLine(in));
        return "";
    }
    if (command == "leave") {
        unsigned long slot = 0;
        if (!(in >> slot) || slot >= kTableRows)
            return "usage: leave SLOT";
        std::memset(at(row(slot)), 0, kRowSize);
        return "";
    }
    if (command == "chat") {
        const std::string text = restOfLine(in);
        const int32_t total = load32(kChat + 1312);
        const uintptr_t slot =
            kChat + static_cast<uintptr_t>(((total % 4) + 4) % 4) * kChatLineBytes;
        std::memset(at(slot), 0, kChatLineBytes);
        std::memcpy(at(slot), text.data(), std::min(text.size(), kChatLineBytes - 1));
        store32(kChat + 1312, static_cast<uint32_t>(total + 1));
        return "";
    }
    if (command == "chatmany") {
        int count = 0;
        std::string prefix;
        if (!(in >> count >> prefix) || count < 0 || count > 1000)
            return "usage: chatmany N PREFIX";
        const int32_t total = load32(kChat + 1312);
        for (int i = 0; i < count; ++i) {
            const std::string text = prefix + std::to_string(i + 1);
            const int32_t number = total + i;
            const uintptr_t slot =
                kChat + static_cast<uintptr_t>(((number % 4) + 4) % 4) * kChatLineBytes;
            std::memset(at(slot), 0, kChatLineBytes);
            std::memcpy(at(slot), text.data(), std::min(text.size(), kChatLineBytes - 1));
        }
        store32(kChat + 1312, static_cast<uint32_t>(total + count));
        return "";
    }
    if (command == "chatcount") {
        int32_t start = 0;
        int32_t total = 0;
        if (!(in >> start >> total))
            return "usage: chatcount START TOTAL";
        store32(kChat + 1316, static_cast<uint32_t>(start));
        store32(kChat + 1312, static_cast<uint32_t>(total));
        return "";
    }
    if (command == "kill") {
        unsigned victim = 0;
        unsigned attacker = 0;
        if (!(in >> victim >> attacker) || victim > 255 || attacker > 255)
            return "usage: kill VICTIM ATTACKER";
        const int32_t total = load32(kKillFeed + 2400);
        const uintptr_t entry = kKillFeed + static_cast<uintptr_t>(((total % 300) + 300) % 300) * 8;
        at(entry)[0] = static_cast<uint8_t>(victim);
        at(entry)[1] = static_cast<uint8_t>(attacker);
        store32(kKillFeed + 2400, static_cast<uint32_t>(total + 1));
        return "";
    }
    if (command == "killcount") {
        int32_t total = 0;
        if (!(in >> total))
            return "usage: killcount TOTAL";
        store32(kKillFeed + 2400, static_cast<uint32_t>(total));
        return "";
    }
    if (command == "server") {
        uint32_t max = 0;
        if (!(in >> max))
            return "usage: server MAX [NAME]";
        const std::string name = restOfLine(in);
        std::memset(at(kServerInfo + 36), 0, 292);
        std::memcpy(at(kServerInfo + 36), name.data(), std::min<size_t>(name.size(), 291));
        store32(kServerInfo + 328, max);
        return "";
    }
    if (command == "host") {
        std::string address;
        unsigned port = 0;
        if (!(in >> address >> port) || port > 0xFFFF)
            return "usage: host ADDRESS PORT";
        uint8_t bytes[4];
        if (!parseAddress(address, bytes))
            return "bad address";
        std::memcpy(at(kHostEndpoint), bytes, 4);
        store16(kHostEndpoint + 4, static_cast<uint16_t>(port));
        return "";
    }
    if (command == "omit" || command == "restore") {
        unsigned n = 0;
        if (!(in >> n) || n < 1 || n > 5)
            return "usage: omit|restore 1..5";
        setOmitted(n - 1, command == "omit");
        return "";
    }
    return "unknown command";
}

}  // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_NAME, "iw5mp.exe", 0, 0, 0);
    if (!mapFixed(kImageStart, kImageSize) || !mapFixed(kDataStart, kDataSize) ||
        !mapFixed(kKillPageStart, kKillPageSize)) {
        return 1;
    }
    for (size_t i = 0; i < kImageSize; ++i) {
        at(kImageStart)[i] = nextRandomByte();
    }
    for (const Signature& s : signatures) {
        writeSignature(s);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--comm=", 0) == 0) {
            // Another process name (at most 15 bytes), to test the match.
            prctl(PR_SET_NAME, arg.c_str() + 7, 0, 0, 0);
        }
        if (arg.rfind("--omit=", 0) == 0) {
            const int n = std::atoi(arg.c_str() + 7);
            if (n >= 1 && n <= 5) {
                setOmitted(static_cast<size_t>(n - 1), true);
            }
        }
    }
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);

    std::string line;
    bool exitNow = false;
    while (!exitNow && std::getline(std::cin, line)) {
        const std::string error = run(line, exitNow);
        if (error.empty()) {
            std::fputs("ok\n", stdout);
        } else {
            std::printf("error %s\n", error.c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}
