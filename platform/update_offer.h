// How the user is offered a new version: one yes/no question, and the
// download address handed to the system's opener (the browser). Used once,
// by the update check on the main thread during start-up.
#pragma once

#include <string>

namespace mv {

class UpdateOffer {
public:
    virtual ~UpdateOffer() = default;

    // Asks `question` under `caption` and waits for the answer; true only
    // for Yes. Linux asks on the terminal (the caption has already been
    // printed) and answers No at once when standard input is no terminal, so
    // an unattended start never waits. Windows shows a Yes/No message box.
    virtual bool askYesNo(const std::string& question, const std::string& caption) = 0;

    // Hands the address to the system's opener without a shell and without
    // waiting for it: xdg-open on Linux, the shell's "open" verb on Windows.
    // Whether that worked is not looked at.
    virtual void openAddress(const std::string& address) = 0;
};

// The process's real offer for this platform.
UpdateOffer& systemUpdateOffer();

}  // namespace mv
