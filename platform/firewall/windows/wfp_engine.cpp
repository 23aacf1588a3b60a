// Block filters in the Windows Filtering Platform.
//
// The session is opened dynamic: the base filtering engine deletes every
// filter of a dynamic session when the session ends, also when the process
// is killed or crashes, so a block can never outlive the tool. The filters
// are still deleted one by one when a block is lifted and at exit. Filters
// have no time-out of their own here, so the elapsed time of a block put
// back is not needed.
//
// Drift: an administrator (or another program) can delete the tool's
// filters. A subscription to deletions in the filters' layer sets a flag
// from the engine's notification thread; only when it is set does the
// monitor's sweep enumerate the layer to see which blocks went.
#include "platform/windows/win.h"
// fwpmu.h needs <windows.h> first.
#include <fwpmu.h>

#include <atomic>
#include <cstring>
#include <cwchar>

#include "platform/firewall/block_filter.h"
#include "platform/firewall/firewall_engine.h"

namespace mv {
namespace {

// FWPM_SESSION_FLAG_DYNAMIC and FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_DELETE;
// MinGW-w64's headers lack them.
constexpr UINT32 kSessionFlagDynamic = 0x00000001;
constexpr UINT32 kNotifyOnDelete = 0x00000002;
// Filters asked of the engine per enumeration call.
constexpr UINT32 kFiltersPerEnumCall = 256;

GUID toGuid(const FilterGuid& g) {
    GUID out;
    out.Data1 = g.data1;
    out.Data2 = g.data2;
    out.Data3 = g.data3;
    std::memcpy(out.Data4, g.data4.data(), sizeof(out.Data4));
    return out;
}

// This tool's filters carry the display name and a key whose last eight
// bytes are zero, the first eight being the player's id.
bool isOurs(const FWPM_FILTER0& filter) {
    const FilterGuid& layer = BlockFilter{}.layer;
    if (filter.displayData.name == nullptr ||
        std::wcscmp(filter.displayData.name, BlockFilter{}.displayName) != 0 ||
        !IsEqualGUID(filter.layerKey, toGuid(layer))) {
        return false;
    }
    for (unsigned char b : filter.filterKey.Data4) {
        if (b != 0) {
            return false;
        }
    }
    return true;
}

HeldFilter heldFrom(const FWPM_FILTER0& filter) {
    HeldFilter held;
    held.communityId = uint64_t{filter.filterKey.Data1} | (uint64_t{filter.filterKey.Data2} << 32) |
                       (uint64_t{filter.filterKey.Data3} << 48);
    held.filterId = filter.filterId;
    if (filter.numFilterConditions >= 1 && filter.filterCondition != nullptr &&
        filter.filterCondition[0].conditionValue.type == FWP_V4_ADDR_MASK &&
        filter.filterCondition[0].conditionValue.v4AddrMask != nullptr) {
        held.address = filter.filterCondition[0].conditionValue.v4AddrMask->addr;
    }
    return held;
}

class WfpEngine final : public FirewallEngine {
public:
    ~WfpEngine() override { close(); }

    int32_t open() override {
        FWPM_SESSION0 session{};
        session.flags = kSessionFlagDynamic;
        HANDLE handle = nullptr;
        const DWORD result =
            FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &handle);
        if (result == ERROR_SUCCESS) {
            engine_ = handle;
            subscribe();
        }
        return static_cast<int32_t>(result);
    }

    int32_t addBlock(uint32_t address, uint64_t communityId, std::chrono::milliseconds,
                     uint64_t& filterId) override {
        const BlockFilter wanted = makeBlockFilter(address, communityId);
        FWP_V4_ADDR_AND_MASK addrMask{};
        addrMask.addr = wanted.address;
        addrMask.mask = wanted.mask;

        FWPM_FILTER_CONDITION0 condition{};
        condition.fieldKey = toGuid(wanted.conditionField);
        condition.matchType = FWP_MATCH_EQUAL;
        condition.conditionValue.type = FWP_V4_ADDR_MASK;
        condition.conditionValue.v4AddrMask = &addrMask;

        FWPM_FILTER0 filter{};
        filter.filterKey = toGuid(wanted.key);
        filter.displayData.name = const_cast<wchar_t*>(wanted.displayName);
        filter.flags = 0;
        filter.layerKey = toGuid(wanted.layer);
        filter.subLayerKey = toGuid(wanted.subLayer);
        filter.weight.type = FWP_EMPTY;
        filter.numFilterConditions = 1;
        filter.filterCondition = &condition;
        filter.action.type = wanted.actionType;

        UINT64 id = 0;
        const DWORD result = FwpmFilterAdd0(engine_, &filter, nullptr, &id);
        if (result == ERROR_SUCCESS) {
            filterId = id;
        }
        return static_cast<int32_t>(result);
    }

