// Property lists loaded through the platform layer, and the conversions of
// their values that the settings and the reset request rely on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

// Bounds the 32-bit conversions saturate at; the settings check expects the 2^40 stored under
// "big" to come out of intValue as the upper one.
constexpr int32_t INT32_MAX_VALUE = std::numeric_limits<int32_t>::max();
constexpr int32_t INT32_MIN_VALUE = std::numeric_limits<int32_t>::min();

// Each key drives one conversion path that expectSettingsDictionary checks: a small integer, one
// beyond 32 bits (1099511627776 is 2^40), a string with a leading number, a boolean, a real and a
// negative integer.
const char XML_SETTINGS[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>GPRSBillDate</key>
	<integer>12</integer>
	<key>big</key>
	<integer>1099511627776</integer>
	<key>gprs</key>
	<string>1.5G</string>
	<key>on</key>
	<true/>
	<key>ratio</key>
	<real>2.75</real>
	<key>timestamp</key>
	<integer>-5</integer>
</dict>
</plist>
)";

// The same dictionary in the binary format, as Python's plistlib writes it.
const unsigned char BINARY_SETTINGS[] = {
    0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd6, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
    0x0a, 0x0b, 0x0c, 0x5c, 0x47, 0x50, 0x52, 0x53, 0x42, 0x69, 0x6c, 0x6c, 0x44, 0x61, 0x74, 0x65, 0x54, 0x67,
    0x70, 0x72, 0x73, 0x59, 0x74, 0x69, 0x6d, 0x65, 0x73, 0x74, 0x61, 0x6d, 0x70, 0x53, 0x62, 0x69, 0x67, 0x55,
    0x72, 0x61, 0x74, 0x69, 0x6f, 0x52, 0x6f, 0x6e, 0x10, 0x0c, 0x54, 0x31, 0x2e, 0x35, 0x47, 0x13, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xfb, 0x13, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x23, 0x40, 0x06,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x08, 0x15, 0x22, 0x27, 0x31, 0x35, 0x3b, 0x3e, 0x40, 0x45, 0x4e,
    0x57, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0d,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x61,
};

// The raw string literal ends with a NUL that sizeof counts; subtracting one keeps that NUL out of
// the parsed bytes.
std::string_view xmlSettings() {
    return {XML_SETTINGS, sizeof XML_SETTINGS - 1};
}

// Unlike the text above, the byte array has no terminator and holds zero bytes of its own, so its
// full sizeof is the length and only a view with an explicit size can carry it.
std::string_view binarySettings() {
    return {reinterpret_cast<const char*>(BINARY_SETTINGS), sizeof BINARY_SETTINGS};
}

// A dictionary holding one value under the key "v", in the XML format.
std::string xmlWithValue(std::string_view valueXml) {
    // No DOCTYPE line is written, so every conversion case also relies on the parser taking a list
    // without one.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n<key>v</key>" +
           std::string(valueXml) + "\n</dict>\n</plist>\n";
}

// Parses from memory with an explicit size, so the NUL bytes that binary lists carry reach the
// parser; no file or descriptor is involved.
platform::PropertyList parse(std::string_view bytes) {
    return platform::parsePropertyList(bytes.data(), bytes.size());
}

// Emits the low `width` bytes of the number, most significant first, and drops any higher ones;
// bigEndian(0x0102, 4) yields 00 00 01 02.
std::string bigEndian(uint64_t number, int width) {
    std::string bytes;
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
        bytes += static_cast<char>((number >> shift) & 0xFF);
    return bytes;
}

// A reference to object `index` of a list built by binaryList.
std::string ref(uint64_t index) {
    // Four bytes, matching the reference width that binaryList writes into its trailer.
    return bigEndian(index, 4);
}

// A binary list of these objects, whose references are 4 bytes wide; the
// first object is the root.
std::string binaryList(const std::vector<std::string>& objects) {
    // The eight-byte "bplist00" magic comes first, so the first object's recorded offset is 8.
    std::string bytes = "bplist00";
    std::string table;
    for (const std::string& object : objects) {
        // Each offset is taken before its object is appended, so entry i of the table points at
        // the start of object i.
        table += bigEndian(bytes.size(), 4);
        bytes += object;
    }
    // The offset table follows the last object directly, and the trailer must name this position.
    const uint64_t tableOffset = bytes.size();
    // The 32-byte trailer of the binary format: six unused bytes, offset-table entry width 4 and
    // reference width 4, then the object count, the root's index 0 and the table's position, each
    // as 8 big-endian bytes.
    return bytes + table + std::string(6, '\0') + "\x04\x04" + bigEndian(objects.size(), 8) + bigEndian(0, 8) +
           bigEndian(tableOffset, 8);
}

