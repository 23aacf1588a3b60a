// The signed-in request a panel handler works on: the session it came
// with and its parsed query and form. Shared by the handlers in this folder.
#pragma once

#include <memory>
#include <string>

#include "server/panel/forms.h"
#include "server/panel/panel.h"
#include "server/site/time_zone.h"

namespace mv::server {

struct Panel::Context {
    const Request& req;
    Session session;
    std::string tokenHash;  // of the session's own token
    FormFields query;
    FormFields form;
    // The account's time zone; UTC when the database names one this
    // system does not have.
    std::shared_ptr<const TimeZone> zone = TimeZone::utc();
    std::string when(Millis at) const { return formatTimeIn(at, *zone); }
    mustache::data page() const {
        mustache::data data;
        data.set("me", session.accountName);
        data.set("myRole", std::string(roleName(session.role)));
        data.set("admin", session.role == Role::Administrator);
        data.set("csrf", session.csrfToken);
        setNotice(data, query);
        return data;
    }
    bool admin() const { return session.role == Role::Administrator; }
};

}  // namespace mv::server
