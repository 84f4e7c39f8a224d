// Board files and I2C of the simulator: "/sys/..." and "/dev/i2c-%d" lie under
// the sysroot folder ZQ_SIM_SYSROOT, and I2C devices answer as the board
// description says (README.md of this folder gives its format).
#include "board_io.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "sim_core.h"

namespace {

bool is_board_path(const char *path) {
    return strncmp(path, "/sys/", 5) == 0 || strncmp(path, "/dev/i2c-", 9) == 0;
}

// The board description: ZQ_SIM_BOARD, else board.txt in the sysroot.
std::string board_file() {
    const char *board = getenv("ZQ_SIM_BOARD");
    if (board && *board) return board;
    const char *root = getenv("ZQ_SIM_SYSROOT");
    if (root && *root) return std::string(root) + "/board.txt";
    return {};
}

// One line "i2c <bus> <addr> [<reg>=<value> ...]": 1 when it names (bus,
// addr), with *value the register's value (0 when not listed).
int32_t match_device(char *line, int32_t bus, int32_t addr, int32_t reg, uint8_t *value) {
    char *save = nullptr;
    char *word = strtok_r(line, " \t\r\n", &save);
    if (!word || strcmp(word, "i2c") != 0) return 0;
    char *bus_text = strtok_r(nullptr, " \t\r\n", &save);
    char *addr_text = strtok_r(nullptr, " \t\r\n", &save);
    if (!bus_text || !addr_text) return 0;
    char *end = nullptr;
    long line_bus = strtol(bus_text, &end, 0);
    if (*end) return 0;
    long line_addr = strtol(addr_text, &end, 0);
    if (*end || line_bus != bus || line_addr != addr) return 0;
    *value = 0;
    while ((word = strtok_r(nullptr, " \t\r\n", &save))) {
        char *eq = strchr(word, '=');
        if (!eq) continue;
        *eq = 0;
        long r = strtol(word, &end, 0);
        if (*end || r != reg) continue;
        long v = strtol(eq + 1, &end, 0);
        if (!*end) *value = static_cast<uint8_t>(v);
    }
    return 1;
}

}  // namespace

extern "C" {

int32_t zq_board_path(const char *path, char *out, uint32_t size) {
    if (!path || !out || size == 0) return -1;
    const char *root = getenv("ZQ_SIM_SYSROOT");
    int n;
    if (root && *root && is_board_path(path))
        n = snprintf(out, size, "%s%s", root, path);
    else
        n = snprintf(out, size, "%s", path);
    return (n < 0 || uint32_t(n) >= size) ? -1 : 0;
}

int32_t zq_board_check(char *why, uint32_t size) {
    std::string file = board_file();
    if (file.empty()) return 0;  // the shipped default board
    FILE *f = fopen(file.c_str(), "r");
    if (f) {
        fclose(f);
        return 0;
    }
    const char *setting = getenv("ZQ_SIM_BOARD") && *getenv("ZQ_SIM_BOARD") ? "ZQ_SIM_BOARD" : "ZQ_SIM_SYSROOT";
    if (why && size > 0)
        snprintf(why, size, "board description %s cannot be read (%s); %s names it", file.c_str(), strerror(errno),
                 setting);
    return -1;
}

int32_t zq_i2c_read_byte(int32_t bus, int32_t addr, int32_t reg_width, int32_t reg, uint8_t *value) {
    return zq_sim::call(__func__, {bus, addr, reg_width, reg}, [&]() -> int32_t {
        if (!value || bus < 0 || addr < 0 || addr > 0x7f || (reg_width != 1 && reg_width != 2) || reg < 0 ||
            reg > (reg_width == 1 ? 0xff : 0xffff))
            return -1;
        std::string file = board_file();
        if (file.empty()) return -1;
        FILE *f = fopen(file.c_str(), "r");
        if (!f) return -1;
        char line[512];
        int32_t found = 0;
        while (!found && fgets(line, sizeof(line), f)) found = match_device(line, bus, addr, reg, value);
        fclose(f);
        return found ? 0 : -1;
    });
}

}  // extern "C"
