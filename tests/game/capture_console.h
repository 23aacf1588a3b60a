// A console that keeps what is written and the titles set, for tests that
// check the monitor's lines. Installed for the life of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/console.h"

namespace mv {

class CaptureConsole final : public Console {
public:
    CaptureConsole() { setConsole(this); }
    ~CaptureConsole() override { setConsole(nullptr); }

    void write(std::string_view text) override {
        std::lock_guard<std::mutex> hold(mutex_);
        text_.append(text);
    }
    void setTitle(std::string_view title) override {
        std::lock_guard<std::mutex> hold(mutex_);
        titles_.emplace_back(title);
    }
    bool readLine(std::string&, size_t, bool&) override { return false; }
    void waitForKey() override {}

    std::string text() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return text_;
    }
    std::string lastTitle() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return titles_.empty() ? std::string() : titles_.back();
    }
    void clear() {
        std::lock_guard<std::mutex> hold(mutex_);
        text_.clear();
    }
    // How often `needle` occurs in what was written.
    size_t count(const std::string& needle) const {
        std::lock_guard<std::mutex> hold(mutex_);
        size_t n = 0;
        for (size_t p = text_.find(needle); p != std::string::npos; p = text_.find(needle, p + 1)) {
            ++n;
        }
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
    std::vector<std::string> titles_;
};

}  // namespace mv