// A dictionary whose value "v" is object 2; objects from 2 on follow.
std::vector<std::string> dictionaryWithValue() {
    // Object 0 is a dictionary of one entry (marker 0xD1) whose key is object 1 and whose value is
    // object 2; object 1 is the one-character ASCII string "v" (0x51).
    return {"\xD1" + ref(1) + ref(2), "\x51v"};
}

// "v" holds arrays nested `depth` deep, the innermost one empty.
std::string nestedArrays(int depth) {
    std::vector<std::string> objects = dictionaryWithValue();
    // An array pushed now lands at index objects.size() and refers to objects.size() + 1, the
    // object pushed next; depth 3 gives one-element arrays at objects 2 and 3 and the empty array
    // at 4.
    for (int level = 1; level < depth; ++level)
        objects.push_back("\xA1" + ref(objects.size() + 1));
    // The empty array (0xA0) ends the chain, so no reference points past the last object.
    objects.push_back("\xA0");
    return binaryList(objects);
}

// "v" holds an array of two references to one array, which holds two
// references to the next, `levels` times: 2^levels values once expanded.
std::string sharedArrays(int levels) {
    std::vector<std::string> objects = dictionaryWithValue();
    // Both references of each two-element array (0xA2) point at the next object, so every level
    // doubles the copies an expanding reader makes; sharedArrays(4) puts arrays at objects 2, 3
    // and 4 and reaches the integer at object 5 eight times.
    for (int level = 1; level < levels; ++level)
        objects.push_back("\xA2" + ref(objects.size() + 1) + ref(objects.size() + 1));
    // A one-byte integer (marker 0x10) holding 7 closes the chain.
    objects.push_back("\x10\x07");
    return binaryList(objects);
}

