// A temporary phone layout below a short folder in /tmp, with the platform's
// path mapping pointed at it, and fakes for the interface list and clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace testing_support {

// Creates /tmp/kvt.XXXXXX with the phone's folders below it and maps the
// phone's paths there; removes everything and restores the mapping when
// destroyed.
class TestRoot {
public:
    TestRoot();
    ~TestRoot();
    TestRoot(const TestRoot&) = delete;
    TestRoot& operator=(const TestRoot&) = delete;

    const std::string& path() const { return root_; }
    // Host path of one of the phone's absolute paths.
    std::string host(const std::string& phonePath) const { return root_ + phonePath; }
    // Host path of a file in the data folder.
    std::string dataFile(const std::string& name) const;

    std::vector<uint8_t> readFile(const std::string& hostPath) const;
    void writeFile(const std::string& hostPath, const std::vector<uint8_t>& bytes) const;
    bool exists(const std::string& hostPath) const;

private:
    std::string root_;
};

// One interface entry as a test describes it.
struct FakeInterface {
    std::string name;
    uint32_t received = 0;
    uint32_t sent = 0;
    bool hasAddress = true;
    bool linkLevel = true;
    bool hasStats = true;
    bool hasName = true;
    // The link's index (0: not known) and its 64-bit counters, where set.
    int32_t index = 0;
    bool hasStats64 = false;
    uint64_t received64 = 0;
    uint64_t sent64 = 0;
    uint64_t hardwareKey = 0;  // 0: no address known
};

// Installs an interface list, a clock, a boot time, a bundle folder and an
// alert in the platform layer for the life of the object; `failing` makes
// the list unobtainable. The alert records its texts and returns at once,
// or, while alerts are held, stays on screen until the test dismisses it.
// The destructor dismisses a held alert and waits for the alert thread to
// end before it removes the fakes.
class FakePlatform {
public:
    FakePlatform();
    ~FakePlatform();
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;

    std::vector<FakeInterface> interfaces;
    bool failing = false;
    // Link events queued for the next sample, which takes them all; with
    // `eventsHeard` false the sampler is told some may be missing.
    std::vector<platform::LinkEvent> linkEvents;
    bool eventsHeard = false;
    int32_t now = 1'700'000'000;
    // The boot time on the current wall clock and which boot it is; the
    // time since the boot is now - boot.
    int32_t boot = 1'699'990'000;
    uint32_t bootNumber = 1;
    std::string bundle;  // empty: the bundle cannot be found

    // The wall clock is set `seconds` later (earlier when negative) without
    // any time passing: Linux moves the boot time with it.
    void stepClock(int32_t seconds) {
        now += seconds;
        boot += seconds;
    }
    // A new boot at `newBoot` on the current clock.
    void reboot(int32_t newBoot);

    // Sets one watched interface's counters, adding it when missing.
    void setCounters(const std::string& name, uint32_t received, uint32_t sent);

    // Alerts from now on stay on screen until dismissAlert()...
    void holdAlerts();
    // ...or return at once again (the default).
    void releaseAlerts();
    // Dismisses the alert on screen (or the next one shown) and waits until
    // its thread has cleared alertThread; false when that did not happen.
    bool dismissAlert();
    // Waits until alertThread is 0; false when it stays set.
    static bool waitForNoAlertThread();
    // Waits until `count` alerts have been shown; false when they were not.
    bool waitForAlertsShown(size_t count);
    // The texts of every alert shown so far, in order.
    std::vector<platform::AlertTexts> alertsShown();

private:
    platform::AlertOutcome showAlert(const platform::AlertTexts& texts);

    std::mutex alertLock_;
    std::condition_variable alertChanged_;
    std::vector<platform::AlertTexts> shown_;
    bool hold_ = false;
    int dismissals_ = 0;  // dismissals not yet taken by a held alert
};

// Sets the process's time zone for the life of the object.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone);
    ~ScopedTimeZone();

private:
    std::string previous_;
    bool hadPrevious_;
};

// The boot identity of the fake boot `number`.
platform::BootId fakeBootId(uint32_t number);

// Seconds since the epoch of a local calendar time in the current zone.
int32_t localTime(int year, int month, int day, int hour = 12, int minute = 0, int second = 0);

// Seconds since the epoch of a UTC calendar time, whatever the current zone.
int32_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

}  // namespace testing_support
