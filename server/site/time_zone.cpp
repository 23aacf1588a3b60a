/*
 * Turns the system's TZif files into TimeZone objects and uses them to convert between epoch
 * milliseconds and local dates. zoneByName() checks a name against zoneNames(), reads the file and
 * has parse() build the zone, which then stays in a map and does not follow later changes of its
 * file. parse() checks the data, so that typeAt() can search and index without checks;
 * formatTimeIn() and the two day functions rest on typeAt().
 */
#include "server/site/time_zone.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "common/thread_annotations.h"

namespace mv::server {
namespace {

// A TZif file of a real zone is a few KiB; anything far larger is not one.
constexpr size_t kMaxZoneFileBytes = 256 * 1024;

std::string zoneDirectory() {
    const char* dir = std::getenv("TZDIR");
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/usr/share/zoneinfo");
}

bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return out.size() <= kMaxZoneFileBytes;
}

// Reads big-endian integers from a bounded buffer; any read past the end
// marks the whole reading failed.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool ok() const { return ok_; }
    size_t at() const { return at_; }
    int64_t integer(size_t width) {
        // at_ never passes the end, so the subtraction cannot wrap around. After one failure each
        // later read gives 0, which lets parse() check ok() once after a run of reads.
        if (!ok_ || bytes_.size() - at_ < width) {
            ok_ = false;
            return 0;
        }
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i) {
            value = (value << 8) | static_cast<unsigned char>(bytes_[at_ + i]);
        }
        at_ += width;
        // Four bytes FFFFFFFF become -1 this way. Eight bytes fill the value already, and shifting
        // by 64 bits would be undefined.
        if (width < 8 && (value & (uint64_t{1} << (width * 8 - 1))) != 0) {
            value |= ~uint64_t{0} << (width * 8);  // sign-extend
        }
        return static_cast<int64_t>(value);
    }
    std::string_view bytes(size_t count) {
        if (!ok_ || bytes_.size() - at_ < count) {
            ok_ = false;
            return {};
        }
        const std::string_view out = bytes_.substr(at_, count);
        at_ += count;
        return out;
    }
    void skip(size_t count) { bytes(count); }

private:
    std::string_view bytes_;
    size_t at_ = 0;
    bool ok_ = true;
};

struct Counts {
    int64_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

bool readHeader(Reader& r, char& version, Counts& n) {
    if (r.bytes(4) != "TZif") {
        return false;
    }
    const std::string_view v = r.bytes(1);
    version = v.empty() ? '\0' : v[0];
    // The header is 44 bytes: the magic, the version, 15 reserved bytes and six counts in this
    // order.
    r.skip(15);
    n.isut = r.integer(4);
    n.isstd = r.integer(4);
    n.leap = r.integer(4);
    n.time = r.integer(4);
    n.type = r.integer(4);
    n.chars = r.integer(4);
    // The bounds keep the sizes computed from the counts small and the loops in parse() short. A
    // zone needs at least one type, and the one-byte index of a transition can tell at most 256
    // apart.
    const auto sane = [](int64_t count) { return count >= 0 && count <= 100000; };
    return r.ok() && sane(n.isut) && sane(n.isstd) && sane(n.leap) && sane(n.time) && n.type >= 1 &&
           n.type <= 256 && sane(n.chars);
}

}  // namespace

