// Which addresses a webhook may reach, as bytes: the ranges, their IPv6
// spellings of IPv4, the machine's own addresses and the server's own
// listeners.
#include "server/notify/receiver_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mv::server {
namespace {

// Tries IPv4 first and stores it in the mapped ::ffff:a.b.c.d form, so both families reach the
// tests as the same 16 bytes. Text that neither parser takes fails the test by name but still
// returns zeroed bytes, so the remaining rows run instead of reading an empty optional.
Ipv6Bytes address(const std::string& text) {
    if (const auto v4 = parseIpv4Address(text)) {
        return mappedIpv4(*v4);
    }
    const auto v6 = parseIpv6Address(text);
    EXPECT_TRUE(v6.has_value()) << text;
    return v6.value_or(Ipv6Bytes{});
}

// Gives the verdict as a word, so a failed row prints "public" against "never" rather than two
// enum numbers. The switch has no default, which lets a compiler warn when an enumerator is added
// and not handled here.
const char* name(Reach reach) {
    switch (reach) {
        case Reach::Public:
            return "public";
        case Reach::Private:
            return "private";
        case Reach::Never:
            return "never";
    }
    return "?";
}

TEST(ReceiverAddress, EachRangeIsWhatItIs) {
    struct Case {
        const char* address;
        Reach reach;
    };
    const std::vector<Case> cases = {
        {"8.8.8.8", Reach::Public},
        {"1.1.1.1", Reach::Public},
        {"172.32.0.1", Reach::Public},   // just past 172.16/12
        {"100.128.0.1", Reach::Public},  // just past 100.64/10
        {"2001:4860:4860::8888", Reach::Public},
        {"::ffff:8.8.8.8", Reach::Public},
        {"64:ff9b::808:808", Reach::Public},  // 8.8.8.8 through NAT64
        {"2002:808:808::1", Reach::Public},   // 8.8.8.8 as 6to4
        {"127.0.0.1", Reach::Private},
        {"127.255.255.254", Reach::Private},
        {"10.0.0.1", Reach::Private},
        {"172.16.5.4", Reach::Private},
        {"172.31.255.255", Reach::Private},
        {"192.168.1.1", Reach::Private},
        {"169.254.169.254", Reach::Private},
        {"100.64.0.1", Reach::Private},
        {"192.0.2.1", Reach::Private},
        {"198.18.0.1", Reach::Private},
        {"240.0.0.1", Reach::Private},
        {"::1", Reach::Private},
        {"fe80::1", Reach::Private},
        {"fc00::1", Reach::Private},
        {"fd12:3456::1", Reach::Private},
        {"fec0::1", Reach::Private},
        {"2001:db8::1", Reach::Private},
        {"2001::1", Reach::Private},  // Teredo
        {"100::1", Reach::Private},
        {"::7f00:1", Reach::Private},  // IPv4-compatible 127.0.0.1
        {"::ffff:127.0.0.1", Reach::Private},
        {"::ffff:10.1.2.3", Reach::Private},
        {"::ffff:169.254.169.254", Reach::Private},
        {"64:ff9b::7f00:1", Reach::Private},  // 127.0.0.1 through NAT64
        {"2002:a00:1::1", Reach::Private},    // 10.0.0.1 as 6to4
        {"0.0.0.0", Reach::Never},
        {"0.1.2.3", Reach::Never},
        {"::", Reach::Never},
        {"::ffff:0.0.0.0", Reach::Never},
        {"224.0.0.1", Reach::Never},
        {"239.255.255.250", Reach::Never},
        {"255.255.255.255", Reach::Never},
        {"ff02::1", Reach::Never},
        {"::ffff:224.0.0.251", Reach::Never},
    };
    for (const Case& c : cases) {
        // With the address alone, the verdict rests on its range; port, listeners and machine
        // addresses come in with the longer call in the next test.
        EXPECT_STREQ(name(reachOf(address(c.address))), name(c.reach)) << c.address;
    }
}

TEST(ReceiverAddress, TheMachineAndItsListenersAreNoReceivers) {
    const std::vector<Ipv6Bytes> machine = {address("127.0.0.1"), address("::1"),
                                            address("203.0.114.7"), address("2a01:4f8::7")};
    const std::vector<Listening> listeners = {{address("0.0.0.0"), 80},
                                              {address("127.0.0.1"), 8080}};
    struct Case {
        const char* address;
        uint16_t port;
        Reach reach;
    };
    const std::vector<Case> cases = {
        {"203.0.114.8", 443, Reach::Public},   // a neighbour
        {"203.0.114.7", 443, Reach::Private},  // this machine, another port
        {"2a01:4f8::7", 443, Reach::Private},
        {"203.0.114.7", 80, Reach::Never},  // the public listener on every address
        {"2a01:4f8::7", 80, Reach::Never},
        {"127.0.0.1", 80, Reach::Never},
        {"127.0.0.2", 80, Reach::Never},
        {"::1", 80, Reach::Never},
        {"127.0.0.1", 8080, Reach::Never},  // the panel
        {"::ffff:127.0.0.1", 8080, Reach::Never},
        {"127.0.0.2", 8080, Reach::Private},  // the panel listens on 127.0.0.1 only
        {"127.0.0.1", 5432, Reach::Private},
        {"203.0.114.8", 80, Reach::Public},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(name(reachOf(address(c.address), c.port, listeners, machine)), name(c.reach))
            << c.address << " port " << c.port;
    }
}

TEST(ReceiverAddress, AllowingPrivateReceiversNeverAllowsTheServerItself) {
    const std::vector<Ipv6Bytes> machine = {address("127.0.0.1")};
    ReceiverRules rules;
    rules.listeners = {{address("127.0.0.1"), 8080}};
    struct Case {
        const char* address;
        uint16_t port;
        bool byDefault;
        bool allowingPrivate;
    };
    const std::vector<Case> cases = {
        {"8.8.8.8", 443, true, true},      {"192.168.1.20", 8000, false, true},
        {"127.0.0.1", 9000, false, true},  {"fd00::20", 8000, false, true},
        {"127.0.0.1", 8080, false, false}, {"0.0.0.0", 9000, false, false},
        {"224.0.0.1", 9000, false, false},
    };
    for (const Case& c : cases) {
        // The rules object is shared by all rows, so the flag must be set back here; otherwise the
        // true from the row before would carry over.
        rules.allowPrivate = false;
        EXPECT_EQ(mayConnect(rules, address(c.address), c.port, machine), c.byDefault) << c.address;
        rules.allowPrivate = true;
        EXPECT_EQ(mayConnect(rules, address(c.address), c.port, machine), c.allowingPrivate)
            << c.address;
    }
}

TEST(ReceiverAddress, MessagesWriteAddressesAsAUrlWould) {
    // An IPv4 address goes in as mapped bytes and must come out dotted, not as ::ffff:. IPv6 text
    // gets brackets, because a port's colon after it could not be told from its own colons.
    EXPECT_EQ(addressText(address("169.254.169.254")), "169.254.169.254");
    EXPECT_EQ(addressText(address("::1")), "[::1]");
    EXPECT_EQ(addressText(address("fd00::5")), "[fd00::5]");
}

}  // namespace
}  // namespace mv::server
