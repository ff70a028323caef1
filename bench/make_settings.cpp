// Writes a typical settings file of the front end in the XML and the binary
// format, for bench_settings and the idle-daemon benchmark.
//
//   make_settings XML-FILE BINARY-FILE

#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

// The three keys the daemon reads and a few of the front end's own.
plist_t typicalSettings() {
    plist_t settings = plist_new_dict();
    plist_dict_set_item(settings, "GPRSBillDate", plist_new_string("15"));
    plist_dict_set_item(settings, "WIFIMonDataUsage", plist_new_string("50G"));
    plist_dict_set_item(settings, "GPRSMonDataUsage", plist_new_string("2.5G"));
    plist_dict_set_item(settings, "ShowInStatusBar", plist_new_bool(1));
    plist_dict_set_item(settings, "AlertSound", plist_new_string("default"));
    plist_dict_set_item(settings, "SettingsVersion", plist_new_uint(3));
    plist_dict_set_item(settings, "LastOpened", plist_new_real(1.7e9));
    return settings;
}

bool writeFile(const char* path, const char* bytes, uint32_t length) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes, length);
    return file.good();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s XML-FILE BINARY-FILE\n", argv[0]);
        return 2;
    }
    plist_t settings = typicalSettings();
    char* xml = nullptr;
    char* binary = nullptr;
    uint32_t xmlLength = 0;
    uint32_t binaryLength = 0;
    plist_to_xml(settings, &xml, &xmlLength);
    plist_to_bin(settings, &binary, &binaryLength);
    plist_free(settings);
    const bool written = writeFile(argv[1], xml, xmlLength) && writeFile(argv[2], binary, binaryLength);
    std::free(xml);
    std::free(binary);
    return written ? 0 : 1;
}
