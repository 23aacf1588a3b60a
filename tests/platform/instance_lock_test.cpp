#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace mv {
namespace {

// A name of this run's own, so a tool running on the machine is not in the
// way (and not disturbed).
std::string uniqueName(const char* what) {
    return std::string("morvellan-test-") + what + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(InstanceLock, TheSecondTakerIsRefusedAndOtherNamesAreNot) {
    const std::string name = uniqueName("lock");
    const std::string other = uniqueName("other");
    EXPECT_TRUE(takeInstanceLock(name));
    EXPECT_FALSE(takeInstanceLock(name));
    EXPECT_FALSE(takeInstanceLock(name));
    EXPECT_TRUE(takeInstanceLock(other));
}

}  // namespace
}  // namespace mv