// Each test gets its own temporary folder plus a descriptor on it for the folder-relative loads;
// both go away with the fixture.
class PropertyListTest : public ::testing::Test {
protected:
    PropertyListTest() {
        // mkdtemp rewrites the X's in place; if it fails, folder_ stays empty, the open below
        // fails and folderFd_ keeps -1.
        char pattern[] = "/tmp/kvp.XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            folder_ = pattern;
        // O_DIRECTORY makes sure the descriptor names a directory, the base loadPropertyListAt
        // resolves names against; a forked child, as in the FIFO test, keeps it open.
        folderFd_ = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    // The descriptor is closed before the folder is removed, and remove_all takes an error_code so
    // a failed cleanup never throws out of the destructor.
    ~PropertyListTest() override {
        if (folderFd_ >= 0)
            close(folderFd_);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Names resolve inside the fixture's folder, the same place folderFd_ refers to, so both
    // loaders see one file.
    std::string path(const char* name) const { return folder_ + "/" + name; }

    // A failed ASSERT here returns only from this helper, and the calling test goes on to its own
    // checks; O_TRUNC lets a name be written again.
    void write(const char* name, std::string_view bytes) const {
        const int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << name;
        close(fd);
    }

    std::string folder_;
    int folderFd_ = -1;
};

// intValue truncates and saturates while integerNumber keeps all 64 bits: "big" gives INT32_MAX
// through the first and 2^40 through the second, "ratio" 2.75 gives 2 and "on" gives 1.
void expectSettingsDictionary(const platform::PropertyList& list, const std::string& label) {
    // The list converts to false when nothing loaded; asserting first keeps the value checks off
    // an empty list, returning from this helper only.
    ASSERT_TRUE(list) << label;
    EXPECT_EQ(platform::intValue(list.value("GPRSBillDate")), 12) << label;
    EXPECT_EQ(platform::integerValue(list.value("timestamp")), -5) << label;
    EXPECT_EQ(platform::intValue(list.value("big")), INT32_MAX_VALUE) << label;
    EXPECT_EQ(platform::intValue(list.value("ratio")), 2) << label;
    EXPECT_EQ(platform::intValue(list.value("on")), 1) << label;
    std::string text;
    EXPECT_TRUE(platform::asciiText(list.value("gprs"), text)) << label;
    EXPECT_EQ(text, "1.5G") << label;
    int64_t number = 0;
    EXPECT_TRUE(platform::integerNumber(list.value("big"), number)) << label;
    EXPECT_EQ(number, int64_t{1} << 40) << label;
    // A key that is not in the dictionary gives a null value rather than a default.
    EXPECT_EQ(list.value("WIFIMonDataUsage"), nullptr) << label;
}

TEST_F(PropertyListTest, LoadsADictionaryInEitherFormatByPathAndInAFolder) {
    const std::pair<const char*, std::string_view> files[] = {
        {"xml.plist", xmlSettings()},
        {"binary.plist", binarySettings()},
    };
    // Each format goes through both loaders, the path one and the folder-relative one, with a
    // label naming which one failed.
    for (const auto& [name, bytes] : files) {
        write(name, bytes);
        expectSettingsDictionary(platform::loadPropertyList(path(name)), std::string("path ") + name);
        expectSettingsDictionary(platform::loadPropertyListAt(folderFd_, name), std::string("folder ") + name);
    }
}

TEST_F(PropertyListTest, YieldsNothingWithoutADictionaryAtTheRoot) {
    // Every entry is not a list at all, broken, or a list whose root is not a dictionary; the
    // truncated one keeps only the first 100 bytes of the binary settings, and the binary one with
    // an integer root needs its explicit length 43 because the literal holds NUL bytes that would
    // end it early.
    const std::pair<const char*, std::string> files[] = {
        {"empty.plist", ""},
        {"garbage.plist", "this is no property list"},
        {"unclosed.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>gprs</key><string>1G"},
        {"truncated.plist", std::string(binarySettings().substr(0, 100))},
        {"array.plist", "<plist version=\"1.0\"><array><string>1G</string></array></plist>"},
        {"string.plist", "<plist version=\"1.0\"><string>1G</string></plist>"},
        {"integer.plist", std::string("bplist00\x10\x05\x08\0\0\0\0\0\0\x01\x01\0\0\0\0\0\0\0\x01"
                                      "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x0a",
                                      43)},
    };
    for (const auto& [name, bytes] : files) {
        write(name, bytes);
        EXPECT_FALSE(platform::loadPropertyList(path(name))) << name;
        EXPECT_FALSE(platform::loadPropertyListAt(folderFd_, name)) << name;
    }
    // A missing file and a null name both yield an empty list rather than anything harsher.
    EXPECT_FALSE(platform::loadPropertyList(path("missing.plist")));
    EXPECT_FALSE(platform::loadPropertyListAt(folderFd_, "missing.plist"));
    EXPECT_FALSE(platform::loadPropertyListAt(folderFd_, nullptr));
}

// A directory and a character device both exist and can be opened for reading, so the loaders have
// to refuse them by file type; /dev/zero never reaches an end of data.
TEST_F(PropertyListTest, YieldsNothingForWhatIsNotARegularFile) {
    ASSERT_EQ(mkdir(path("folder.plist").c_str(), 0755), 0);
    EXPECT_FALSE(platform::loadPropertyList(path("folder.plist")));
    EXPECT_FALSE(platform::loadPropertyListAt(folderFd_, "folder.plist"));
    EXPECT_FALSE(platform::loadPropertyList("/dev/zero"));
}

// The library expands a binary list by recursion, copying every container
// into each place that refers to it.
TEST(BinaryPropertyListTest, ADeepOrSelfMultiplyingListYieldsNothing) {
    // A hundred nested arrays stay within the recursion the library copes with; the value is an
    // array, which the conversions class as other.
    const platform::PropertyList shallow = parse(nestedArrays(100));
    ASSERT_TRUE(shallow);
    EXPECT_EQ(platform::kindOf(shallow.value("v")), platform::PropertyKind::other);
    // Four levels expand to only a few copies and still load.
    EXPECT_TRUE(parse(sharedArrays(4)));

    // The depth, not the size, must be what fails: the assertion below keeps this list within the
    // size limit so a refusal cannot come from the size check.
    const std::string deep = nestedArrays(100000);
    ASSERT_LE(deep.size(), platform::MAX_PROPERTY_LIST_SIZE);
    EXPECT_FALSE(parse(deep));
    // Forty levels make a short file but 2^39 copies of the integer once expanded.
    EXPECT_FALSE(parse(sharedArrays(40)));
}

// Writers share equal strings and numbers between the places that hold them.
TEST(BinaryPropertyListTest, SharedValuesLoad) {
    // Two keys, objects 1 and 2, share the value object 3; the marker 0x52 is split from "1G"
    // because a hex escape would otherwise swallow the hex digit 1.
    const platform::PropertyList list =
        parse(binaryList({"\xD2" + ref(1) + ref(2) + ref(3) + ref(3), "\x54gprs", "\x54wifi",
                          "\x52"
                          "1G"}));
    ASSERT_TRUE(list);
    std::string gprs;
    std::string wifi;
    EXPECT_TRUE(platform::asciiText(list.value("gprs"), gprs));
    EXPECT_TRUE(platform::asciiText(list.value("wifi"), wifi));
    EXPECT_EQ(gprs, "1G");
    EXPECT_EQ(wifi, "1G");
}

// One damaged string: its UTF-16 bytes, whether asciiText should give text, and the text expected,
// where "untouched" means the preset survives.
struct InnerNulCase {
    std::string utf16;  // big-endian
    bool isText;
    const char* text;
};

// A damaged binary list can hold a UTF-16 string with a NUL inside; its text
// ends there, as a C string would.
TEST(BinaryPropertyListTest, AStringEndsAtANulInside) {
    // Both strings hold the units '4', '2' and a NUL; the first goes on with '7' and 'M', the
    // second with a unit above 0x7F. The literals are split so that no octal escape takes in the
    // digit after it.
    const InnerNulCase cases[] = {
        {std::string("\0"
                     "4\0"
                     "2\0\0\0"
                     "7\0M",
                     10),
         true, "42"},
        {std::string("\0"
                     "4\0"
                     "2\0\0\0\xE9",
                     8),
         false, "untouched"},
    };
    for (const InnerNulCase& c : cases) {
        std::vector<std::string> objects = dictionaryWithValue();
        // The string marker 0x6 carries the length in UTF-16 units, bytes halved, in its low half:
        // 10 bytes give 0x65 and 8 give 0x64.
        objects.push_back(static_cast<char>(0x60 + c.utf16.size() / 2) + c.utf16);
        const platform::PropertyList list = parse(binaryList(objects));
        ASSERT_TRUE(list) << c.text;
        // Both cases read 42, as the number ends at the NUL in either.
        EXPECT_EQ(platform::intValue(list.value("v")), 42) << c.text;
        std::string text = "untouched";
        // The second string is refused as text although its unit above 0x7F comes after the NUL,
        // so the ASCII check reaches past the point where the text ends.
        EXPECT_EQ(platform::asciiText(list.value("v"), text), c.isText) << c.text;
        EXPECT_EQ(text, c.text);
    }
}

TEST_F(PropertyListTest, TakesAFileOfUpToOneMebibyte) {
    const std::string head = "<plist version=\"1.0\"><dict><key>gprs</key><string>1G</string>";
    const std::string tail = "</dict></plist>";
    // Newlines between the elements pad the file to exactly MAX_PROPERTY_LIST_SIZE; the
    // subtraction assumes head and tail fit within it.
    std::string largest = head + std::string(platform::MAX_PROPERTY_LIST_SIZE - head.size() - tail.size(), '\n') + tail;
    ASSERT_EQ(largest.size(), platform::MAX_PROPERTY_LIST_SIZE);
    write("largest.plist", largest);
    EXPECT_TRUE(platform::loadPropertyList(path("largest.plist")));
    EXPECT_TRUE(platform::loadPropertyListAt(folderFd_, "largest.plist"));
    // The in-memory parse keeps to the same limit as both loaders.
    EXPECT_TRUE(parse(largest));

    // One more newline after head gives the same content one byte over the limit, so only the size
    // can cause the refusal.
    const std::string tooLarge = head + '\n' + largest.substr(head.size());
    write("too-large.plist", tooLarge);
    EXPECT_FALSE(platform::loadPropertyList(path("too-large.plist")));
    EXPECT_FALSE(platform::loadPropertyListAt(folderFd_, "too-large.plist"));
    EXPECT_FALSE(parse(tooLarge));
}

TEST_F(PropertyListTest, AFolderLoadRefusesALinkAtTheName) {
    write("real.plist", xmlSettings());
    // The relative target resolves inside the fixture's folder, so the link points at a file that
    // loads under its own name.
    ASSERT_EQ(symlink("real.plist", path("link.plist").c_str()), 0);
    EXPECT_TRUE(platform::loadPropertyListAt(folderFd_, "real.plist"));
    // loadPropertyListAt refuses a symbolic link at the name itself even when its target is a good
    // list.
    EXPECT_FALSE(platform::loadPropertyListAt(folderFd_, "link.plist"));
}

// Loading from a FIFO without a writer would wait for one in an ordinary
// open: the loads run in a child that must end well within the deadline.
TEST_F(PropertyListTest, AFifoYieldsNothingWithoutBlocking) {
    ASSERT_EQ(mkfifo(path("fifo.plist").c_str(), 0644), 0);
    // The loads run in a child so that a blocking open can be ended by killing it instead of
    // hanging the whole test run.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Both loaders must yield nothing; the child reports through its exit status only.
        const bool none =
            !platform::loadPropertyList(path("fifo.plist")) && !platform::loadPropertyListAt(folderFd_, "fifo.plist");
        // _exit skips atexit handlers and static destructors in the child, which shares the
        // framework's state with the parent.
        _exit(none ? 0 : 1);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    pid_t ended = 0;
    // waitpid with WNOHANG returns 0 while the child runs, so this polls every 10 ms until it ends
    // or 30 seconds pass.
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A child still running at the deadline is killed and reaped before the failure, so no process
    // is left behind.
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "loading from a FIFO blocked";
    }
    // The exit status only means something if the child exited normally; one ended by a signal has
    // none.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// One value under "v", its expected kind, and the one result both intValue and integerValue must
// give.
struct ConversionCase {
    const char* valueXml;
    platform::PropertyKind kind;
    int32_t integer;  // intValue and integerValue
};

// Strings read as a leading decimal number: blanks skipped, one sign, digits up to the first other
// character, so "12.9" gives 12, "0x1F" gives 0 and "- 5" gives 0. Too many digits saturate at the
// bounds; reals truncate toward zero and saturate; booleans give 1 or 0; other kinds give 0.
TEST(PropertyValueTest, ConvertsEveryKindOfValueToA32BitInteger) {
    using Kind = platform::PropertyKind;
    const ConversionCase cases[] = {
        {"<string>42</string>", Kind::string, 42},
        {"<string> \t-17 apples</string>", Kind::string, -17},
        {"<string>+8</string>", Kind::string, 8},
        {"<string>0012</string>", Kind::string, 12},
        {"<string>12.9</string>", Kind::string, 12},
        {"<string>1.5G</string>", Kind::string, 1},
        {"<string>G</string>", Kind::string, 0},
        {"<string>- 5</string>", Kind::string, 0},
        {"<string>0x1F</string>", Kind::string, 0},
        {"<string></string>", Kind::string, 0},
        {"<string>2147483647</string>", Kind::string, INT32_MAX_VALUE},
        {"<string>2147483648</string>", Kind::string, INT32_MAX_VALUE},
        {"<string>-2147483648</string>", Kind::string, INT32_MIN_VALUE},
        {"<string>-2147483649</string>", Kind::string, INT32_MIN_VALUE},
        {"<string>99999999999</string>", Kind::string, INT32_MAX_VALUE},
        {"<string>-99999999999</string>", Kind::string, INT32_MIN_VALUE},
        {"<string>123456789012345678901234567890</string>", Kind::string, INT32_MAX_VALUE},
        {"<integer>42</integer>", Kind::integer, 42},
        {"<integer>-5</integer>", Kind::integer, -5},
        {"<integer>2147483648</integer>", Kind::integer, INT32_MAX_VALUE},
        {"<integer>-2147483649</integer>", Kind::integer, INT32_MIN_VALUE},
        {"<integer>9223372036854775807</integer>", Kind::integer, INT32_MAX_VALUE},
        {"<integer>-9223372036854775808</integer>", Kind::integer, INT32_MIN_VALUE},
        {"<real>3.99</real>", Kind::real, 3},
        {"<real>-3.99</real>", Kind::real, -3},
        {"<real>1e10</real>", Kind::real, INT32_MAX_VALUE},
        {"<real>-1e10</real>", Kind::real, INT32_MIN_VALUE},
        {"<true/>", Kind::boolean, 1},
        {"<false/>", Kind::boolean, 0},
        {"<data>AAEC</data>", Kind::other, 0},
        {"<date>2024-01-01T00:00:00Z</date>", Kind::other, 0},
        {"<array><integer>7</integer></array>", Kind::other, 0},
        {"<dict><key>v</key><integer>7</integer></dict>", Kind::other, 0},
    };
    for (const ConversionCase& c : cases) {
        // Each fragment becomes the value of "v" in a dictionary of its own, so one list is parsed
        // per case.
        const platform::PropertyList list = parse(xmlWithValue(c.valueXml));
        ASSERT_TRUE(list) << c.valueXml;
        const platform::PropertyValue value = list.value("v");
        EXPECT_EQ(platform::kindOf(value), c.kind) << c.valueXml;
        EXPECT_EQ(platform::intValue(value), c.integer) << c.valueXml;
        EXPECT_EQ(platform::integerValue(value), c.integer) << c.valueXml;
    }
}

struct IntegerNumberCase {
    const char* valueXml;
    bool isInteger;
    int64_t number;
};

// Only the integer kind fills the number, over the whole int64 range including its minimum; a
// string "5", a real and a boolean return false and leave the preset 99 as it was.
TEST(PropertyValueTest, GivesIntegerNumbersTheirSignedValue) {
    const IntegerNumberCase cases[] = {
        {"<integer>0</integer>", true, 0},
        {"<integer>-5</integer>", true, -5},
        {"<integer>1099511627776</integer>", true, int64_t{1} << 40},
        {"<integer>-9223372036854775808</integer>", true, std::numeric_limits<int64_t>::min()},
        {"<string>5</string>", false, 99},
        {"<real>5</real>", false, 99},
        {"<true/>", false, 99},
    };
    for (const IntegerNumberCase& c : cases) {
        const platform::PropertyList list = parse(xmlWithValue(c.valueXml));
        // 99 is a sentinel that shows whether a call that fails wrote anything.
        int64_t number = 99;
        EXPECT_EQ(platform::integerNumber(list.value("v"), number), c.isInteger) << c.valueXml;
        EXPECT_EQ(number, c.number) << c.valueXml;
    }
}

// One value under "v", whether asciiText should take it, and the text then expected.
struct AsciiCase {
    const char* valueXml;
    bool isText;
    const char* text;  // left untouched when there is none
};

// Only strings made entirely of ASCII bytes count, kept byte for byte with their blanks; the two
// multibyte UTF-8 strings are refused, as are numbers, data and booleans. One literal is split so
// that its hex escape does not take in the digit 5.
TEST(PropertyValueTest, GivesTheTextOfAsciiStringsOnly) {
    const AsciiCase cases[] = {
        {"<string>1.5G</string>", true, "1.5G"},
        {"<string></string>", true, ""},
        {"<string> 500M \t</string>", true, " 500M \t"},
        {"<string>5\xC3\xA9M</string>", false, "untouched"},
        {"<string>\xE2\x80\x89"
         "5M</string>",
         false, "untouched"},
        {"<integer>5</integer>", false, "untouched"},
        {"<real>5</real>", false, "untouched"},
        {"<data>NU0=</data>", false, "untouched"},
        {"<true/>", false, "untouched"},
    };
    for (const AsciiCase& c : cases) {
        const platform::PropertyList list = parse(xmlWithValue(c.valueXml));
        // Preset so that a refused value can be seen to leave the output alone.
        std::string text = "untouched";
        EXPECT_EQ(platform::asciiText(list.value("v"), text), c.isText) << c.valueXml;
        EXPECT_EQ(text, c.text) << c.valueXml;
    }
}

// A null value goes through every accessor without harm: kind absent, 0 from both integer
// conversions, false from the others with outputs untouched; a null key and a default-constructed
// list also give null.
TEST(PropertyValueTest, AnAbsentValueYieldsNothing) {
    const platform::PropertyList list = parse(xmlWithValue("<string>5</string>"));
    const platform::PropertyValue absent = list.value("missing");
    EXPECT_EQ(absent, nullptr);
    EXPECT_EQ(platform::kindOf(absent), platform::PropertyKind::absent);
    EXPECT_EQ(platform::intValue(absent), 0);
    EXPECT_EQ(platform::integerValue(absent), 0);
    std::string text = "untouched";
    EXPECT_FALSE(platform::asciiText(absent, text));
    EXPECT_EQ(text, "untouched");
    int64_t number = 99;
    EXPECT_FALSE(platform::integerNumber(absent, number));
    EXPECT_EQ(list.value(nullptr), nullptr);
    EXPECT_EQ(platform::PropertyList().value("v"), nullptr);
}

}  // namespace
