// The SQL the SqlStore runs, each text defined once in sql_text.cpp: the
// connections cache prepared statements by the text's address, so every
// file must reach the same pointer. One text serves SQLite and PostgreSQL
// except where the name says otherwise. What each does is told beside its
// definition.
#pragma once

namespace mv::server {

// Gives the store's queries fixed identities: a connection takes one of these pointers, looks it
// up in its statement map, and compiles the text only on the first request. The map hashes the
// pointer and not the characters, so an equal text at another address would be compiled and kept a
// second time. Both the characters and the pointer are const, so a key cannot be reassigned while
// a connection holds a statement under it. The extern is needed because a const at namespace scope
// otherwise has internal linkage, which would give each file its own object.
extern const char* const kLockPlayer;
extern const char* const kLockImports;
extern const char* const kLockAppeals;
extern const char* const kLockDecisions;
extern const char* const kInsertAudit;
extern const char* const kBanById;
extern const char* const kActiveBanOf;
extern const char* const kBansOf;
extern const char* const kListedBans;
extern const char* const kListedBansOlder;
extern const char* const kListedBansNewer;
extern const char* const kListedBansOfPlayers;
extern const char* const kAllBans;
// On one SQLite connection a constant stands for one shared statement, and asking for it again
// resets that statement and clears its bindings. Code that steps through the rows of a text must
// therefore finish before anything it calls prepares the same text: after three rows, a nested
// prepare would send the outer loop back to the start with its parameters NULL. Two different
// constants do not disturb each other this way.
extern const char* const kInsertBan;
extern const char* const kLiftBan;
extern const char* const kChangeBan;
extern const char* const kAutomaticBansSince;
extern const char* const kBanByKey;
extern const char* const kCaseOf;
extern const char* const kCaseQueue;
extern const char* const kCaseFigures;
extern const char* const kWeighingReporters;
extern const char* const kUpsertCase;
extern const char* const kReportFacts;
extern const char* const kCountUncountedReport;
extern const char* const kInsertReport;
extern const char* const kNetworkStoredMinutes;
extern const char* const kNetworkStoredEdge;
extern const char* const kCountStoredMinute;
extern const char* const kPurgeNetworkMinutes;
extern const char* const kCountOverflow;
extern const char* const kReporterNetwork;
extern const char* const kBindReporterNetwork;
extern const char* const kTouchReporterNetwork;
extern const char* const kNetworkCounted;
extern const char* const kSharedMatch;
extern const char* const kClearedSince;
extern const char* const kMarkCleared;
extern const char* const kUpsertSighting;
extern const char* const kReportFloods;
extern const char* const kPurgeSightings;
extern const char* const kPurgeUncounted;
extern const char* const kPurgeFloods;
extern const char* const kStanding;
extern const char* const kUpsertStanding;
extern const char* const kUndecidedReporters;
extern const char* const kDecideReports;
extern const char* const kWeighedBy;
extern const char* const kReportsAgainst;
extern const char* const kAppealById;
extern const char* const kOpenAppealsOnBan;
extern const char* const kOpenAppealsFromSource;
extern const char* const kInsertAppeal;
extern const char* const kOpenAppeals;
extern const char* const kAppealsOf;
extern const char* const kAnswerAppeal;
extern const char* const kInsertNote;
extern const char* const kNotesOf;
extern const char* const kAccountCount;
extern const char* const kPing;
extern const char* const kOpenWork;
extern const char* const kInsertAccount;
extern const char* const kAccountByName;
extern const char* const kAccounts;
extern const char* const kSetRole;
extern const char* const kSetDisabled;
extern const char* const kSetPassword;
extern const char* const kEndOtherSessions;
extern const char* const kCountLoginFailure;
extern const char* const kLockLogin;
extern const char* const kForgetIdleLoginFailures;
extern const char* const kClearLoginFailures;
extern const char* const kLoginLockedUntil;
extern const char* const kLoginLocks;
extern const char* const kLoginFailuresOf;
extern const char* const kUnlockAccount;
extern const char* const kInsertSession;
extern const char* const kSession;
extern const char* const kDeleteSession;
extern const char* const kDeleteExpiredSessions;
extern const char* const kInsertSetupToken;
extern const char* const kConsumeSetupToken;
extern const char* const kSearchAudit;
extern const char* const kSearchBans;
extern const char* const kBanReasons;
extern const char* const kBanDurations;
extern const char* const kInsertBanReason;
extern const char* const kDeleteBanReason;
extern const char* const kInsertBanDuration;
extern const char* const kDeleteBanDuration;
extern const char* const kSetTimeZone;
extern const char* const kTimeZoneOf;
extern const char* const kReportsPerDay;
extern const char* const kOverflowPerDay;
extern const char* const kBansPerDay;
extern const char* const kAppealsFiledPerDay;
extern const char* const kAppealsAnsweredPerDay;
extern const char* const kOpenCasesSince;
extern const char* const kCaseWeight;
extern const char* const kWebhooks;
extern const char* const kInsertWebhook;
extern const char* const kDeleteWebhook;
extern const char* const kWebhookDelivered;
// A text added here needs a matching definition, or its first use fails at link time. It must hold
// a single SQL statement, since the SQLite connection compiles only up to the end of the first one
// and ignores the rest without an error. A mistake in the SQL shows up as a StoreError when a
// connection first prepares it, not when the program is built. SQL put together at run time
// belongs in prepareUncached, because cached entries stay until the connection closes.
extern const char* const kWebhookFailed;

}  // namespace mv::server
