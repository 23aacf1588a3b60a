// A Store whose every method is a gmock method, for handlers tested without
// a database.
#pragma once

#include <gmock/gmock.h>

#include "server/store/store.h"

namespace mv::server {

// Lets a test decide what each store call returns and check what it was given, while the handler
// sees an ordinary Store. No state links the methods: what one is told never changes what another
// answers, so a test scripts each result before the handler runs. An unscripted call on a plain
// MockStore returns a default value (zero, false, empty or nullopt); under StrictMock it fails the
// test. Since each method is marked override, a signature changed in Store stops this class
// compiling until its line here follows.
class MockStore : public Store {
public:
    MOCK_METHOD(ReportOutcome, addReport, (const NewReport&, const ReportPolicy&), (override));
    MOCK_METHOD(void, recordSightings, (const std::vector<Sighting>&, int64_t), (override));
    MOCK_METHOD(int64_t, purge, (const ReportPolicy&, Millis), (override));
    MOCK_METHOD(std::vector<ReportFlood>, reportFloods, (Millis, int64_t), (override));
    // The string is the sender's network as networkOf gives it, not the raw address, and the last
    // number is the bytes a network may store in a day.
    MOCK_METHOD(EvidenceVerdict, attachEvidence,
                (const NewEvidence&, const std::string&, Millis, int64_t), (override));
    MOCK_METHOD(std::vector<ReportEvidence>, evidenceAgainst, (PlayerId, int64_t), (override));
    MOCK_METHOD(std::vector<SeenName>, namesSeen, (PlayerId, int64_t), (override));
    // Unscripted, this returns an empty list, not one unbanned answer for each player asked about.
    MOCK_METHOD(std::vector<BanAnswer>, banAnswers, (const std::vector<PlayerId>&, Millis),
                (override));
    MOCK_METHOD(std::vector<CaseSummary>, caseQueue, (int64_t, int64_t, Millis), (override));
    MOCK_METHOD(std::optional<CaseSummary>, caseOf, (PlayerId, Millis), (override));
    MOCK_METHOD(std::vector<Report>, reportsAgainst, (PlayerId, int64_t), (override));
    MOCK_METHOD(CaseDecision, decideCase,
                (PlayerId, Decision, const std::string&, const ReportPolicy&, Millis), (override));
    MOCK_METHOD(int64_t, standingOf, (PlayerId), (override));
    MOCK_METHOD(int64_t, placeBan, (const NewBan&, const std::string&, Millis), (override));
    MOCK_METHOD(bool, liftBan, (int64_t, const std::string&, const std::string&, Millis),
                (override));
    MOCK_METHOD(std::optional<Ban>, ban, (int64_t), (override));
    MOCK_METHOD(std::optional<Ban>, activeBan, (PlayerId, Millis), (override));
    MOCK_METHOD(std::vector<Ban>, bansOf, (PlayerId), (override));
    MOCK_METHOD(BanListPage, activeBans, (const BanListQuery&, Millis), (override));
    MOCK_METHOD(bool, changeBan, (int64_t, const BanChange&, const std::string&, Millis),
                (override));
    MOCK_METHOD(std::vector<Ban>, allBans, (), (override));
    MOCK_METHOD(ImportOutcome, importBans, (const std::vector<Ban>&, const std::string&, Millis),
                (override));
    MOCK_METHOD(AppealOutcome, addAppeal,
                (PlayerId, const std::string&, const std::string&, const std::string&,
                 const AppealLimits&, Millis),
                (override));
    MOCK_METHOD(std::vector<Appeal>, openAppeals, (int64_t), (override));
    MOCK_METHOD(AppealFigures, openAppealFigures, (int64_t), (override));
    MOCK_METHOD(std::vector<Appeal>, appealsOf, (PlayerId), (override));
    MOCK_METHOD(bool, answerAppeal, (int64_t, const std::string&, const std::string&, bool, Millis),
                (override));
    MOCK_METHOD(int64_t, addNote, (PlayerId, const std::string&, const std::string&, Millis),
                (override));
    MOCK_METHOD(std::vector<Note>, notesOf, (PlayerId), (override));
    MOCK_METHOD(int64_t, accountCount, (), (override));
    MOCK_METHOD(void, ping, (), (override));
    // The const belongs in the specifier list: without it the signature would not match Store's
    // and override would not compile.
    MOCK_METHOD(StoreStatistics, statistics, (), (const, override));
    MOCK_METHOD(OpenWork, openWork, (), (override));
    // The value is the new account's id, the number that takeCodeTry and secondFactor ask for;
    // other calls, such as unlockAccount, go by name.
    MOCK_METHOD(std::optional<int64_t>, createAccount,
                (const std::string&, const std::string&, Role, const std::string&, Millis),
                (override));
    MOCK_METHOD(std::optional<Account>, accountByName, (const std::string&), (override));
    MOCK_METHOD(std::vector<Account>, accounts, (), (override));
    MOCK_METHOD(bool, setRole, (const std::string&, Role, const std::string&, Millis), (override));
    MOCK_METHOD(bool, setDisabled, (const std::string&, bool, const std::string&, Millis),
                (override));
    MOCK_METHOD(bool, setPasswordHash,
                (const std::string&, const std::string&, const std::string&, Millis), (override));
    // With four strings in a row, swapped arguments still compile, so match each by value. The
    // real store also drops an enrolment not yet confirmed here and keeps one in force; a test
    // that needs this must script secondFactor too.
    MOCK_METHOD(bool, changePassword,
                (const std::string&, const std::string&, const std::string&, const std::string&,
                 Millis),
                (override));
    MOCK_METHOD(void, recordLoginFailure,
                (const std::string&, const std::string&, int64_t, Millis, Millis), (override));
    MOCK_METHOD(void, recordLoginSuccess, (const std::string&, const std::string&), (override));
    MOCK_METHOD(Millis, loginLockedUntil, (const std::string&, const std::string&, Millis),
                (override));
    MOCK_METHOD(std::vector<AccountLock>, loginLocks, (Millis), (override));
    // The account comes first, then who unlocks it. In the real store this also ends a code pause,
    // but here codePauses and takeCodeTry go on answering as scripted.
    MOCK_METHOD(bool, unlockAccount, (const std::string&, const std::string&, Millis), (override));
    MOCK_METHOD(void, createSession, (const std::string&, int64_t, const std::string&, Millis),
                (override));
    MOCK_METHOD(std::optional<Session>, session, (const std::string&, Millis), (override));
    MOCK_METHOD(void, deleteSession, (const std::string&), (override));
    MOCK_METHOD(void, deleteExpiredSessions, (Millis), (override));
    MOCK_METHOD(std::optional<SecondFactor>, secondFactor, (int64_t), (override));
    // Takes the account's id, while enableSecondFactor takes its name. Between the two calls the
    // real store lists the account in pendingEnrolments.
    MOCK_METHOD(bool, beginSecondFactor, (int64_t, const std::string&), (override));
    MOCK_METHOD(bool, enableSecondFactor,
                (const std::string&, int64_t, const std::vector<std::string>&, const std::string&,
                 Millis),
                (override));
    MOCK_METHOD(bool, takeTotpStep, (int64_t, int64_t), (override));
    MOCK_METHOD(bool, takeRecoveryCode, (int64_t, const std::string&, Millis), (override));
    MOCK_METHOD(int64_t, recoveryCodesLeft, (int64_t), (override));
    MOCK_METHOD(bool, removeSecondFactor,
                (const std::string&, const std::string&, const std::string&, Millis), (override));
    // Comes before the code is checked. If taken is false, the code must stay unchecked until
    // pausedUntil; if true, the caller reports the result with codeWasRight or codeWasWrong. The
    // mock does not enforce this order, so a test that cares needs InSequence.
    MOCK_METHOD(CodeTry, takeCodeTry, (int64_t, const CodePauseRule&, Millis), (override));
    // Gives back the try just taken but forgives no earlier wrong code: after five wrong and one
    // right, the next wrong one pauses for two minutes, not one, under the default rule.
    MOCK_METHOD(void, codeWasRight, (int64_t), (override));
    // In the real store the fifth wrong code starts a pause of a minute, counted from the time
    // given here, and further calls within that pause raise no second event.
    MOCK_METHOD(void, codeWasWrong, (int64_t, Millis), (override));
    using NamedTimes = std::vector<std::pair<std::string, Millis>>;
    // The alias is needed because the comma inside std::pair would split the macro's arguments.
    // Each entry is an account name and the end of its pause; at that very moment the real store
    // no longer lists it.
    MOCK_METHOD(NamedTimes, codePauses, (Millis), (override));
    MOCK_METHOD(std::vector<std::string>, pendingEnrolments, (), (override));
    MOCK_METHOD(void, createPendingLogin, (const std::string&, int64_t, const std::string&, Millis),
                (override));
    MOCK_METHOD(std::optional<Account>, pendingLogin,
                (const std::string&, const std::string&, Millis), (override));
    MOCK_METHOD(void, deletePendingLogin, (const std::string&, Millis), (override));
    MOCK_METHOD(std::optional<std::string>, option, (const std::string&), (override));
    MOCK_METHOD(void, setOption,
                (const std::string&, const std::string&, const std::string&, Millis), (override));
    MOCK_METHOD(void, createSetupToken, (const std::string&, Millis), (override));
    MOCK_METHOD(bool, consumeSetupToken, (const std::string&, Millis), (override));
    MOCK_METHOD(std::vector<AuditEntry>, searchAudit, (const AuditQuery&), (override));
    MOCK_METHOD(std::vector<Ban>, searchBans, (const BanSearch&, Millis), (override));
    MOCK_METHOD(BanChoices, banChoices, (), (override));
    MOCK_METHOD(bool, addBanReason, (const std::string&, const std::string&, Millis), (override));
    MOCK_METHOD(bool, removeBanReason, (const std::string&, const std::string&, Millis),
                (override));
    MOCK_METHOD(bool, addBanDuration, (int64_t, const std::string&, Millis), (override));
    MOCK_METHOD(bool, removeBanDuration, (int64_t, const std::string&, Millis), (override));
    MOCK_METHOD(bool, setTimeZone,
                (const std::string&, const std::string&, const std::string&, Millis), (override));
    MOCK_METHOD(Statistics, statisticsSince, (Millis, Millis), (override));
    // The listener is not kept, so no event ever reaches it by itself. A test that needs one must
    // capture the argument, for example with SaveArg, and call it.
    MOCK_METHOD(void, setEventListener, (EventListener), (override));
    MOCK_METHOD(std::vector<Webhook>, webhooks, (), (override));
    MOCK_METHOD(int64_t, addWebhook, (const Webhook&, const std::string&, Millis), (override));
    MOCK_METHOD(bool, removeWebhook, (int64_t, const std::string&, Millis), (override));
    // A void method needs no action, but under StrictMock it still needs an expectation.
    MOCK_METHOD(void, recordWebhookDelivery, (int64_t, bool, const std::string&, Millis),
                (override));
};

}  // namespace mv::server