    int32_t findByKey(uint64_t communityId, uint64_t& filterId) override {
        const GUID key = toGuid(filterKeyFor(communityId));
        FWPM_FILTER0* found = nullptr;
        const DWORD result = FwpmFilterGetByKey0(engine_, &key, &found);
        if (result == ERROR_SUCCESS && found != nullptr) {
            filterId = found->filterId;
            FwpmFreeMemory0(reinterpret_cast<void**>(&found));
        }
        return static_cast<int32_t>(result);
    }

    int32_t deleteById(uint64_t filterId) override {
        return static_cast<int32_t>(FwpmFilterDeleteById0(engine_, filterId));
    }

    bool mayHaveChanged() override {
        // Without a subscription nothing tells of a deletion: always look.
        return subscription_ == nullptr || changed_.load(std::memory_order_acquire);
    }

    int32_t listFilters(std::vector<HeldFilter>& filters) override {
        filters.clear();
        // Cleared first: a deletion during the walk sets it again.
        changed_.store(false, std::memory_order_release);
        FWPM_FILTER_ENUM_TEMPLATE0 wanted{};
        wanted.layerKey = toGuid(BlockFilter{}.layer);
        wanted.enumType = FWP_FILTER_ENUM_OVERLAPPING;
        wanted.actionMask = 0xFFFFFFFFu;
        HANDLE walk = nullptr;
        DWORD result = FwpmFilterCreateEnumHandle0(engine_, &wanted, &walk);
        if (result != ERROR_SUCCESS) {
            changed_.store(true, std::memory_order_release);
            return static_cast<int32_t>(result);
        }
        for (;;) {
            FWPM_FILTER0** page = nullptr;
            UINT32 count = 0;
            result = FwpmFilterEnum0(engine_, walk, kFiltersPerEnumCall, &page, &count);
            if (result != ERROR_SUCCESS) {
                break;
            }
            for (UINT32 i = 0; i < count; ++i) {
                if (page[i] != nullptr && isOurs(*page[i])) {
                    filters.push_back(heldFrom(*page[i]));
                }
            }
            if (page != nullptr) {
                FwpmFreeMemory0(reinterpret_cast<void**>(&page));
            }
            if (count < kFiltersPerEnumCall) {
                break;
            }
        }
        FwpmFilterDestroyEnumHandle0(engine_, walk);
        if (result != ERROR_SUCCESS) {
            changed_.store(true, std::memory_order_release);
        }
        return static_cast<int32_t>(result);
    }

    void close() override {
        if (engine_ != nullptr) {
            if (subscription_ != nullptr) {
                FwpmFilterUnsubscribeChanges0(engine_, subscription_);
                subscription_ = nullptr;
            }
            FwpmEngineClose0(engine_);
            engine_ = nullptr;
        }
    }

private:
    static void CALLBACK onFilterChange(void* context, const FWPM_FILTER_CHANGE0*) {
        static_cast<WfpEngine*>(context)->changed_.store(true, std::memory_order_release);
    }

    void subscribe() {
        FWPM_FILTER_ENUM_TEMPLATE0 wanted{};
        wanted.layerKey = toGuid(BlockFilter{}.layer);
        wanted.enumType = FWP_FILTER_ENUM_OVERLAPPING;
        wanted.actionMask = 0xFFFFFFFFu;
        FWPM_FILTER_SUBSCRIPTION0 subscription{};
        subscription.enumTemplate = &wanted;
        subscription.flags = kNotifyOnDelete;
        HANDLE handle = nullptr;
        if (FwpmFilterSubscribeChanges0(engine_, &subscription, onFilterChange, this, &handle) ==
            ERROR_SUCCESS) {
            subscription_ = handle;
        }
    }

    HANDLE engine_ = nullptr;
    HANDLE subscription_ = nullptr;
    std::atomic<bool> changed_{true};
};

}  // namespace

std::unique_ptr<FirewallEngine> makeSystemFirewallEngine() {
    return std::make_unique<WfpEngine>();
}

}  // namespace mv
