// Block filters in the Windows Filtering Platform.
//
// The session is opened dynamic: the base filtering engine deletes every
// filter of a dynamic session when the session ends, also when the process
// is killed or crashes, so a block can never outlive the tool. The filters
// are still deleted one by one when a block is lifted and at exit.
#include "platform/windows/win.h"
// fwpmu.h needs <windows.h> first.
#include <fwpmu.h>

#include <cstring>

#include "firewall/block_filter.h"
#include "platform/firewall_engine.h"

namespace mv {
namespace {

// FWPM_SESSION_FLAG_DYNAMIC; MinGW-w64's headers lack it.
constexpr UINT32 kSessionFlagDynamic = 0x00000001;

GUID toGuid(const FilterGuid& g) {
    GUID out;
    out.Data1 = g.data1;
    out.Data2 = g.data2;
    out.Data3 = g.data3;
    std::memcpy(out.Data4, g.data4.data(), sizeof(out.Data4));
    return out;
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
        }
        return static_cast<int32_t>(result);
    }

    int32_t addBlock(uint32_t address, uint64_t communityId, uint64_t& filterId) override {
        const BlockFilter spec = makeBlockFilter(address, communityId);
        FWP_V4_ADDR_AND_MASK addrMask{};
        addrMask.addr = spec.address;
        addrMask.mask = spec.mask;

        FWPM_FILTER_CONDITION0 condition{};
        condition.fieldKey = toGuid(spec.conditionField);
        condition.matchType = FWP_MATCH_EQUAL;
        condition.conditionValue.type = FWP_V4_ADDR_MASK;
        condition.conditionValue.v4AddrMask = &addrMask;

        FWPM_FILTER0 filter{};
        filter.filterKey = toGuid(spec.key);
        filter.displayData.name = const_cast<wchar_t*>(spec.displayName);
        filter.flags = 0;
        filter.layerKey = toGuid(spec.layer);
        filter.subLayerKey = toGuid(spec.subLayer);
        filter.weight.type = FWP_EMPTY;
        filter.numFilterConditions = 1;
        filter.filterCondition = &condition;
        filter.action.type = spec.actionType;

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

    void close() override {
        if (engine_ != nullptr) {
            FwpmEngineClose0(engine_);
            engine_ = nullptr;
        }
    }

private:
    HANDLE engine_ = nullptr;
};

}  // namespace

std::unique_ptr<FirewallEngine> makeSystemFirewallEngine() {
    return std::make_unique<WfpEngine>();
}

}  // namespace mv
