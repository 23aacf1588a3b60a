// libFuzzer target: any bytes as the settings file. Every key the tool reads
// is looked up and converted; nothing may crash or read out of bounds, and
// an integer read twice gives the same number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const char* key : {"HttpPort", "AdminPort", "BanStreaming", "CheckForUpdates"}) {
        if (const auto value = mv::iniLookup(text, "Morvellan", key)) {
            if (mv::iniIntFromValue(*value, 3061) != mv::iniIntFromValue(*value, 3061)) {
                std::abort();
            }
        }
    }
    (void)mv::iniLookup(text, "Morvellan", "OverrideHost");
    return 0;
}
