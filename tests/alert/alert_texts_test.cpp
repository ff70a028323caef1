// The alert's texts are bounded before the alert program gets them: cut at a
// UTF-8 character boundary, and a localized text far over what the system
// passes as one argument still reaches the screen, shortened.
#include "alert/alert_texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "alert/limit_alert.h"
#include "support/alert_test_support.h"
#include "support/property_list_writer.h"

using testing::HasSubstr;
using testing_support::PlistFormat;
using testing_support::writePropertyList;
using namespace alerttest;

namespace {

std::string repeated(const std::string& piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

struct CutCase {
    const char* name;
    std::string text;
    size_t limit;
    size_t kept;  // bytes of the text that stay
};

class BoundedTextTest : public testing::TestWithParam<CutCase> {};

TEST_P(BoundedTextTest, KeepsTheLongestWholeCharacterBeginning) {
    const CutCase& c = GetParam();
    EXPECT_EQ(boundedText(c.text, c.limit), c.text.substr(0, c.kept));
}

// "é" is 2 bytes, "€" 3, "🙂" 4.
INSTANTIATE_TEST_SUITE_P(
    Table, BoundedTextTest,
    testing::Values(
        CutCase{"ShorterThanTheLimit", "Daten", 8, 5}, CutCase{"ExactlyTheLimit", "Daten€", 8, 8},
        CutCase{"AsciiCutAtTheLimit", "Datenlimit", 4, 4}, CutCase{"CharacterEndsAtTheLimit", "ab€cd", 5, 5},
        CutCase{"TwoByteCharacterAcrossTheLimit", "abcé", 4, 3}, CutCase{"ThreeByteCharacterOneByteIn", "abc€", 4, 3},
        CutCase{"ThreeByteCharacterTwoBytesIn", "ab€", 4, 2}, CutCase{"FourByteCharacterOneByteIn", "abc🙂", 4, 3},
        CutCase{"FourByteCharacterTwoBytesIn", "ab🙂", 4, 2}, CutCase{"FourByteCharacterThreeBytesIn", "a🙂", 4, 1},
        CutCase{"FourByteCharacterFirst", "🙂", 3, 0}, CutCase{"NothingAllowed", "é", 0, 0},
        CutCase{"StrayContinuationBytesCutAtTheLimit", "a\x80\x80\x80\x80\x80", 4, 4},
        CutCase{"WholeCharacterThenStrayBytesCutAtTheLimit", "é\x80\x80\x80", 3, 3},
        CutCase{"InvalidLeadCutAtTheLimit", "ab\xff\x80\x80", 3, 3}),
    [](const testing::TestParamInfo<CutCase>& tested) { return std::string(tested.param.name); });

// The real alert thread and the real alert program, on a private session bus
// served by tests/support/notification_service.py.
class LongLocalizedTexts : public testing::Test {
protected:
    void SetUp() override {
        const std::string address =
            startPrivateBus(bus_, "session", folder_.file("bus"), folder_.file("bus.conf"), folder_.file("bus.log"));
        ASSERT_THAT(address, HasSubstr(folder_.file("bus"))) << "the session bus did not start";
        busAddress_.emplace("DBUS_SESSION_BUS_ADDRESS", address.c_str());
        ASSERT_EQ(startAndReadLine(service_, {"/usr/bin/python3", NOTIFICATION_SERVICE_PATH, folder_.file("record")}),
                  "ready");
    }

    void TearDown() override {
        // The alert ends with the bus.
        service_.stop(SIGTERM);
        bus_.stop(SIGTERM);
        if (alert_.joinable())
            alert_.join();
    }

    // The alert thread's entry on a thread of the test's, as if the daemon
    // had started and published it.
    void startAlertThread() {
        alert_ = std::thread([this] {
            handle_.store(pthread_self());
            limitAlertThread(&handle_);
        });
    }

    std::string awaitNotify() const {
        std::string line;
        eventually([&] {
            const std::vector<std::string> calls = recordedCalls(folder_.file("record"), "Notify");
            if (!calls.empty())
                line = calls.front();
            return !line.empty();
        });
        return line;
    }

    TemporaryFolder folder_;
    const Bundle bundle_{KESTROVE_ALERT_PATH};
    const ScopedVariable runtimeFolder_{"XDG_RUNTIME_DIR", nullptr};
    std::optional<ScopedVariable> busAddress_;
    ChildProcess bus_;
    ChildProcess service_;
    std::atomic<pthread_t> handle_{0};
    std::thread alert_;
};

TEST_F(LongLocalizedTexts, AreShownCutAtCharacterBoundaries) {
    // 200 KiB of message: more than the system passes as one argument.
    const std::string title = repeated("Ü", 200);
    const std::string message = repeated("€", 200 * 1024 / 3);
    const std::string button = repeated("OK ", 40);
    std::filesystem::create_directories(bundle_.file("en.lproj"));
    ASSERT_TRUE(writePropertyList(bundle_.file("en.lproj/Localizable.strings"),
                                  {{"TITLE", title}, {"ALERTMSG", message}, {"CLOSE", button}}, PlistFormat::binary));

    startAlertThread();
    const std::string call = awaitNotify();
    ASSERT_FALSE(call.empty()) << "the alert program showed nothing";
    EXPECT_THAT(call, HasSubstr("\"summary\": \"" + repeated("Ü", 128) + "\""));
    EXPECT_THAT(call, HasSubstr("\"body\": \"" + repeated("€", 1365) + "\""));
    EXPECT_THAT(call, HasSubstr("\"actions\": [\"close\", \"" + repeated("OK ", 21) + "O\"]"));
}

}  // namespace
