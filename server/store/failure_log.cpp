#include "server/store/failure_log.h"

#include "common/clock.h"

namespace mv::server {
namespace {

// A message on one console line: control characters become spaces (a
// driver's message may hold line breaks), and long ones are cut.
std::string oneLine(std::string_view what) {
    std::string line(what.substr(0, kMaxLoggedErrorChars));
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < ' ' || c == '\x7f') {
            c = ' ';
        }
    }
    if (what.size() > kMaxLoggedErrorChars) {
        line += "...";
    }
    return line;
}

std::string seconds(int64_t millis) {
    return std::to_string((millis + 500) / 1000) + " s";
}

}  // namespace

DatabaseHealth::DatabaseHealth(Log log, Clock clock)
    : log_(std::move(log)),
      clock_(clock ? std::move(clock) : Clock([] { return systemClock().nowMs(); })) {}

// Lines are said under the lock so that they come out in the order of the
// changes they describe; the console's own lock is the only one taken
// inside it.
void DatabaseHealth::failed(std::string_view what) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    const MutexLock lock(mutex_);
    failing_.store(true, std::memory_order_release);
    ++unreported_;
    const int64_t now = clock_();
    if (lastFailureLine_.has_value() && now - *lastFailureLine_ < kFailureLogIntervalMillis) {
        return;
    }
    std::string line;
    if (saidFailing_) {
        line = "The database is still failing: " + std::to_string(unreported_) +
               (unreported_ == 1 ? " failure" : " failures") + " in the last " +
               seconds(now - *lastFailureLine_) + "; the latest: " + oneLine(what);
    } else if (unreported_ == 1) {
        line = "The database failed: " + oneLine(what);
        failingSince_ = now;
    } else {
        // Failures that came too soon after the last line to be told then.
        line = "The database failed " + std::to_string(unreported_) +
               " times since the last line about it; the latest: " + oneLine(what);
        failingSince_ = now;
    }
    saidFailing_ = true;
    lastFailureLine_ = now;
    unreported_ = 0;
    if (log_) {
        log_(line);
    }
}

void DatabaseHealth::succeeded() {
    if (!failing_.load(std::memory_order_acquire)) {
        return;
    }
    const MutexLock lock(mutex_);
    failing_.store(false, std::memory_order_release);
    if (!saidFailing_) {
        return;
    }
    saidFailing_ = false;
    std::string line =
        "The database works again, after " + seconds(clock_() - failingSince_) + " of failures";
    if (unreported_ > 0) {
        line += " (" + std::to_string(unreported_) + " since the last line)";
    }
    unreported_ = 0;
    if (log_) {
        log_(line + ".");
    }
}

}  // namespace mv::server
