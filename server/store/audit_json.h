// The audit log's record of a row: the subject it names and the row before
// and after a change, as JSON text, so that the panel can show what changed
// without knowing the tables.
#pragma once

#include <optional>
#include <string>

#include "server/store/store.h"

namespace mv::server {

std::string playerSubject(PlayerId player);

std::string banJson(const Ban& b);

std::string appealJson(const Appeal& a);

std::string noteJson(const Note& n);

// The password hash never goes into the log.
std::string accountJson(const Account& a);

std::string caseJson(const std::optional<CaseSummary>& c);

}  // namespace mv::server
