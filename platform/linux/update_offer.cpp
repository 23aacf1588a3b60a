// Linux update offer: the question on the terminal, the address opened by
// xdg-open started directly (posix_spawnp, no shell), so the address is one
// argument and never a command line.
#include "platform/update_offer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "common/no_destructor.h"
#include "platform/console.h"

extern char** environ;

namespace mv {
namespace {

constexpr size_t kAnswerMax = 254;

bool isYes(std::string answer) {
    while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\t')) {
        answer.pop_back();
    }
    size_t first = 0;
    while (first < answer.size() && (answer[first] == ' ' || answer[first] == '\t')) {
        ++first;
    }
    answer.erase(0, first);
    for (char& c : answer) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return answer == "y" || answer == "yes";
}

class TerminalUpdateOffer final : public UpdateOffer {
public:
    bool askYesNo(const std::string& question, const std::string&) override {
        if (isatty(STDIN_FILENO) == 0) {
            return false;
        }
        console().write(question + " [y/N] ");
        std::string answer;
        bool overlong = false;
        if (!console().readLine(answer, kAnswerMax, overlong) || overlong) {
            return false;
        }
        return isYes(answer);
    }

    void openAddress(const std::string& address) override {
        posix_spawn_file_actions_t actions;
        if (posix_spawn_file_actions_init(&actions) != 0) {
            return;
        }
        // The opener (and the browser it may start) must not read the
        // tool's console.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::string program = "xdg-open";
        std::string argument = address;
        char* argv[] = {program.data(), argument.data(), nullptr};
        pid_t child = 0;
        const int rc = posix_spawnp(&child, "xdg-open", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            return;
        }
        // xdg-open may run until the browser closes; reap it on the side so
        // start-up goes on and no zombie is left.
        try {
            std::thread([child] {
                int status = 0;
                while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        } catch (const std::system_error&) {
        }
    }
};

}  // namespace

UpdateOffer& systemUpdateOffer() {
    static NoDestructor<TerminalUpdateOffer> instance;
    return *instance;
}

}  // namespace mv
