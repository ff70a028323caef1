/*
 * Sets up test fixtures around the platform layer. TestRoot makes a private folder tree in /tmp
 * and points the platform's host path mapping at it. FakePlatform installs lambdas that answer the
 * platform's queries from its public fields, and that capture this. Its alert fake uses a mutex
 * and condition variable so a test can hold an alert open, dismiss it, or wait for a number of
 * alerts. ScopedTimeZone swaps TZ for the life of the object, and localTime and utc turn calendar
 * fields into epoch seconds.
 */
#include "support/test_root.h"
#include "common/data_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "alert/limit_alert.h"
#include "common/common.h"

namespace testing_support {

TestRoot::TestRoot() {
    // mkdtemp overwrites the six X's in this buffer in place, so root_ is copied from it
    // afterwards.
    char pattern[] = "/tmp/kvt.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const char* folder : {"/private/var/mobile/Documents", "/private/var/mobile/Library/Preferences",
                               "/Applications/Kestrove.app", "/tmp"})
        std::filesystem::create_directories(root_ + folder);
    platform::setHostRoot(root_);
    resetBootTimeCache();
}

TestRoot::~TestRoot() {
    // The mapping is cleared before the tree is removed. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    platform::setHostRoot("");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::string TestRoot::dataFile(const std::string& name) const {
    return host(std::string(DATA_FOLDER) + "/" + name);
}