std::shared_ptr<const TimeZone> TimeZone::parse(std::string name, std::string_view tzif) {
    Reader r(tzif);
    char version = 0;
    Counts n;
    if (!readHeader(r, version, n)) {
        return nullptr;
    }
    size_t timeWidth = 4;
    if (version >= '2') {
        // Version 2 and later repeat the data with 64-bit times after the
        // 32-bit block, which only old readers use.
        r.skip(
            static_cast<size_t>(n.time * 5 + n.type * 6 + n.chars + n.leap * 8 + n.isstd + n.isut));
        if (!readHeader(r, version, n)) {
            return nullptr;
        }
        timeWidth = 8;
    }
    auto zone = std::make_shared<TimeZone>();
    zone->name_ = std::move(name);
    for (int64_t i = 0; i < n.time; ++i) {
        zone->transitions_.push_back(r.integer(timeWidth));
    }
    for (int64_t i = 0; i < n.time; ++i) {
        zone->typeIndex_.push_back(static_cast<uint8_t>(r.integer(1)));
    }
    struct Raw {
        int32_t offset;
        size_t abbreviationAt;
    };
    std::vector<Raw> raw;
    for (int64_t i = 0; i < n.type; ++i) {
        const auto offset = static_cast<int32_t>(r.integer(4));
        r.skip(1);  // is-DST: the offset already says what a moderator needs
        raw.push_back({offset, static_cast<uint8_t>(r.integer(1))});  // an unsigned byte
    }
    const std::string_view chars = r.bytes(static_cast<size_t>(n.chars));
    if (!r.ok()) {
        return nullptr;
    }
    for (const Raw& type : raw) {
        if (type.abbreviationAt >= chars.size()) {
            return nullptr;
        }
        const std::string_view rest = chars.substr(type.abbreviationAt);
        // The characters are names that each end in a zero byte: with "LMT", "CET" and "CEST" in a
        // row, the name at 4 is "CET" and the one at 8 is "CEST".
        zone->types_.push_back({type.offset, std::string(rest.substr(0, rest.find('\0')))});
    }
    // typeAt() depends on both conditions: its binary search needs ascending times, and it uses
    // the index unchecked.
    for (size_t i = 0; i < zone->transitions_.size(); ++i) {
        if (zone->typeIndex_[i] >= zone->types_.size() ||
            (i > 0 && zone->transitions_[i] <= zone->transitions_[i - 1])) {
            return nullptr;
        }
    }
    return zone;
}

std::shared_ptr<const TimeZone> TimeZone::utc() {
    static const std::shared_ptr<const TimeZone> zone = [] {
        auto utc = std::make_shared<TimeZone>();
        utc->name_ = kUtcZone;
        utc->types_.push_back({0, "UTC"});
        return utc;
    }();
    return zone;
}

const TimeZone::Type& TimeZone::typeAt(int64_t millis) const {
    // Floor division, so that a time just before the epoch is in the
    // second before it.
    const int64_t seconds = millis / 1000 - (millis % 1000 < 0 ? 1 : 0);
    // A time exactly on a transition already has the new type. With transitions at 100 and 200,
    // second 150 finds 200 and takes typeIndex_[0]; second 200 finds the end and takes
    // typeIndex_[1]. Before the first transition the file's first type applies.
    const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), seconds);
    if (after == transitions_.begin()) {
        return types_.front();
    }
    return types_[typeIndex_[static_cast<size_t>(after - transitions_.begin() - 1)]];
}

const std::vector<std::string>& zoneNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> found;
        std::string table;
        if (readFile(zoneDirectory() + "/zone1970.tab", table)) {
            std::istringstream lines(table);
            std::string line;
            while (std::getline(lines, line)) {
                if (line.empty() || line[0] == '#') {
                    continue;
                }
                // country codes, coordinates, name, comment: tab-separated
                std::istringstream fields(line);
                std::string codes, place, name;
                // The name becomes part of a path, so one with ".." or a leading slash is dropped.
                if (std::getline(fields, codes, '\t') && std::getline(fields, place, '\t') &&
                    std::getline(fields, name, '\t') && !name.empty() &&
                    name.find("..") == std::string::npos && name[0] != '/') {
                    found.push_back(name);
                }
            }
        }
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        // UTC moves to the front, outside the sorted rest, which is why zoneByName() searches from
        // the second name on. When the table does not read, UTC is the only name.
        std::erase(found, std::string(kUtcZone));
        found.insert(found.begin(), kUtcZone);
        return found;
    }();
    return names;
}

