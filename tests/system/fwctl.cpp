// fwctl: drives the real firewall engine from standard input, for the
// system tests (run inside a network namespace of the test's own).
//
//   fwctl [--lifetime-seconds N]
//
// Prints "ready <code>" once Initialize has run, then answers one line per
// command: "block <a.b.c.d> <id>", "unblock <id>", "unblockall" (each
// answers with the result code), "sweep [count]" (the monitor's expiry
// sweep, `count` times in a row; answers 0), "crash" (aborts, so that the
// crash hook clears the filters), "quit" (shuts the firewall down and
// exits).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "firewall/firewall.h"
#include "platform/firewall/linux/nft_engine.h"
#include "platform/process_control.h"

namespace {

bool parseAddress(const std::string& text, uint32_t& address) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 ||
        b > 255 || c > 255 || d > 255) {
        return false;
    }
    address = (a << 24) | (b << 16) | (c << 8) | d;
    return true;
}

void onCrash() {
    if (mv::Firewall* fw = mv::firewall()) {
        fw->EmergencyClear();
    }
}

}  // namespace

int main(int argc, char** argv) {
    long lifetime = mv::kKernelBlockLifetime.count();
    if (argc == 3 && std::string(argv[1]) == "--lifetime-seconds") {
        lifetime = std::strtol(argv[2], nullptr, 10);
    } else if (argc != 1) {
        std::cerr << "usage: fwctl [--lifetime-seconds N]\n";
        return 2;
    }
    static mv::Firewall fw(mv::makeNftEngine(std::chrono::seconds(lifetime)));
    mv::setFirewall(&fw);
    mv::installCrashHandler(onCrash);
    std::cout << "ready " << fw.Initialize() << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "block") {
            std::string addressText;
            uint64_t id = 0;
            uint32_t address = 0;
            in >> addressText >> id;
            if (!parseAddress(addressText, address)) {
                std::cout << "bad address" << std::endl;
                continue;
            }
            std::cout << fw.Block(address, id) << std::endl;
        } else if (command == "unblock") {
            uint64_t id = 0;
            in >> id;
            std::cout << fw.Unblock(id) << std::endl;
        } else if (command == "unblockall") {
            fw.UnblockAll();
            std::cout << 0 << std::endl;
        } else if (command == "sweep") {
            long count = 1;
            in >> count;
            for (long i = 0; i < count; ++i) {
                fw.UnblockIf(mv::BlockExpired);
            }
            std::cout << 0 << std::endl;
        } else if (command == "crash") {
            std::abort();
        } else if (command == "quit") {
            break;
        } else {
            std::cout << "unknown command" << std::endl;
        }
    }
    mv::takeFirewall();
    fw.Shutdown();
    return 0;
}