std::vector<uint8_t> TestRoot::readFile(const std::string& hostPath) const {
    std::ifstream in(hostPath, std::ios::binary);
    // A file that cannot be opened gives an empty vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void TestRoot::writeFile(const std::string& hostPath, const std::vector<uint8_t>& bytes) const {
    // Missing parent folders are created first.
    std::filesystem::create_directories(std::filesystem::path(hostPath).parent_path());
    std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool TestRoot::exists(const std::string& hostPath) const {
    struct stat status;
    // lstat does not follow links, so a dangling symbolic link still counts as existing.
    return lstat(hostPath.c_str(), &status) == 0;
}

FakePlatform::FakePlatform() {
    platform::Overrides overrides;
    overrides.interfaces = [this](platform::InterfaceVisitor visit, void* context) {
        // With failing set, no entry is visited and -1 is returned.
        if (failing)
            return -1;
        for (const FakeInterface& fake : interfaces) {
            platform::InterfaceEntry entry;
            // A null name models an entry that has no name.
            entry.name = fake.hasName ? fake.name.c_str() : nullptr;
            entry.hasAddress = fake.hasAddress;
            entry.linkLevel = fake.linkLevel;
            entry.hasStats = fake.hasStats;
            entry.receivedBytes = fake.received;
            entry.sentBytes = fake.sent;
            entry.index = fake.index;
            entry.hasStats64 = fake.hasStats64;
            entry.receivedBytes64 = fake.received64;
            entry.sentBytes64 = fake.sent64;
            entry.hardwareKey = fake.hardwareKey;
            visit(entry, context);
        }
        return 0;
    };
    overrides.linkEvents = [this](platform::LinkEventVisitor visit, void* context) {
        for (const platform::LinkEvent& event : linkEvents)
            visit(event, context);
        // Each queued event is delivered once. The result depends only on eventsHeard, so -1 can
        // come back after events were delivered.
        linkEvents.clear();
        return eventsHeard ? 0 : -1;
    };
    overrides.clock = [this] { return now; };
    overrides.bootTime = [this] { return boot; };
    overrides.bootId = [this] { return fakeBootId(bootNumber); };
    // Widened to 64 bits so the subtraction cannot overflow. With the defaults, 1,700,000,000 -
    // 1,699,990,000 gives 10,000 seconds.
    overrides.secondsSinceBoot = [this] { return static_cast<double>(int64_t{now} - boot); };
    overrides.bundleFolder = [this] { return bundle; };
    overrides.alert = [this](const platform::AlertTexts& texts) { return showAlert(texts); };
    platform::setOverrides(std::move(overrides));
    resetBootTimeCache();
}

FakePlatform::~FakePlatform() {
    // Releasing first lets a blocked showAlert return. The overrides are removed only once no
    // alert thread is left to call this object's lambdas.
    releaseAlerts();
    waitForNoAlertThread();
    platform::setOverrides({});
    resetBootTimeCache();
}

void FakePlatform::reboot(int32_t newBoot) {
    boot = newBoot;
    ++bootNumber;
    resetBootTimeCache();
}

platform::BootId fakeBootId(uint32_t number) {
    platform::BootId id{};
    id[0] = 0x5a;  // never all zero
    // number is stored little-endian in bytes 1 to 4. For example, 258 gives id[1]=2 and id[2]=1,
    // and the rest stay 0.
    for (size_t byte = 0; byte < sizeof number; ++byte)
        id[1 + byte] = static_cast<uint8_t>(number >> (8 * byte));
    return id;
}

platform::AlertOutcome FakePlatform::showAlert(const platform::AlertTexts& texts) {
    std::unique_lock<std::mutex> lock(alertLock_);
    shown_.push_back(texts);
    // Wakes waitForAlertsShown.
    alertChanged_.notify_all();
    // A dismissal stored while nothing was held is also consumed by the next alert, so the counter
    // never runs ahead of alerts shown. The outcome is always dismissed.
    alertChanged_.wait(lock, [this] { return !hold_ || dismissals_ > 0; });
    if (dismissals_ > 0)
        --dismissals_;
    return platform::AlertOutcome::dismissed;
}

void FakePlatform::holdAlerts() {
    const std::lock_guard<std::mutex> hold(alertLock_);
    hold_ = true;
}

void FakePlatform::releaseAlerts() {
    {
        const std::lock_guard<std::mutex> hold(alertLock_);
        hold_ = false;
    }
    alertChanged_.notify_all();
}

bool FakePlatform::dismissAlert() {
    {
        const std::lock_guard<std::mutex> hold(alertLock_);
        ++dismissals_;
    }
    alertChanged_.notify_all();
    // Polls every 200 microseconds for up to 20 seconds.
    return waitForNoAlertThread();
}

bool FakePlatform::waitForNoAlertThread() {
    // Generous: the alert thread only has to be scheduled.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (alertThread.load() != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

bool FakePlatform::waitForAlertsShown(size_t count) {
    std::unique_lock<std::mutex> lock(alertLock_);
    return alertChanged_.wait_for(lock, std::chrono::seconds(20), [this, count] { return shown_.size() >= count; });
}

std::vector<platform::AlertTexts> FakePlatform::alertsShown() {
    const std::lock_guard<std::mutex> hold(alertLock_);
    return shown_;
}

void FakePlatform::setCounters(const std::string& name, uint32_t received, uint32_t sent) {
    // Only the first interface with that name is updated. Otherwise a new entry with default flags
    // is appended.
    for (FakeInterface& fake : interfaces) {
        if (fake.name == name) {
            fake.received = received;
            fake.sent = sent;
            return;
        }
    }
    FakeInterface fake;
    fake.name = name;
    fake.received = received;
    fake.sent = sent;
    interfaces.push_back(fake);
}

ScopedTimeZone::ScopedTimeZone(const char* zone) {
    const char* current = std::getenv("TZ");
    // The value is copied into a string before setenv replaces it.
    hadPrevious_ = current != nullptr;
    if (hadPrevious_)
        previous_ = current;
    setenv("TZ", zone, 1);
    // tzset makes mktime see the new zone.
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (hadPrevious_)
        setenv("TZ", previous_.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

namespace {

std::tm calendarFields(int year, int month, int day, int hour, int minute, int second) {
    std::tm fields{};
    // For example, 2024-03 becomes tm_year 124 and tm_mon 2.
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return fields;
}

}  // namespace

int32_t localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm fields = calendarFields(year, month, day, hour, minute, second);
    // -1 lets mktime decide whether daylight saving applies at that date.
    fields.tm_isdst = -1;
    return static_cast<int32_t>(std::mktime(&fields));
}

int32_t utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm fields = calendarFields(year, month, day, hour, minute, second);
    // timegm ignores TZ, so utc(1970, 1, 2) is 86400 in any zone.
    return static_cast<int32_t>(timegm(&fields));
}

}  // namespace testing_support
