// Windows update offer: a Yes/No message box without an owner window, and
// the address handed to the shell's "open" verb.
#include "platform/update_offer.h"

#include "common/no_destructor.h"
#include "platform/windows/win.h"

#include <shellapi.h>

namespace mv {
namespace {

class MessageBoxUpdateOffer final : public UpdateOffer {
public:
    bool askYesNo(const std::string& question, const std::string& caption) override {
        return MessageBoxA(nullptr, question.c_str(), caption.c_str(), MB_YESNO) == IDYES;
    }

    void openAddress(const std::string& address) override {
        (void)ShellExecuteA(nullptr, "open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    }
};

}  // namespace

UpdateOffer& systemUpdateOffer() {
    static NoDestructor<MessageBoxUpdateOffer> instance;
    return *instance;
}

}  // namespace mv
