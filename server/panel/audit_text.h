// The audit log as a moderator reads it: each entry's change as lines of
// "field: before → after", with times in the moderator's zone, instead of
// the rows as JSON. Only fields that changed are listed; a row that was
// created lists its fields, a row that went lists what it was.
//
// Threads: pure functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "server/site/time_zone.h"
#include "server/store/store.h"

namespace mv::server {

std::vector<std::string> auditLines(const AuditEntry& entry, const TimeZone& zone);

// The actions the audit filter offers, as the store writes them.
const std::vector<std::string>& auditActions();

}  // namespace mv::server