std::shared_ptr<const TimeZone> zoneByName(std::string_view name) {
    if (name == kUtcZone) {
        return TimeZone::utc();
    }
    const auto& names = zoneNames();
    if (!std::binary_search(names.begin() + 1, names.end(), name)) {
        return nullptr;
    }
    static Mutex mutex;
    static std::map<std::string, std::shared_ptr<const TimeZone>, std::less<>> loaded GUARDED_BY(
        mutex);
    // Held while the file is read too, so that two callers asking for a new zone at once do not
    // both load it.
    const MutexLock lock(mutex);
    if (const auto found = loaded.find(name); found != loaded.end()) {
        return found->second;
    }
    std::string bytes;
    std::shared_ptr<const TimeZone> zone;
    if (readFile(zoneDirectory() + "/" + std::string(name), bytes)) {
        zone = TimeZone::parse(std::string(name), bytes);
    }
    // A zone that does not read is remembered as missing too: the list is
    // bounded, and so is this map.
    loaded.emplace(std::string(name), zone);
    return zone;
}

std::string formatTimeIn(int64_t millis, const TimeZone& zone) {
    const TimeZone::Type& type = zone.typeAt(millis);
    const int64_t floorSeconds = millis / 1000 - (millis % 1000 < 0 ? 1 : 0);
    // Shifting the time by the offset lets gmtime_r give local fields whatever zone the process
    // runs in: 0 ms in a zone 3600 seconds east reads 01:00.
    const std::time_t seconds = static_cast<std::time_t>(floorSeconds + type.offsetSeconds);
    std::tm local{};
    if (gmtime_r(&seconds, &local) == nullptr) {
        return "?";
    }
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return std::string(text, length) + " " + type.abbreviation;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March, so that the leap day ends a year. 1970-01-01 becomes day 306
    // of year 1969: era 4, year 369 of it, day 135080 of the era, and 4 * 146097 + 135080 - 719468
    // = 0.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yearOfEra = y - era * 400;
    const int64_t dayOfYear = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

std::optional<int64_t> digits(std::string_view text) {
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::optional<int64_t> dayStartIn(std::string_view date, const TimeZone& zone) {
    if (date.size() != 10 || date[4] != '-' || date[7] != '-') {
        return std::nullopt;
    }
    const auto year = digits(date.substr(0, 4));
    const auto month = digits(date.substr(5, 2));
    const auto day = digits(date.substr(8, 2));
    if (!year || !month || !day || *year < 1900 || *month < 1 || *month > 12 || *day < 1) {
        return std::nullopt;
    }
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*day > kDays[*month - 1] + (*month == 2 && leap ? 1 : 0)) {
        return std::nullopt;
    }
    const int64_t local = daysFromCivil(*year, *month, *day) * 86400000;
    // The offset at the local time read as UTC is right but near a change
    // of offset; the offset at that first answer settles it.
    const int64_t guess = local - int64_t{zone.typeAt(local).offsetSeconds} * 1000;
    // With an offset of +3600 s until second 84600 and +7200 s after it, 1970-01-02 has local =
    // 86400000: the first lookup gives +7200 and a guess of 79200000, where +3600 holds, so the
    // day begins at 82800000.
    return local - int64_t{zone.typeAt(guess).offsetSeconds} * 1000;
}

// In UTC, 1970-01-01 starts at 0; 36 hours later the text begins "1970-01-02", which gives
// 86400000. For 9999-12-31 the cut text is "10000-01-0", which dayStartIn() refuses, so the result
// is empty.
std::optional<int64_t> dayAfterIn(std::string_view date, const TimeZone& zone) {
    const auto start = dayStartIn(date, zone);
    if (!start) {
        return std::nullopt;
    }
    // Noon of the next day is in the next day whatever the zone's offset
    // did overnight.
    return dayStartIn(formatTimeIn(*start + 36 * 3600 * 1000, zone).substr(0, 10), zone);
}

}  // namespace mv::server
