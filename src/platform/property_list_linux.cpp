#include <dlfcn.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace platform {

namespace {

// The property-list library is loaded only while a list is in use, and
// unloaded with the last one: it and the maths library it needs would
// otherwise stay resident in the idle daemon for a file read at start-up
// and on the rare reload.
constexpr const char* PLIST_LIBRARY = "libplist-2.0.so.3";

struct PlistLibrary {
    void* handle = nullptr;
    decltype(&plist_from_memory) fromMemory = nullptr;
    decltype(&plist_free) free = nullptr;
    decltype(&plist_get_node_type) nodeType = nullptr;
    decltype(&plist_dict_get_item) dictItem = nullptr;
    decltype(&plist_get_string_ptr) stringPtr = nullptr;
    decltype(&plist_get_uint_val) uintVal = nullptr;
    decltype(&plist_get_real_val) realVal = nullptr;
    decltype(&plist_get_bool_val) boolVal = nullptr;
    decltype(&plist_array_get_size) arraySize = nullptr;
    decltype(&plist_array_get_item) arrayItem = nullptr;
};

// Written only under the lock and only while no list is alive; read by the
// holders of a list (each of which took the lock to get it).
std::mutex libraryLock;
int libraryUsers = 0;
PlistLibrary library;

template <typename Function>
bool resolve(Function& function, const char* name) {
    function = reinterpret_cast<Function>(dlsym(library.handle, name));
    return function != nullptr;
}

bool acquireLibrary() {
    const std::lock_guard<std::mutex> hold(libraryLock);
    if (libraryUsers > 0) {
        ++libraryUsers;
        return true;
    }
    library.handle = dlopen(PLIST_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
    if (library.handle == nullptr)
        return false;
    if (!resolve(library.fromMemory, "plist_from_memory") || !resolve(library.free, "plist_free") ||
        !resolve(library.nodeType, "plist_get_node_type") || !resolve(library.dictItem, "plist_dict_get_item") ||
        !resolve(library.stringPtr, "plist_get_string_ptr") || !resolve(library.uintVal, "plist_get_uint_val") ||
        !resolve(library.realVal, "plist_get_real_val") || !resolve(library.boolVal, "plist_get_bool_val") ||
        !resolve(library.arraySize, "plist_array_get_size") || !resolve(library.arrayItem, "plist_array_get_item")) {
        dlclose(library.handle);
        library = PlistLibrary{};
        return false;
    }
    libraryUsers = 1;
    return true;
}

void releaseLibrary() {
    const std::lock_guard<std::mutex> hold(libraryLock);
    if (--libraryUsers > 0)
        return;
    dlclose(library.handle);
    library = PlistLibrary{};
}

plist_t nodeOf(PropertyValue value) {
    return reinterpret_cast<plist_t>(const_cast<PropertyNode*>(value));
}

int32_t clampToInt32(int64_t number) {
    if (number > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (number < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(number);
}

int32_t clampToInt32(double number) {
    if (std::isnan(number))
        return 0;
    if (number >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (number <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(number);  // truncates toward zero
}

// The bytes of a string value. The library's copying getter aborts the
// process on a string with a NUL inside, which a damaged binary list can
// hold (in UTF-16); this one does not.
bool stringBytes(PropertyValue value, std::string_view& bytes) {
    uint64_t length = 0;
    const char* raw = library.stringPtr(nodeOf(value), &length);
    if (raw == nullptr)
        return false;
    bytes = std::string_view(raw, static_cast<size_t>(length));
    return true;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a whole file of at most MAX_PROPERTY_LIST_SIZE bytes from `fd` (a
// regular file), with a NUL after its last byte for the XML parser.
bool readWhole(int fd, std::vector<char>& bytes) {
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    if (status.st_size <= 0 || static_cast<uint64_t>(status.st_size) > MAX_PROPERTY_LIST_SIZE)
        return false;
    // One byte more than the file had shows one that grew since the fstat:
    // it is being rewritten and is read again at the next load.
    const auto expected = static_cast<size_t>(status.st_size);
    bytes.resize(expected + 2);
    size_t got = 0;
    while (got < expected + 1) {
        const ssize_t n = read(fd, bytes.data() + got, expected + 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got == 0 || got > expected)
        return false;
    bytes.resize(got + 1);
    bytes[got] = '\0';
    return true;
}

// The binary format lets containers refer to one container any number of
// times, and the library copies a shared container into every place that
// refers to it, by recursion: a list of a few hundred bytes can ask for
// gigabytes, and one nested some 100000 deep overflows the stack. A binary
// list is handed over only when its tree nests at most MAX_BINARY_NESTING
// deep and has no more values than the file has bytes, as every list does
// whose containers are not shared.
constexpr size_t MAX_BINARY_NESTING = 512;
constexpr size_t BINARY_TRAILER_SIZE = 32;

struct BinaryLayout {
    const unsigned char* bytes = nullptr;
    size_t size = 0;
    unsigned offsetSize = 0;
    unsigned referenceSize = 0;
    uint64_t objectCount = 0;
    uint64_t rootObject = 0;
    uint64_t tableOffset = 0;
};

// The references of a container still to be followed.
struct References {
    size_t at = 0;
    uint64_t count = 0;
};

enum class BinaryObject { leaf, container, damaged };

bool isBinary(const char* bytes, size_t size) {
    return size >= 6 && std::memcmp(bytes, "bplist", 6) == 0;
}

uint64_t readBigEndian(const unsigned char* at, unsigned width) {
    uint64_t number = 0;
    for (unsigned i = 0; i < width; ++i)
        number = number << 8 | at[i];
    return number;
}

bool readTrailer(const char* bytes, size_t size, BinaryLayout& layout) {
    if (size < 8 + BINARY_TRAILER_SIZE)
        return false;
    layout.bytes = reinterpret_cast<const unsigned char*>(bytes);
    layout.size = size;
    const unsigned char* trailer = layout.bytes + size - BINARY_TRAILER_SIZE;
    layout.offsetSize = trailer[6];
    layout.referenceSize = trailer[7];
    layout.objectCount = readBigEndian(trailer + 8, 8);
    layout.rootObject = readBigEndian(trailer + 16, 8);
    layout.tableOffset = readBigEndian(trailer + 24, 8);
    const uint64_t tableEnd = size - BINARY_TRAILER_SIZE;
    return layout.offsetSize >= 1 && layout.offsetSize <= 8 && layout.referenceSize >= 1 && layout.referenceSize <= 8 &&
           layout.rootObject < layout.objectCount && layout.tableOffset <= tableEnd &&
           layout.objectCount <= (tableEnd - layout.tableOffset) / layout.offsetSize;
}

// Arrays, sets and dictionaries (whose keys and values are all references)
// are containers; a container's references must lie within the file.
BinaryObject readObject(const BinaryLayout& layout, uint64_t index, References& references) {
    const uint64_t offset =
        readBigEndian(layout.bytes + layout.tableOffset + index * layout.offsetSize, layout.offsetSize);
    if (offset >= layout.size)
        return BinaryObject::damaged;
    const unsigned type = layout.bytes[offset] >> 4;
    if (type != 0xA && type != 0xC && type != 0xD)
        return BinaryObject::leaf;
    uint64_t count = layout.bytes[offset] & 0x0F;
    size_t at = static_cast<size_t>(offset) + 1;
    if (count == 0x0F) {
        if (at >= layout.size || layout.bytes[at] >> 4 != 0x1 || (layout.bytes[at] & 0x0F) > 3)
            return BinaryObject::damaged;
        const unsigned width = 1u << (layout.bytes[at] & 0x0F);
        if (width >= layout.size - at)
            return BinaryObject::damaged;
        count = readBigEndian(layout.bytes + at + 1, width);
        at += 1 + width;
    }
    const uint64_t perEntry = type == 0xD ? 2 : 1;
    if (count > (layout.size - at) / (perEntry * layout.referenceSize))
        return BinaryObject::damaged;
    references = References{at, count * perEntry};
    return BinaryObject::container;
}

// Walks the tree the library would build, one open container per level.
bool binaryTreeIsBounded(const char* bytes, size_t size) {
    BinaryLayout layout;
    if (!readTrailer(bytes, size, layout))
        return false;
    std::vector<References> open;
    uint64_t values = 1;
    uint64_t next = layout.rootObject;
    for (;;) {
        References references;
        const BinaryObject object = readObject(layout, next, references);
        if (object == BinaryObject::damaged)
            return false;
        if (object == BinaryObject::container) {
            if (open.size() == MAX_BINARY_NESTING)
                return false;
            open.push_back(references);
        }
        while (!open.empty() && open.back().count == 0)
            open.pop_back();
        if (open.empty())
            return true;
        References& top = open.back();
        next = readBigEndian(layout.bytes + top.at, layout.referenceSize);
        top.at += layout.referenceSize;
        --top.count;
        if (next >= layout.objectCount || ++values > size)
            return false;
    }
}

// Parses `size` bytes that are followed by a NUL (for the XML parser).
PropertyList parseTerminated(const char* bytes, size_t size) {
    if (isBinary(bytes, size) && !binaryTreeIsBounded(bytes, size))
        return {};
    if (!acquireLibrary())
        return {};
    // Must start null: the parser may leave it untouched on failure.
    plist_t root = nullptr;
    library.fromMemory(bytes, static_cast<uint32_t>(size), &root);
    if (root != nullptr && library.nodeType(root) == PLIST_DICT)
        return PropertyList(root);
    if (root != nullptr)
        library.free(root);
    releaseLibrary();
    return {};
}

// O_NONBLOCK: opening a FIFO planted at the name must not wait for a writer;
// it is then refused as not a regular file.
PropertyList loadFrom(int folderFd, const char* path, int extraFlags) {
    const int fd = openat(folderFd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | extraFlags);
    if (fd < 0)
        return {};
    std::vector<char> bytes;
    const bool read = readWhole(fd, bytes);
    close(fd);
    if (!read)
        return {};
    return parseTerminated(bytes.data(), bytes.size() - 1);
}

}  // namespace

// A list that holds a root also holds one use of the library.
PropertyList::~PropertyList() {
    if (root_ == nullptr)
        return;
    library.free(static_cast<plist_t>(root_));
    releaseLibrary();
}

PropertyList& PropertyList::operator=(PropertyList&& other) noexcept {
    if (this != &other) {
        this->~PropertyList();
        root_ = other.root_;
        other.root_ = nullptr;
    }
    return *this;
}

PropertyValue PropertyList::value(const char* key) const {
    if (root_ == nullptr || key == nullptr)
        return nullptr;
    return reinterpret_cast<PropertyValue>(library.dictItem(static_cast<plist_t>(root_), key));
}

PropertyList loadPropertyList(const std::string& hostPath) {
    return loadFrom(AT_FDCWD, hostPath.c_str(), 0);
}

PropertyList loadPropertyListAt(int folderFd, const char* name) {
    if (name == nullptr)
        return {};
    return loadFrom(folderFd, name, O_NOFOLLOW);
}

PropertyList parsePropertyList(const void* data, size_t size) {
    if (data == nullptr || size == 0 || size > MAX_PROPERTY_LIST_SIZE)
        return {};
    // The parser gets its own copy ending in a NUL, whatever the caller's
    // bytes end in.
    std::vector<char> bytes(static_cast<const char*>(data), static_cast<const char*>(data) + size);
    bytes.push_back('\0');
    return parseTerminated(bytes.data(), size);
}

PropertyKind kindOf(PropertyValue value) {
    if (value == nullptr)
        return PropertyKind::absent;
    switch (library.nodeType(nodeOf(value))) {
    case PLIST_STRING:
        return PropertyKind::string;
    case PLIST_UINT:
        return PropertyKind::integer;
    case PLIST_REAL:
        return PropertyKind::real;
    case PLIST_BOOLEAN:
        return PropertyKind::boolean;
    default:
        return PropertyKind::other;
    }
}

int32_t intValueOfText(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && isBlank(text[at]))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    // Accumulated as a magnitude that stops growing once it is past every
    // 32-bit value, so that any run of digits clamps.
    int64_t magnitude = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        if (magnitude <= int64_t{1} << 32)
            magnitude = magnitude * 10 + (text[at] - '0');
    }
    return clampToInt32(negative ? -magnitude : magnitude);
}

int32_t intValue(PropertyValue value) {
    switch (kindOf(value)) {
    case PropertyKind::string: {
        std::string_view bytes;
        return stringBytes(value, bytes) ? intValueOfText(bytes) : 0;
    }
    case PropertyKind::integer: {
        int64_t number = 0;
        integerNumber(value, number);
        return clampToInt32(number);
    }
    case PropertyKind::real: {
        double number = 0.0;
        library.realVal(nodeOf(value), &number);
        return clampToInt32(number);
    }
    case PropertyKind::boolean: {
        uint8_t flag = 0;
        library.boolVal(nodeOf(value), &flag);
        return flag != 0 ? 1 : 0;
    }
    default:
        return 0;
    }
}

int32_t integerValue(PropertyValue value) {
    return intValue(value);
}

namespace {

// The bytes of a string value up to a NUL inside it, as a C string ends,
// and whether every byte of the whole value is ASCII.
bool stringValueText(PropertyValue value, std::string_view& text, bool& ascii) {
    if (kindOf(value) != PropertyKind::string)
        return false;
    std::string_view bytes;
    if (!stringBytes(value, bytes))
        return false;
    ascii = true;
    for (const char c : bytes)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    text = bytes.substr(0, bytes.find('\0'));
    return true;
}

}  // namespace

bool asciiText(PropertyValue value, std::string& text) {
    std::string_view bytes;
    bool ascii = false;
    if (!stringValueText(value, bytes, ascii) || !ascii)
        return false;
    text.assign(bytes);
    return true;
}

bool stringText(PropertyValue value, std::string& text) {
    std::string_view bytes;
    bool ascii = false;
    if (!stringValueText(value, bytes, ascii))
        return false;
    text.assign(bytes);
    return true;
}

bool stringArray(PropertyValue value, std::vector<std::string>& strings) {
    if (value == nullptr || library.nodeType(nodeOf(value)) != PLIST_ARRAY)
        return false;
    std::vector<std::string> found;
    const uint32_t count = library.arraySize(nodeOf(value));
    for (uint32_t index = 0; index < count; ++index) {
        const PropertyValue item = reinterpret_cast<PropertyValue>(library.arrayItem(nodeOf(value), index));
        std::string text;
        if (stringText(item, text))
            found.push_back(std::move(text));
    }
    strings = std::move(found);
    return true;
}

bool integerNumber(PropertyValue value, int64_t& number) {
    if (kindOf(value) != PropertyKind::integer)
        return false;
    uint64_t stored = 0;
    library.uintVal(nodeOf(value), &stored);
    // The library keeps every integer as 64 unsigned bits: a negative one
    // comes back as its two's complement.
    number = static_cast<int64_t>(stored);
    return true;
}

}  // namespace platform
